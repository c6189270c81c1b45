// The frame and its operations.
#include "frame.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <unistd.h>

#include <runtime/mediaformat.h>

#include "audio.h"
#include "blend.h"
#include "ipc.h"

namespace kxrt {

namespace {

std::atomic<int64_t> g_videoIds{0};
Frame::NewHook g_newHook = nullptr;

constexpr int64_t kMaxBlockBytes = INT_MAX;  // byte counts cross the interfaces as INT

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether a video record asks for a picture.
bool WantsVideo(const K_VID_PROPS& v) {
  const int idx = v.eVideoFormat & 0xFF;
  if (idx == eKVF_Disabled) return false;
  return v.nWidth != 0 || v.nHeight != 0 || (idx > 0 && idx < eKVF_Disabled);
}

// Fills size, rate and row bytes of a record that names a standard format
// but leaves its size open.
void CompleteFromFormat(K_VID_PROPS* v) {
  const int idx = v->eVideoFormat & 0xFF;
  if ((v->nWidth == 0 || v->nHeight == 0) && idx > 0 && idx < eKVF_Disabled) VidPropsComplete(v, true);
}

bool SameAudioLayout(const K_AUD_PROPS& a, const K_AUD_PROPS& b) {
  return a.nChannels == b.nChannels && a.nBitsPerSample == b.nBitsPerSample;
}

struct Section {
  uint32_t tag;
  const uint8_t* p;
  size_t n;
};

constexpr uint32_t kBlockMagic = 0x4246584B;  // "KXFB"
constexpr uint32_t kPropTag = 0x504F5250;     // "PROP"
constexpr uint32_t kVideoTag = 0x45444956;    // "VIDE"
constexpr uint32_t kAudioTag = 0x49445541;    // "AUDI"
constexpr uint32_t kSideTag = 0x45444953;     // "SIDE"

void PutSection(std::vector<uint8_t>* out, uint32_t tag, const void* p, size_t n) {
  const size_t at = out->size();
  out->resize(at + 8 + n);
  const uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(out->data() + at, &tag, 4);
  std::memcpy(out->data() + at + 4, &len, 4);
  if (n) std::memcpy(out->data() + at + 8, p, n);
}

}  // namespace

int64_t PictureBytesNeeded(const PictureLayout& l) {
  int64_t need = 0;
  for (int p = 0; p < l.planes; ++p) {
    const PlaneInfo& pl = l.plane[p];
    int64_t used = pl.rowBytes;
    if (p == 0) {
      K_VID_PROPS v{};
      v.fccType = static_cast<eKXCC>(l.fcc);
      v.nWidth = l.width;
      v.nHeight = -l.height;
      PictureLayout tight;
      if (SUCCEEDED(LayoutMake(v, &tight))) used = std::min<int64_t>(used, tight.plane[0].rowBytes);
    }
    need = std::max(need, pl.offset + int64_t{pl.rows - 1} * pl.rowBytes + used);
  }
  return need;
}

void RectToPixels(const KX_RECT& r, int W, int H, int* x, int* y, int* w, int* h) {
  double sx = 1.0, sy = 1.0;
  if (r.eRectType == eKXRT_Relative) {
    sx = W, sy = H;
  } else if (r.eRectType == eKXRT_Fixed20) {
    sx = W / 20.0, sy = H / 20.0;
  }
  auto clampInt = [](double v) { return static_cast<int>(std::clamp(std::floor(v + 0.5), -1e9, 1e9)); };
  *x = clampInt(r.dblPosX * sx);
  *y = clampInt(r.dblPosY * sy);
  *w = r.dblWidth > 0 ? clampInt(r.dblWidth * sx) : 0;
  *h = r.dblHeight > 0 ? clampInt(r.dblHeight * sy) : 0;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

Frame::Frame() = default;

Frame::~Frame() {
  SharedRemove(this);
  std::vector<IUnknown*> objs;
  side_.TakeObjects(&objs);
  for (IUnknown* o : objs) o->Release();
}

Frame* Frame::New() {
  if (g_newHook) return g_newHook();
  return new Frame;
}

void Frame::SetFactoryHook(NewHook hook) { g_newHook = hook; }

ULONG Frame::Unref() {
  const long r = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (r == 0) delete this;
  return static_cast<ULONG>(r);
}

void Frame::AttachVideo(BlockRef block, uint8_t* ptr, int64_t bytes) {
  video_ = std::move(block);
  videoPtr_ = ptr;
  videoBytes_ = ptr ? bytes : 0;
  videoId_ = ptr ? g_videoIds.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
}

HRESULT Frame::CreateFromMem(const K_AV_PROPS* props, const BYTE* video, int nAudioSamples, const BYTE* audio,
                             bool noFill, FrameRef* out) {
  if (!props || !out) return E_POINTER;
  if (nAudioSamples < 0 || props->audProps.nChannels > kMaxAudioChannels) return E_INVALIDARG;
  FrameRef f(New());
  K_AV_PROPS& p = f->props_;  // the new frame is not shared yet
  p = *props;
  if (WantsVideo(p.vidProps)) {
    CompleteFromFormat(&p.vidProps);
    PictureLayout l;
    HRESULT hr = LayoutMake(p.vidProps, &l);
    if (FAILED(hr)) return hr;
    if (p.vidProps.nRowBytes == 0) p.vidProps.nRowBytes = l.plane[0].rowBytes;
    BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(l.total));
    if (!b) return E_OUTOFMEMORY;
    if (video) {
      std::memcpy(b.data(), video, static_cast<size_t>(l.total));
    } else if (!noFill) {
      PictureView v{l, b.data()};
      PictureFillBlack(v);
    }
    uint8_t* ptr = b.data();
    f->AttachVideo(std::move(b), ptr, l.total);
  }
  if (nAudioSamples > 0) {
    if (!AudioFormatUsable(p.audProps)) return E_INVALIDARG;
    HRESULT hr = f->AudioSetLocked(p.audProps, nAudioSamples, audio);
    if (FAILED(hr)) return hr;
  }
  *out = std::move(f);
  return S_OK;
}

HRESULT Frame::CreateOver(const K_AV_PROPS* props, BlockRef block, uint8_t* ptr, int64_t bytes, FrameRef* out) {
  if (!props || !out || !block || !ptr) return E_POINTER;
  PictureLayout l;
  HRESULT hr = LayoutMake(props->vidProps, &l);
  if (FAILED(hr)) return hr;
  if (PictureBytesNeeded(l) > bytes) return E_INVALIDARG;
  FrameRef f(New());
  f->props_ = *props;
  f->props_.vidProps.nRowBytes = l.plane[0].rowBytes;
  f->props_.audProps = K_AUD_PROPS{};
  f->AttachVideo(std::move(block), ptr, bytes);
  *out = std::move(f);
  return S_OK;
}

IUnknown* Frame::VideoOwner() {
  std::lock_guard<std::mutex> lock(m_);
  IUnknown* owner = video_ ? video_.get()->Owner() : nullptr;
  if (owner) owner->AddRef();
  return owner;
}

HRESULT Frame::VideoMove(BlockRef block, uint8_t* ptr, int64_t bytes, const K_VID_PROPS& props) {
  PictureLayout nl;
  HRESULT hr = LayoutMake(props, &nl);
  if (FAILED(hr)) return hr;
  if (PictureBytesNeeded(nl) > bytes) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_);
  PictureView src;
  if (SUCCEEDED(PictureLocked(&src))) {
    PictureView dst{nl, ptr};
    if (nl.fcc == src.lay.fcc && nl.width == src.lay.width && nl.height == src.lay.height) {
      PictureCopy(dst, src);
    } else {
      return E_INVALIDARG;
    }
  }
  AttachVideo(std::move(block), ptr, bytes);
  props_.vidProps.nRowBytes = nl.plane[0].rowBytes;
  props_.vidProps.nHeight = props.nHeight;
  props_.vidProps.eGPUFlags = props.eGPUFlags;
  return S_OK;
}

HRESULT Frame::CreatePlain(int64_t cb, FrameRef* out) {
  if (!out) return E_POINTER;
  if (cb < 0 || cb > kMaxBlockBytes) return E_INVALIDARG;
  FrameRef f(New());
  if (cb > 0) {
    BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(cb));
    if (!b) return E_OUTOFMEMORY;
    uint8_t* ptr = b.data();
    f->AttachVideo(std::move(b), ptr, cb);
  }
  *out = std::move(f);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Format and time
// ---------------------------------------------------------------------------

HRESULT Frame::AVPropsGet(K_AV_PROPS* props, INT* samples) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  if (props) *props = props_;
  if (samples) *samples = static_cast<INT>(audioSamples_);
  return S_OK;
}

HRESULT Frame::AVPropsSet(const K_AV_PROPS* props, std::u16string_view remap) {
  const bool override = EqualsNoCase(remap, u"override");
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  if (props && override) {
    // The record as it is: pictures and samples are relabelled, and the
    // sample count follows the bytes the frame holds.
    props_ = *props;
    DropShadowLocked();
    AudioRecountLocked();
    if (audioSamples_ > 0) audioUntyped_ = false;
    return S_OK;
  }
  if (props) {
    K_AV_PROPS np = *props;
    if (np.audProps.nChannels > kMaxAudioChannels) return E_INVALIDARG;
    // Audio: bytes handed in without their format take this one; samples of
    // a known format follow a new channel count or sample format.
    const bool relabel = audioUntyped_ || audioSamples_ == 0;
    const bool convert = !relabel && !SameAudioLayout(np.audProps, props_.audProps);
    const bool convertible = convert && AudioFormatUsable(np.audProps);
    if (convert && !convertible && np.audProps.nChannels > 0) return E_INVALIDARG;
    int64_t convertedBytes = 0;
    if (convertible) {
      convertedBytes = audioSamples_ * AudioBlockAlign(np.audProps);
      if (convertedBytes > kMaxBlockBytes) return E_INVALIDARG;
    }
    // Video: the picture is kept (relabelled) when its buffer holds the new
    // layout; otherwise the frame gets a new black picture.
    if (WantsVideo(np.vidProps)) {
      CompleteFromFormat(&np.vidProps);
      PictureLayout nl;
      const HRESULT hr = LayoutMake(np.vidProps, &nl);
      if (FAILED(hr)) {
        // A buffer of a format without a layout (compressed pictures in a
        // plain buffer) may be labelled; sizes out of range never.
        const int64_t height = std::llabs(int64_t{np.vidProps.nHeight});
        const bool sizesOk = np.vidProps.nWidth > 0 && np.vidProps.nWidth <= kMaxDimension && height > 0 &&
                             height <= kMaxDimension;
        if (!videoPtr_ || !sizesOk || PixelFormatKnown(np.vidProps.fccType)) return hr;
      } else {
        if (np.vidProps.nRowBytes == 0) np.vidProps.nRowBytes = nl.plane[0].rowBytes;
        if (!videoPtr_ || videoBytes_ < PictureBytesNeeded(nl)) {
          BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(nl.total));
          if (!b) return E_OUTOFMEMORY;
          PictureView nv{nl, b.data()};
          PictureFillBlack(nv);
          uint8_t* ptr = b.data();
          AttachVideo(std::move(b), ptr, nl.total);
        }
      }
    }
    if (convertible) {
      BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(convertedBytes));
      if (!b) return E_OUTOFMEMORY;
      AudioConvert(audio_.data(), props_.audProps, audioSamples_, b.data(), np.audProps, nullptr);
      audio_ = std::move(b);
      audioBytes_ = convertedBytes;
    } else if (convert) {
      AudioDropLocked();  // the audio is switched off
    }
    DropShadowLocked();
    props_ = np;
    AudioRecountLocked();
    if (relabel && audioUntyped_ && audioSamples_ > 0) {
      audioUntyped_ = false;
      MeasureLocked(true);
    }
  }
  if (remap.empty() || override) return S_OK;
  // Channel map: output channel i takes input channel r[i].
  std::vector<int> map;
  if (!IntListParse(remap.data(), remap.size(), kMaxAudioChannels, &map)) return E_INVALIDARG;
  K_AUD_PROPS na = props_.audProps;
  na.nChannels = static_cast<INT32>(map.size());
  if (audioSamples_ > 0) {
    if (!AudioFormatUsable(props_.audProps) || !AudioFormatUsable(na)) return E_INVALIDARG;
    const int64_t bytes = audioSamples_ * AudioBlockAlign(na);
    if (bytes > kMaxBlockBytes) return E_INVALIDARG;
    BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(bytes));
    if (!b) return E_OUTOFMEMORY;
    AudioConvert(audio_.data(), props_.audProps, audioSamples_, b.data(), na, map.data());
    audio_ = std::move(b);
    audioBytes_ = bytes;
    audioUntyped_ = false;
  }
  DropShadowLocked();
  props_.audProps = na;
  AudioRecountLocked();
  if (audioSamples_ > 0) MeasureLocked(false);
  return S_OK;
}

HRESULT Frame::TimeGet(K_TIME* t) {
  if (!t) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  *t = time_;
  return S_OK;
}

HRESULT Frame::TimeSet(const K_TIME* t) {
  if (!t) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  time_ = *t;
  return S_OK;
}

HRESULT Frame::AllGet(KX_FRAME_INFO* info) {
  if (!info) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  *info = KX_FRAME_INFO{};
  info->llVideoID = videoId_;
  info->mTime = time_;
  info->avProps = props_;
  info->cbAudio = static_cast<INT32>(AudioBytesLocked());
  info->cbVideo = static_cast<INT32>(videoBytes_);
  info->lpVideo = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(videoPtr_));
  info->lpAudio = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(info->cbAudio > 0 ? audio_.data() : nullptr));
  info->lAudioSamples = static_cast<INT32>(audioSamples_);
  info->dwProcessID = static_cast<DWORD>(getpid());
  info->nDataCount = static_cast<INT32>(side_.DataCount());
  info->nObjCount = static_cast<INT32>(side_.ObjCount());
  info->nStrCount = static_cast<INT32>(side_.StrCount());
  return S_OK;
}

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------

void Frame::MeasureLocked(bool original) {
  original = original || levelsPending_;
  levelsPending_ = false;
  AudioMeasure(audio_.data(), props_.audProps, audioSamples_, &props_.ancData.audOutput);
  if (original) {
    const K_AUDIO_LOUDNESS& o = props_.ancData.audOutput;
    K_AUDIO_LOUDNESS& d = props_.ancData.audOriginal;
    std::copy(std::begin(o.arrVUMeter), std::end(o.arrVUMeter), std::begin(d.arrVUMeter));
    std::copy(std::begin(o.arrVUPeaks), std::end(o.arrVUPeaks), std::begin(d.arrVUPeaks));
    std::copy(std::begin(o.arrRMS), std::end(o.arrRMS), std::begin(d.arrRMS));
    d.nValidChannels = o.nValidChannels;
  }
}

void Frame::DropShadowLocked() {
  shadow_.reset();
  shadowChannels_ = 0;
}

void Frame::AudioRecountLocked() {
  const int64_t align = AudioFormatUsable(props_.audProps) ? AudioBlockAlign(props_.audProps) : 0;
  audioSamples_ = align > 0 ? audioBytes_ / align : 0;
}

void Frame::AudioDropLocked() {
  DropShadowLocked();
  audio_.reset();
  audioBytes_ = 0;
  audioSamples_ = 0;
  audioUntyped_ = false;
}

// The bytes a caller may read: the whole samples, or all bytes handed in
// while no format reads them.
int64_t Frame::AudioBytesLocked() const {
  if (audioSamples_ > 0) return audioSamples_ * AudioBlockAlign(props_.audProps);
  return audioUntyped_ ? audioBytes_ : 0;
}

HRESULT Frame::AudioSetLocked(const K_AUD_PROPS& p, int64_t samples, const BYTE* data) {
  const int64_t bytes = samples * AudioBlockAlign(p);
  if (bytes > kMaxBlockBytes) return E_INVALIDARG;
  BlockRef b;
  if (bytes > 0) {
    b = MemPool::Instance().Alloc(static_cast<size_t>(bytes));
    if (!b) return E_OUTOFMEMORY;
    if (data)
      std::memcpy(b.data(), data, static_cast<size_t>(bytes));
    else
      std::memset(b.data(), 0, static_cast<size_t>(bytes));
  }
  DropShadowLocked();
  audio_ = std::move(b);
  audioBytes_ = bytes > 0 ? bytes : 0;
  audioSamples_ = bytes > 0 ? samples : 0;
  audioUntyped_ = false;
  props_.audProps = p;
  levelsPending_ = true;
  return S_OK;
}

HRESULT Frame::AudioGetBytes(INT* cb, BYTE** data) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  const int64_t bytes = AudioBytesLocked();
  if (cb) *cb = static_cast<INT>(bytes);
  if (data) *data = bytes > 0 ? audio_.data() : nullptr;
  return S_OK;
}

HRESULT Frame::AudioSet(const K_AUD_PROPS* props, int64_t cb, const BYTE* data) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  if (!props && cb == 0) {
    AudioDropLocked();
    props_.audProps = K_AUD_PROPS{};
    MeasureLocked(true);
    return S_OK;
  }
  const K_AUD_PROPS p = props ? *props : props_.audProps;
  if (cb < 0 || !AudioFormatUsable(p)) return E_INVALIDARG;
  return AudioSetLocked(p, cb / AudioBlockAlign(p), data);
}

HRESULT Frame::AudioAlloc(const K_AUD_PROPS* props, int64_t samples) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  const K_AUD_PROPS p = props ? *props : props_.audProps;
  if (samples < 0 || !AudioFormatUsable(p)) return E_INVALIDARG;
  return AudioSetLocked(p, samples, nullptr);
}

HRESULT Frame::AudioCopy(K_AUD_PROPS* props, std::vector<uint8_t>* samples, int64_t* count) {
  std::lock_guard<std::mutex> lock(m_);
  *props = props_.audProps;
  *count = audioSamples_;
  const int64_t bytes = audioSamples_ * AudioBlockAlign(props_.audProps);
  samples->assign(audio_.data(), audio_.data() + (audioSamples_ > 0 ? bytes : 0));
  return S_OK;
}

HRESULT Frame::AudioModify(const std::function<void(uint8_t*, const K_AUD_PROPS&, int64_t)>& fn) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  if (audioSamples_ <= 0 || !AudioFormatUsable(props_.audProps)) return S_FALSE;
  DropShadowLocked();
  audioUntyped_ = false;
  fn(audio_.data(), props_.audProps, audioSamples_);
  return S_OK;
}

HRESULT Frame::AudioBytesSet(int64_t cb, const BYTE* data) {
  if (cb < 0 || cb > kMaxBlockBytes) return E_INVALIDARG;
  BlockRef b;
  if (cb > 0) {
    b = MemPool::Instance().Alloc(static_cast<size_t>(cb));
    if (!b) return E_OUTOFMEMORY;
    if (data)
      std::memcpy(b.data(), data, static_cast<size_t>(cb));
    else
      std::memset(b.data(), 0, static_cast<size_t>(cb));
  }
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  AudioDropLocked();
  if (cb > 0) {
    audio_ = std::move(b);
    audioBytes_ = cb;
    audioUntyped_ = true;
    AudioRecountLocked();
  }
  MeasureLocked(true);
  return S_OK;
}

HRESULT Frame::AudioChannelGetBytes(int channel, bool create, INT* cb, BYTE** data) {
  std::lock_guard<std::mutex> lock(m_);
  if (cb) *cb = 0;
  if (data) *data = nullptr;
  if (channel < 0) return E_INVALIDARG;
  const K_AUD_PROPS& p = props_.audProps;
  if (!AudioFormatUsable(p) || audioSamples_ <= 0) return S_FALSE;
  const int bps = AudioBytesPerSample(p.nBitsPerSample);
  const int64_t chBytes = audioSamples_ * bps;
  if (!shadow_) {
    BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(chBytes * kMaxAudioChannels));
    if (!b) return E_OUTOFMEMORY;
    for (int c = 0; c < p.nChannels; ++c) {
      const uint8_t* s = audio_.data() + int64_t{c} * bps;
      uint8_t* d = b.data() + c * chBytes;
      const int64_t align = AudioBlockAlign(p);
      for (int64_t i = 0; i < audioSamples_; ++i) std::memcpy(d + i * bps, s + i * align, bps);
    }
    shadow_ = std::move(b);
    shadowChannels_ = p.nChannels;
  }
  if (channel >= shadowChannels_) {
    if (!create) return S_FALSE;
    if (channel >= kMaxAudioChannels) return E_INVALIDARG;
    std::memset(shadow_.data() + shadowChannels_ * chBytes, 0,
                static_cast<size_t>((channel + 1 - shadowChannels_) * chBytes));
    shadowChannels_ = channel + 1;
  }
  if (cb) *cb = static_cast<INT>(chBytes);
  if (data) *data = shadow_.data() + channel * chBytes;
  return S_OK;
}

HRESULT Frame::AudioChannelsUpdate() {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  if (!shadow_) return S_FALSE;
  K_AUD_PROPS p = props_.audProps;
  p.nChannels = shadowChannels_;
  const int bps = AudioBytesPerSample(p.nBitsPerSample);
  const int64_t align = AudioBlockAlign(p);
  const int64_t bytes = audioSamples_ * align;
  if (bytes > kMaxBlockBytes) return E_INVALIDARG;
  BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(bytes));
  if (!b) return E_OUTOFMEMORY;
  const int64_t chBytes = audioSamples_ * bps;
  for (int c = 0; c < shadowChannels_; ++c) {
    const uint8_t* s = shadow_.data() + c * chBytes;
    uint8_t* d = b.data() + int64_t{c} * bps;
    for (int64_t i = 0; i < audioSamples_; ++i) std::memcpy(d + i * align, s + i * bps, bps);
  }
  audio_ = std::move(b);
  audioBytes_ = bytes;
  audioUntyped_ = false;
  props_.audProps = p;
  DropShadowLocked();
  MeasureLocked(false);
  return S_OK;
}

HRESULT Frame::AudioGain(const char16_t* channels, size_t length, double startDb, double endDb) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  if (!AudioFormatUsable(props_.audProps) || audioSamples_ <= 0) return S_FALSE;
  if (channels && std::u16string_view(channels, length) == u"recalc_vu_meters") {
    MeasureLocked(true);
    return S_OK;
  }
  std::vector<int> list;
  if (channels && length > 0 && !IntListParse(channels, length, 256, &list)) return E_INVALIDARG;
  if (!std::isfinite(startDb) || !std::isfinite(endDb)) return E_INVALIDARG;
  const double g0 = std::pow(10.0, std::clamp(startDb, -200.0, 200.0) / 20.0);
  const double g1 = std::pow(10.0, std::clamp(endDb, -200.0, 200.0) / 20.0);
  DropShadowLocked();
  audioUntyped_ = false;
  AudioGainRamp(audio_.data(), props_.audProps, audioSamples_, (channels && length > 0) ? &list : nullptr, g0, g1);
  MeasureLocked(false);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Video
// ---------------------------------------------------------------------------

HRESULT Frame::PictureLocked(PictureView* view) const {
  if (!videoPtr_) return E_UNEXPECTED;
  PictureLayout l;
  if (FAILED(LayoutMake(props_.vidProps, &l))) return E_UNEXPECTED;
  if (PictureBytesNeeded(l) > videoBytes_) return E_UNEXPECTED;
  view->lay = l;
  view->base = videoPtr_;
  return S_OK;
}

HRESULT Frame::PictureGet(PictureView* view) {
  std::lock_guard<std::mutex> lock(m_);
  return PictureLocked(view);
}

HRESULT Frame::PictureHold(PictureView* view, BlockRef* hold) {
  std::lock_guard<std::mutex> lock(m_);
  HRESULT hr = PictureLocked(view);
  if (SUCCEEDED(hr)) *hold = video_;
  return hr;
}

int64_t Frame::VideoId() {
  std::lock_guard<std::mutex> lock(m_);
  return videoId_;
}

HRESULT Frame::VideoGetBytes(INT* cb, BYTE** data) {
  std::lock_guard<std::mutex> lock(m_);
  if (cb) *cb = static_cast<INT>(videoBytes_);
  if (data) *data = videoPtr_;
  return S_OK;
}

BYTE* Frame::VideoPointer() {
  std::lock_guard<std::mutex> lock(m_);
  return videoPtr_;
}

HRESULT Frame::VideoGetBytesEx(KX_VID_PTR* ptr) {
  if (!ptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  *ptr = KX_VID_PTR{};
  PictureView v;
  if (FAILED(PictureLocked(&v))) {
    if (!videoPtr_) return S_FALSE;
    // A plain buffer: one plane of its bytes.
    ptr->lpVideoPlanes[0] = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(videoPtr_));
    ptr->szVideoPlanes[0] = {static_cast<LONG>(std::min<int64_t>(videoBytes_, INT_MAX)), 1};
    ptr->cbVideoRowBytes[0] = static_cast<INT32>(std::min<int64_t>(videoBytes_, INT_MAX));
    return S_OK;
  }
  for (int p = 0; p < v.lay.planes; ++p) {
    const PlaneInfo& pl = v.lay.plane[p];
    ptr->lpVideoPlanes[p] = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(v.Row(p, 0)));
    ptr->szVideoPlanes[p] = {p == 0 ? v.lay.width : (v.lay.fcc == eKXCC_Y444 ? v.lay.width : (v.lay.width + 1) / 2),
                             pl.rows};
    ptr->cbVideoRowBytes[p] = v.lay.bottomUp ? -pl.rowBytes : pl.rowBytes;
  }
  return S_OK;
}

HRESULT Frame::Clone(eKFrameClone type, eKXCC fcc, FrameRef* out) {
  if (!out) return E_POINTER;
  FrameRef f(New());
  std::vector<IUnknown*> released;
  {
    std::lock_guard<std::mutex> lock(m_);
    LevelsResolveLocked();
    f->props_ = props_;
    f->time_ = time_;
    const bool wantVideo = (type & (eKFC_Video | eKFC_VideoRef)) != 0;
    const bool bottomUp = (type & eKFC_BottomTop_ARGB) != 0;
    if (wantVideo && videoPtr_) {
      PictureView src;
      const bool hasPicture = SUCCEEDED(PictureLocked(&src));
      K_VID_PROPS nv = props_.vidProps;
      bool convert = false;
      if (hasPicture && fcc != eKXCC_Default && static_cast<uint32_t>(fcc) != src.lay.fcc) {
        if (!PixelFormatConvertible(fcc) || !PixelFormatConvertible(src.lay.fcc)) return E_INVALIDARG;
        nv.fccType = fcc;
        nv.nRowBytes = 0;
        nv.nHeight = PixelFormatIsRGB(fcc) ? -src.lay.height : src.lay.height;
        convert = true;
      }
      if (hasPicture && bottomUp && PixelFormatIsRGB(nv.fccType) && nv.fccType != eKXCC_RGB8 && !src.lay.bottomUp) {
        nv.nHeight = src.lay.height;
        nv.nRowBytes = 0;
        convert = true;
      }
      if (convert) {
        PictureLayout nl;
        HRESULT hr = LayoutMake(nv, &nl);
        if (FAILED(hr)) return hr;
        nv.nRowBytes = nl.plane[0].rowBytes;
        BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(nl.total));
        if (!b) return E_OUTOFMEMORY;
        PictureView dst{nl, b.data()};
        if (nl.fcc == src.lay.fcc)
          PictureCopy(dst, src);
        else
          PictureConvert(dst, src);
        uint8_t* ptr = b.data();
        f->AttachVideo(std::move(b), ptr, nl.total);
        f->props_.vidProps = nv;
        f->props_.vidProps.eGPUFlags = static_cast<eGPUTextureFormat>(0);
      } else if ((type & eKFC_Video) == 0) {
        // The same picture by reference.
        f->video_ = video_;
        f->videoPtr_ = videoPtr_;
        f->videoBytes_ = videoBytes_;
        f->videoId_ = videoId_;
      } else {
        BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(videoBytes_));
        if (!b) return E_OUTOFMEMORY;
        std::memcpy(b.data(), videoPtr_, static_cast<size_t>(videoBytes_));
        uint8_t* ptr = b.data();
        f->AttachVideo(std::move(b), ptr, videoBytes_);
        f->props_.vidProps.eGPUFlags = static_cast<eGPUTextureFormat>(0);
      }
    }
    if ((type & eKFC_Audio) && AudioBytesLocked() > 0) {
      const int64_t bytes = AudioBytesLocked();
      BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(bytes));
      if (!b) return E_OUTOFMEMORY;
      std::memcpy(b.data(), audio_.data(), static_cast<size_t>(bytes));
      f->audio_ = std::move(b);
      f->audioBytes_ = bytes;
      f->audioSamples_ = audioSamples_;
      f->audioUntyped_ = audioUntyped_;
    }
    // A clone of the format alone (eKFC_Props) keeps every named item.
    const bool propsOnly = (type & (eKFC_Video | eKFC_VideoRef | eKFC_Audio | eKFC_Data | eKFC_Obj)) == 0;
    const bool data = propsOnly || (type & eKFC_Data) != 0, objects = propsOnly || (type & eKFC_Obj) != 0;
    f->side_.CopyFrom(side_, data, data, objects, &released);
  }
  for (IUnknown* o : released) o->Release();
  *out = std::move(f);
  return S_OK;
}

HRESULT Frame::Cut(int field, const RECT* rect, FrameRef* out) {
  if (!out) return E_POINTER;
  if (field < -1 || field > 2) return E_INVALIDARG;
  const bool oneField = field == 1 || field == 2;
  FrameRef f(New());
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  PictureView src;
  HRESULT hr = PictureLocked(&src);
  if (FAILED(hr)) return hr;
  K_VID_PROPS nv = props_.vidProps;
  f->time_ = time_;
  f->props_.vidProps = nv;
  if (oneField) {
    if (src.lay.height < 2) return E_INVALIDARG;
    const int rows = field == 1 ? (src.lay.height + 1) / 2 : src.lay.height / 2;
    nv.eInterlace = eKI_Progressive;
    nv.eVideoFormat = eKVF_Custom;
    nv.nHeight = nv.nHeight < 0 ? -rows : rows;
    if (!rect && src.lay.planes == 1 && !src.lay.bottomUp) {
      // A view of every other row of this picture.
      const int64_t rb = src.lay.plane[0].rowBytes;
      nv.nRowBytes = static_cast<INT32>(2 * rb);
      uint8_t* ptr = videoPtr_ + (field - 1) * rb;
      f->video_ = video_;
      f->videoPtr_ = ptr;
      f->videoBytes_ = videoBytes_ - (field - 1) * rb;
      f->videoId_ = g_videoIds.fetch_add(1, std::memory_order_relaxed) + 1;
      f->props_.vidProps = nv;
      f->side_.DataSet(u"__vptr_", 0, static_cast<int64_t>(reinterpret_cast<uintptr_t>(videoPtr_)));
      *out = std::move(f);
      return S_OK;
    }
  }
  // A copy of the rectangle (of one field's rows). Parts of it outside the
  // picture become a border in the frame's "border_color" (a data item
  // holding the engine's colour value 0xAABBGGRR), black without one.
  const int rows = oneField ? static_cast<int>(std::llabs(int64_t{nv.nHeight})) : src.lay.height;
  int64_t x0 = 0, y0 = 0, x1 = src.lay.width, y1 = rows;
  if (rect) x0 = rect->left, y0 = rect->top, x1 = rect->right, y1 = rect->bottom;
  const int gw = PixelGroupWidth(src.lay.fcc), gh = PixelGroupHeight(src.lay.fcc);
  auto floorTo = [](int64_t v, int g) { return (v >= 0 ? v : v - (g - 1)) / g * g; };
  x0 = floorTo(x0, gw);
  y0 = floorTo(y0, gh);
  if (x1 <= x0 || y1 <= y0 || x1 - x0 > kMaxDimension || y1 - y0 > kMaxDimension) return E_INVALIDARG;
  nv.nWidth = static_cast<INT32>(x1 - x0);
  nv.nHeight = (nv.nHeight < 0 ? -1 : 1) * static_cast<INT32>(y1 - y0);
  nv.nRowBytes = 0;
  nv.eVideoFormat = eKVF_Custom;
  PictureLayout nl;
  hr = LayoutMake(nv, &nl);
  if (FAILED(hr)) return hr;
  nv.nRowBytes = nl.plane[0].rowBytes;
  BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(nl.total));
  if (!b) return E_OUTOFMEMORY;
  PictureView dst{nl, b.data()};
  // The part that lies on the picture.
  const int64_t ix0 = std::max<int64_t>(x0, 0), iy0 = std::max<int64_t>(y0, 0);
  const int64_t ix1 = std::min<int64_t>(x1, src.lay.width), iy1 = std::min<int64_t>(y1, rows);
  const bool inside = ix0 == x0 && iy0 == y0 && ix1 == x1 && iy1 == y1;
  if (!inside) {
    PictureFillBlack(dst);
    int32_t cb = 0;
    int64_t color = 0;
    if (side_.DataGet(u"border_color", &cb, &color) && cb == 0 && color != 0 && PixelFormatConvertible(nl.fcc))
      FillRect(dst, 0, 0, nl.width, nl.height, static_cast<uint32_t>(color), 1.0);
  }
  const int step = oneField ? 2 : 1, first = oneField ? field - 1 : 0;
  if (ix1 > ix0 && iy1 > iy0) {
    const int n = static_cast<int>(ix1 - ix0), dx = static_cast<int>(ix0 - x0);
    const int sy0 = static_cast<int>(iy0), dy0 = static_cast<int>(iy0 - y0), count = static_cast<int>(iy1 - iy0);
    if (PixelFormatConvertible(src.lay.fcc)) {
      std::vector<Px16> r0(n + gw), r1(n + gw);
      for (int k = 0; k < count; k += gh) {
        const bool two = gh == 2 && k + 1 < count;
        DecodeRow(src, first + (sy0 + k) * step, static_cast<int>(ix0), n, r0.data());
        if (two) DecodeRow(src, first + (sy0 + k + 1) * step, static_cast<int>(ix0), n, r1.data());
        EncodeRows(dst, dy0 + k, dx, n, r0.data(), two ? r1.data() : nullptr);
      }
    } else {
      // Byte-aligned formats without pixel access (RGB8).
      for (int k = 0; k < count; ++k)
        std::memcpy(dst.Row(0, dy0 + k) + dx, src.Row(0, first + (sy0 + k) * step) + ix0, static_cast<size_t>(n));
    }
  }
  uint8_t* ptr = b.data();
  f->AttachVideo(std::move(b), ptr, nl.total);
  f->props_.vidProps = nv;
  *out = std::move(f);
  return S_OK;
}

HRESULT Frame::Overlay(const PictureView* src, const PictureView* mask, int x, int y, int w, int h, double alpha,
                       uint32_t color, bool premultiplied) {
  if (!std::isfinite(alpha)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_);
  PictureView dst;
  HRESULT hr = PictureLocked(&dst);
  if (FAILED(hr)) return hr;
  if (!PixelFormatConvertible(dst.lay.fcc)) return E_INVALIDARG;
  int sx = 0, sy = 0;
  if (src) {
    if (!PixelFormatConvertible(src->lay.fcc)) return E_INVALIDARG;
    w = w > 0 ? std::min(w, src->lay.width) : src->lay.width;
    h = h > 0 ? std::min(h, src->lay.height) : src->lay.height;
  } else if (w <= 0 || h <= 0) {
    return E_INVALIDARG;
  }
  if (!ClipSpan(dst.lay.width, dst.lay.height, &x, &y, &w, &h, &sx, &sy)) return S_FALSE;
  const bool ok = src ? BlendPicture(dst, x, y, *src, sx, sy, w, h, alpha, mask, premultiplied)
                      : FillRect(dst, x, y, w, h, color, alpha);
  return ok ? S_OK : E_INVALIDARG;
}

HRESULT Frame::VideoLock(eKXLockType type, eKXCC fcc, K_VID_PROPS* props, KX_VID_PTR* ptr) {
  std::unique_lock<std::mutex> lock(m_);
  if (locked_) return HRESULT_FROM_WIN32(ERROR_BUSY);
  PictureView v;
  HRESULT hr = PictureLocked(&v);
  if (FAILED(hr)) return hr;
  Matrix planarMatrix = Matrix::BT601;
  const bool planar = Planar10Format(fcc, MatrixOf(v.lay.fcc, v.lay.width, v.lay.height), &planarMatrix);
  if (fcc != eKXCC_Default && static_cast<uint32_t>(fcc) != v.lay.fcc) {
    if ((!planar && !PixelFormatConvertible(fcc)) || !PixelFormatConvertible(v.lay.fcc)) return E_INVALIDARG;
    K_VID_PROPS nv = props_.vidProps;
    nv.fccType = fcc;
    nv.nRowBytes = 0;
    nv.nHeight = PixelFormatIsRGB(fcc) ? -v.lay.height : v.lay.height;
    PictureLayout nl;
    hr = planar ? LayoutPlanar10(v.lay.width, v.lay.height, &nl) : LayoutMake(nv, &nl);
    if (FAILED(hr)) return hr;
    nv.nRowBytes = nl.plane[0].rowBytes;
    BlockRef b = MemPool::Instance().Alloc(static_cast<size_t>(nl.total));
    if (!b) return E_OUTOFMEMORY;
    lockView_ = PictureView{nl, b.data()};
    // The planar form takes the matrix its colour flag names; the others
    // convert as pictures do.
    const bool dstRGB = PixelFormatIsRGB(nl.fcc);
    lockMatrix_ = planar ? planarMatrix
                         : (dstRGB ? MatrixOf(v.lay.fcc, v.lay.width, v.lay.height)
                                   : MatrixOf(nl.fcc, v.lay.width, v.lay.height));
    if (type & eKXLT_Read) PictureConvertMatrix(lockView_, v, lockMatrix_);
    lockBuf_ = std::move(b);
    lockWrite_ = (type & eKXLT_Write) != 0;
    v = lockView_;
    if (props) *props = nv;
  } else if (props) {
    *props = props_.vidProps;
  }
  locked_ = true;
  if (ptr) {
    *ptr = KX_VID_PTR{};
    for (int p = 0; p < v.lay.planes; ++p) {
      const PlaneInfo& pl = v.lay.plane[p];
      ptr->lpVideoPlanes[p] = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(v.Row(p, 0)));
      ptr->szVideoPlanes[p] = {p == 0 || v.lay.fcc == eKXCC_Y444 ? v.lay.width : (v.lay.width + 1) / 2, pl.rows};
      ptr->cbVideoRowBytes[p] = v.lay.bottomUp ? -pl.rowBytes : pl.rowBytes;
    }
  }
  return S_OK;
}

HRESULT Frame::VideoUnlock() {
  std::lock_guard<std::mutex> lock(m_);
  if (!locked_) return S_FALSE;
  if (lockBuf_ && lockWrite_) {
    PictureView v;
    if (SUCCEEDED(PictureLocked(&v))) PictureConvertMatrix(v, lockView_, lockMatrix_);
  }
  lockBuf_.reset();
  lockWrite_ = false;
  locked_ = false;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

HRESULT Frame::Save(eKFrameClone kinds, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  const uint32_t head[3] = {kBlockMagic, 1, static_cast<uint32_t>(kinds)};
  out->resize(sizeof head);
  std::memcpy(out->data(), head, sizeof head);
  const bool video = (kinds & (eKFC_Video | eKFC_VideoRef)) != 0, audio = (kinds & eKFC_Audio) != 0;
  if (video || audio || kinds == eKFC_Props) {
    uint8_t rec[sizeof(K_AV_PROPS) + sizeof(K_TIME) + 8];
    const int64_t samples = audio ? audioSamples_ : 0;
    std::memcpy(rec, &props_, sizeof(K_AV_PROPS));
    std::memcpy(rec + sizeof(K_AV_PROPS), &time_, sizeof(K_TIME));
    std::memcpy(rec + sizeof(K_AV_PROPS) + sizeof(K_TIME), &samples, 8);
    PutSection(out, kPropTag, rec, sizeof rec);
  }
  if (video && videoPtr_) {
    if (videoBytes_ + static_cast<int64_t>(out->size()) > kMaxBlockBytes - 4096) return E_OUTOFMEMORY;
    PutSection(out, kVideoTag, videoPtr_, static_cast<size_t>(videoBytes_));
  }
  if (audio && audioSamples_ > 0) {
    const int64_t bytes = audioSamples_ * AudioBlockAlign(props_.audProps);
    if (bytes + static_cast<int64_t>(out->size()) > kMaxBlockBytes - 4096) return E_OUTOFMEMORY;
    PutSection(out, kAudioTag, audio_.data(), static_cast<size_t>(bytes));
  }
  if (kinds & eKFC_Data) {
    std::vector<uint8_t> side;
    side_.Save(&side);
    if (static_cast<int64_t>(side.size() + out->size()) > kMaxBlockBytes) return E_OUTOFMEMORY;
    PutSection(out, kSideTag, side.data(), side.size());
  }
  return S_OK;
}

HRESULT Frame::Load(eKFrameClone kinds, const uint8_t* p, size_t n) {
  if (!p || n < 12) return E_INVALIDARG;
  uint32_t head[3];
  std::memcpy(head, p, 12);
  if (head[0] != kBlockMagic || head[1] != 1) return E_INVALIDARG;
  std::vector<Section> sections;
  for (size_t at = 12; at < n;) {
    if (n - at < 8) return E_INVALIDARG;
    uint32_t tag, len;
    std::memcpy(&tag, p + at, 4);
    std::memcpy(&len, p + at + 4, 4);
    at += 8;
    if (n - at < len) return E_INVALIDARG;
    sections.push_back({tag, p + at, len});
    at += len;
  }
  // Check everything before changing the frame.
  const Section* prop = nullptr;
  const Section* video = nullptr;
  const Section* audio = nullptr;
  SideData side;
  bool hasSide = false;
  for (const Section& s : sections) {
    switch (s.tag) {
      case kPropTag:
        if (s.n != sizeof(K_AV_PROPS) + sizeof(K_TIME) + 8) return E_INVALIDARG;
        prop = &s;
        break;
      case kVideoTag: video = &s; break;
      case kAudioTag: audio = &s; break;
      case kSideTag: {
        const HRESULT hr = SideData::Parse(s.p, s.n, &side);
        if (FAILED(hr)) return hr;
        hasSide = true;
        break;
      }
      default: return E_INVALIDARG;
    }
  }
  K_AV_PROPS props{};
  K_TIME time{};
  int64_t samples = 0;
  if (prop) {
    std::memcpy(&props, prop->p, sizeof props);
    std::memcpy(&time, prop->p + sizeof props, sizeof time);
    std::memcpy(&samples, prop->p + sizeof props + sizeof time, 8);
  }
  if ((video || audio) && !prop) return E_INVALIDARG;
  const bool takeVideo = video && (kinds & (eKFC_Video | eKFC_VideoRef));
  const bool takeAudio = audio && (kinds & eKFC_Audio);
  if (props.audProps.nChannels > kMaxAudioChannels) return E_INVALIDARG;
  if (takeAudio && (!AudioFormatUsable(props.audProps) || samples < 0 ||
                    static_cast<int64_t>(audio->n) != samples * AudioBlockAlign(props.audProps)))
    return E_INVALIDARG;
  PictureLayout l;
  if (takeVideo && SUCCEEDED(LayoutMake(props.vidProps, &l)) && PictureBytesNeeded(l) > static_cast<int64_t>(video->n))
    return E_INVALIDARG;
  BlockRef vb, ab;
  if (takeVideo && video->n > 0) {
    vb = MemPool::Instance().Alloc(video->n);
    if (!vb) return E_OUTOFMEMORY;
    std::memcpy(vb.data(), video->p, video->n);
  }
  if (takeAudio && audio->n > 0) {
    ab = MemPool::Instance().Alloc(audio->n);
    if (!ab) return E_OUTOFMEMORY;
    std::memcpy(ab.data(), audio->p, audio->n);
  }
  std::vector<IUnknown*> released;
  {
    std::lock_guard<std::mutex> lock(m_);
    LevelsResolveLocked();
    if (prop && (takeVideo || takeAudio || kinds == eKFC_Props)) {
      const K_AUD_PROPS keepAudio = props_.audProps;
      const K_VID_PROPS keepVideo = props_.vidProps;
      props_ = props;
      time_ = time;
      if (!takeAudio && AudioBytesLocked() > 0) props_.audProps = keepAudio;
      if (!takeVideo && videoPtr_) props_.vidProps = keepVideo;
      if (!takeAudio) AudioRecountLocked();
    }
    if (takeVideo) {
      const int64_t bytes = static_cast<int64_t>(video->n);
      uint8_t* ptr = vb.data();
      AttachVideo(std::move(vb), ptr, bytes);
    }
    if (takeAudio) {
      DropShadowLocked();
      audio_ = std::move(ab);
      audioBytes_ = static_cast<int64_t>(audio->n);
      audioSamples_ = audio->n ? samples : 0;
      audioUntyped_ = false;
    }
    if (hasSide && (kinds & eKFC_Data)) side_.CopyFrom(side, true, true, false, &released);
  }
  for (IUnknown* o : released) o->Release();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Side data
// ---------------------------------------------------------------------------

HRESULT Frame::DataSet(std::u16string_view name, int32_t cb, int64_t value) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.DataSet(name, cb, value);
}
bool Frame::DataGet(std::u16string_view name, int32_t* cb, int64_t* value) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.DataGet(name, cb, value);
}
bool Frame::DataGetByIndex(size_t i, std::u16string* name, int32_t* cb, int64_t* value) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.DataGetByIndex(i, name, cb, value);
}
HRESULT Frame::ObjSet(std::u16string_view name, IUnknown* obj) {
  IUnknown* old = nullptr;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(m_);
    hr = side_.ObjSet(name, obj, &old);
  }
  if (old) old->Release();
  return hr;
}
bool Frame::ObjGet(std::u16string_view name, IUnknown** obj) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.ObjGet(name, obj);
}
bool Frame::ObjGetByIndex(size_t i, std::u16string* name, IUnknown** obj) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.ObjGetByIndex(i, name, obj);
}
HRESULT Frame::StrSet(std::u16string_view name, const char16_t* value, size_t length) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.StrSet(name, value, length);
}
bool Frame::StrGet(std::u16string_view name, std::u16string* value) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.StrGet(name, value);
}
bool Frame::StrGetByIndex(size_t i, std::u16string* name, std::u16string* value) {
  std::lock_guard<std::mutex> lock(m_);
  return side_.StrGetByIndex(i, name, value);
}

void Frame::SideCopy(SideData* into) {
  std::vector<IUnknown*> released;
  {
    std::lock_guard<std::mutex> lock(m_);
    into->CopyFrom(side_, true, true, true, &released);
  }
  for (IUnknown* o : released) o->Release();
}

void Frame::SideMerge(const SideData& from) {
  std::vector<IUnknown*> released;
  {
    std::lock_guard<std::mutex> lock(m_);
    side_.CopyFrom(from, true, true, true, &released);
  }
  for (IUnknown* o : released) o->Release();
}

bool Frame::SideEmpty() {
  std::lock_guard<std::mutex> lock(m_);
  return side_.DataCount() == 0 && side_.ObjCount() == 0 && side_.StrCount() == 0;
}

HRESULT Frame::Assign(const K_AV_PROPS& props, const K_TIME& time, const BYTE* video, int64_t cbVideo,
                      const BYTE* audio, int64_t samples) {
  if (cbVideo < 0 || cbVideo > kMaxBlockBytes || samples < 0) return E_INVALIDARG;
  if (props.audProps.nChannels > kMaxAudioChannels) return E_INVALIDARG;
  BlockRef vb, ab;
  if (video && cbVideo > 0) {
    vb = MemPool::Instance().Alloc(static_cast<size_t>(cbVideo));
    if (!vb) return E_OUTOFMEMORY;
    std::memcpy(vb.data(), video, static_cast<size_t>(cbVideo));
  }
  int64_t audioBytes = 0;
  if (audio && samples > 0) {
    if (!AudioFormatUsable(props.audProps)) return E_INVALIDARG;
    audioBytes = samples * AudioBlockAlign(props.audProps);
    if (audioBytes > kMaxBlockBytes) return E_INVALIDARG;
    ab = MemPool::Instance().Alloc(static_cast<size_t>(audioBytes));
    if (!ab) return E_OUTOFMEMORY;
    std::memcpy(ab.data(), audio, static_cast<size_t>(audioBytes));
  }
  std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
  props_ = props;
  time_ = time;
  uint8_t* ptr = vb.data();
  AttachVideo(std::move(vb), ptr, ptr ? cbVideo : 0);
  DropShadowLocked();
  audio_ = std::move(ab);
  audioBytes_ = audioBytes;
  audioSamples_ = audioBytes > 0 ? samples : 0;
  audioUntyped_ = false;
  return S_OK;
}

HRESULT Frame::ReleaseBuffers() {
  std::vector<IUnknown*> objs;
  {
    std::lock_guard<std::mutex> lock(m_);
  LevelsResolveLocked();
    AttachVideo(BlockRef(), nullptr, 0);
    AudioDropLocked();
    lockBuf_.reset();
    locked_ = false;
    side_.TakeObjects(&objs);
  }
  for (IUnknown* o : objs) o->Release();
  return S_OK;
}

}  // namespace kxrt
