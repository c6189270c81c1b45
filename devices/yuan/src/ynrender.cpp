// KRenderYN: the Yuan file player device.
#include "ynrender.h"

#include <algorithm>
#include <cstring>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <video/framecopy.h>
#include <win32/text.h>

#include "ynformats.h"

namespace yuan {

namespace {

constexpr size_t kNameRoom = 259;   // bytes of a file name (the field holds 260)
constexpr int64_t kSoundHeldMax = 4;  // seconds of the file's sound kept ahead at most
constexpr int kFormats[] = {19, 18, 17, 13, 12, 11, 10, 9, 8, 7, 6, 16, 15, 14};

}  // namespace

KRenderYN::KRenderYN() {
  LineStateSet(kDeviceStopped);
  // The object's defaults are what the player starts from.
  for (const char16_t* name : {u"brightness", u"contrast", u"hue", u"saturation", u"sharpness"}) applied_.Set(name, 128);
  applied_.Set(u"volume", 100);
  KAudioBuffer2* buffer = nullptr;
  if (SUCCEEDED(AudioBufferCreate(&buffer))) sound_.Attach(buffer);
}

// An open file is closed before the device goes: its callbacks hold the
// device as their user data.
KRenderYN::~KRenderYN() { Render_Close(); }

HRESULT KRenderYN::CreateObject(int index, XMLParse::XMLNodePtr props, KRenderYN** out) {
  ScDebug(u"KRenderYN : CreateObject");
  if (!out) return E_POINTER;
  CComPtr<KRenderYN> device(new KRenderYN());
  device->LineNameSet(u"QCAP RENDER");
  ScDebug(u"QCAP RENDER");
  device->index_ = index;
  device->tree_ = props;
  *out = device.Detach();
  return S_OK;
}

int KRenderYN::EnumDevicesXML(XMLParse::XMLNodePtr props, std::vector<CComPtr<KRenderYN>>* out) {
  ScDebug(u"KRenderYN : EnumDevicesXML _pXMLProps : %08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(props.Get())));
  if (!out) return 0;
  CComPtr<KRenderYN> device;
  if (SUCCEEDED(CreateObject(0, props, &device.p)) && out->empty()) out->push_back(device);
  ScDebug(u"KRenderYN Device Size : %d", static_cast<int>(out->size()));
  return static_cast<int>(out->size());
}

bool KRenderYN::Render_IsFormatSupported(const K_VID_PROPS* v) {
  return v && v->eVideoFormat >= 6 && v->eVideoFormat <= 19;
}

bool KRenderYN::Render_IsFormatSupported(const K_AUD_PROPS* a) {
  if (!a || a->nChannels != 2 || a->nBitsPerSample != 16 ||
      (a->nSamplesPerSec != 32000 && a->nSamplesPerSec != 44100 && a->nSamplesPerSec != 48000))
    return false;
  ScDebug(u" Supported Channels : %d, SamplesPerSec : %d, BitsPerSample : %d", a->nChannels, a->nSamplesPerSec,
          a->nBitsPerSample);
  return true;
}

bool KRenderYN::Render_EnumFormats(int index, K_VID_PROPS* out) {
  if (index == 0) ScDebug(u"Render_EnumFormats");
  const int count = static_cast<int>(sizeof kFormats / sizeof kFormats[0]);
  if (!out || index < 0 || index >= count) {
    if (index == count) ScDebug(u"Render_EnumFormats Video, SupportedArray Size : %d", count);
    return false;
  }
  K_VID_PROPS v = VideoFormatPropsGet(kFormats[index], eKXCC_YUY2);
  v.eScaleType = eKST_NoScale;
  v.nAspectX = 16;
  v.nAspectY = 9;
  v.nRowBytes = VideoRowBytes(eKXCC_YUY2, v.nWidth);
  if (kFormats[index] >= 14 && kFormats[index] <= 16) v.eInterlace = eKI_Field1First;
  if (!Render_IsFormatSupported(&v)) return false;
  *out = v;
  return true;
}

bool KRenderYN::Render_EnumFormats(int index, K_AUD_PROPS*) {
  if (index == 0) ScDebug(u"Capture_EnumFormats Audio, SupportedArray Size : %d", 0);
  return false;
}

void KRenderYN::OpenParamsSet(const OLECHAR* text) {
  CritSecGuard g(LineLock());
  openParams_ = text ? text : u"";
}

void KRenderYN::TreeRestore(const char16_t* name, const std::u16string& value) {
  if (tree_) XMLParse::NodeAttributeStringSet(tree_.Get(), name, value.c_str());
}

HRESULT KRenderYN::Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  ScDebug(u"Render_OnPropsSet _pszPropName : %ws, _pszPropValue :ws ", name ? name : u"");
  CritSecGuard g(LineLock());
  if (!file_ || !name) return S_OK;
  const long number = NumberOf(value);
  const bool flag = WStringEqualNoCase(value ? value : u"", u"true");
  // A value in its range goes to the player and the tree; out of range it
  // is kept, and the tree (where the framework put the client's text)
  // keeps what was applied last.
  auto ranged = [&](const char16_t* property, ULONG* field, long max, QRESULT (*apply)(PVOID, ULONG), const char16_t* line) {
    *field = static_cast<ULONG>(number);
    if (line) ScDebug(line, static_cast<int>(number));
    std::u16string shown;
    if (applied_.Take(property, number, max, &shown) && apply) apply(file_, static_cast<ULONG>(number));
    if (!shown.empty()) TreeRestore(property, shown);
  };
  if (WStringEqualNoCase(name, u"volume")) {
    ranged(u"volume", &volume_, 100, &QCAP_SET_AUDIO_FILE_VOLUME, u"QCAP_SET_AUDIO_FILE_VOLUME : %d");
  } else if (WStringEqualNoCase(name, u"sharpness")) {
    ranged(u"sharpness", &sharpness_, 255, nullptr, nullptr);
  } else if (WStringEqualNoCase(name, u"saturation")) {
    ranged(u"saturation", &saturation_, 255, &QCAP_SET_VIDEO_FILE_SATURATION, u"QCAP_SET_VIDEO_FILE_SATURATION : %d");
  } else if (WStringEqualNoCase(name, u"hue")) {
    ranged(u"hue", &hue_, 255, &QCAP_SET_VIDEO_FILE_HUE, u"QCAP_SET_VIDEO_FILE_HUE : %d");
  } else if (WStringEqualNoCase(name, u"contrast")) {
    ranged(u"contrast", &contrast_, 255, &QCAP_SET_VIDEO_FILE_CONTRAST, u"QCAP_SET_VIDEO_FILE_CONTRAST : %d");
  } else if (WStringEqualNoCase(name, u"brightness")) {
    ranged(u"brightness", &brightness_, 255, &QCAP_SET_VIDEO_FILE_BRIGHTNESS, u"QCAP_SET_VIDEO_FILE_BRIGHTNESS : %d");
  } else if (WStringEqualNoCase(name, u"aspect.ratio.enable")) {
    aspect_ = flag;
    ScDebug(u"QCAP_SET_VIDEO_FILE_ASPECT_RATIO : %d", flag ? 1 : 0);
    QCAP_SET_VIDEO_FILE_ASPECT_RATIO(file_, flag);
    TreeRestore(u"aspect.ratio.enable", flag ? u"true" : u"false");
  } else if (WStringEqualNoCase(name, u"horizontal.mirror")) {
    horizontalMirror_ = flag;
    ScDebug(u"QCAP_SET_VIDEO_FILE_MIRROR : m_bVideoHorizontalMirror : %d", flag ? 1 : 0);
    QCAP_SET_VIDEO_FILE_MIRROR(file_, horizontalMirror_, verticalMirror_);
    TreeRestore(u"horizontal.mirror", flag ? u"true" : u"false");
  } else if (WStringEqualNoCase(name, u"vertical.mirror")) {
    verticalMirror_ = flag;
    ScDebug(u"QCAP_SET_VIDEO_FILE_MIRROR : m_bVideoVerticallMirror : %d", flag ? 1 : 0);
    QCAP_SET_VIDEO_FILE_MIRROR(file_, horizontalMirror_, verticalMirror_);
    TreeRestore(u"vertical.mirror", flag ? u"true" : u"false");
  }
  return S_OK;
}

HRESULT KRenderYN::Render_PropsGet(const OLECHAR* name, BSTR* value) {
  ScDebug(u"Render_PropsGet _pszPropName : %ws ", name ? name : u"");
  if (value) *value = nullptr;
  return S_FALSE;
}

HRESULT KRenderYN::Render_Open(XMLParse::XMLNodePtr props) {
  ScDebug(u"Render_Open _pProps : %08X ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(props.Get())));
  CritSecGuard g(LineLock());
  static constexpr char16_t kMarker[] = u"filename::";
  const size_t at = openParams_.find(kMarker);
  if (at == std::u16string::npos) return S_OK;  // nothing to play: frames pass unchanged
  const std::u16string wide = openParams_.substr(at + (sizeof kMarker / sizeof kMarker[0] - 1));
  // The name is the client's: whole, or not at all.
  if (wide.find(u'\0') != std::u16string::npos) return E_INVALIDARG;
  const std::string name = caldre::Utf16ToUtf8(wide);
  if (name.size() > kNameRoom) {
    ScDebugA("Render_Open m_pszFileName refused: %u bytes", static_cast<unsigned>(name.size()));
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  fileName_ = name;
  ScDebugA("Render_Open m_pszFileName : %s ", fileName_.c_str());
  if (file_) return S_OK;  // the open file stays; the new name is kept
  {
    std::lock_guard<std::mutex> b(bufferLock_);
    pictureBytes_ = 0;
    soundSeen_ = false;
    if (sound_) AudioBufferReset(sound_, true);
  }
  PVOID file = nullptr;
  ULONG videoFormat = 0, width = 0, height = 0, audioFormat = 0, channels = 0, bits = 0, sampleRate = 0;
  ULONG videoFrames = 0, audioFrames = 0, metadataFrames = 0;
  double rate = 0, duration = 0;
  const QRESULT r = QCAP_OPEN_FILE(fileName_.c_str(), &file, 0, &videoFormat, &width, &height, &rate, &audioFormat,
                                   &channels, &bits, &sampleRate, &duration, &videoFrames, &audioFrames, &metadataFrames,
                                   nullptr, TRUE, FALSE, TRUE);
  if (r != QCAP_RS_SUCCESSFUL || !file) {
    ScDebugA("QCAP_OPEN_FILE FAILED !");
    return r == QCAP_RS_ERROR_FILE_NOT_FOUND ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : E_FAIL;
  }
  ScDebugA("QCAP_OPEN_FILE SUCCESS !");
  ScDebugA("VideoFormat : %d, VideoWidth : %d, nVideoHeight : %d, VideoFrameRate : %.2f, AudioFormat : %d, "
           "AudioChannels : %d, AudioBitsPerSample : %d, AudioSampleFrequency : %d, FileTotalDuationTimes : %.2f, "
           "FileTotalVideoFrames : %d, FileTotalAudioFrames : %d, FileTotalMetadataFrames : %d",
           static_cast<int>(videoFormat), static_cast<int>(width), static_cast<int>(height), rate,
           static_cast<int>(audioFormat), static_cast<int>(channels), static_cast<int>(bits),
           static_cast<int>(sampleRate), duration, static_cast<int>(videoFrames), static_cast<int>(audioFrames),
           static_cast<int>(metadataFrames));
  {
    std::lock_guard<std::mutex> b(bufferLock_);
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    if (picture_.empty() && width_ > 0 && height_ > 0) picture_.assign(static_cast<size_t>(width_) * height_ * 2, 0);
    fileSound_ = K_AUD_PROPS{static_cast<INT32>(channels), static_cast<INT32>(sampleRate), 16, 0};
  }
  file_ = file;
  QCAP_REGISTER_VIDEO_DECODER_FILE_CALLBACK(file_, &OnVideo, this);
  QCAP_REGISTER_AUDIO_DECODER_FILE_CALLBACK(file_, &OnAudio, this);
  // An opened file waits for the start.
  QCAP_PAUSE_FILE(file_);
  return S_OK;
}

HRESULT KRenderYN::Render_Start(const K_AV_PROPS*, XMLParse::XMLNodePtr) {
  CritSecGuard g(LineLock());
  if (file_) QCAP_PLAY_FILE(file_);
  LineStateSet(kDeviceRunning);
  return S_OK;
}

HRESULT KRenderYN::Render_Stop() {
  ScDebug(u"KRenderYN : Render_Stop");
  CritSecGuard g(LineLock());
  if (file_) QCAP_STOP_FILE(file_);
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KRenderYN::Render_Close() {
  ScDebug(u"Render_Close ");
  PVOID file = nullptr;
  {
    CritSecGuard g(LineLock());
    file = file_;
    file_ = nullptr;
  }
  // The player ends its callbacks (after the one in progress) before the
  // buffers go; they take the buffer lock, so it is not held here.
  if (file) QCAP_DESTROY_FILE(file);
  std::lock_guard<std::mutex> b(bufferLock_);
  std::vector<uint8_t>().swap(picture_);
  pictureBytes_ = 0;
  soundSeen_ = false;
  if (sound_) AudioBufferReset(sound_, true);
  return S_OK;
}

HRESULT KRenderYN::Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) {
  if (!frame) return E_INVALIDARG;
  K_AV_PROPS format{};
  INT samples = 0;
  if (FAILED(frame->KXAVPropsGet(&format, &samples))) return S_OK;
  std::lock_guard<std::mutex> b(bufferLock_);
  // The picture row by row in the frame's pixel format, clipped to both
  // sizes.
  INT cb = 0;
  BYTE* video = nullptr;
  if (pictureBytes_ > 0 && SUCCEEDED(frame->KXVideoGetBytes(&cb, &video)) && video && cb > 0) {
    K_VID_PROPS dst = format.vidProps;
    if (dst.nRowBytes <= 0) dst.nRowBytes = VidPropsRowBytesGet(&dst);
    const int64_t need = static_cast<int64_t>(dst.nRowBytes) * std::abs(dst.nHeight);
    if (dst.nRowBytes > 0 && need > 0 && need <= cb) {
      K_VID_PROPS src{};
      src.fccType = eKXCC_UYVY;
      src.nWidth = width_;
      src.nHeight = height_;
      src.nRowBytes = width_ * 2;
      src.dblRate = dst.dblRate;
      video::CopyFrameCC(picture_.data(), video, &src, &dst, 1);
    }
  }
  // The frame's count of samples, in its audio format; silence where the
  // file has not given enough (counted).
  if (soundSeen_ && sound_ && samples > 0 && AudPropsCheck(&format.audProps, true)) {
    K_AUD_PROPS held{};
    AudioBufferFormatGet(sound_, &held);
    if (held.nChannels != format.audProps.nChannels || held.nSamplesPerSec != format.audProps.nSamplesPerSec ||
        held.nBitsPerSample != format.audProps.nBitsPerSample)
      AudioBufferFormatChange(sound_, &format.audProps);
    BYTE* audio = nullptr;
    INT ab = 0;
    const int64_t need = int64_t{samples} * format.audProps.nChannels * ((std::abs(format.audProps.nBitsPerSample) + 7) / 8);
    if (SUCCEEDED(frame->KXAudioGetBytes(&ab, &audio)) && audio && ab >= need) {
      const int64_t have = std::min<int64_t>(samples, AudioBufferSamplesGet(sound_));
      if (AudioBufferGetConverted(sound_, &format.audProps, audio, samples) < 0) std::memset(audio, 0, static_cast<size_t>(need));
      AudioBufferDiscard(sound_, have);
      if (have < samples && props) XMLParse::PropsCounterAdd(props.Get(), u"stat::render.audio_silence", samples - have);
    }
  }
  if (soundDropped_ > 0 && props) {
    XMLParse::PropsCounterAdd(props.Get(), u"stat::render.audio_dropped", soundDropped_);
    soundDropped_ = 0;
  }
  return S_OK;
}

QRETURN KRenderYN::OnVideo(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
  KRenderYN* self = static_cast<KRenderYN*>(user);
  std::lock_guard<std::mutex> b(self->bufferLock_);
  const size_t w = static_cast<size_t>(self->width_), h = static_cast<size_t>(self->height_);
  const size_t yv12 = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  if (!buffer || self->picture_.size() < w * h * 2 || bytes < yv12) return 0;
  if (QCAP_COLORSPACE_YV12_TO_UYVY(buffer, self->width_, self->height_, 0, self->picture_.data(), self->width_,
                                   self->height_, 0, FALSE, FALSE) == QCAP_RS_SUCCESSFUL)
    self->pictureBytes_ = static_cast<ULONG>(w * h * 2);
  return 0;
}

QRETURN KRenderYN::OnAudio(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
  KRenderYN* self = static_cast<KRenderYN*>(user);
  std::lock_guard<std::mutex> b(self->bufferLock_);
  if (!buffer || !bytes || !self->sound_ || !AudPropsCheck(&self->fileSound_, true)) return 0;
  AudioBufferPut(self->sound_, &self->fileSound_, buffer, bytes);
  self->soundSeen_ = true;
  K_AUD_PROPS held{};
  AudioBufferFormatGet(self->sound_, &held);
  const int64_t max = int64_t{held.nSamplesPerSec} * kSoundHeldMax;
  const int64_t have = AudioBufferSamplesGet(self->sound_);
  if (max > 0 && have > max) self->soundDropped_ += AudioBufferDiscard(self->sound_, have - max);
  return 0;
}

}  // namespace yuan
