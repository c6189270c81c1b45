// The level-bar and waveform overlays.
#include "audio/overlays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <atlbase.h>
#include <win32/text.h>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/valueparse.h>
#include <runtime/average.h>
#include <runtime/frameaccess.h>
#include <runtime/holders.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/frames.h>
#include <video/fill.h>
#include <video/rects.h>

#include "audio/audioformat.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

constexpr OLECHAR kLabelCache[] = u"overlay_ch_names.cache";
constexpr OLECHAR kLabelChannels[] = u"channels.num";
constexpr int kMaxChannels = 32;

// A finite setting, else the default.
double Setting(CoXMLNode* node, const OLECHAR* name, double fallback) {
  const double v = XMLParse::NodeAttributeDoubleGet(node, name, fallback);
  return std::isfinite(v) ? v : fallback;
}

double RoundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

bool IsV210InMemory(IUnknown* frame, const K_AV_PROPS& p) {
  return p.vidProps.fccType == eKXCC_v210 && FrameGPUTypeGet(frame) == 0;
}

CComPtr<IKXFrame> FullClone(IKXFrame* f, HRESULT* result) {
  CComPtr<IKXFrame> clone;
  *result = f->KXClone(&clone, eKFC_Full, static_cast<eKXCC>(0));
  if (SUCCEEDED(*result) && !clone) *result = E_UNEXPECTED;
  return clone;
}

// The label picture of `channels` channels for a picture W x H: the cached
// one when it still fits, else a new transparent one (`draw` set). Null when
// none can be made.
CComPtr<IKXFrame> LabelFrame(CoXMLNode* node, int width, int height, int channels, bool* draw) {
  *draw = false;
  CComPtr<IKXFrame> label = node->ObjectsMapValueGet<CComPtr<IKXFrame>>(kLabelCache);
  if (label) {
    const K_AV_PROPS lp = KXFrameAVPropsGet(label);
    if (lp.vidProps.nWidth == width && std::abs(lp.vidProps.nHeight) == height &&
        StoreValueGet(label, kLabelChannels, nullptr, -1) == channels) {
      return label;
    }
    node->ObjectsMapRemove(kLabelCache);
    label.Release();
  }
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return label;
  K_AV_PROPS props{};
  props.vidProps.fccType = eKXCC_ARGB32;
  props.vidProps.nWidth = width;
  props.vidProps.nHeight = height;
  if (FAILED(runtime->KXFrameCreateFromMem(&props, nullptr, 0, nullptr, &label, nullptr)) || !label) return nullptr;
  node->ObjectsMapValueSet<CComPtr<IKXFrame>>(kLabelCache, label);
  StoreValueSet(label, kLabelChannels, channels);
  *draw = true;
  return label;
}

}  // namespace

HRESULT OverlayAudioRMS(IUnknown* frame, IUnknown** replacement, CoXMLNode* node) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f || !node) return 0;
  CAutoObj<KAverageTime> average = node->ObjectsMapValueGetOrCreate<CAutoObj<KAverageTime>>(
      u"avg_overlay", nullptr, [] { return CAutoObj<KAverageTime>(new (std::nothrow) KAverageTime(64)); });
  if (KAverageTime* a = average.AutoObjPtr()) a->Lap();

  const K_AV_PROPS p = KXFrameAVPropsGet(f);
  const int channels = std::min(p.ancData.audOutput.nValidChannels, kMaxChannels);
  if (channels < 1 || IsV210InMemory(frame, p)) return 0;
  const double dbStart = Setting(node, u"overlay_rms.db_start", -40.0);
  const double dbEnd = Setting(node, u"overlay_rms.db_end", 0.0);
  if (!(dbEnd > dbStart)) return 0;

  CComPtr<IKXFrame> work(f);
  if (replacement) {
    HRESULT hr = S_OK;
    if (CComPtr<IKXFrame> clone = FullClone(f, &hr)) work = clone;
  }
  const uint32_t color = XMLParse::NodeAttributeColorGet(node, u"overlay_rms.color", 0xFF00A000u);
  double pos = Setting(node, u"overlay_rms.pos", 0.05);
  if (pos < 0) pos += 1.0;
  const int width = p.vidProps.nWidth;
  const int height = std::abs(p.vidProps.nHeight);
  const double thickness =
      std::min(Setting(node, u"overlay_rms.height", 0.03) * height, (1.0 - pos) * height / channels * 0.5);

  CComPtr<IKXFrame> label;
  bool drawLabels = false;
  if (XMLParse::NodeAttributeBoolGet(node, u"overlay_rms.ch", false) && thickness > 0 && width > 0 && height > 0) {
    label = LabelFrame(node, static_cast<int>(RoundHalfAway(width / 20.0 + 30.0)), height, channels, &drawLabels);
  }
  char colorText[24];
  std::snprintf(colorText, sizeof colorText, "color=0x%08X", color);
  CComBSTR fill(caldre::Utf8ToUtf16(colorText).c_str());
  OLECHAR nameBuffer[kColorTextSize];
  const std::u16string colorName = ColorToText(color, nameBuffer);
  const double left = width / 20.0 + 20.0;
  for (int i = 0; i < channels && thickness > 0; ++i) {
    const double fraction = std::max(0.0, p.ancData.audOutput.arrRMS[i] - dbStart) / (dbEnd - dbStart);
    const double length = std::max(fraction * width * 9 / 10, 2.0);
    const double y = height * pos + i * thickness * 2;
    // Clamped to the picture: a bar outside it (or of a length no picture
    // holds) draws only what lies inside.
    const double top = std::max(y, 0.0), bottom = std::min(y + thickness, static_cast<double>(height));
    const double right = std::min(left + (std::isfinite(length) ? length : width), static_cast<double>(width));
    if (bottom > top && right > left) {
      KX_RECT bar{left, top, right - left, bottom - top, eKXRT_Absolute};
      work->KXOverlayRect(nullptr, nullptr, &bar, eKXOF_NoScale, 1.0, fill, nullptr);
    }
    if (drawLabels && label) {
      char number[16];
      std::snprintf(number, sizeof number, "%02d", i + 1);
      CComBSTR text((u"<text color=" + colorName + u">Ch." + caldre::Utf8ToUtf16(number) + u":</text>").c_str());
      KX_RECT box{0, std::max(0.0, y), 0, thickness, eKXRT_Absolute};
      CComBSTR padding(u"padding=0");
      label->KXPrint(text, -0.8 * thickness, &box, eKXTF_TopLeft, padding);
    }
  }
  if (label) work->KXOverlay(label, nullptr, 0, 0, 1.0, nullptr, nullptr);
  if (replacement && work.p != f.p) *replacement = CComPtr<IUnknown>(work).Detach();

  if (KAverageTime* a = average.AutoObjPtr()) {
    a->LapAdd(1);
    if (XMLNodePtr stat = XMLParse::NodeByPathFind(node, u"stat", false)) {
      OLECHAR text[160];
      a->StatsText(text, true);
      stat->AttributeSet(u"overlay_rms.perf", -1, static_cast<const OLECHAR*>(text), true);
    }
  }
  return 0;
}

HRESULT OverlayAudioWaveform(IUnknown* frame, IUnknown** replacement, CoXMLNode* node) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return 0;
  CComPtr<IKXFrame> work(f);
  if (replacement) {
    HRESULT hr = S_OK;
    CComPtr<IKXFrame> clone = FullClone(f, &hr);
    if (FAILED(hr)) return hr;
    work = clone;
  }
  INT samplesHeld = 0;
  BYTE* video = nullptr;
  K_AV_PROPS p = KXFrameAVPropsGet(work, &samplesHeld, &video);
  CComQIPtr<IKXFrameGPU> gpu;
  bool locked = false;
  if (!video && FrameGPUTypeGet(work) != 0) {
    gpu = work;
    KX_VID_PTR planes{};
    if (gpu && SUCCEEDED(gpu->KXVideoLock(eKXLT_Read_Write, static_cast<eKXCC>(0), &p.vidProps, &planes, nullptr))) {
      locked = true;
      video = FramePlanePtrGet(&planes, 0);
      if (planes.cbVideoRowBytes[0]) p.vidProps.nRowBytes = std::abs(planes.cbVideoRowBytes[0]);
    }
  }
  INT audioBytes = 0;
  BYTE* audio = nullptr;
  work->KXAudioGetBytes(&audioBytes, &audio);
  const eKXCC fcc = p.vidProps.fccType;
  const int bits = p.audProps.nBitsPerSample;
  const bool packed = fcc == eKXCC_YUY2 || fcc == eKXCC_UYVY || fcc == eKXCC_HDYC;
  if (video && audio && packed && p.ancData.audOutput.nValidChannels > 0 && (bits == 16 || bits == 32) &&
      p.audProps.nChannels > 0) {
    double pos = Setting(node, u"overlay_waveform.pos", 0.1);
    if (pos < 0) pos += 1.0;
    const double w = Setting(node, u"overlay_waveform.width", 0.3);
    const double h = Setting(node, u"overlay_waveform.height", 0.2);
    const int width = p.vidProps.nWidth;
    const int height = std::abs(p.vidProps.nHeight);
    auto edge = [](double v) { return static_cast<LONG>(std::clamp(RoundHalfAway(v), -1e9, 1e9)); };
    const RECT box{edge(width * (1.0 - w - 0.05)), edge(height * pos), edge(width * 0.95), edge(height * (pos + h))};
    if (p.vidProps.nRowBytes == 0) p.vidProps.nRowBytes = VideoRowBytes(fcc, width);
    BYTE* origin = video;
    const K_VID_PROPS sub = video::VidPropsSubRect(&p.vidProps, &box, &origin, 0, nullptr);
    const int boxWidth = sub.nWidth, boxHeight = std::abs(sub.nHeight);
    const int64_t n = AudioBytesToSamples(&p.audProps, audioBytes);
    if (boxWidth > 0 && boxHeight > 0 && n > 0 && box.right > box.left && box.bottom > box.top) {
      video::FrameFillColor(&sub, origin, 0xFF000000u, 0.3);
      const uint8_t point[2] = {static_cast<uint8_t>(fcc == eKXCC_YUY2 ? 255 : 128),
                                static_cast<uint8_t>(fcc == eKXCC_YUY2 ? 128 : 255)};
      const int64_t stride = sub.nRowBytes;
      const int step = p.audProps.nChannels;
      for (int64_t i = 0; i < n; ++i) {
        int64_t row;
        if (bits == 16) {
          const int64_t s = reinterpret_cast<const int16_t*>(audio)[i * step];
          row = ((s + 32768) * boxHeight) >> 16;
        } else {
          const int64_t s = reinterpret_cast<const int32_t*>(audio)[i * step];
          row =
              static_cast<int64_t>((static_cast<uint64_t>(s + 2147483648LL) * static_cast<uint64_t>(boxHeight)) >> 32);
        }
        const int64_t column = i * boxWidth / n;
        BYTE* at = origin + row * stride + column * 2;
        at[0] = point[0];
        at[1] = point[1];
      }
    }
  }
  if (locked) gpu->KXVideoUnlock();
  if (replacement) *replacement = CComPtr<IUnknown>(work).Detach();
  return 0;
}
