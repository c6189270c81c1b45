// KCaptureYN: a Yuan capture device.
#include "ynline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <devices/devicetext.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/average.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <win32/text.h>

#include "ynformats.h"

namespace yuan {

namespace {

constexpr size_t kMaxEntries = 64;      // the type table's room
constexpr size_t kPictureQueue = 8;     // pictures waiting for the pump
constexpr DWORD kRoomWaitMs = 2000;     // a preview waits this long at most for the pump to make room
constexpr DWORD kSoundWaitMs = 2000;    // the pump waits this long at most for a picture's sound
constexpr int64_t kSoundHeldMax = 2;    // seconds of sound kept at most

// The process-wide enumeration: made by the first caller, once.
struct EnumRecord {
  std::vector<USHORT> types;
  bool done = false;
};
std::mutex g_enumLock;
EnumRecord g_enum;

struct InputName {
  const char16_t* value;
  const char16_t* text;
  ULONG bit;
  ULONG number;
};
// clang-format off
constexpr InputName kInputs[] = {
    {u"HDMI", u"HDMI", 0x4, 2},          {u"DVI-D", u"DVI-Digital", 0x8, 3},
    {u"Components", u"Components (YCbCr)", 0x10, 4}, {u"DVI-A", u"DVI-A (RGB) (VGA)", 0x20, 5},
    {u"SDI", u"SDI", 0x40, 6},           {u"COMPOSITE", u"COMPOSITE", 0x1, 0},
    {u"S-VIDEO", u"S-VIDEO", 0x2, 1}};
// clang-format on

const char16_t* InputNameOf(ULONG number) {
  switch (number) {
    case 0: return u"COMPOSITE";
    case 1: return u"S-VIDEO";
    case 2: return u"HDMI";
    case 3: return u"DVI-D";
    case 4: return u"Components";
    case 5: return u"DVI-A";
    case 6: return u"SDI";
    case 8: return u"DP";
  }
  return u"HDMI";
}

bool AudioUsable(const K_AUD_PROPS& a) {
  const int b = a.nBitsPerSample;
  return a.nChannels >= 1 && a.nChannels <= 32 && a.nSamplesPerSec > 800 &&
         (b == 16 || b == 20 || b == 24 || b == 32 || b == -32);
}

int BytesPerSampleFrame(const K_AUD_PROPS& a) { return a.nChannels * ((std::abs(a.nBitsPerSample) + 7) / 8); }

}  // namespace

KCaptureYN::KCaptureYN() {
  KAudioBuffer2* buffer = nullptr;
  if (SUCCEEDED(AudioBufferCreate(&buffer))) sound_.Attach(buffer);
}

// The vendor device is destroyed before the device goes: its callbacks
// hold the device as their user data.
KCaptureYN::~KCaptureYN() { Capture_Close(); }

int KCaptureYN::EnumDevicesXML(XMLParse::XMLNodePtr props, std::vector<CComPtr<KCaptureYN>>* out) {
  ScDebug(u" KCaptureYN : EnumDevicesXML 1");
  if (!props || !out) return E_POINTER;
  ScDebug(u" KCaptureYN : EnumDevicesXML 2");
  out->clear();
  std::vector<USHORT> types;
  {
    // Two objects made at the same moment: the first enumerates, the
    // second takes its record.
    std::lock_guard<std::mutex> g(g_enumLock);
    if (!g_enum.done) {
      g_enum = EnumRecord{};
      ScDebug(u"KCaptureYN : QCAP_DEVICE_ENUMERATION 1");
      PVOID table = nullptr, p1 = nullptr, p2 = nullptr, p3 = nullptr;
      ULONG count = 0, n1 = 0, n2 = 0, n3 = 0;
      if (QCAP_DEVICE_ENUMERATION(&table, &count, &p1, &n1, &p2, &n2, &p3, &n3, TRUE) != QCAP_RS_SUCCESSFUL) count = 0;
      ScDebug(u"KCaptureYN : QCAP_DEVICE_ENUMERATION 2");
      const uint8_t* raw = static_cast<const uint8_t*>(table);
      for (ULONG i = 0; raw && i < count && i < kMaxEntries; ++i) {
        USHORT type = 0;
        uint64_t value = 0;
        std::memcpy(&type, raw + 8 * i + 4, 2);
        std::memcpy(&value, raw + 8 * i, 8);
        g_enum.types.push_back(type);
        ScDebug(u"-------------------------> %I64x", static_cast<unsigned long long>(value));
      }
      g_enum.done = true;
    }
    types = g_enum.types;
  }
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] != kQcapTypeSC0710 && types[i] != kQcapTypeMZ0380) continue;
    CComPtr<KCaptureYN> device;
    if (FAILED(CreateObject(static_cast<int>(i), 0, props, &device.p))) continue;
    CComBSTR name;
    device->Capture_NameGet(&name.m_str);
    bool listed = false;
    for (const auto& d : *out) {
      CComBSTR other;
      d->Capture_NameGet(&other.m_str);
      listed = listed || other == name;
    }
    if (!listed) out->push_back(device);
  }
  ScDebug(u"Totoa Device Size : %d", static_cast<int>(out->size()));
  return static_cast<int>(out->size());
}

HRESULT KCaptureYN::CreateObject(int index, int argument, XMLParse::XMLNodePtr props, KCaptureYN** out) {
  ScDebug(u"KCaptureYN : CreateObject");
  if (!out) return E_POINTER;
  CComPtr<KCaptureYN> device(new KCaptureYN());
  USHORT type = 0;
  {
    std::lock_guard<std::mutex> g(g_enumLock);
    if (index >= 0 && static_cast<size_t>(index) < g_enum.types.size()) type = g_enum.types[static_cast<size_t>(index)];
  }
  const char16_t* name = type == kQcapTypeSC0710 ? u"SC710N1" : type == kQcapTypeMZ0380 ? u"SC550N1" : u"";
  if (*name) ScDebug(u"%ws", name);
  device->deviceName_ = name;
  device->LineNameSet(name);
  device->index_ = index;
  device->argument_ = argument;
  device->CapturePropsSet(props);
  *out = device.Detach();
  return S_OK;
}

// --- the contract ---------------------------------------------------------------------

int KCaptureYN::Capture_IsBusy() {
  ScDebug(u"Capture_IsBusy");
  return 0;
}

bool KCaptureYN::Capture_IsFormatSupported(const K_AUD_PROPS* a) {
  if (!a || a->nChannels != 2 || a->nBitsPerSample != 16 || (a->nSamplesPerSec != 44100 && a->nSamplesPerSec != 48000))
    return false;
  int selected = 0;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    selected_.sampleRate = static_cast<ULONG>(a->nSamplesPerSec);
    selected = a->nSamplesPerSec;
  }
  ScDebug(u" Supported Channels : %d, SamplesPerSec : %d, BitsPerSample : %d, m_nManualSelectedAudioSampleFrequency : %d",
          a->nChannels, a->nSamplesPerSec, a->nBitsPerSample, selected);
  return true;
}

bool KCaptureYN::Capture_IsFormatSupported(const K_VID_PROPS* v) {
  if (!v) return false;
  ScDebug(u"Capture_IsFormatSupported => eVideoFormat :%d", static_cast<int>(v->eVideoFormat));
  const YuanFormat* f = YuanFormatFind(v->eVideoFormat);
  if (!f) return false;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    selected_.width = static_cast<ULONG>(f->width);
    selected_.height = static_cast<ULONG>(f->height);
    selected_.interlaced = f->interlaced;
    selected_.rate = f->rate;
    selected_.name = f->name;
  }
  ScDebug(u" Supported %ws, Selected Video Width %d, Selected Video Height % d, Selected Video Interleaved : %d, "
          u"Selected Video Framerate : %.2f",
          f->name, f->width, f->height, f->interlaced ? 1 : 0, f->rate);
  return true;
}

bool KCaptureYN::Capture_EnumFormats(AudioFormatList& list) {
  ULONG rate = 0;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    rate = input_.sampleRate;
  }
  if (rate == 44100 || rate == 48000) {
    const K_AUD_PROPS a{2, static_cast<INT32>(rate), 16, 0};
    list.push_back(a);
    // The list selects its entry only when the client chose no rate (a
    // client's choice is never overridden by a list the framework builds).
    bool chosen = false;
    {
      std::lock_guard<std::mutex> g(formatLock_);
      chosen = selected_.sampleRate != 0;
    }
    if (!chosen) Capture_IsFormatSupported(&a);
  }
  ScDebug(u"Capture_EnumFormats Audio, SupportedArray Size : %d", static_cast<int>(list.size()));
  return true;
}

bool KCaptureYN::Capture_EnumVideoFormats(VideoFormatList& list) {
  ScDebug(u"Capture_EnumFormats : m_pszDeviceName : %ws, m_pszChipName : %s", deviceName_.c_str(), vendorName_.c_str());
  InputFormat in;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    in = input_;
  }
  bool chosen = false;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    chosen = selected_.width != 0;
  }
  const YuanFormat* rows[40];
  const int n = YuanFormatCandidates(WStringEqualNoCase(deviceName_.c_str(), u"SC710N1"), rows, 40);
  for (int i = 0; i < n; ++i) {
    const YuanFormat& f = *rows[i];
    if (static_cast<ULONG>(f.width) != in.width || static_cast<ULONG>(f.height) != in.height ||
        f.interlaced != (in.interlaced != FALSE) || f.rate != in.rate)
      continue;
    K_VID_PROPS v{};
    v.eVideoFormat = static_cast<eKVideoFormat>(f.format);
    v.fccType = eKXCC_YUY2;
    v.nAspectX = 16;
    v.nAspectY = 9;
    v.eScaleType = eKST_NoScale;
    v.nWidth = f.width;
    v.nHeight = f.height;
    v.nRowBytes = VideoRowBytes(eKXCC_YUY2, f.width);
    v.eInterlace = f.interlaced ? eKI_Field1First : eKI_Progressive;
    v.dblRate = f.rate;
    list.push_back(v);
    // Selected only when the client chose no format (see the audio list).
    if (!chosen) Capture_IsFormatSupported(&v);
  }
  ScDebug(u"Capture_EnumFormats Video, SupportedArray Size : %d", static_cast<int>(list.size()));
  return true;
}

// A value into the object's tree as text.
void KCaptureYN::TreeRestore(const char16_t* name, const std::u16string& value) {
  XMLParse::XMLNodePtr props = CapturePropsGet();
  if (props) XMLParse::NodeAttributeStringSet(props.Get(), name, value.c_str());
}

HRESULT KCaptureYN::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  CritSecGuard g(LineLock());
  if (!handle_ || !name) return S_OK;
  ScDebug(u"Capture_OnPropsSet => %ws : %ws", name, value ? value : u"");
  const long number = NumberOf(value);
  const bool flag = WStringEqualNoCase(value ? value : u"", u"true");
  auto text = [](long v) { return caldre::FormatW(u"%ld", v); };
  // A numbered setting in its range goes to the card and the tree; out of
  // range it is kept in the device, and the tree (where the framework put
  // the client's text) keeps what was applied last. The tree holds the
  // values as text, as the client's sets put them.
  auto ranged = [&](const char16_t* property, ULONG* field, long max, QRESULT (*apply)(PVOID, ULONG), const char16_t* line) {
    *field = static_cast<ULONG>(number);
    ScDebug(line, static_cast<int>(number));
    std::u16string shown;
    if (applied_.Take(property, number, max, &shown)) apply(handle_, static_cast<ULONG>(number));
    if (!shown.empty()) TreeRestore(property, shown);
  };
  if (WStringEqualNoCase(name, u"line-in")) {
    static const std::pair<const char16_t*, ULONG> kNames[] = {{u"COMPOSITE", 0}, {u"S-VIDEO", 1}, {u"HDMI", 2},
                                                               {u"DVI-D", 3},     {u"Components", 4}, {u"DVI-A", 5},
                                                               {u"SDI", 6},       {u"SDVoE", 2},     {u"DP", 8}};
    const char16_t* recognised = nullptr;
    for (const auto& [n, v] : kNames)
      if (WStringEqualNoCase(value ? value : u"", n)) recognised = n, videoInput_ = v;
    // An unknown name keeps the input; the tree shows the input's name.
    TreeRestore(u"line-in", recognised ? std::u16string(recognised) : std::u16string(InputNameOf(videoInput_)));
    ScDebug(u"Set Video Input : %ws", value ? value : u"");
    if (videoInput_ <= 6) {
      QCAP_SET_VIDEO_INPUT(handle_, videoInput_);
      ScDebug(u"QCAP_SET_VIDEO_INPUT => %d", static_cast<int>(videoInput_));
      TreeRestore(u"video.input", text(static_cast<long>(videoInput_)));
    }
  } else if (WStringEqualNoCase(name, u"volume")) {
    ranged(u"volume", &volume_, 100, &QCAP_SET_AUDIO_VOLUME, u"QCAP_SET_AUDIO_VOLUME : %d");
  } else if (WStringEqualNoCase(name, u"sharpness")) {
    ranged(u"sharpness", &sharpness_, 255, &QCAP_SET_VIDEO_SHARPNESS, u"QCAP_SET_VIDEO_SHARPNESS : %d");
  } else if (WStringEqualNoCase(name, u"saturation")) {
    ranged(u"saturation", &saturation_, 255, &QCAP_SET_VIDEO_SATURATION, u"QCAP_SET_VIDEO_SATURATION : %d");
  } else if (WStringEqualNoCase(name, u"hue")) {
    ranged(u"hue", &hue_, 255, &QCAP_SET_VIDEO_HUE, u"QCAP_SET_VIDEO_HUE : %d");
  } else if (WStringEqualNoCase(name, u"contrast")) {
    ranged(u"contrast", &contrast_, 255, &QCAP_SET_VIDEO_CONTRAST, u"QCAP_SET_VIDEO_CONTRAST : %d");
  } else if (WStringEqualNoCase(name, u"brightness")) {
    ranged(u"brightness", &brightness_, 255, &QCAP_SET_VIDEO_BRIGHTNESS, u"QCAP_SET_VIDEO_BRIGHTNESS : %d");
  } else if (WStringEqualNoCase(name, u"horizontal.mirror")) {
    horizontalMirror_ = flag;
    ScDebug(u"QCAP_SET_DEVICE_CUSTOM_PROPERTY : m_bVideoHorizontalMirror : %d", flag ? 1 : 0);
    QCAP_SET_DEVICE_CUSTOM_PROPERTY(handle_, 245, flag ? 1 : 0);
    TreeRestore(u"horizontal.mirror", flag ? u"true" : u"false");
  } else if (WStringEqualNoCase(name, u"vertical.mirror")) {
    verticalMirror_ = flag;
    ScDebug(u"QCAP_SET_DEVICE_CUSTOM_PROPERTY : m_bVideoVerticallMirror : %d", flag ? 1 : 0);
    QCAP_SET_DEVICE_CUSTOM_PROPERTY(handle_, 244, flag ? 1 : 0);
    TreeRestore(u"vertical.mirror", flag ? u"true" : u"false");
  } else if (WStringEqualNoCase(name, u"audio.input")) {
    audioInput_ = static_cast<ULONG>(number);
    ScDebug(u"Set Audio Input : %d", static_cast<int>(number));
    std::u16string shown;
    if (applied_.Take(u"audio.input", number, 3, &shown)) {
      QCAP_SET_AUDIO_INPUT(handle_, audioInput_);
      ScDebug(u"QCAP_SET_AUDIO_INPUT => %d", static_cast<int>(number));
    } else if (!shown.empty()) {
      TreeRestore(u"audio.input", shown);
    }
  }
  return S_OK;
}

HRESULT KCaptureYN::Capture_PropsGet(const OLECHAR* name, BSTR* value) {
  ScDebug(u"Capture_PropsGet");
  if (!value) return E_POINTER;
  *value = nullptr;
  XMLParse::XMLNodePtr props = CapturePropsGet();
  bool found = false;
  const std::u16string v = props && name ? XMLParse::NodeAttributeStringGet(props.Get(), name, nullptr, &found) : u"";
  if (!found) return S_FALSE;
  *value = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT KCaptureYN::OpenDeviceProps(XMLParse::XMLNodePtr props) {
  ScDebug(u"OpenDeviceProps");
  const std::string vendor = caldre::Utf16ToUtf8(vendorName_).substr(0, 259);
  ULONG board = 0, config = 0;
  if (!handle_) {
    QCAP_CREATE(const_cast<CHAR*>(vendor.c_str()), 0, nullptr, &handle_, FALSE, FALSE);
    if (handle_) {
      QCAP_GET_DEVICE_CUSTOM_PROPERTY(handle_, 0, &board);
      ScDebug(u"FillDeviceProps : QCAP_GET_DEVICE_CUSTOM_PROPERTY : dwSerialNumber : %08X", static_cast<unsigned>(board));
      QCAP_GET_VIDEO_INPUT(handle_, &videoInput_);
      ScDebug(u"FillDeviceProps : QCAP_GET_VIDEO_INPUT : dwAnalogVideoInput : %08X", static_cast<unsigned>(videoInput_));
      QCAP_GET_VIDEO_INPUT_CONFIG(handle_, &config);
      ScDebug(u"FillDeviceProps : QCAP_GET_VIDEO_INPUT_CONFIG : nVideoInfpuConfig : %d", static_cast<int>(config));
    }
  }
  std::vector<std::u16string> values, texts;
  if ((board & 0xFFF) == 0x719) {
    values = {u"SDVoE"};
    texts = {u"SDVoE"};
    ScDebug(u"SC710 SDVoE");
  } else if ((board & 0xFFF) == 0x711) {
    values = {u"HDMI", u"DVI-D", u"DP"};
    texts = {u"HDMI", u"DVI-Digital", u"DisplayPort"};
    ScDebug(u"SC710N1-L.HDV");
  } else {
    for (const InputName& i : kInputs)
      if (config & i.bit) values.emplace_back(i.value), texts.emplace_back(i.text);
  }
  XMLParse::CoXMLNode* tree = props.Get();
  if (!tree) return S_OK;
  XMLParse::PropsInfoDefine(tree, u"line-in", values, &texts, true);
  XMLParse::NodeAttributeStringSet(tree, u"line-in", InputNameOf(videoInput_));
  struct Row {
    const char16_t* name;
    const char16_t* type;
    const char16_t* text;
    int value;
  } rows[] = {{u"video.input", u"int", u"video input", static_cast<int>(videoInput_)},
              {u"audio.input", u"int", u"audio input", static_cast<int>(audioInput_)},
              {u"horizontal.mirror", u"bool", u"video horizontal mirror", horizontalMirror_ ? 1 : 0},
              {u"vertical.mirror", u"bool", u"video vertical mirror", verticalMirror_ ? 1 : 0},
              {u"brightness", u"int", u"video brightness", static_cast<int>(brightness_)},
              {u"contrast", u"int", u"video contrast", static_cast<int>(contrast_)},
              {u"hue", u"int", u"video hue", static_cast<int>(hue_)},
              {u"saturation", u"int", u"video saturation", static_cast<int>(saturation_)},
              {u"sharpness", u"int", u"video sharpness", static_cast<int>(sharpness_)},
              {u"volume", u"int", u"audio volume", static_cast<int>(volume_)}};
  for (const Row& r : rows) {
    applied_.Set(r.name, r.value);
    XMLParse::PropsTypeDefine(tree, r.name, r.type, r.text);
    if (std::u16string(r.type) == u"bool") XMLParse::NodeAttributeBoolSet(tree, r.name, r.value != 0);
    else XMLParse::NodeAttributeIntSet(tree, r.name, r.value);
  }
  return S_OK;
}

HRESULT KCaptureYN::Capture_Open(XMLParse::XMLNodePtr props) {
  ScDebug(u"Capture_Open : %ws", deviceName_.c_str());
  vendorName_ = deviceName_ == u"SC550N1" ? u"MZ0380 PCI" : deviceName_ == u"SC710N1" ? u"SC0710 PCI" : u"";
  ScDebug(u"%ws", vendorName_.c_str());
  if (!props) return E_FAIL;
  CritSecGuard g(LineLock());
  if (!KXFactoryGet()) return CO_E_CLASS_CREATE_FAILED;
  props_ = props;
  OpenDeviceProps(props);
  if (LineStateGet() >= kDeviceStopped) return S_FALSE;
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KCaptureYN::Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) {
  if (!owner || !callback) return E_INVALIDARG;
  // A running device stops first (its pump is stopped without the line
  // lock, which its deliveries take).
  if (LineStateGet() > 2) {
    ScDebug(u"Capture_Start 2.1");
    Capture_Stop();
  }
  CritSecGuard g(LineLock());
  if (LineStateGet() <= kDeviceClosed) {
    ScDebug(u"Capture_Start 1.1");
    const HRESULT hr = Capture_Open(props_);
    if (FAILED(hr)) return hr;
  }
  K_AV_PROPS format = wanted ? *wanted : K_AV_PROPS{};
  RunDevice(&format);
  CaptureCallbackSet(owner, callback);
  LineStateSet(kDeviceRunning);
  const std::u16string z(75, u'z');
  ScDebug(u"%ws m_bMatchVideoFormat %d", z.c_str(), MatchVideo() ? 1 : 0);
  ScDebug(u"%ws m_bMatchAudioFormat %d", z.c_str(), MatchAudio() ? 1 : 0);
  std::lock_guard<std::mutex> p(pumpLock_);
  started_ = true;
  if (MatchVideo()) PumpStartLocked();
  return S_OK;
}

HRESULT KCaptureYN::Capture_Stop() {
  ScDebug(u"Capture_Stop m_eState : %d", static_cast<int>(LineStateGet()));
  if (LineStateGet() <= kDeviceClosed) return S_OK;
  ScDebug(u"Capture_Stop 1");
  {
    std::lock_guard<std::mutex> p(pumpLock_);
    started_ = false;
    pump_.ThreadSignal(nullptr, 0);
  }
  {
    std::lock_guard<std::mutex> b(bufferLock_);
    bufferCv_.notify_all();
  }
  // The pump hands its frame over under the line lock: it is stopped
  // without holding it.
  pump_.ThreadStop(INFINITE, false, true);
  CritSecGuard g(LineLock());
  LineStateSet(kDeviceStopped);
  {
    std::lock_guard<std::mutex> p(pumpLock_);
    baseFrame_.Release();
    current_ = K_AV_PROPS{};
  }
  LineAVPropsSet(K_AV_PROPS{});
  std::lock_guard<std::mutex> b(bufferLock_);
  for (auto& p : pictures_) spare_.push_back(std::move(p));
  pictures_.clear();
  if (sound_) AudioBufferReset(sound_, true);
  return S_OK;
}

HRESULT KCaptureYN::Capture_Close() {
  ScDebug(u"Capture_Close a m_eState : %d", static_cast<int>(LineStateGet()));
  Capture_Stop();
  PVOID handle = nullptr;
  {
    CritSecGuard g(LineLock());
    ScDebug(u"Capture_Close b m_eState : %d", static_cast<int>(LineStateGet()));
    handle = handle_;
    handle_ = nullptr;
    LineStateSet(kDeviceClosed);
  }
  // The library ends its callbacks (after the one in progress) without the
  // line lock held.
  if (handle) {
    QCAP_STOP(handle);
    QCAP_DESTROY(handle);
  }
  return S_OK;
}

// --- the run ---------------------------------------------------------------------------

HRESULT KCaptureYN::RunDevice(K_AV_PROPS* format) {
  if (!handle_ || !format) return S_OK;
  const K_VID_PROPS& v = format->vidProps;
  const K_AUD_PROPS& a = format->audProps;
  ScDebug(u"RunDevice");
  ScDebug(u"RunDevice, eVideoFormat : %d, fccType : %d, eScaleType : %d, eInterlace : %d, nAspectX : %d, nAspectY : %d, "
          u"nWidth : %d, nHeight : %d, dblRate : %.2f",
          static_cast<int>(v.eVideoFormat), static_cast<int>(v.fccType), static_cast<int>(v.eScaleType),
          static_cast<int>(v.eInterlace), v.nAspectX, v.nAspectY, v.nWidth, v.nHeight, v.dblRate);
  ScDebug(u" RunDevice, nChannels : %d, nChannels : %d, nBitsPerSample : %d", a.nChannels, a.nSamplesPerSec,
          a.nBitsPerSample);
  double inputRate = 0;
  int inputAudioRate = 0;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    input_.width = static_cast<ULONG>(std::max(0, v.nWidth));
    input_.height = static_cast<ULONG>(std::abs(v.nHeight));
    input_.rate = v.dblRate;
    input_.interlaced = v.eInterlace != eKI_Progressive;
    input_.channels = static_cast<ULONG>(std::max(0, a.nChannels));
    input_.bits = static_cast<ULONG>(std::max(0, a.nBitsPerSample));
    input_.sampleRate = static_cast<ULONG>(std::max(0, a.nSamplesPerSec));
    inputRate = input_.rate;
    inputAudioRate = static_cast<int>(input_.sampleRate);
  }
  matchVideo_ = false;
  matchAudio_ = false;
  QCAP_REGISTER_FORMAT_CHANGED_CALLBACK(handle_, &OnFormatChanged, this);
  QCAP_REGISTER_NO_SIGNAL_DETECTED_CALLBACK(handle_, &OnNoSignal, this);
  QCAP_REGISTER_SIGNAL_REMOVED_CALLBACK(handle_, &OnSignalRemoved, this);
  QCAP_REGISTER_VIDEO_PREVIEW_CALLBACK(handle_, &OnVideoPreview, this);
  QCAP_REGISTER_AUDIO_PREVIEW_CALLBACK(handle_, &OnAudioPreview, this);
  QCAP_SET_VIDEO_DEINTERLACE(handle_, deinterlace_);
  QCAP_SET_AUDIO_VOLUME(handle_, volume_);
  QCAP_SET_VIDEO_INPUT(handle_, videoInput_);
  QCAP_SET_AUDIO_INPUT(handle_, audioInput_);
  QCAP_SET_VIDEO_DEFAULT_OUTPUT_FORMAT(handle_, QCAP_COLORSPACE_TYPE_YUY2, 0, 0, FALSE, 0.0);
  if (inputAudioRate == 48000 || inputAudioRate == 44100)
    QCAP_SET_DEVICE_CUSTOM_PROPERTY(handle_, 256, YuanAudioBlockBytes(inputAudioRate, inputRate));
  QCAP_SET_VIDEO_ASPECT_RATIO(handle_, 1);
  QCAP_RUN_EX(handle_, 0);
  ScDebug(MatchVideo() ? u"=======================> Match Video Format Success"
                       : u"=======================> Match Video Format Failure");
  ScDebug(MatchAudio() ? u"=======================> Match Audio Format Success"
                       : u"=======================> Match Audio Format Failure");
  std::lock_guard<std::mutex> p(pumpLock_);
  FormatBuild(handle_, format);
  return S_OK;
}

void KCaptureYN::FormatBuild(PVOID handle, K_AV_PROPS* out) {
  ULONG colour = 0, width = 0, height = 0, channels = 0, bits = 0, sampleRate = 0;
  BOOL interlaced = FALSE;
  double rate = 0;
  QCAP_GET_VIDEO_CURRENT_INPUT_FORMAT(handle, &colour, &width, &height, &interlaced, &rate);
  ScDebug(u"QCAP_GET_VIDEO_CURRENT_INPUT_FORMAT => nWidth : %d, nHeight : %d, bIsInterleaved : %d, dFrameRate : %.2f ",
          static_cast<int>(width), static_cast<int>(height), interlaced ? 1 : 0, rate);
  QCAP_GET_AUDIO_CURRENT_INPUT_FORMAT(handle, &channels, &bits, &sampleRate);
  ScDebug(u"QCAP_GET_AUDIO_CURRENT_INPUT_FORMAT => nChannels : %d, nBitsPerSample : %d, nSampleFrequency : %d",
          static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(sampleRate));
  InputFormat in;
  {
    std::lock_guard<std::mutex> g(formatLock_);
    in = input_;
  }
  K_AV_PROPS d{};
  K_VID_PROPS& v = d.vidProps;
  v.fccType = eKXCC_YUY2;
  v.nWidth = static_cast<INT32>(width);
  v.nHeight = static_cast<INT32>(height);
  v.dblRate = rate;
  v.eInterlace = interlaced ? eKI_Field1First : eKI_Progressive;
  v.eScaleType = eKST_NoScale;
  v.nAspectX = 16;
  v.nAspectY = 9;
  v.nRowBytes = (v.nWidth * 2 + 3) / 4 * 4;
  d.bLocked = MatchVideo();
  d.audProps = K_AUD_PROPS{static_cast<INT32>(channels), static_cast<INT32>(sampleRate), static_cast<INT32>(bits), 0};
  int number = YuanDeliveredFormat(static_cast<int>(in.width), static_cast<int>(in.height), rate, interlaced != FALSE);
  if (!number) number = VideoFormatDetect(&v, false);
  v.eVideoFormat = static_cast<eKVideoFormat>(number);
  VidPropsComplete(&v, true);
  ScDebug(u"UpdateKVidProps ");
  ScDebug(u"eVideoFormat : %d, fccType : %d, eScaleType : %d, eInterlace : %d, nAspectX : %d, nAspectY : %d, nWidth : %d, "
          u"nHeight : %d, dblRate : %.2f",
          static_cast<int>(v.eVideoFormat), static_cast<int>(v.fccType), static_cast<int>(v.eScaleType),
          static_cast<int>(v.eInterlace), v.nAspectX, v.nAspectY, v.nWidth, v.nHeight, v.dblRate);
  CComPtr<IKXFrame> base;
  HRESULT hr = E_FAIL;
  if (IKXFactory* factory = KXFactoryGet()) hr = factory->KXFrameCreateFromMem(&d, nullptr, 0, nullptr, &base, nullptr);
  ScDebug(u"KXFrameCreateFromMem => hr : %d, m_cpKXFrames : %08X, m_cpBaseFrame : %08X", static_cast<int>(hr),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(KXFactoryGet())),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(base.p)));
  K_AV_PROPS current = d;
  if (base) base->KXAVPropsGet(&current, nullptr);
  baseFrame_ = base;
  current_ = current;
  LineAVPropsSet(current);
  if (!base || !out) return;
  K_VID_PROPS& o = out->vidProps;
  o.eVideoFormat = current.vidProps.eVideoFormat;
  o.fccType = current.vidProps.fccType;
  o.eScaleType = current.vidProps.eScaleType;
  o.eInterlace = current.vidProps.eInterlace;
  o.nAspectX = current.vidProps.nAspectX;
  o.nAspectY = current.vidProps.nAspectY;
  o.nWidth = current.vidProps.nWidth;
  o.nHeight = current.vidProps.nHeight;
  o.dblRate = current.vidProps.dblRate;
  o.nRowBytes = VideoRowBytes(o.fccType, o.nWidth);
  out->audProps.nChannels = current.audProps.nChannels;
  out->audProps.nBitsPerSample = current.audProps.nBitsPerSample;
  out->audProps.nSamplesPerSec = current.audProps.nSamplesPerSec;
  ScDebug(u"_pAVProps->vidProps.eVideoFormat : %d", static_cast<int>(o.eVideoFormat));
  ScDebug(u"_pAVProps->vidProps.fccType : %d", static_cast<int>(o.fccType));
  ScDebug(u"_pAVProps->vidProps.eScaleType : %d", static_cast<int>(o.eScaleType));
  ScDebug(u"_pAVProps->vidProps.eInterlace : %d", static_cast<int>(o.eInterlace));
  ScDebug(u"_pAVProps->vidProps.nWidth : %d", o.nWidth);
  ScDebug(u"_pAVProps->vidProps.nHeight : %d", o.nHeight);
  ScDebug(u"_pAVProps->vidProps.dblRate : %.2f", o.dblRate);
  ScDebug(u"_pAVProps->audProps.nChannels : %d", out->audProps.nChannels);
  ScDebug(u"_pAVProps->audProps.nBitsPerSample : %d", out->audProps.nBitsPerSample);
  ScDebug(u"_pAVProps->audProps.nSamplesPerSec : %d", out->audProps.nSamplesPerSec);
  if (o.eVideoFormat != eKVF_Disabled) VidPropsComplete(&o, true);
}

void KCaptureYN::PumpStartLocked() {
  {
    // The pump begins with the next picture and the sound that follows it.
    std::lock_guard<std::mutex> b(bufferLock_);
    for (auto& p : pictures_) spare_.push_back(std::move(p));
    pictures_.clear();
    if (sound_) AudioBufferReset(sound_, true);
  }
  if (SUCCEEDED(pump_.ThreadStart(this, &KCaptureYN::RunThread))) pump_.ThreadSignal(nullptr, -1);
}

// --- the library's callbacks -----------------------------------------------------------

QRETURN KCaptureYN::OnFormatChanged(PVOID device, ULONG videoInput, ULONG audioInput, ULONG width, ULONG height, BOOL interlaced,
                                    double rate, ULONG channels, ULONG bits, ULONG sampleRate, PVOID user) {
  KCaptureYN* self = static_cast<KCaptureYN*>(user);
  ScDebug(u" on_process_format_changed => nVideoInput : %d, nAudioInput : %d, nVideoWidth: %d , nVideoHeight: %d , "
          u"bVideoIsInterleaved : %d, dVideoFrameRate : %.2f, nAudioChannels : %d, nAudioBitsPerSample : %d, "
          u"nAudioSampleFrequency : %d",
          static_cast<int>(videoInput), static_cast<int>(audioInput), static_cast<int>(width), static_cast<int>(height),
          interlaced ? 1 : 0, rate, static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(sampleRate));
  bool video = false, audio = false;
  {
    std::lock_guard<std::mutex> g(self->formatLock_);
    const Selected& s = self->selected_;
    ScDebug(u" on_process_format_changed => m_nManualSelectedVideoWidth : %d, m_nManualSelectedVideoHeight : %d, "
            u"m_bManualSelectedVideoInterleaved: %d , m_dManualSelectedVideoFramerate: %.2f",
            static_cast<int>(s.width), static_cast<int>(s.height), s.interlaced ? 1 : 0, s.rate);
    self->input_ = InputFormat{width, height, interlaced, rate, channels, bits, sampleRate};
    video = width == s.width && height == s.height && rate == s.rate;
    audio = sampleRate == s.sampleRate;
    ScDebug(u"on_process_format_changed => m_nAudioSampleFrequency %d, m_nManualSelectedAudioSampleFrequency : %d",
            static_cast<int>(sampleRate), static_cast<int>(s.sampleRate));
  }
  self->matchVideo_ = video;
  self->matchAudio_ = audio;
  ScDebug(video ? u"on_process_format_changed : m_bMatchVideoFormat => TRUE "
                : u"on_process_format_changed : m_bMatchVideoFormat => FALSE ");
  ScDebug(audio ? u" on_process_format_changed : m_bMatchAudioFormat => TRUE "
                : u" on_process_format_changed : m_bMatchAudioFormat => FALSE ");
  {
    // Pictures and sound of the format before are of no use any more.
    std::lock_guard<std::mutex> b(self->bufferLock_);
    self->soundFormat_ = K_AUD_PROPS{static_cast<INT32>(channels), static_cast<INT32>(sampleRate), static_cast<INT32>(bits), 0};
    for (auto& pic : self->pictures_) self->spare_.push_back(std::move(pic));
    self->pictures_.clear();
    if (self->sound_) AudioBufferReset(self->sound_, true);
    self->bufferCv_.notify_all();
  }
  if (width || height || rate != 0 || channels || bits || sampleRate)
    QCAP_SET_OSD_TEXT(device, 0, 800, 500, 0, 0, nullptr, "Arial", 1, 48, 0xFF000000, 0xFFFFFFFF, 0xFF, 0, 0, 0, 0.0);
  // A signal that arrives (or comes back matching) after the start starts
  // the pump the start could not.
  std::lock_guard<std::mutex> p(self->pumpLock_);
  if (self->started_ && video && self->pump_.ThreadStateGet() == 0) {
    self->FormatBuild(device, nullptr);
    self->PumpStartLocked();
  }
  return 0;
}

void KCaptureYN::NoSignalShow(PVOID device, const char16_t* what, ULONG videoInput, ULONG audioInput) {
  ScDebug(what, static_cast<int>(videoInput), static_cast<int>(audioInput));
  ScDebug(u"ADD OSD TEXT 1 : m_bIsOSDText : %d", 0);
  ScDebug(u"ADD OSD TEXT 2");
  QCAP_SET_OSD_TEXT(device, 0, 800, 500, 0, 0, "NO SIGNAL", "Arial", 1, 48, 0xFF000000, 0xFFFFFFFF, 0xFF, 0, 0, 0, 0.0);
}

QRETURN KCaptureYN::OnNoSignal(PVOID device, ULONG videoInput, ULONG audioInput, PVOID user) {
  static_cast<KCaptureYN*>(user)->NoSignalShow(device, u"on_process_no_signal_detected => nVideoInput : %d, nAudioInput : %d ",
                                               videoInput, audioInput);
  return 0;
}

QRETURN KCaptureYN::OnSignalRemoved(PVOID device, ULONG videoInput, ULONG audioInput, PVOID user) {
  static_cast<KCaptureYN*>(user)->NoSignalShow(device, u"on_process_signal_removed => nVideoInput : %d, nAudioInput : %d ",
                                               videoInput, audioInput);
  return 0;
}

QRETURN KCaptureYN::OnVideoPreview(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
  KCaptureYN* self = static_cast<KCaptureYN*>(user);
  if (!buffer || bytes == 0) return 0;
  std::unique_lock<std::mutex> b(self->bufferLock_);
  if (self->pictures_.size() >= kPictureQueue) {
    // A running pump makes room (so a card that runs ahead of its reader
    // waits for it); otherwise the oldest picture goes.
    const bool pumping = self->started_.load() && self->MatchVideo();
    if (pumping)
      self->bufferCv_.wait_for(b, std::chrono::milliseconds(kRoomWaitMs),
                               [&] { return self->pictures_.size() < kPictureQueue || !self->started_.load(); });
    while (self->pictures_.size() >= kPictureQueue) {
      self->spare_.push_back(std::move(self->pictures_.front()));
      self->pictures_.pop_front();
      ++self->picturesDropped_;
    }
  }
  std::vector<uint8_t> copy;
  if (!self->spare_.empty()) {
    copy = std::move(self->spare_.back());
    self->spare_.pop_back();
  }
  copy.assign(buffer, buffer + bytes);
  self->pictures_.push_back(std::move(copy));
  self->bufferCv_.notify_all();
  return 0;
}

QRETURN KCaptureYN::OnAudioPreview(PVOID, double, BYTE* buffer, ULONG bytes, PVOID user) {
  KCaptureYN* self = static_cast<KCaptureYN*>(user);
  std::lock_guard<std::mutex> b(self->bufferLock_);
  if (!buffer || !bytes || !self->sound_ || !AudPropsCheck(&self->soundFormat_, true)) return 0;
  AudioBufferPut(self->sound_, &self->soundFormat_, buffer, bytes);
  // Sound nobody takes is kept for two seconds at most.
  const int64_t max = int64_t{self->soundFormat_.nSamplesPerSec} * kSoundHeldMax;
  const int64_t held = AudioBufferSamplesGet(self->sound_);
  if (held > max) AudioBufferDiscard(self->sound_, held - max);
  self->bufferCv_.notify_all();
  return 0;
}

// --- the pump ----------------------------------------------------------------------------

unsigned __stdcall KCaptureYN::RunThread(void* self) {
  static_cast<KCaptureYN*>(self)->Pump();
  return 0;
}

void KCaptureYN::Pump() {
  ScDebug(u"RunThread");
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  timeBeginPeriod(1);
  K_AV_PROPS format{};
  CComPtr<IKXFrame> base;
  {
    std::lock_guard<std::mutex> p(pumpLock_);
    format = current_;
    base = baseFrame_;
  }
  const double period = FramePeriodFromRate(format.vidProps.dblRate, 333666.666666);
  CComPtr<KRateTimer> timer(new KRateTimer());
  KAudioCalc calc;
  const HANDLE wake = pump_.ThreadWakeEvent();
  const bool audioValid = AudioUsable(format.audProps);
  const int frameBytes = audioValid ? BytesPerSampleFrame(format.audProps) : 0;
  std::vector<uint8_t> picture;
  int64_t n = 0;
  while (pump_.ThreadRunning()) {
    bool havePicture = false;
    if (MatchVideo()) {
      // Each card picture once, in order.
      std::unique_lock<std::mutex> b(bufferLock_);
      bufferCv_.wait(b, [&] { return !pictures_.empty() || !pump_.ThreadRunning() || !MatchVideo(); });
      if (!pump_.ThreadRunning()) break;
      if (!pictures_.empty()) {
        picture.swap(pictures_.front());
        spare_.push_back(std::move(pictures_.front()));
        pictures_.pop_front();
        havePicture = true;
        bufferCv_.notify_all();
      }
    } else {
      WaitForSingleObject(wake, INFINITE);
      if (!pump_.ThreadRunning()) break;
    }
    CComPtr<IKXFrame> clone;
    const HRESULT cloned = base ? base->KXClone(&clone, eKFC_Video, eKXCC_YUY2) : E_POINTER;
    if (FAILED(cloned) || !clone) {
      LineStateSet(kDeviceError);
      ScDebug(u"###Err### %s: OnFrameReady() - ERROR OCCURS hr=%08X, Info:%ws\n", u"CoKXCaptureYN",
              static_cast<unsigned>(cloned), u"KCaptureYN::RunThread - m_cpBaseFrame->KXClone() ERROR");
      CaptureDeliver(nullptr, static_cast<INT32>(cloned), u"KCaptureYN::RunThread - m_cpBaseFrame->KXClone() ERROR");
      break;
    }
    if (havePicture) {
      INT cb = 0;
      BYTE* bytes = nullptr;
      if (SUCCEEDED(clone->KXVideoGetBytes(&cb, &bytes)) && bytes && cb > 0)
        std::memcpy(bytes, picture.data(), std::min<size_t>(static_cast<size_t>(cb), picture.size()));
    }
    K_TIME t{};
    t.rtStartTime = std::llround(static_cast<double>(n) * period);
    t.rtEndTime = std::llround(static_cast<double>(n + 1) * period);
    XMLParse::XMLNodePtr props = CapturePropsGet();
    const bool drop = XMLParse::NodeAttributeBoolGet(props.Get(), u"timecode.drop_frame", true);
    t.tcFrame = FramesToTimecode(n, format.vidProps.dblRate, drop);
    t.eFFlags = static_cast<eKFrameFlags>(n == 0 ? eKFF_Live | eKFF_Break : eKFF_Live);
    clone->KXTimeSet(&t);
    int audioBytes = 0;
    if (audioValid) {
      // The frame's period of sound, in order from the card's sound.
      int64_t samples = 0;
      AudioCalcSamples(&calc, &format.audProps, period, &samples);
      audioBytes = static_cast<int>(samples) * frameBytes;
      clone->KXAudioSet(&format.audProps, audioBytes, nullptr);
      INT cb = 0;
      BYTE* bytes = nullptr;
      if (SUCCEEDED(clone->KXAudioGetBytes(&cb, &bytes)) && bytes && cb >= audioBytes && MatchVideo() && MatchAudio() &&
          havePicture) {
        std::unique_lock<std::mutex> b(bufferLock_);
        // The sound of the picture may come after it: wait for it, or for
        // two more pictures (the card has moved on).
        bufferCv_.wait_for(b, std::chrono::milliseconds(kSoundWaitMs), [&] {
          return AudioBufferSamplesGet(sound_) >= samples || pictures_.size() >= 2 || !pump_.ThreadRunning();
        });
        const int64_t held = std::min<int64_t>(samples, AudioBufferSamplesGet(sound_));
        AudioBufferGetConverted(sound_, &format.audProps, bytes, samples);
        AudioBufferDiscard(sound_, held);
        if (held < samples)
          XMLParse::PropsCounterAdd(props.Get(), u"stat::capture.audio_missing", samples - held);
      }
    }
    if (!havePicture) {
      // Frames without a picture of a matching input are paced by the timer.
      timer->WaitUntil(&format, &t, nullptr, audioBytes, 0, -1);
    }
    const HRESULT delivered = CaptureDeliver(clone, static_cast<INT32>(n), nullptr);
    if (FAILED(delivered)) {
      LineStateSet(kDeviceError);
      break;
    }
    ++n;
    if (!havePicture) pump_.ThreadSignal(nullptr, -1);
  }
  timeEndPeriod(1);
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
}

}  // namespace yuan
