// The DV splitter: interleaved DV frames in; the frames as dvsd pictures on
// "DVVidOut0" and their audio as 16-bit PCM on "AudOut00" (48 kHz stereo, the
// DV default; frames whose audio differs give none). The picture size and
// rate follow from the frame size of the input type (144000 bytes: 625/50,
// 120000: 525/60). Runs on the upstream thread; flushes, segments, the end
// of stream and seeking pass through.
#include <ffmpeg/dv.h>
#include <mmreg.h>

#include <dshow/seeking.h>

#include "internal.h"

namespace caldre::dshow {
namespace {

class CDvSplitter;

class CDvInputPin : public CBaseInputPin {
 public:
  CDvInputPin(CDvSplitter* s, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock)
      : CBaseInputPin(unk, f, lock, u"Input", PINDIR_INPUT), m_splitter(s) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    return mt->majortype == MEDIATYPE_Interleaved && mt->subtype == MEDIASUBTYPE_dvsd ? S_OK : S_FALSE;
  }
  HRESULT CompleteConnect(IPin*) override;
  void BreakConnect() override;
  HRESULT OnReceive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  CDvSplitter* m_splitter;
};

class CDvOutputPin : public CPinWith<CBaseOutputPin, CSeekingForward, IMediaSeeking> {
 public:
  CDvOutputPin(IPin* input, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock, const WCHAR* name,
               const CMediaType& mt, LONG bufferSize)
      : CPinWith(unk, f, lock, name, PINDIR_OUTPUT), m_input(input), m_type(mt), m_bufferSize(bufferSize) {}
  CComPtr<IMediaSeeking> Upstream() override { return UpstreamSeeking(m_input); }
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    return mt->majortype == m_type.majortype && mt->subtype == m_type.subtype ? S_OK : S_FALSE;
  }
  HRESULT MediaTypeAt(LONG i, CMediaType* mt) override { return i == 0 ? MediaTypeAssign(mt, &m_type) : S_FALSE; }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    ALLOCATOR_PROPERTIES want{std::max<LONG>(req->cBuffers, 8), std::max(req->cbBuffer, m_bufferSize), 1, 0}, got{};
    const HRESULT hr = a->SetProperties(&want, &got);
    return FAILED(hr) ? hr : got.cbBuffer >= m_bufferSize ? S_OK : E_FAIL;
  }
  // Copies bytes into one sample with its times and delivers it.
  HRESULT Send(const void* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop, bool discontinuity) {
    if (!IsConnected()) return S_OK;
    CComPtr<IMediaSample> s;
    if (FAILED(GetDeliveryBuffer(&s))) return S_FALSE;
    if (size > s->GetSize()) return E_FAIL;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memcpy(p, data, static_cast<size_t>(size));
    s->SetActualDataLength(size);
    s->SetTime(&start, &stop);
    s->SetSyncPoint(TRUE);
    s->SetDiscontinuity(discontinuity);
    return Deliver(s);
  }

 private:
  IPin* m_input;
  CMediaType m_type;
  LONG m_bufferSize;
};

class ATL_NO_VTABLE CDvSplitter : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CDvSplitter, &CLSID_DVSplitter>,
                                  public CBaseFilter<CDvSplitter>,
                                  public IBaseFilterImpl<CDvSplitter> {
 public:
  BEGIN_COM_MAP(CDvSplitter)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    m_in = std::make_unique<CDvInputPin>(this, GetUnknown(), this, &m_stateLock);
    return S_OK;
  }
  void FinalRelease() {
    m_video.reset();
    m_audio.reset();
    m_retired.clear();
    m_in.reset();
  }
  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    IPin* pins[3] = {m_in.get(), m_video.get(), m_audio.get()};
    if (i < 0 || i > 2 || !pins[i]) return S_FALSE;
    *pin = pins[i];
    (*pin)->AddRef();
    return S_OK;
  }
  HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME) {
    for (CDvOutputPin* p : {m_video.get(), m_audio.get()}) {
      if (!p) continue;
      if (StateGet() == State_Stopped && to != State_Stopped && p->IsConnected()) p->Active();
      if (to == State_Stopped) p->Inactive();
    }
    return S_OK;
  }

  HRESULT Open(const AM_MEDIA_TYPE& in) {
    const bool pal = in.lSampleSize == 0 || in.lSampleSize % 144000 == 0;
    m_height = pal ? 576 : 480;
    m_period = pal ? 400000 : 333667;
    CMediaType v;
    MediaTypeInit(&v, MEDIATYPE_Video, MEDIASUBTYPE_dvsd);
    v.formattype = FORMAT_VideoInfo;
    v.bFixedSizeSamples = TRUE;
    v.lSampleSize = pal ? 144000 : 120000;
    if (!v.FormatSet(nullptr, sizeof(VIDEOINFOHEADER))) return E_OUTOFMEMORY;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(v.pbFormat);
    vih->rcSource = vih->rcTarget = RECT{0, 0, 720, m_height};
    vih->AvgTimePerFrame = m_period;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = 720;
    vih->bmiHeader.biHeight = m_height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 16;
    vih->bmiHeader.biCompression = MEDIASUBTYPE_dvsd.Data1;
    vih->bmiHeader.biSizeImage = v.lSampleSize;
    CMediaType a;
    MediaTypeInit(&a, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    a.formattype = FORMAT_WaveFormatEx;
    a.lSampleSize = 4;
    if (!a.FormatSet(nullptr, sizeof(WAVEFORMATEX))) return E_OUTOFMEMORY;
    auto* wf = reinterpret_cast<WAVEFORMATEX*>(a.pbFormat);
    wf->wFormatTag = WAVE_FORMAT_PCM;
    wf->nChannels = 2;
    wf->nSamplesPerSec = 48000;
    wf->wBitsPerSample = 16;
    wf->nBlockAlign = 4;
    wf->nAvgBytesPerSec = 192000;
    m_video = std::make_unique<CDvOutputPin>(m_in.get(), GetUnknown(), this, &m_stateLock, u"DVVidOut0", v,
                                             static_cast<LONG>(v.lSampleSize) * 2);
    m_audio = std::make_unique<CDvOutputPin>(m_in.get(), GetUnknown(), this, &m_stateLock, u"AudOut00", a, 65536);
    return S_OK;
  }
  void Close() {
    for (CDvOutputPin* p : {m_video.get(), m_audio.get()}) {
      CComPtr<IPin> peer;
      if (p && SUCCEEDED(p->ConnectedTo(&peer))) {
        peer->Disconnect();
        p->Disconnect();
      }
    }
    // Pins handed out may still be held: they stay until the filter goes.
    m_retired.push_back(std::move(m_video));
    m_retired.push_back(std::move(m_audio));
  }

  HRESULT Split(IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG size = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(sample->GetTime(&start, &stop))) {
      start = m_next;
      stop = start + m_period;
    }
    if (stop <= start) stop = start + m_period;
    m_next = stop;
    const bool disc = sample->IsDiscontinuity() == S_OK;
    HRESULT hr = m_video->Send(data, size, start, stop, disc);
    if (m_audio->IsConnected()) {
      caldre::ffmpeg::DvFrame f;
      if (SUCCEEDED(caldre::ffmpeg::DvFrameSplit(data, static_cast<size_t>(size), &f)) && f.channels == 2 &&
          f.sampleRate == 48000 && !f.audio.empty())
        m_audio->Send(f.audio.data(), static_cast<LONG>(f.audio.size() * 2), start, stop, disc);
    }
    return hr;
  }
  CDvOutputPin* VideoPin() { return m_video.get(); }
  CDvOutputPin* AudioPin() { return m_audio.get(); }

 private:
  std::unique_ptr<CDvInputPin> m_in;
  std::unique_ptr<CDvOutputPin> m_video, m_audio;
  std::vector<std::unique_ptr<CDvOutputPin>> m_retired;
  int m_height = 576;
  REFERENCE_TIME m_period = 400000, m_next = 0;
};

HRESULT CDvInputPin::CompleteConnect(IPin*) { return m_splitter->Open(m_mt); }
void CDvInputPin::BreakConnect() {
  CBaseInputPin::BreakConnect();
  m_splitter->Close();
}
HRESULT CDvInputPin::OnReceive(IMediaSample* sample) { return m_splitter->Split(sample); }
STDMETHODIMP CDvInputPin::EndOfStream() {
  for (CDvOutputPin* p : {m_splitter->VideoPin(), m_splitter->AudioPin()})
    if (p && p->IsConnected()) p->DeliverEndOfStream();
  return S_OK;
}
STDMETHODIMP CDvInputPin::BeginFlush() {
  CBasePin::BeginFlush();
  for (CDvOutputPin* p : {m_splitter->VideoPin(), m_splitter->AudioPin()})
    if (p && p->IsConnected()) p->DeliverBeginFlush();
  return S_OK;
}
STDMETHODIMP CDvInputPin::EndFlush() {
  CBasePin::EndFlush();
  for (CDvOutputPin* p : {m_splitter->VideoPin(), m_splitter->AudioPin()})
    if (p && p->IsConnected()) p->DeliverEndFlush();
  return S_OK;
}
STDMETHODIMP CDvInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  for (CDvOutputPin* p : {m_splitter->VideoPin(), m_splitter->AudioPin()})
    if (p && p->IsConnected()) p->DeliverNewSegment(start, stop, rate);
  return S_OK;
}

}  // namespace

HRESULT DvSplitterCreate(REFCLSID, REFIID iid, void** out) {
  return CDvSplitter::_CreatorClass::CreateInstance(nullptr, iid, out);
}

}  // namespace caldre::dshow
