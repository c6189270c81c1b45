// The libavformat splitter, served under the system splitters' names (each
// taking the containers of its kind) and as "Caldre Media Splitter" (any
// container FFmpeg reads). It reads an upstream IAsyncReader through its own
// I/O context, or, where it is a file source (our own name and "WM ASF
// Reader"), opens a name itself through the FFmpeg layer's whitelists.
//
// One output pin per audio or video stream, with the compressed type and the
// stream's extradata in its format block; transport streams name their pins
// "<kind> PID 0x%04X Pr %d"; a raw DV file is one interleaved pin of whole
// DV frames. One streaming thread reads packets and pushes them; it is held
// back by the downstream Receive (a paused renderer blocks it). Seeking
// flushes downstream, parks the thread, seeks, and the thread starts the new
// segment (NewSegment) before it pushes again. Sample times are 100-ns
// units from the segment start: samples before it (from the key frame ahead
// of a seek target) have negative times, and decoders drop what they decode
// from them.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <ffmpeg/media.h>

#include "internal.h"

namespace caldre::dshow {

// Both decoding roads answer one code for a source with nothing to play.
static_assert(caldre::ffmpeg::kUnsupportedStream == VFW_E_UNSUPPORTED_STREAM);
static_assert(caldre::ffmpeg::kUnknownFileType == VFW_E_UNKNOWN_FILE_TYPE);

namespace {

using caldre::ffmpeg::Input;
using caldre::ffmpeg::InputOptions;

constexpr DWORD kSeekCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                            AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

// What a splitter name takes: the demuxers (FFmpeg's names) and the stream
// subtypes on its input pin; null lists: any.
struct Kind {
  const CLSID* clsid;
  const char* demuxers;  // comma-separated; null: any
  bool fileSource;
  bool input;
};
const Kind kKinds[] = {
    {&CLSID_AviSplitter, "avi", false, true},
    {&CLSID_WAVEParser, "wav,w64", false, true},
    {&CLSID_MPEG1Splitter, "mpeg,mp3,mpegvideo", false, true},
    {&CLSID_MPEG2Demultiplexer, "mpeg,mpegts,mpegvideo", false, true},
    {&CLSID_WMAsfReader, "asf", true, false},
    {&CLSID_CaldreSplitter, nullptr, true, true},
};

const Kind& KindOf(REFCLSID clsid) {
  for (const auto& k : kKinds)
    if (*k.clsid == clsid) return k;
  return kKinds[std::size(kKinds) - 1];
}

bool DemuxerAllowed(const Kind& k, const char* name) {
  if (!k.demuxers) return true;
  const std::string list = k.demuxers, names = name ? name : "";
  size_t a = 0;
  while (a <= names.size()) {
    size_t b = names.find(',', a);
    if (b == std::string::npos) b = names.size();
    const std::string one = names.substr(a, b - a);
    size_t c = 0;
    while (c <= list.size()) {
      size_t d = list.find(',', c);
      if (d == std::string::npos) d = list.size();
      if (list.compare(c, d - c, one) == 0) return true;
      c = d + 1;
    }
    a = b + 1;
  }
  return false;
}

// Bytes of an upstream IAsyncReader.
class AsyncBytes : public caldre::ffmpeg::ByteSource {
 public:
  explicit AsyncBytes(IAsyncReader* r) : reader_(r) { reader_->Length(&total_, &available_); }
  int Read(uint8_t* buf, int size) override {
    const LONGLONG left = total_ - pos_;
    if (left <= 0) return 0;
    const LONG n = static_cast<LONG>(std::min<LONGLONG>(left, size));
    const HRESULT hr = reader_->SyncRead(pos_, n, buf);
    if (FAILED(hr)) return AVERROR(EIO);
    pos_ += n;
    return n;
  }
  int64_t Seek(int64_t offset, int whence) override {
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return total_;
      case SEEK_SET: pos_ = offset; break;
      case SEEK_CUR: pos_ += offset; break;
      case SEEK_END: pos_ = total_ + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (pos_ < 0) pos_ = 0;
    return pos_;
  }

 private:
  CComPtr<IAsyncReader> reader_;
  LONGLONG total_ = 0, available_ = 0, pos_ = 0;
};

class CSplitter;

class CSplitterInputPin : public CBasePin {
 public:
  CSplitterInputPin(CSplitter* s, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock)
      : CBasePin(unk, f, lock, u"Input", PINDIR_INPUT), m_splitter(s) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT CompleteConnect(IPin* peer) override;
  void BreakConnect() override;

 private:
  CSplitter* m_splitter;
};

class CSplitterOutputPin : public CPinWith<CBaseOutputPin, IMediaSeeking> {
 public:
  CSplitterOutputPin(CSplitter* s, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock, const WCHAR* name,
                     int stream, const CMediaType& mt)
      : CPinWith(unk, f, lock, name, PINDIR_OUTPUT), m_splitter(s), m_stream(stream), m_type(mt) {}

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    return mt->majortype == m_type.majortype && mt->subtype == m_type.subtype ? S_OK : S_FALSE;
  }
  HRESULT MediaTypeAt(LONG i, CMediaType* mt) override {
    if (i != 0) return S_FALSE;
    return MediaTypeAssign(mt, &m_type);
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    LONG size = 256 * 1024, count = 16;
    if (m_type.majortype == MEDIATYPE_Video && m_type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(m_type.pbFormat);
      const int64_t pixels = int64_t{vih->bmiHeader.biWidth} * std::abs(vih->bmiHeader.biHeight);
      size = static_cast<LONG>(std::clamp<int64_t>(pixels * 2, 2 << 20, 256 << 20));
      count = 8;
    }
    ALLOCATOR_PROPERTIES want{std::max(req->cBuffers, count), std::max(req->cbBuffer, size), 1, 0};
    ALLOCATOR_PROPERTIES got{};
    const HRESULT hr = a->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= size ? S_OK : E_FAIL;
  }

  int Stream() const { return m_stream; }
  bool discontinuity = true;

  // IMediaSeeking: the splitter's.
  STDMETHODIMP GetCapabilities(DWORD* c) override;
  STDMETHODIMP CheckCapabilities(DWORD* c) override;
  STDMETHODIMP IsFormatSupported(const GUID* f) override;
  STDMETHODIMP QueryPreferredFormat(GUID* f) override;
  STDMETHODIMP GetTimeFormat(GUID* f) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* f) override;
  STDMETHODIMP SetTimeFormat(const GUID* f) override;
  STDMETHODIMP GetDuration(LONGLONG* d) override;
  STDMETHODIMP GetStopPosition(LONGLONG* s) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* c) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) override;
  STDMETHODIMP SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) override;
  STDMETHODIMP GetPositions(LONGLONG* c, LONGLONG* s) override;
  STDMETHODIMP GetAvailable(LONGLONG* e, LONGLONG* l) override;
  STDMETHODIMP SetRate(double r) override;
  STDMETHODIMP GetRate(double* r) override;
  STDMETHODIMP GetPreroll(LONGLONG* p) override;

 private:
  CSplitter* m_splitter;
  int m_stream;
  CMediaType m_type;
};

class ATL_NO_VTABLE CSplitter : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CSplitter, &CLSID_CaldreSplitter>,
                                public CBaseFilter<CSplitter>,
                                public IBaseFilterImpl<CSplitter>,
                                public IFileSourceFilter {
 public:
  BEGIN_COM_MAP(CSplitter)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IFileSourceFilter), 0, FileSourceQuery)
  END_COM_MAP()

  static HRESULT WINAPI FileSourceQuery(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CSplitter*>(pv);
    if (!self->m_kind->fileSource) return E_NOINTERFACE;
    *ppv = static_cast<IFileSourceFilter*>(self);
    self->GetUnknown()->AddRef();
    return S_OK;
  }

  void Init(REFCLSID clsid) {
    m_clsid = clsid;
    m_kind = &KindOf(clsid);
    if (m_kind->input) m_input = std::make_unique<CSplitterInputPin>(this, GetUnknown(), this, &m_stateLock);
  }
  void FinalRelease() {
    StreamingStop();
    m_outputs.clear();
    m_retired.clear();
    m_input.reset();
    m_source.reset();
  }

  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
    if (m_input) {
      if (i == 0) {
        *pin = m_input.get();
        (*pin)->AddRef();
        return S_OK;
      }
      --i;
    }
    if (i < 0 || i >= static_cast<LONG>(m_outputs.size())) return S_FALSE;
    *pin = m_outputs[static_cast<size_t>(i)].get();
    (*pin)->AddRef();
    return S_OK;
  }

  HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME) {
    const FILTER_STATE from = StateGet();
    if (from == State_Stopped && to != State_Stopped) {
      for (auto& p : m_outputs)
        if (p->IsConnected()) {
          const HRESULT hr = p->Active();
          if (FAILED(hr)) return hr;
        }
      StreamingStart();
    } else if (to == State_Stopped) {
      for (auto& p : m_outputs) p->Inactive();
      StreamingStop();
    }
    return S_OK;
  }

  // IFileSourceFilter
  STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
    if (m_source || (m_input && m_input->IsConnected())) return E_UNEXPECTED;
    InputOptions options;
    options.web = true;
    std::unique_ptr<Input> in;
    HRESULT hr = Input::Open(caldre::Utf16ToUtf8(name), options, &in);
    if (FAILED(hr)) return hr == caldre::ffmpeg::kUnknownFileType ? VFW_E_UNKNOWN_FILE_TYPE : hr;
    hr = SourceSet(std::move(in));
    if (SUCCEEDED(hr)) m_fileName = name;
    return hr;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
    if (m_fileName.empty()) return S_OK;
    *name = DshowTaskText(m_fileName.c_str());
    if (mt) MediaTypeInit(mt, MEDIATYPE_Stream, GUID_NULL);
    return *name ? S_OK : E_OUTOFMEMORY;
  }

  // The opened source: the pins of its streams.
  HRESULT SourceSet(std::unique_ptr<Input> in) {
    const AVFormatContext* ctx = in->Context();
    if (!DemuxerAllowed(*m_kind, ctx->iformat->name)) return VFW_E_UNSUPPORTED_STREAM;
    const bool ts = std::string(ctx->iformat->name) == "mpegts";
    const bool rawDv = std::string(ctx->iformat->name) == "dv";
    std::vector<std::unique_ptr<CSplitterOutputPin>> pins;
    int videos = 0, audios = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVStream* st = ctx->streams[i];
      const AVMediaType type = st->codecpar->codec_type;
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
      if (rawDv && type != AVMEDIA_TYPE_VIDEO) continue;  // the DV frame carries the audio
      if (st->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
      CMediaType mt;
      if (FAILED(StreamMediaType(st, rawDv, &mt))) continue;
      char name[MAX_PIN_NAME];
      const char* kind = type == AVMEDIA_TYPE_VIDEO ? "Video" : "Audio";
      const int n = type == AVMEDIA_TYPE_VIDEO ? ++videos : ++audios;
      if (rawDv) {
        snprintf(name, sizeof name, "DV A/V Out");
      } else if (ts) {
        int program = 0;
        for (unsigned p = 0; p < ctx->nb_programs && !program; ++p)
          for (unsigned k = 0; k < ctx->programs[p]->nb_stream_indexes; ++k)
            if (ctx->programs[p]->stream_index[k] == i) program = ctx->programs[p]->id;
        snprintf(name, sizeof name, "%s PID 0x%04X Pr %d", kind, static_cast<unsigned>(st->id) & 0xFFFF, program);
      } else if (n == 1) {
        snprintf(name, sizeof name, "%s", kind);
      } else {
        snprintf(name, sizeof name, "%s %d", kind, n);
      }
      const std::u16string wname = caldre::Utf8ToUtf16(name);
      pins.push_back(std::make_unique<CSplitterOutputPin>(this, GetUnknown(), this, &m_stateLock, wname.c_str(),
                                                          static_cast<int>(i), mt));
    }
    if (pins.empty()) return VFW_E_UNSUPPORTED_STREAM;
    m_pinOfStream.assign(ctx->nb_streams, nullptr);
    for (auto& p : pins) m_pinOfStream[static_cast<size_t>(p->Stream())] = p.get();
    m_startTime = ctx->start_time != AV_NOPTS_VALUE ? av_rescale(ctx->start_time, 10000000, AV_TIME_BASE) : 0;
    m_duration = ctx->duration > 0 ? av_rescale(ctx->duration, 10000000, AV_TIME_BASE) : 0;
    m_stop = m_duration;
    m_segStart = 0;
    m_position = 0;
    m_source = std::move(in);
    m_outputs = std::move(pins);
    return S_OK;
  }
  void SourceClose() {
    for (auto& p : m_outputs) {
      CComPtr<IPin> peer;
      if (SUCCEEDED(p->ConnectedTo(&peer))) {
        peer->Disconnect();
        p->Disconnect();
      }
    }
    // Pins handed out may still be held: they stay until the filter goes.
    for (auto& p : m_outputs) m_retired.push_back(std::move(p));
    m_outputs.clear();
    m_pinOfStream.clear();
    m_source.reset();
  }

  // Seeking (any output pin).
  LONGLONG Duration() const { return m_duration; }
  LONGLONG StopPosition() const { return m_stop; }
  LONGLONG Position() const { return m_position.load(std::memory_order_relaxed); }
  double Rate() const { return m_rate; }
  HRESULT SetPositionsAll(LONGLONG* cur, DWORD curFlags, LONGLONG* stop, DWORD stopFlags);
  HRESULT RateSet(double r) {
    if (r <= 0) return E_INVALIDARG;
    m_rate = r;
    return S_OK;
  }

 private:
  void StreamingStart();
  void StreamingStop();
  void Loop();
  void Park();  // caller: hold the thread between packets
  void Unpark();
  void Push(AVPacket* pkt);
  void EndAll();

  const Kind* m_kind = &kKinds[0];
  std::unique_ptr<CSplitterInputPin> m_input;
  std::vector<std::unique_ptr<CSplitterOutputPin>> m_outputs;
  std::vector<std::unique_ptr<CSplitterOutputPin>> m_retired;  // pins of a closed source
  std::vector<CSplitterOutputPin*> m_pinOfStream;
  std::unique_ptr<Input> m_source;
  std::u16string m_fileName;
  LONGLONG m_startTime = 0, m_duration = 0;

  // Streaming.
  std::mutex m_seekLock;  // one seek at a time
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread m_thread;
  bool m_quit = false, m_parkAsked = false, m_parked = false, m_ended = false, m_segmentDue = true;
  LONGLONG m_segStart = 0;
  std::atomic<LONGLONG> m_stop{0};
  double m_rate = 1.0;
  std::atomic<LONGLONG> m_position{0};
};

HRESULT CSplitterInputPin::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (mt->majortype != MEDIATYPE_Stream) return S_FALSE;
  for (const auto& f : BuiltinFilters()) {
    if (*f.clsid != m_splitter->ObjectClassId()) continue;
    for (const auto& in : f.inputs)
      if (in.sub == GUID_NULL || in.sub == mt->subtype) return S_OK;
  }
  return S_FALSE;
}

HRESULT CSplitterInputPin::CompleteConnect(IPin* peer) {
  CComQIPtr<IAsyncReader> reader(peer);
  if (!reader) return E_NOINTERFACE;
  std::unique_ptr<Input> in;
  InputOptions options;
  HRESULT hr = Input::OpenBytes(std::make_unique<AsyncBytes>(reader), "", options, &in);
  if (FAILED(hr)) return hr == caldre::ffmpeg::kUnknownFileType ? VFW_E_UNSUPPORTED_STREAM : hr;
  return m_splitter->SourceSet(std::move(in));
}

void CSplitterInputPin::BreakConnect() { m_splitter->SourceClose(); }

// ---------------------------------------------------------------------------
// Streaming

void CSplitter::StreamingStart() {
  std::lock_guard<std::mutex> seek(m_seekLock);
  if (m_thread.joinable() || !m_source) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = m_parkAsked = m_parked = m_ended = false;
  }
  m_segmentDue = true;
  m_thread = std::thread([this] { Loop(); });
}

void CSplitter::StreamingStop() {
  std::lock_guard<std::mutex> seek(m_seekLock);
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void CSplitter::Park() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_parkAsked = true;
  m_cv.notify_all();
  m_cv.wait(lock, [&] { return m_parked || !m_thread.joinable() || m_quit; });
}

void CSplitter::Unpark() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_parkAsked = false;
  m_cv.notify_all();
}

void CSplitter::EndAll() {
  for (auto& p : m_outputs)
    if (p->IsConnected()) p->DeliverEndOfStream();
}

void CSplitter::Loop() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  AVPacket* pkt = av_packet_alloc();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Held here while a seek runs, and after the end until a seek or stop.
      while (!m_quit && (m_parkAsked || m_ended)) {
        m_parked = m_parkAsked;
        m_cv.notify_all();
        m_cv.wait(lock);
      }
      m_parked = false;
      if (m_quit) break;
    }
    if (m_segmentDue) {
      m_segmentDue = false;
      for (auto& p : m_outputs) {
        p->discontinuity = true;
        if (p->IsConnected()) p->DeliverNewSegment(m_segStart, m_stop, m_rate);
      }
    }
    const HRESULT hr = m_source->Read(pkt);
    if (hr != S_OK) {
      if (FAILED(hr) && hr != E_ABORT) NotifyEvent(EC_ERRORABORT, hr, 0);
      EndAll();
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ended = true;
      continue;
    }
    Push(pkt);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  CoUninitialize();
}

void CSplitter::Push(AVPacket* pkt) {
  if (pkt->stream_index < 0 || static_cast<size_t>(pkt->stream_index) >= m_pinOfStream.size()) return;
  CSplitterOutputPin* pin = m_pinOfStream[static_cast<size_t>(pkt->stream_index)];
  if (!pin || !pin->IsConnected()) return;
  const AVStream* st = m_source->Context()->streams[pkt->stream_index];
  // A sample carries its presentation time, or none (a decoding time would
  // put reordered pictures in the wrong place).
  const int64_t ts = pkt->pts;
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = ts != AV_NOPTS_VALUE;
  if (timed) {
    start = To100ns(ts, st->time_base) - m_startTime - m_segStart;
    stop = start + (pkt->duration > 0 ? To100ns(pkt->duration, st->time_base) : 1);
    if (m_stop > 0 && start + m_segStart >= m_stop) return;  // past the stop position
    m_position.store(start + m_segStart, std::memory_order_relaxed);
  }
  CComPtr<IMediaSample> sample;
  if (FAILED(pin->GetDeliveryBuffer(&sample))) return;  // decommitted: stopping
  BYTE* dst = nullptr;
  sample->GetPointer(&dst);
  if (pkt->size > sample->GetSize()) return;  // larger than any buffer agreed: not deliverable
  std::memcpy(dst, pkt->data, static_cast<size_t>(pkt->size));
  sample->SetActualDataLength(pkt->size);
  if (timed) sample->SetTime(&start, &stop);
  sample->SetSyncPoint((pkt->flags & AV_PKT_FLAG_KEY) != 0);
  sample->SetDiscontinuity(pin->discontinuity);
  pin->discontinuity = false;
  pin->Deliver(sample);
}

HRESULT CSplitter::SetPositionsAll(LONGLONG* cur, DWORD curFlags, LONGLONG* stop, DWORD stopFlags) {
  const DWORD curMode = curFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopMode = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((curMode && !cur) || (stopMode && !stop)) return E_POINTER;
  std::lock_guard<std::mutex> seek(m_seekLock);
  if (!m_source) return VFW_E_NOT_CONNECTED;
  LONGLONG newStart = m_position.load(), newStop = m_stop.load();
  if (curMode == AM_SEEKING_AbsolutePositioning) newStart = *cur;
  else if (curMode == AM_SEEKING_RelativePositioning) newStart += *cur;
  if (stopMode == AM_SEEKING_AbsolutePositioning) newStop = *stop;
  else if (stopMode == AM_SEEKING_RelativePositioning) newStop += *stop;
  if (newStart < 0) newStart = 0;
  if (m_duration > 0 && newStart > m_duration) newStart = m_duration;
  if (newStop <= 0 || (m_duration > 0 && newStop > m_duration)) newStop = m_duration;
  const bool streaming = m_thread.joinable();
  if (curMode) {
    if (streaming) {
      for (auto& p : m_outputs)
        if (p->IsConnected()) p->DeliverBeginFlush();
      Park();
      for (auto& p : m_outputs)
        if (p->IsConnected()) p->DeliverEndFlush();
    }
    // The thread is held (or there is none): the source is ours to move.
    const HRESULT hr = m_source->Seek(-1, av_rescale(newStart + m_startTime, AV_TIME_BASE, 10000000));
    m_segStart = newStart;
    m_stop = newStop;
    m_position.store(newStart);
    m_segmentDue = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ended = false;
    }
    if (streaming) Unpark();
    if (FAILED(hr)) return hr;
  } else {
    m_stop = newStop;
  }
  if (cur && (curFlags & AM_SEEKING_ReturnTime)) *cur = newStart;
  if (stop && (stopFlags & AM_SEEKING_ReturnTime)) *stop = newStop;
  return S_OK;
}

// ---------------------------------------------------------------------------
// IMediaSeeking of the output pins

STDMETHODIMP CSplitterOutputPin::GetCapabilities(DWORD* c) {
  if (!c) return E_POINTER;
  *c = kSeekCaps;
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::CheckCapabilities(DWORD* c) {
  if (!c) return E_POINTER;
  const DWORD asked = *c;
  *c &= kSeekCaps;
  return *c == asked ? S_OK : *c ? S_FALSE : E_FAIL;
}
STDMETHODIMP CSplitterOutputPin::IsFormatSupported(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CSplitterOutputPin::QueryPreferredFormat(GUID* f) {
  if (!f) return E_POINTER;
  *f = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::GetTimeFormat(GUID* f) { return QueryPreferredFormat(f); }
STDMETHODIMP CSplitterOutputPin::IsUsingTimeFormat(const GUID* f) { return IsFormatSupported(f); }
STDMETHODIMP CSplitterOutputPin::SetTimeFormat(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
STDMETHODIMP CSplitterOutputPin::GetDuration(LONGLONG* d) {
  if (!d) return E_POINTER;
  *d = m_splitter->Duration();
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::GetStopPosition(LONGLONG* s) {
  if (!s) return E_POINTER;
  *s = m_splitter->StopPosition();
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::GetCurrentPosition(LONGLONG* c) {
  if (!c) return E_POINTER;
  *c = m_splitter->Position();
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) {
  if (!t) return E_POINTER;
  if ((tf && *tf != TIME_FORMAT_MEDIA_TIME) || (sf && *sf != TIME_FORMAT_MEDIA_TIME)) return E_INVALIDARG;
  *t = s;
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) {
  return m_splitter->SetPositionsAll(c, cf, s, sf);
}
STDMETHODIMP CSplitterOutputPin::GetPositions(LONGLONG* c, LONGLONG* s) {
  if (c) *c = m_splitter->Position();
  if (s) *s = m_splitter->StopPosition();
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::GetAvailable(LONGLONG* e, LONGLONG* l) {
  if (e) *e = 0;
  if (l) *l = m_splitter->Duration();
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::SetRate(double r) { return m_splitter->RateSet(r); }
STDMETHODIMP CSplitterOutputPin::GetRate(double* r) {
  if (!r) return E_POINTER;
  *r = m_splitter->Rate();
  return S_OK;
}
STDMETHODIMP CSplitterOutputPin::GetPreroll(LONGLONG* p) {
  if (!p) return E_POINTER;
  *p = 0;
  return S_OK;
}

}  // namespace

HRESULT SplitterCreate(REFCLSID clsid, REFIID iid, void** out) { return FilterMake<CSplitter>(clsid, iid, out); }

}  // namespace caldre::dshow
