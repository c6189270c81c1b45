// The decoders: libavcodec behind a transform filter, served under the
// system decoders' names and our own. Video leaves in what the engine's sink
// takes: UYVY, v210 for pictures deeper than 8 bits, RGB32, and ARGB32 for
// pictures with alpha (libswscale converts; libavcodec's v210 encoder packs
// v210 rows). Audio leaves as integer PCM, never float: 16 bits from lossy
// codecs and 16-bit sources, 24 or 32 bits from deeper lossless ones
// (libswresample interleaves).
//
// Decoding runs on the upstream streaming thread inside Receive. Frames that
// start before the segment start (sample time 0) are dropped, audio by the
// sample. Flushes and seeking pass through: BeginFlush/EndFlush reset the
// codec and go downstream; IMediaSeeking on the output pin asks upstream.
// The DMO wrapper filter is this filter before Init chose its codec kind.
#include <mutex>

#include <dmodshow.h>
#include <ffmpeg/scale.h>
#include <mmreg.h>

#include <dshow/seeking.h>

#include "internal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

namespace caldre::dshow {
namespace {

enum class DecKind { None, Video, Audio };

// The picture kinds leaving a video decoder, best first for each source.
enum class OutPic { UYVY, V210, RGB32, ARGB32 };

const GUID& SubtypeOf(OutPic p) {
  switch (p) {
    case OutPic::UYVY: return MEDIASUBTYPE_UYVY;
    case OutPic::V210: return MEDIASUBTYPE_v210;
    case OutPic::RGB32: return MEDIASUBTYPE_RGB32;
    default: return MEDIASUBTYPE_ARGB32;
  }
}

bool IsOutputSubtype(const GUID& g) {
  return g == MEDIASUBTYPE_UYVY || g == MEDIASUBTYPE_v210 || g == MEDIASUBTYPE_RGB32 || g == MEDIASUBTYPE_ARGB32;
}

int64_t RowBytes(OutPic p, int width) {
  switch (p) {
    case OutPic::UYVY: return (int64_t{width} * 2 + 3) / 4 * 4;
    case OutPic::V210: return (int64_t{width} + 47) / 48 * 128;
    default: return int64_t{width} * 4;
  }
}

// The codecs a decoder name takes (AV_CODEC_ID_NONE ends; empty list: any).
struct DecoderKind {
  const CLSID* clsid;
  DecKind kind;
  AVCodecID only[4];
};
const DecoderKind kDecoders[] = {
    {&CLSID_AVIDec, DecKind::Video, {AV_CODEC_ID_NONE}},
    {&CLSID_DVVideoCodec, DecKind::Video, {AV_CODEC_ID_DVVIDEO, AV_CODEC_ID_NONE}},
    {&CLSID_MjpegDec, DecKind::Video, {AV_CODEC_ID_MJPEG, AV_CODEC_ID_NONE}},
    {&CLSID_CaldreVideoDecoder, DecKind::Video, {AV_CODEC_ID_NONE}},
    {&CLSID_CMpegAudioCodec, DecKind::Audio, {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3, AV_CODEC_ID_NONE}},
    {&CLSID_ACMWrapper, DecKind::Audio, {AV_CODEC_ID_NONE}},
    {&CLSID_CaldreAudioDecoder, DecKind::Audio, {AV_CODEC_ID_NONE}},
    {&CLSID_DMOWrapperFilter, DecKind::None, {AV_CODEC_ID_NONE}},
};

class CDecoder;

class CDecoderInputPin : public CBaseInputPin {
 public:
  CDecoderInputPin(CDecoder* d, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock)
      : CBaseInputPin(unk, f, lock, u"XForm In", PINDIR_INPUT), m_decoder(d) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT CompleteConnect(IPin* peer) override;
  void BreakConnect() override;
  HRESULT OnReceive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  CDecoder* m_decoder;
};

class CDecoderOutputPin : public CPinWith<CBaseOutputPin, CSeekingForward, IMediaSeeking> {
 public:
  CDecoderOutputPin(CDecoder* d, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock)
      : CPinWith(unk, f, lock, u"XForm Out", PINDIR_OUTPUT), m_decoder(d) {}
  CComPtr<IMediaSeeking> Upstream() override;
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT MediaTypeAt(LONG i, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override;

 private:
  CDecoder* m_decoder;
};

class ATL_NO_VTABLE CDecoder : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CDecoder, &CLSID_CaldreVideoDecoder>,
                               public CBaseFilter<CDecoder>,
                               public IBaseFilterImpl<CDecoder>,
                               public IDMOWrapperFilter {
 public:
  BEGIN_COM_MAP(CDecoder)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IDMOWrapperFilter), 0, WrapperQuery)
  END_COM_MAP()

  static HRESULT WINAPI WrapperQuery(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CDecoder*>(pv);
    if (self->m_clsid != CLSID_DMOWrapperFilter) return E_NOINTERFACE;
    *ppv = static_cast<IDMOWrapperFilter*>(self);
    self->GetUnknown()->AddRef();
    return S_OK;
  }

  ~CDecoder() { Close(); }

  void Init(REFCLSID clsid) {
    m_clsid = clsid;
    for (const auto& d : kDecoders)
      if (*d.clsid == clsid) m_def = &d;
    if (m_def->kind != DecKind::None) PinsMake(m_def->kind);
  }
  void PinsMake(DecKind kind) {
    m_kind = kind;
    m_in = std::make_unique<CDecoderInputPin>(this, GetUnknown(), this, &m_stateLock);
    m_out = std::make_unique<CDecoderOutputPin>(this, GetUnknown(), this, &m_stateLock);
  }
  void FinalRelease() {
    m_out.reset();
    m_in.reset();
  }

  // IDMOWrapperFilter: the media object is one of our decoders.
  STDMETHODIMP Init(REFCLSID dmo, REFCLSID category) override {
    CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
    if (m_kind != DecKind::None) return E_UNEXPECTED;
    if (category == DMOCATEGORY_VIDEO_DECODER && dmo == CLSID_CaldreVideoDecoder) PinsMake(DecKind::Video);
    else if (category == DMOCATEGORY_AUDIO_DECODER && dmo == CLSID_CaldreAudioDecoder) PinsMake(DecKind::Audio);
    else return REGDB_E_CLASSNOTREG;
    return S_OK;
  }

  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    if (!m_in || i < 0 || i > 1) return S_FALSE;
    *pin = i == 0 ? static_cast<IPin*>(m_in.get()) : static_cast<IPin*>(m_out.get());
    (*pin)->AddRef();
    return S_OK;
  }

  HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME) {
    if (!m_out) return S_OK;
    if (StateGet() == State_Stopped && to != State_Stopped && m_out->IsConnected()) return m_out->Active();
    if (to == State_Stopped) {
      m_out->Inactive();
      std::lock_guard<std::mutex> lock(m_codecLock);
      if (m_ctx) avcodec_flush_buffers(m_ctx);
      m_haveTime = false;
    }
    return S_OK;
  }

  // Input side.
  HRESULT InputCheck(const AM_MEDIA_TYPE* mt) {
    if ((m_kind == DecKind::Video) != (mt->majortype == MEDIATYPE_Video)) return S_FALSE;
    if (m_kind == DecKind::Video && IsOutputSubtype(mt->subtype)) return S_FALSE;  // already what we give
    if (m_kind == DecKind::Audio && mt->majortype != MEDIATYPE_Audio) return S_FALSE;
    const AVCodecID id = CodecOfMediaType(*mt);
    if (id == AV_CODEC_ID_NONE || !avcodec_find_decoder(id)) return S_FALSE;
    if (m_kind == DecKind::Audio && (id == AV_CODEC_ID_PCM_S16LE || id == AV_CODEC_ID_PCM_S24LE ||
                                     id == AV_CODEC_ID_PCM_S32LE || id == AV_CODEC_ID_PCM_U8))
      return S_FALSE;  // integer PCM needs no decoder
    if (m_def->only[0] != AV_CODEC_ID_NONE) {
      bool listed = false;
      for (AVCodecID c : m_def->only)
        if (c == id) listed = true;
      if (!listed) return S_FALSE;
    }
    return S_OK;
  }
  HRESULT Open(const AM_MEDIA_TYPE& mt);
  void Close();

  // Output side.
  HRESULT OutputType(LONG index, CMediaType* mt);
  HRESULT OutputCheck(const AM_MEDIA_TYPE* mt) {
    if (!m_ctx) return S_FALSE;
    for (LONG i = 0;; ++i) {
      CMediaType t;
      if (OutputType(i, &t) != S_OK) return S_FALSE;
      if (t.majortype == mt->majortype && t.subtype == mt->subtype &&
          (mt->formattype == GUID_NULL || mt->formattype == t.formattype))
        return S_OK;
    }
  }
  LONG OutputBufferSize() const { return m_outBytes; }
  CDecoderInputPin* Input() { return m_in.get(); }

  HRESULT Decode(IMediaSample* sample);
  HRESULT Drain();
  void FlushCodec() {
    std::lock_guard<std::mutex> lock(m_codecLock);
    if (m_ctx) avcodec_flush_buffers(m_ctx);
    if (m_swr) swr_init(m_swr);
    m_haveTime = false;
  }
  CDecoderOutputPin* Output() { return m_out.get(); }

 private:
  HRESULT ReceiveFrames();
  HRESULT DeliverVideo(AVFrame* f);
  HRESULT DeliverAudio(AVFrame* f);
  HRESULT PackV210(const AVFrame* f, BYTE* dst);
  void OutputFormatChoose();

  const DecoderKind* m_def = &kDecoders[0];
  DecKind m_kind = DecKind::None;
  std::unique_ptr<CDecoderInputPin> m_in;
  std::unique_ptr<CDecoderOutputPin> m_out;

  std::mutex m_codecLock;  // the codec: Receive, EndOfStream, flushes
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  std::vector<uint8_t> m_padded;
  // Video.
  int m_width = 0, m_height = 0;
  REFERENCE_TIME m_period = 400000;
  REFERENCE_TIME m_videoNext = 0;
  OutPic m_preferred = OutPic::UYVY;
  caldre::ffmpeg::Scaler m_scaler;
  AVFrame* m_work = nullptr;
  AVCodecContext* m_v210 = nullptr;
  // Audio.
  int m_channels = 0, m_rate = 0, m_bits = 16;
  SwrContext* m_swr = nullptr;
  std::vector<uint8_t> m_audio;
  bool m_haveTime = false;
  REFERENCE_TIME m_audioBase = 0;
  int64_t m_audioCount = 0;
  LONG m_outBytes = 0;
};

HRESULT CDecoder::Open(const AM_MEDIA_TYPE& mt) {
  Close();
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return E_OUTOFMEMORY;
  HRESULT hr = CodecParametersOf(mt, par);
  const AVCodec* codec = SUCCEEDED(hr) ? avcodec_find_decoder(par->codec_id) : nullptr;
  if (SUCCEEDED(hr) && !codec) hr = VFW_E_TYPE_NOT_ACCEPTED;
  if (SUCCEEDED(hr)) {
    m_ctx = avcodec_alloc_context3(codec);
    if (!m_ctx || avcodec_parameters_to_context(m_ctx, par) < 0) hr = E_OUTOFMEMORY;
  }
  avcodec_parameters_free(&par);
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  m_ctx->pkt_timebase = AVRational{1, 10000000};
  m_ctx->thread_count = 0;
  if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
    Close();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  m_frame = av_frame_alloc();
  m_pkt = av_packet_alloc();
  m_work = av_frame_alloc();
  if (!m_frame || !m_pkt || !m_work) {
    Close();
    return E_OUTOFMEMORY;
  }
  if (m_kind == DecKind::Video) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    m_width = vih->bmiHeader.biWidth;
    m_height = std::abs(vih->bmiHeader.biHeight);
    m_period = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 400000;
    switch (vih->bmiHeader.biBitCount) {
      case 32: m_preferred = OutPic::ARGB32; break;
      case 24: m_preferred = OutPic::RGB32; break;
      case 20: m_preferred = OutPic::V210; break;
      default: m_preferred = OutPic::UYVY; break;
    }
  } else {
    m_channels = m_ctx->ch_layout.nb_channels;
    m_rate = m_ctx->sample_rate;
    if (m_channels <= 0 || m_rate <= 0) {
      Close();
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const AVCodecDescriptor* d = avcodec_descriptor_get(m_ctx->codec_id);
    const bool lossy = d && (d->props & AV_CODEC_PROP_LOSSY);
    switch (m_ctx->sample_fmt) {
      case AV_SAMPLE_FMT_S32:
      case AV_SAMPLE_FMT_S32P:
      case AV_SAMPLE_FMT_S64:
      case AV_SAMPLE_FMT_S64P: m_bits = m_ctx->bits_per_raw_sample == 24 ? 24 : 32; break;
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_FLTP:
      case AV_SAMPLE_FMT_DBL:
      case AV_SAMPLE_FMT_DBLP: m_bits = lossy ? 16 : 32; break;
      default: m_bits = 16; break;
    }
    if (m_ctx->codec_id == AV_CODEC_ID_PCM_S24LE || m_ctx->codec_id == AV_CODEC_ID_PCM_S24BE) m_bits = 24;
  }
  return S_OK;
}

void CDecoder::Close() {
  std::lock_guard<std::mutex> lock(m_codecLock);
  avcodec_free_context(&m_ctx);
  avcodec_free_context(&m_v210);
  av_frame_free(&m_frame);
  av_frame_free(&m_work);
  av_packet_free(&m_pkt);
  swr_free(&m_swr);
  m_haveTime = false;
}

HRESULT CDecoder::OutputType(LONG index, CMediaType* mt) {
  if (!m_ctx || index < 0) return S_FALSE;
  if (m_kind == DecKind::Video) {
    // The preferred kind first, then the others the sink takes.
    OutPic order[4] = {m_preferred, OutPic::UYVY, OutPic::V210, OutPic::RGB32};
    if (m_preferred != OutPic::UYVY) order[1] = OutPic::UYVY;
    int n = 0;
    OutPic list[4];
    for (OutPic p : {m_preferred, OutPic::UYVY, OutPic::V210, OutPic::RGB32, OutPic::ARGB32}) {
      bool seen = false;
      for (int i = 0; i < n; ++i) seen = seen || list[i] == p;
      if (!seen && n < 4) list[n++] = p;
    }
    (void)order;
    if (index >= n) return S_FALSE;
    const OutPic p = list[index];
    MediaTypeReinit(mt, MEDIATYPE_Video, SubtypeOf(p));
    mt->formattype = FORMAT_VideoInfo;
    mt->bFixedSizeSamples = TRUE;
    const int64_t size = RowBytes(p, m_width) * m_height;
    mt->lSampleSize = static_cast<ULONG>(size);
    if (!mt->FormatSet(nullptr, sizeof(VIDEOINFOHEADER))) return E_OUTOFMEMORY;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->rcSource = vih->rcTarget = RECT{0, 0, m_width, m_height};
    vih->AvgTimePerFrame = m_period;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = m_width;
    vih->bmiHeader.biHeight = m_height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = p == OutPic::UYVY ? 16 : p == OutPic::V210 ? 20 : 32;
    vih->bmiHeader.biCompression = p == OutPic::UYVY || p == OutPic::V210 ? SubtypeOf(p).Data1 : BI_RGB;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(size);
    return S_OK;
  }
  if (index != 0) return S_FALSE;
  MediaTypeReinit(mt, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  mt->formattype = FORMAT_WaveFormatEx;
  const bool ext = m_channels > 2 || m_bits > 16;
  if (!mt->FormatSet(nullptr, ext ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX))) return E_OUTOFMEMORY;
  auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
  wf->wFormatTag = ext ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  wf->nChannels = static_cast<WORD>(m_channels);
  wf->nSamplesPerSec = static_cast<DWORD>(m_rate);
  wf->wBitsPerSample = static_cast<WORD>(m_bits);
  wf->nBlockAlign = static_cast<WORD>(m_channels * m_bits / 8);
  wf->nAvgBytesPerSec = wf->nBlockAlign * wf->nSamplesPerSec;
  if (ext) {
    auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mt->pbFormat);
    wf->cbSize = kWaveFormatExtensibleExtra;
    x->Samples.wValidBitsPerSample = static_cast<WORD>(m_bits);
    x->dwChannelMask = m_channels <= 32 ? static_cast<DWORD>((uint64_t{1} << m_channels) - 1) : 0;
    x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  }
  mt->bFixedSizeSamples = TRUE;
  mt->lSampleSize = wf->nBlockAlign;
  return S_OK;
}

HRESULT CDecoder::Decode(IMediaSample* sample) {
  std::lock_guard<std::mutex> lock(m_codecLock);
  if (!m_ctx) return VFW_E_NOT_CONNECTED;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG size = sample->GetActualDataLength();
  if (size <= 0) return S_OK;
  m_padded.resize(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(m_padded.data(), data, static_cast<size_t>(size));
  std::memset(m_padded.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_packet_unref(m_pkt);
  m_pkt->data = m_padded.data();
  m_pkt->size = size;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT th = sample->GetTime(&start, &stop);
  m_pkt->pts = SUCCEEDED(th) ? start : AV_NOPTS_VALUE;
  if (sample->IsSyncPoint() == S_OK) m_pkt->flags |= AV_PKT_FLAG_KEY;
  if (sample->IsDiscontinuity() == S_OK) m_haveTime = false;
  int e = avcodec_send_packet(m_ctx, m_pkt);
  if (e == AVERROR(EAGAIN)) {
    ReceiveFrames();
    e = avcodec_send_packet(m_ctx, m_pkt);
  }
  m_pkt->data = nullptr;
  m_pkt->size = 0;
  // A packet the codec refuses is skipped: the stream goes on.
  return ReceiveFrames();
}

HRESULT CDecoder::Drain() {
  std::lock_guard<std::mutex> lock(m_codecLock);
  if (!m_ctx) return S_OK;
  avcodec_send_packet(m_ctx, nullptr);
  ReceiveFrames();
  avcodec_flush_buffers(m_ctx);
  m_haveTime = false;
  return S_OK;
}

HRESULT CDecoder::ReceiveFrames() {
  for (;;) {
    const int e = avcodec_receive_frame(m_ctx, m_frame);
    if (e < 0) return S_OK;
    if (!m_in->Flushing()) {
      if (m_kind == DecKind::Video) DeliverVideo(m_frame);
      else DeliverAudio(m_frame);
    }
    av_frame_unref(m_frame);
  }
}

HRESULT CDecoder::DeliverVideo(AVFrame* f) {
  if (!m_out->IsConnected()) return S_OK;
  // A picture without a time follows the one before it.
  REFERENCE_TIME start = f->best_effort_timestamp;
  if (start == AV_NOPTS_VALUE) {
    if (!m_haveTime) return S_OK;
    start = m_videoNext;
  }
  m_haveTime = true;
  m_videoNext = start + m_period;
  if (start < 0) return S_OK;  // before the segment start
  REFERENCE_TIME stop = start + m_period;
  if (f->width != m_width || f->height != m_height) return S_OK;  // a size change is not carried
  const GUID& sub = m_out->ConnectionType().subtype;
  const OutPic p = sub == MEDIASUBTYPE_v210     ? OutPic::V210
                   : sub == MEDIASUBTYPE_RGB32  ? OutPic::RGB32
                   : sub == MEDIASUBTYPE_ARGB32 ? OutPic::ARGB32
                                                : OutPic::UYVY;
  CComPtr<IMediaSample> out;
  if (FAILED(m_out->GetDeliveryBuffer(&out))) return S_FALSE;
  BYTE* dst = nullptr;
  out->GetPointer(&dst);
  const int64_t row = RowBytes(p, m_width), size = row * m_height;
  if (size > out->GetSize()) return E_FAIL;
  HRESULT hr = S_OK;
  if (p == OutPic::V210) {
    hr = PackV210(f, dst);
  } else {
    const AVPixelFormat to = p == OutPic::UYVY ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_BGRA;
    // Straight into the sample: YUV rows top-down, RGB rows bottom-up (a
    // positive height).
    if (p == OutPic::UYVY) hr = m_scaler.ConvertInto(f, to, dst, static_cast<int>(row));
    else hr = m_scaler.ConvertInto(f, to, dst + row * (m_height - 1), -static_cast<int>(row));
    if (SUCCEEDED(hr)) {
      if (p == OutPic::RGB32)
        for (int64_t i = 3; i < size; i += 4) dst[i] = 0xFF;
    }
  }
  if (FAILED(hr)) return hr;
  out->SetActualDataLength(static_cast<LONG>(size));
  out->SetTime(&start, &stop);
  out->SetSyncPoint(TRUE);
  return m_out->Deliver(out);
}

// v210 rows through libavcodec's v210 encoder (4:2:2 10-bit in).
HRESULT CDecoder::PackV210(const AVFrame* f, BYTE* dst) {
  if (!m_v210) {
    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_V210);
    if (!enc) return E_FAIL;
    m_v210 = avcodec_alloc_context3(enc);
    if (!m_v210) return E_OUTOFMEMORY;
    m_v210->width = m_width;
    m_v210->height = m_height;
    m_v210->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    m_v210->time_base = AVRational{1, 25};
    if (avcodec_open2(m_v210, enc, nullptr) < 0) {
      avcodec_free_context(&m_v210);
      return E_FAIL;
    }
  }
  const AVFrame* src = f;
  if (f->format != AV_PIX_FMT_YUV422P10LE) {
    const HRESULT hr = m_scaler.Convert(f, AV_PIX_FMT_YUV422P10LE, m_work);
    if (FAILED(hr)) return hr;
    src = m_work;
  }
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return E_OUTOFMEMORY;
  HRESULT hr = E_FAIL;
  AVFrame* in = av_frame_clone(src);
  if (in) {
    in->pts = 0;
    if (avcodec_send_frame(m_v210, in) >= 0 && avcodec_receive_packet(m_v210, pkt) >= 0) {
      const int64_t size = RowBytes(OutPic::V210, m_width) * m_height;
      if (pkt->size >= size) {
        std::memcpy(dst, pkt->data, static_cast<size_t>(size));
        hr = S_OK;
      }
    }
    av_frame_free(&in);
  }
  av_packet_free(&pkt);
  return hr;
}

HRESULT CDecoder::DeliverAudio(AVFrame* f) {
  if (!m_out->IsConnected() || f->nb_samples <= 0) return S_OK;
  if (f->ch_layout.nb_channels != m_channels || f->sample_rate != m_rate) return S_OK;  // a change is not carried
  if (!m_swr) {
    AVChannelLayout layout{};
    av_channel_layout_copy(&layout, &f->ch_layout);
    const AVSampleFormat to = m_bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    if (swr_alloc_set_opts2(&m_swr, &layout, to, m_rate, &layout, static_cast<AVSampleFormat>(f->format), m_rate, 0,
                            nullptr) < 0 ||
        swr_init(m_swr) < 0) {
      av_channel_layout_uninit(&layout);
      swr_free(&m_swr);
      return E_FAIL;
    }
    av_channel_layout_uninit(&layout);
  }
  const int inBytes = m_bits == 16 ? 2 : 4;
  m_audio.resize(static_cast<size_t>(f->nb_samples) * m_channels * inBytes);
  uint8_t* outPlanes[1] = {m_audio.data()};
  const int got =
      swr_convert(m_swr, outPlanes, f->nb_samples, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got <= 0) return S_OK;
  // Times: the first frame of a segment sets the base, then samples count on.
  if (!m_haveTime) {
    if (f->best_effort_timestamp == AV_NOPTS_VALUE) return S_OK;
    m_audioBase = f->best_effort_timestamp;
    m_audioCount = 0;
    m_haveTime = true;
  }
  REFERENCE_TIME start = m_audioBase + av_rescale(m_audioCount, 10000000, m_rate);
  m_audioCount += got;
  int skip = 0;
  if (start < 0) {
    // Samples before the segment start go.
    const int64_t before = av_rescale_rnd(-start, m_rate, 10000000, AV_ROUND_UP);
    if (before >= got) return S_OK;
    skip = static_cast<int>(before);
  }
  const int block = m_channels * m_bits / 8;
  int offset = skip;
  while (offset < got) {
    CComPtr<IMediaSample> out;
    if (FAILED(m_out->GetDeliveryBuffer(&out))) return S_FALSE;
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    const int n = std::min(got - offset, static_cast<int>(out->GetSize() / block));
    if (n <= 0) return E_FAIL;
    const uint8_t* src = m_audio.data() + static_cast<size_t>(offset) * m_channels * inBytes;
    if (m_bits == 24) {
      // 32-bit samples to packed 24 bits: the three high bytes.
      for (int64_t i = 0; i < int64_t{n} * m_channels; ++i) std::memcpy(dst + i * 3, src + i * 4 + 1, 3);
    } else {
      std::memcpy(dst, src, static_cast<size_t>(n) * block);
    }
    REFERENCE_TIME s = m_audioBase + av_rescale(m_audioCount - got + offset, 10000000, m_rate);
    REFERENCE_TIME e = m_audioBase + av_rescale(m_audioCount - got + offset + n, 10000000, m_rate);
    out->SetActualDataLength(n * block);
    out->SetTime(&s, &e);
    out->SetSyncPoint(TRUE);
    const HRESULT hr = m_out->Deliver(out);
    if (hr != S_OK) return hr;
    offset += n;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Pins

HRESULT CDecoderInputPin::CheckMediaType(const AM_MEDIA_TYPE* mt) { return m_decoder->InputCheck(mt); }
HRESULT CDecoderInputPin::CompleteConnect(IPin*) { return m_decoder->Open(m_mt); }
void CDecoderInputPin::BreakConnect() {
  CBaseInputPin::BreakConnect();
  CComPtr<IPin> peer;
  CDecoderOutputPin* out = m_decoder->Output();
  if (out && SUCCEEDED(out->ConnectedTo(&peer))) {
    peer->Disconnect();
    out->Disconnect();
  }
  m_decoder->Close();
}
HRESULT CDecoderInputPin::OnReceive(IMediaSample* sample) { return m_decoder->Decode(sample); }
STDMETHODIMP CDecoderInputPin::EndOfStream() {
  if (Flushing()) return S_OK;
  m_decoder->Drain();
  return m_decoder->Output()->DeliverEndOfStream();
}
STDMETHODIMP CDecoderInputPin::BeginFlush() {
  CBasePin::BeginFlush();
  return m_decoder->Output()->DeliverBeginFlush();
}
STDMETHODIMP CDecoderInputPin::EndFlush() {
  m_decoder->FlushCodec();
  CBasePin::EndFlush();
  return m_decoder->Output()->DeliverEndFlush();
}
STDMETHODIMP CDecoderInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_decoder->Output()->DeliverNewSegment(start, stop, rate);
}

CComPtr<IMediaSeeking> CDecoderOutputPin::Upstream() { return UpstreamSeeking(m_decoder->Input()); }
HRESULT CDecoderOutputPin::CheckMediaType(const AM_MEDIA_TYPE* mt) { return m_decoder->OutputCheck(mt); }
HRESULT CDecoderOutputPin::MediaTypeAt(LONG i, CMediaType* mt) { return m_decoder->OutputType(i, mt); }
HRESULT CDecoderOutputPin::DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) {
  LONG size = 0, count = 4;
  if (m_mt.majortype == MEDIATYPE_Video) {
    size = static_cast<LONG>(m_mt.lSampleSize);
  } else if (m_mt.cbFormat >= sizeof(WAVEFORMATEX)) {
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(m_mt.pbFormat);
    size = std::max<LONG>(65536, 16384 * wf->nBlockAlign);
    count = 8;
  }
  if (size <= 0) return E_FAIL;
  ALLOCATOR_PROPERTIES want{std::max(req->cBuffers, count), std::max(req->cbBuffer, size), 16, 0};
  ALLOCATOR_PROPERTIES got{};
  const HRESULT hr = a->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cbBuffer >= size ? S_OK : E_FAIL;
}

}  // namespace

HRESULT VideoDecoderCreate(REFCLSID clsid, REFIID iid, void** out) { return FilterMake<CDecoder>(clsid, iid, out); }

HRESULT AudioDecoderCreate(REFCLSID clsid, REFIID iid, void** out) { return VideoDecoderCreate(clsid, iid, out); }
HRESULT DmoWrapperCreate(REFCLSID clsid, REFIID iid, void** out) { return VideoDecoderCreate(clsid, iid, out); }

}  // namespace caldre::dshow
