// KFileFFM_I (reader.h).
#include "reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <proptree/nodepath.h>
#include <proptree/timecode.h>
#include <proptree/xmltext.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <video/framecopy.h>
#include <win32/text.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#ifndef VFW_E_WRONG_STATE
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227L)
#endif

namespace fileffm {
namespace {

using caldre::ffmpeg::Reader;
using caldre::ffmpeg::ReaderOptions;

constexpr HRESULT kDeliveryRefused = static_cast<HRESULT>(0x80040226);  // the receiver's worker is gone
constexpr DWORD kSrmt = 0x544D5253;                                     // 'SRMT'

XMLParse::CoXMLNode* RootOf(const XMLNodePtr& p) { return p.Get(); }

std::u16string U16(const std::string& s) { return caldre::Utf8ToUtf16(s); }

std::u16string Num(double v, const char* format = "%.3f") {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return U16(b);
}

bool IsFinite(double v) { return std::isfinite(v); }

int64_t To100ns(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e7)); }

}  // namespace

CCoKFileFFM_I::CCoKFileFFM_I() = default;
CCoKFileFFM_I::~CCoKFileFFM_I() {
  av_frame_free(&m_picture);
  av_frame_free(&m_ahead);
}

HRESULT CCoKFileFFM_I::FinalConstruct() {
  m_picture = av_frame_alloc();
  m_ahead = av_frame_alloc();
  if (!m_picture || !m_ahead) return E_OUTOFMEMORY;
  XMLNodePtr root = PropsRootGet();
  XMLParse::NodeAttributeStringSet(RootOf(root), u"decode", u"ffmpeg");
  return S_OK;
}

void CCoKFileFFM_I::FinalRelease() {
  ThreadStop();
  IKPackerImpl<CCoKFileFFM_I>::PackerStop();
  std::lock_guard<std::mutex> g(m_cs);
  m_source.reset();
  std::lock_guard<std::mutex> gg(m_csGrab);
  m_grab.reset();
}

// --- parameters, information ---------------------------------------------------

void CCoKFileFFM_I::ParamsRead() {
  XMLNodePtr root = PropsRootGet();
  auto* r = RootOf(root);
  ReaderParams p;
  p.in = XMLParse::NodeAttributeDoubleGet(r, u"in", 0.0);
  p.out = XMLParse::NodeAttributeDoubleGet(r, u"out", 0.0);
  if (!IsFinite(p.in) || p.in < 0) p.in = 0;
  if (!IsFinite(p.out)) p.out = 0;
  const std::u16string mode = XMLParse::NodeAttributeStringGet(r, u"out_point.mode", u"wait");
  p.outPointMode = mode == u"eof" ? 1 : mode == u"loop" ? 2 : 0;
  p.maxForward = XMLParse::NodeAttributeDoubleGet(r, u"file.max_forward_rate", 4.0);
  p.maxReverse = XMLParse::NodeAttributeDoubleGet(r, u"file.max_reverse_rate", 2.0);
  if (!IsFinite(p.maxForward) || p.maxForward < 1) p.maxForward = 4.0;
  if (!IsFinite(p.maxReverse) || p.maxReverse < 1) p.maxReverse = 2.0;
  m_params = p;
}

HRESULT CCoKFileFFM_I::PropsChangedHandler(const OLECHAR*, const OLECHAR*) {
  std::lock_guard<std::mutex> g(m_cs);
  m_paramsDirty = true;
  return S_OK;
}

void CCoKFileFFM_I::StatisticsRender() {
  // Bit rates and buffers as the file object's reader names ask for them.
  caldre::ffmpeg::ReaderStats s;
  int rate = 0;
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (!m_open) return;
    s = m_stats;
    rate = m_natural.audProps.nSamplesPerSec;
  }
  XMLNodePtr root = PropsRootGet();
  auto* r = RootOf(root);
  const double seconds = std::max(1e-3, m_position.load() > 0 ? m_position.load() : 1.0);
  const double v = s.bytes[0] * 8 / 1000.0 / seconds, a = s.bytes[1] * 8 / 1000.0 / seconds,
               d = (s.bytes[2] + s.bytes[3]) * 8 / 1000.0 / seconds;
  XMLParse::NodeAttributeStringSet(r, u"info::kbps_avg", Num(v + a + d, "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::kbps_avg_video", Num(v, "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::kbps_avg_audio", Num(a, "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::kbps_avg_data", Num(d, "%.0f").c_str());
  // What the reader holds ahead: one decoded picture, the queued video
  // packets, the decoded audio (data and subtitle packets are not kept).
  const double audioSeconds = rate > 0 ? static_cast<double>(s.audioHeld) / rate : 0.0;
  XMLParse::NodeAttributeStringSet(r, u"info::buffer_video", Num(static_cast<double>(s.videoQueued), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::buffer_audio", Num(audioSeconds, "%.2f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"buffer.video", Num(static_cast<double>(s.videoQueued), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"buffer.audio", Num(static_cast<double>(s.audioHeld), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"buffer.data", u"0");
  XMLParse::NodeAttributeStringSet(r, u"buffer.sub", u"0");
  XMLParse::NodeAttributeStringSet(r, u"buffer.frames", u"1");
  XMLParse::NodeAttributeStringSet(r, u"stat::frames_delivered",
                                   Num(static_cast<double>(m_delivered.load()), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"stat::frames_dropped",
                                   Num(static_cast<double>(m_dropped.load() + s.dropped), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"stat::packets_corrupt", Num(static_cast<double>(s.corrupt), "%.0f").c_str());
}

void CCoKFileFFM_I::InfoWrite() {
  // Under m_cs with the source open.
  XMLNodePtr root = PropsRootGet();
  auto* r = RootOf(root);
  Reader& src = *m_source;
  AVFormatContext* ctx = src.Source().Context();
  XMLParse::NodeAttributeStringSet(r, u"info::path", m_name.c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::duration", Num(src.Duration() / 1e7).c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::format_name", U16(ctx->iformat->name).c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::size", Num(static_cast<double>(src.Source().FileSize()), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::network", src.Source().Network() ? u"true" : u"false");
  XMLParse::NodeAttributeStringSet(r, u"info::play_while_rec", u"false");
  XMLParse::NodeAttributeStringSet(r, u"info::cc_type", u"");
  XMLParse::NodeAttributeStringSet(r, u"info::splitter_name", (u"ffmpeg:" + U16(ctx->iformat->name)).c_str());
  const int programs = src.Source().ProgramCount();
  const int program =
      programs > 0 ? std::clamp(XMLParse::NodeAttributeIntGet(r, u"ts_program", 0), 0, programs - 1) : -1;
  XMLParse::NodeAttributeStringSet(r, u"info::ts_programs", Num(programs, "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"ts_program", Num(std::max(program, 0), "%.0f").c_str());
  const auto videos = src.Source().StreamsOf(AVMEDIA_TYPE_VIDEO, program);
  const auto audios = src.Source().StreamsOf(AVMEDIA_TYPE_AUDIO, program);
  const auto subs = src.Source().StreamsOf(AVMEDIA_TYPE_SUBTITLE, program);
  XMLParse::NodeAttributeStringSet(r, u"info::video_tracks", Num(static_cast<double>(videos.size()), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::audio_tracks", Num(static_cast<double>(audios.size()), "%.0f").c_str());
  XMLParse::NodeAttributeStringSet(r, u"info::subtitle_tracks", Num(static_cast<double>(subs.size()), "%.0f").c_str());
  for (size_t i = 0; i < videos.size(); ++i) {
    const AVStream* st = ctx->streams[videos[i]];
    const AVCodecParameters* cp = st->codecpar;
    const std::u16string base = u"info::video." + U16(std::to_string(i)) + u"::";
    const AVRational fr = st->r_frame_rate.num > 0 ? st->r_frame_rate : st->avg_frame_rate;
    char b[64];
    std::snprintf(b, sizeof b, "%d/%d", fr.num, fr.den);
    XMLParse::NodeAttributeStringSet(r, (base + u"codec_name").c_str(), U16(avcodec_get_name(cp->codec_id)).c_str());
    XMLParse::NodeAttributeStringSet(r, (base + u"r_frame_rate").c_str(), U16(b).c_str());
    std::snprintf(b, sizeof b, "%dx%d", cp->width, cp->height);
    XMLParse::NodeAttributeStringSet(r, (base + u"size").c_str(), U16(b).c_str());
    const char* pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(cp->format));
    XMLParse::NodeAttributeStringSet(r, (base + u"pix_fmt").c_str(), U16(pf ? pf : "").c_str());
    const char* fo = cp->field_order == AV_FIELD_PROGRESSIVE                            ? "progressive"
                     : cp->field_order == AV_FIELD_TT || cp->field_order == AV_FIELD_TB ? "tff"
                     : cp->field_order == AV_FIELD_BB || cp->field_order == AV_FIELD_BT ? "bff"
                                                                                        : "unknown";
    XMLParse::NodeAttributeStringSet(r, (base + u"field_order").c_str(), U16(fo).c_str());
  }
  for (size_t i = 0; i < audios.size(); ++i) {
    const AVCodecParameters* cp = ctx->streams[audios[i]]->codecpar;
    const std::u16string base = u"info::audio." + U16(std::to_string(i)) + u"::";
    XMLParse::NodeAttributeStringSet(r, (base + u"codec_name").c_str(), U16(avcodec_get_name(cp->codec_id)).c_str());
    XMLParse::NodeAttributeStringSet(r, (base + u"channels").c_str(), Num(cp->ch_layout.nb_channels, "%.0f").c_str());
    XMLParse::NodeAttributeStringSet(r, (base + u"rate").c_str(), Num(cp->sample_rate, "%.0f").c_str());
    const int bits = cp->bits_per_raw_sample > 0 ? cp->bits_per_raw_sample : cp->bits_per_coded_sample;
    XMLParse::NodeAttributeStringSet(r, (base + u"bits").c_str(), Num(bits, "%.0f").c_str());
  }
  OLECHAR text[kTimecodeTextSize] = {};
  if (m_startFrames >= 0) TimecodeToString(m_startTc, text, 0);
  XMLParse::NodeAttributeStringSet(r, u"info::start_timecode", text);
}

int64_t CCoKFileFFM_I::Period() const {
  const double rate = m_natural.vidProps.dblRate > 0 ? m_natural.vidProps.dblRate : 25.0;
  return FrameTimeFromRate(rate, 400000);
}

HRESULT CCoKFileFFM_I::OpenSource() {
  // Under m_cs.
  if (m_name.empty()) return VFW_E_WRONG_STATE;
  XMLNodePtr root = PropsRootGet();
  auto* r = RootOf(root);
  const std::string name = caldre::Utf16ToUtf8(m_name);
  const caldre::ffmpeg::SourceClass kind = caldre::ffmpeg::SourceClassify(name);
  const bool network = kind.kind == caldre::ffmpeg::SourceKind::Network;
  ReaderOptions o;
  o.input.openWaitMs =
      XMLParse::NodeAttributeIntGet(r, network ? u"open_url.max_wait" : u"open_file.max_wait", network ? 15000 : 10000);
  o.input.readWaitMs = XMLParse::NodeAttributeIntGet(r, network ? u"read_url.max_wait" : u"read_file.max_wait", 3000);
  if (o.input.openWaitMs < 0) o.input.openWaitMs = 0;
  if (o.input.readWaitMs < 0) o.input.readWaitMs = 0;
  o.program = XMLParse::NodeAttributeIntGet(r, u"ts_program", 0);
  o.videoTrack = XMLParse::NodeAttributeIntGet(r, u"video_track", 0);
  o.audioTrack = XMLParse::NodeAttributeIntGet(r, u"audio_track", 0);
  o.bufferSeconds =
      XMLParse::NodeAttributeDoubleGet(r, network ? u"network.buffer_max" : u"file.buffer_max", network ? 10.0 : 2.0);
  if (!IsFinite(o.bufferSeconds) || o.bufferSeconds < 1) o.bufferSeconds = 2.0;
  if (o.bufferSeconds > 60) o.bufferSeconds = 60;
  o.threads = XMLParse::NodeAttributeIntGet(r, u"decode.threads", 0);
  if (m_convertAudio.nChannels > 0 && m_convertAudio.nSamplesPerSec > 0) {
    o.audioChannels = std::min(m_convertAudio.nChannels, 32);
    o.audioRate = m_convertAudio.nSamplesPerSec;
    o.audioFormat = m_convertAudio.nBitsPerSample == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
  }
  std::unique_ptr<Reader> source;
  HRESULT hr = Reader::Open(name, o, &source);
  if (FAILED(hr)) {
    // "info" tells what is known: the path, and what the container holds
    // when it opens at all.
    XMLParse::NodeAttributeStringSet(r, u"info::path", m_name.c_str());
    XMLParse::NodeAttributeStringSet(r, u"info::duration", u"0.000");
    XMLParse::NodeAttributeStringSet(r, u"info::video_tracks", u"0");
    XMLParse::NodeAttributeStringSet(r, u"info::audio_tracks", u"0");
    std::unique_ptr<caldre::ffmpeg::Input> in;
    if (hr != E_ACCESSDENIED && SUCCEEDED(caldre::ffmpeg::Input::Open(name, o.input, &in))) {
      const int programs = in->ProgramCount();
      const int program = programs > 0 ? std::clamp(o.program, 0, programs - 1) : -1;
      XMLParse::NodeAttributeStringSet(r, u"info::format_name", U16(in->Context()->iformat->name).c_str());
      XMLParse::NodeAttributeStringSet(
          r, u"info::video_tracks",
          Num(static_cast<double>(in->StreamsOf(AVMEDIA_TYPE_VIDEO, program).size()), "%.0f").c_str());
      XMLParse::NodeAttributeStringSet(
          r, u"info::audio_tracks",
          Num(static_cast<double>(in->StreamsOf(AVMEDIA_TYPE_AUDIO, program).size()), "%.0f").c_str());
      XMLParse::NodeAttributeStringSet(r, u"info::size", Num(static_cast<double>(in->FileSize()), "%.0f").c_str());
    }
    return hr;
  }
  const bool forceGop = XMLParse::NodeAttributeBoolGet(r, u"force_mpeg_tc", false);
  if (source->Video() && (forceGop || source->Source().ContainerTimecode().empty()) &&
      (source->Video()->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO ||
       source->Video()->codecpar->codec_id == AV_CODEC_ID_MPEG1VIDEO))
    source->GopTimecodeProbe(30);
  StartTimecodeTake(source->StartTimecode(forceGop), source->Video() ? av_q2d(source->VideoRate()) : 25.0);
  // The delivered format.
  K_AV_PROPS p{};
  if (source->Video()) {
    const bool tenBit = XMLParse::NodeAttributeBoolGet(r, u"output.10bit", false);
    const AVStream* v = source->Video();
    K_VID_PROPS& vp = p.vidProps;
    vp.eVideoFormat = static_cast<eKVideoFormat>(0);
    vp.fccType = PictureFormatFor(source->PixelFormat(), tenBit);
    vp.nWidth = v->codecpar->width;
    vp.nHeight = v->codecpar->height;
    vp.nRowBytes = VideoRowBytes(vp.fccType, vp.nWidth);
    vp.eInterlace = source->FieldOrder() == 1   ? eKI_Field1First
                    : source->FieldOrder() == 2 ? eKI_Field2First
                                                : eKI_Progressive;
    vp.dblRate = av_q2d(source->VideoRate());
    AVRational sar = v->codecpar->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    AVRational dar{};
    av_reduce(&dar.num, &dar.den, int64_t{vp.nWidth} * sar.num, int64_t{vp.nHeight} * sar.den, 32767);
    vp.nAspectX = static_cast<SHORT>(dar.num);
    vp.nAspectY = static_cast<SHORT>(dar.den);
    vp.eScaleType = eKST_Default;
  } else {
    p.vidProps.eVideoFormat = eKVF_Disabled;
    p.vidProps.dblRate = 25.0;
  }
  if (source->Audio() && source->AudioChannels() > 0) {
    p.audProps.nChannels = source->AudioChannels();
    p.audProps.nSamplesPerSec = source->AudioRate();
    p.audProps.nBitsPerSample = source->AudioFormat() == AV_SAMPLE_FMT_S16 ? 16 : -32;
  }
  m_natural = p;
  m_source = std::move(source);
  m_source->CancelSet(&m_cancel);
  m_open = true;
  InfoWrite();
  ParamsRead();
  m_paramsDirty = false;
  m_break = true;
  m_ended = false;
  m_haveAhead = false;
  m_held = false;
  m_audioNext = 0;
  m_haveCurrent = false;
  m_seek = m_params.in > 0 ? To100ns(m_params.in) : INT64_MIN;
  m_stats = m_source->Stats();
  return S_OK;
}

K_AV_PROPS CCoKFileFFM_I::OutputProps() const {
  K_AV_PROPS p = m_natural;
  if (p.vidProps.eVideoFormat != eKVF_Disabled) {
    if (m_convertVideo.fccType != eKXCC_Default && FourccIsAccepted(m_convertVideo.fccType)) {
      p.vidProps.fccType = m_convertVideo.fccType;
      p.vidProps.nRowBytes = VideoRowBytes(p.vidProps.fccType, p.vidProps.nWidth);
    }
    const K_VID_PROPS& o = m_overrideVideo;
    if (o.eInterlace != eKI_Default) p.vidProps.eInterlace = o.eInterlace;
    if (o.nAspectX > 0 && o.nAspectY > 0) {
      p.vidProps.nAspectX = o.nAspectX;
      p.vidProps.nAspectY = o.nAspectY;
    }
    if (o.eScaleType != eKST_Default) p.vidProps.eScaleType = o.eScaleType;
    if (o.dblRate > 0 && std::isfinite(o.dblRate) && o.dblRate <= 1000) p.vidProps.dblRate = o.dblRate;
  } else if (m_overrideVideo.dblRate > 0 && std::isfinite(m_overrideVideo.dblRate) && m_overrideVideo.dblRate <= 1000) {
    p.vidProps.dblRate = m_overrideVideo.dblRate;  // audio alone: the frames' rate
  }
  return p;
}

void CCoKFileFFM_I::StartTimecodeTake(const caldre::ffmpeg::SourceTimecode& source, double rate) {
  // The property tree's timecode arithmetic (drop frame at 29.97 and 59.94,
  // frame pairs above 45 frames per second).
  m_startTc = K_TIMECODE{0, 0, 0, 0, eKTCF_Invalid, 0};
  m_startFrames = -1;
  if (!source.Valid() || !(rate > 0)) return;
  if (!source.text.empty()) {
    const K_TIMECODE tc = TimecodeFromString(U16(source.text).c_str(), rate, -1);
    const int32_t frames = TimecodeToFrames(&tc, rate, -1);
    if (frames < 0) return;
    m_startFrames = frames;
  } else {
    K_TIMECODE gop{source.gop.hours,
                   source.gop.minutes,
                   source.gop.seconds,
                   source.gop.frames,
                   source.gop.drop ? eKTCF_DropFrame : static_cast<eKTimecodeFlags>(0),
                   0};
    const int32_t frames = TimecodeToFrames(&gop, rate, source.gop.drop ? 1 : 0);
    if (frames < 0 || frames < source.gopPicture) return;
    m_startFrames = frames - source.gopPicture;
  }
  m_startDrop = !source.text.empty() ? (source.text.find_first_of(";.,") != std::string::npos) : source.gop.drop;
  m_startTc = TimecodeFromFrames(m_startFrames, rate, m_startDrop);
}

K_TIMECODE CCoKFileFFM_I::TimecodeAt(int64_t sourceStart) const {
  K_TIMECODE tc{0, 0, 0, 0, eKTCF_Invalid, 0};
  if (m_startFrames < 0) return tc;
  const double rate = m_natural.vidProps.dblRate > 0 ? m_natural.vidProps.dblRate : 25.0;
  const int64_t period = Period();
  const int64_t index = std::max<int64_t>(0, (sourceStart + period / 2) / period);
  tc = TimecodeFromFrames(m_startFrames + index, rate, m_startDrop);
  tc.eTCFlags = static_cast<eKTimecodeFlags>(tc.eTCFlags | eKTCF_SrcTC);
  tc.nExtraCounter = static_cast<INT32>(index);
  return tc;
}

// --- IKPacker_I ------------------------------------------------------------------

STDMETHODIMP CCoKFileFFM_I::PackerStart(IUnknown* _pReceiver) {
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (m_name.empty()) return VFW_E_WRONG_STATE;
    if (!m_open) {
      const HRESULT hr = OpenSource();
      if (FAILED(hr)) return hr;
    } else if (!_pReceiver) {
      return S_FALSE;
    }
  }
  HRESULT hr = IKPackerImpl<CCoKFileFFM_I>::PackerStart(_pReceiver);
  if (FAILED(hr)) return hr;
  m_wake.notify_all();
  std::lock_guard<std::mutex> g(m_cs);
  if (!m_thread.joinable()) {
    m_quit = false;
    m_threadStop = false;
    m_thread = std::thread([this] { ThreadMain(); });
  }
  return S_OK;
}

void CCoKFileFFM_I::ThreadStop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_cs);
    m_quit = true;
    m_threadStop = true;
    if (m_source) m_source->Abort();
    t = std::move(m_thread);
  }
  m_wake.notify_all();
  // The thread may wait in a delivery: the packer's stop ends that wait.
  IKPackerImpl<CCoKFileFFM_I>::PackerStop();
  if (t.joinable()) t.join();
}

STDMETHODIMP CCoKFileFFM_I::PackerStop() {
  ThreadStop();
  std::lock_guard<std::mutex> g(m_cs);
  m_source.reset();
  m_open = false;
  m_play = Play::Stopped;
  m_last.Release();
  av_frame_unref(m_picture);
  av_frame_unref(m_ahead);
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::PackerReceiverSet(IUnknown* _pReceiver, BOOL _bKeepOldRunning) {
  const HRESULT hr = IKPackerImpl<CCoKFileFFM_I>::PackerReceiverSet(_pReceiver, _bKeepOldRunning);
  {
    std::lock_guard<std::mutex> g(m_cs);  // the thread waits for a receiver under it
  }
  m_wake.notify_all();
  return hr;
}

STDMETHODIMP CCoKFileFFM_I::PackerFormatGet(K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) {
  std::lock_guard<std::mutex> g(m_cs);
  if (!m_open) return VFW_E_WRONG_STATE;
  const K_AV_PROPS p = OutputProps();
  if (_pVidProps) *_pVidProps = p.vidProps;
  if (_pAudProps) *_pAudProps = p.audProps;
  return S_OK;
}

// --- IKFile ---------------------------------------------------------------------

STDMETHODIMP CCoKFileFFM_I::FileNameSet(BSTR _bsFileName, BSTR _bsParams) {
  if (!_bsFileName || !*_bsFileName) return E_INVALIDARG;
  const UINT length = SysStringLen(_bsFileName);
  for (UINT i = 0; i < length; ++i)
    if (_bsFileName[i] == 0) return E_INVALIDARG;  // a NUL inside the name
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (m_open) return VFW_E_WRONG_STATE;
    m_name.assign(_bsFileName, length);
    m_startFrames = -1;
  }
  XMLNodePtr root = PropsRootGet();
  if (_bsParams && *_bsParams) {
    SynchroGuard w(PropsLock(), true);
    XMLParse::NodeAttributesParse(RootOf(root), _bsParams, nullptr, false, eKUT_Update, true);
  }
  XMLParse::NodeAttributeStringSet(RootOf(root), u"decode", u"ffmpeg");
  std::lock_guard<std::mutex> g(m_cs);
  m_paramsDirty = true;
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FileNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  std::lock_guard<std::mutex> g(m_cs);
  *_pbsFileName = SysAllocStringLen(m_name.data(), static_cast<UINT>(m_name.size()));
  return *_pbsFileName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CCoKFileFFM_I::FileInOutSet(DOUBLE _dblIn, DOUBLE _dblOut) {
  if (!IsFinite(_dblIn) || !IsFinite(_dblOut)) return E_INVALIDARG;
  XMLNodePtr root = PropsRootGet();
  XMLParse::NodeAttributeStringSet(RootOf(root), u"in", Num(std::max(0.0, _dblIn), "%.6f").c_str());
  XMLParse::NodeAttributeStringSet(RootOf(root), u"out", Num(_dblOut, "%.6f").c_str());
  std::lock_guard<std::mutex> g(m_cs);
  m_paramsDirty = true;
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FileInOutGet(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) {
  std::lock_guard<std::mutex> g(m_cs);
  if (!m_open) return VFW_E_WRONG_STATE;
  if (m_paramsDirty) {
    ParamsRead();
    m_paramsDirty = false;
  }
  if (_pdblIn) *_pdblIn = m_params.in;
  if (_pdblOut) *_pdblOut = m_params.out;
  if (_pdblDuration) *_pdblDuration = m_source->Duration() / 1e7;
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FilePosSet(DOUBLE _dblPos, DOUBLE) {
  if (!IsFinite(_dblPos)) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(m_cs);
    m_seek = std::max<int64_t>(0, To100ns(_dblPos));
    m_held = false;
    ++m_releases;
    // The picture being decoded is not wanted any more, unless it is the
    // one of the previous seek (that one still goes out).
    if (m_seekShown) m_cancel.store(true, std::memory_order_release);
  }
  m_wake.notify_all();
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FilePosGet(DOUBLE* _pdblPos) {
  if (!_pdblPos) return E_POINTER;
  *_pdblPos = m_position.load();
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FilePlayStart() {
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (!m_open) return VFW_E_WRONG_STATE;
    m_play = Play::Running;
    m_held = false;
    ++m_releases;
  }
  m_wake.notify_all();
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FilePlayPause(DOUBLE _dblTime) {
  if (!IsFinite(_dblTime)) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (!m_open) return VFW_E_WRONG_STATE;
    m_play = Play::Paused;
  }
  m_wake.notify_all();
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FilePlayStop(DOUBLE) {
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (m_play == Play::Stopped) return S_FALSE;
    m_play = Play::Stopped;
  }
  m_wake.notify_all();
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FileStateGet(eKState* _peState, DOUBLE* _pdblTimeRemaining) {
  std::lock_guard<std::mutex> g(m_cs);
  if (_peState)
    *_peState = !m_open                   ? eKS_Closed
                : m_play == Play::Running ? eKS_Running
                : m_play == Play::Paused  ? eKS_Paused
                                          : eKS_Stopped;
  if (_pdblTimeRemaining) *_pdblTimeRemaining = 0;
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FileRateSet(DOUBLE _dblRate) {
  if (!IsFinite(_dblRate) || std::fabs(_dblRate) < 0.01) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (m_paramsDirty) {
      ParamsRead();
      m_paramsDirty = false;
    }
    double r = _dblRate;
    if (r > m_params.maxForward) r = m_params.maxForward;
    if (r < -m_params.maxReverse) r = -m_params.maxReverse;
    if (std::fabs(r - m_rate) < 1e-9) return S_FALSE;
    m_rate = r;
    m_rateChanged = true;
  }
  m_wake.notify_all();
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FileRateGet(DOUBLE* _pdblRate) {
  if (!_pdblRate) return E_POINTER;
  std::lock_guard<std::mutex> g(m_cs);
  *_pdblRate = m_rate;
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FileFrameGet(DOUBLE _dblPos, DOUBLE, IKFrame** _ppFrame) {
  if (!_ppFrame) return E_POINTER;
  *_ppFrame = nullptr;
  if (!IsFinite(_dblPos)) return E_INVALIDARG;
  std::u16string name;
  K_VID_PROPS convert{};
  {
    std::lock_guard<std::mutex> g(m_cs);
    name = m_name;
    convert = m_convertVideo;
  }
  if (name.empty()) return VFW_E_WRONG_STATE;
  XMLNodePtr root = PropsRootGet();
  auto* r = RootOf(root);
  std::lock_guard<std::mutex> g(m_csGrab);
  if (!m_grab) {
    ReaderOptions o;
    const int wait = XMLParse::NodeAttributeIntGet(r, u"frameget_maxtime", 5000);
    o.input.openWaitMs = o.input.readWaitMs = wait > 0 ? wait : 5000;
    o.audioTrack = -1;
    o.videoTrack = XMLParse::NodeAttributeIntGet(r, u"video_track", 0);
    o.program = XMLParse::NodeAttributeIntGet(r, u"ts_program", 0);
    o.threads = 1;
    const HRESULT hr = Reader::Open(caldre::Utf16ToUtf8(name), o, &m_grab);
    if (FAILED(hr)) return hr;
  }
  if (!m_grab->Video()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  HRESULT hr = m_grab->Seek(std::max<int64_t>(0, To100ns(_dblPos)));
  if (FAILED(hr)) return hr;
  AVFrame* picture = av_frame_alloc();
  if (!picture) return E_OUTOFMEMORY;
  int64_t start = 0;
  hr = m_grab->VideoNext(picture, &start);
  if (hr != S_OK) {
    av_frame_free(&picture);
    return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  }
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) {
    av_frame_free(&picture);
    return E_NOINTERFACE;
  }
  const bool tenBit = XMLParse::NodeAttributeBoolGet(r, u"output.10bit", false);
  K_AV_PROPS p{};
  p.vidProps.fccType = PictureFormatFor(static_cast<AVPixelFormat>(picture->format), tenBit);
  p.vidProps.nWidth = picture->width;
  p.vidProps.nHeight = picture->height;
  p.vidProps.nRowBytes = VideoRowBytes(p.vidProps.fccType, picture->width);
  p.vidProps.dblRate = av_q2d(m_grab->VideoRate());
  p.vidProps.eInterlace = m_grab->FieldOrder() == 1   ? eKI_Field1First
                          : m_grab->FieldOrder() == 2 ? eKI_Field2First
                                                      : eKI_Progressive;
  CComPtr<IKXFrame> frame;
  hr = runtime->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &frame, CComBSTR(u"no_fill=true"));
  if (SUCCEEDED(hr) && frame) {
    INT bytes = 0;
    BYTE* dst = nullptr;
    hr = frame->KXVideoGetBytes(&bytes, &dst);
    if (SUCCEEDED(hr) && dst)
      hr = m_grabWriter.Write(picture, p.vidProps.fccType, picture->color_range == AVCOL_RANGE_JPEG,
                              m_grab->FieldOrder() != 0, dst, p.vidProps.nRowBytes, bytes);
    K_TIME t{};
    t.rtStartTime = start;
    t.rtEndTime = start + FrameTimeFromRate(p.vidProps.dblRate, 400000);
    t.tcFrame.eTCFlags = eKTCF_Invalid;
    frame->KXTimeSet(&t);
  }
  av_frame_free(&picture);
  if (FAILED(hr)) return hr;
  if (convert.fccType != eKXCC_Default && convert.fccType != p.vidProps.fccType && FourccIsAccepted(convert.fccType)) {
    CComPtr<IKXFrame> converted;
    if (SUCCEEDED(frame->KXClone(&converted, eKFC_Video, convert.fccType)) && converted) frame = converted;
  }
  return frame->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(_ppFrame));
}

// --- IKFormat ------------------------------------------------------------------------

STDMETHODIMP CCoKFileFFM_I::FormatVideoGetCount(eKFormatType, INT* pnCount) {
  if (!pnCount) return E_POINTER;
  *pnCount = 0;
  return S_OK;
}
STDMETHODIMP CCoKFileFFM_I::FormatVideoGetByIndex(eKFormatType, INT, K_VID_PROPS*, BSTR*) { return E_INVALIDARG; }
STDMETHODIMP CCoKFileFFM_I::FormatAudioGetCount(eKFormatType, INT* pnCount) {
  if (!pnCount) return E_POINTER;
  *pnCount = 0;
  return S_OK;
}
STDMETHODIMP CCoKFileFFM_I::FormatAudioGetByIndex(eKFormatType, INT, K_AUD_PROPS*, BSTR*) { return E_INVALIDARG; }

STDMETHODIMP CCoKFileFFM_I::FormatVideoSet(eKFormatType eType, const K_VID_PROPS* pVidProps) {
  if (!pVidProps) return E_POINTER;
  std::lock_guard<std::mutex> g(m_cs);
  if (eType == eKFT_Convert) {
    m_convertVideo = *pVidProps;
  } else if (eType == eKFT_Override) {
    m_overrideVideo = *pVidProps;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FormatVideoGet(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) {
  if (!pVidProps) return E_POINTER;
  if (pnIndex) *pnIndex = -1;
  if (pbsName) *pbsName = nullptr;
  std::lock_guard<std::mutex> g(m_cs);
  switch (eType) {
    case eKFT_Convert: *pVidProps = m_convertVideo; return S_OK;
    case eKFT_Override: *pVidProps = m_overrideVideo; return S_OK;
    case eKFT_Input:
    case eKFT_Output:
      if (!m_open) return VFW_E_WRONG_STATE;
      *pVidProps = OutputProps().vidProps;
      return S_OK;
  }
  return E_INVALIDARG;
}

STDMETHODIMP CCoKFileFFM_I::FormatAudioSet(eKFormatType eType, const K_AUD_PROPS* pAudProps) {
  if (!pAudProps) return E_POINTER;
  if (eType != eKFT_Convert) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_cs);
  K_AUD_PROPS a = *pAudProps;
  if (a.nChannels > 32) a.nChannels = 32;
  if (a.nBitsPerSample != 16) a.nBitsPerSample = -32;
  m_convertAudio = a;  // taken at the next open
  return S_OK;
}

STDMETHODIMP CCoKFileFFM_I::FormatAudioGet(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) {
  if (!pAudProps) return E_POINTER;
  if (pnIndex) *pnIndex = -1;
  if (pbsName) *pbsName = nullptr;
  std::lock_guard<std::mutex> g(m_cs);
  if (eType == eKFT_Convert || eType == eKFT_Override) {
    *pAudProps = m_convertAudio;
    return S_OK;
  }
  if (!m_open) return VFW_E_WRONG_STATE;
  *pAudProps = OutputProps().audProps;
  return S_OK;
}

}  // namespace fileffm
