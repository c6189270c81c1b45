// The pieces of the active converter that are not per owner class.
#include "transport/activeconverter.h"

#include <cmath>
#include <cstring>
#include <string>

#include <video/fill.h>

namespace activeconv {

HRESULT FrameOfColourZero(const K_AV_PROPS& props, CComPtr<IKFrame_I>& out) {
  HRESULT hr = FrameFromProps(props, out);
  if (FAILED(hr)) return hr;
  if (!out) return E_OUTOFMEMORY;
  K_AV_PROPS a{};
  INT bytes = 0;
  BYTE* picture = nullptr;
  out->FrameAllGet(nullptr, &a, nullptr, nullptr, &bytes, &picture);
  // Cleared first: the fill draws the pixels, not the padding at the end
  // of a row (v210 off the 48-pixel grid), nor a format it does not draw.
  if (picture && bytes > 0) {
    std::memset(picture, 0, static_cast<size_t>(bytes));
    video::FrameFillColor(&a.vidProps, picture, 0, 1.0);
  }
  return S_OK;
}

void StatText(const XMLParse::XMLNodePtr& node, const OLECHAR* name, const std::u16string& text) {
  if (node) XMLParse::NodeAttributeStringSet(node.Get(), name, text.c_str());
}
void StatInt(const XMLParse::XMLNodePtr& node, const OLECHAR* name, int64_t value) {
  if (!node) return;
  const std::string digits = std::to_string(value);
  XMLParse::NodeAttributeStringSet(node.Get(), name, std::u16string(digits.begin(), digits.end()).c_str());
}
void StatDouble(const XMLParse::XMLNodePtr& node, const OLECHAR* name, double value) {
  if (node) XMLParse::NodeAttributeDoubleSet(node.Get(), name, value);
}
void StatCount(const XMLParse::XMLNodePtr& node, const OLECHAR* name) {
  if (node) XMLParse::PropsCounterAdd(node.Get(), name, 1);
}
void StatRemove(const XMLParse::XMLNodePtr& node, const OLECHAR* name) {
  if (node) XMLParse::NodeAttributeRemove(node.Get(), name);
}

std::u16string VideoPairText(const K_VID_PROPS& in, const K_VID_PROPS& out) {
  OLECHAR a[kVidPropsTextSize], b[kVidPropsTextSize];
  return std::u16string(VidPropsText(&in, a)) + u"->" + VidPropsText(&out, b);
}
std::u16string AudioPairText(const K_AUD_PROPS& in, const K_AUD_PROPS& out) {
  OLECHAR a[kAudPropsTextSize], b[kAudPropsTextSize];
  return std::u16string(AudPropsText(&in, a)) + u"->" + AudPropsText(&out, b);
}
std::u16string AverageText(const KAverageTime& window) {
  OLECHAR text[160];
  return window.StatsText(text, true);
}

int64_t AudioBytesToTime(const K_AUD_PROPS& a, int64_t bytes) {
  if (!AudPropsCheck(&a, true)) return 0;
  const int64_t align = AudioBlockAlign(a);
  if (align <= 0 || a.nSamplesPerSec <= 0) return 0;
  const double t = static_cast<double>(bytes) * 1e7 / (static_cast<double>(align) * a.nSamplesPerSec);
  return static_cast<int64_t>(t >= 0 ? t + 0.5 : t - 0.5);
}

bool SourceTimeGet(IKFrame* frame, K_TIME* out) {
  INT cb = 0;
  LONGLONG v = 0;
  if (!frame || frame->FrameDataGet(kSourceTimeTag, &cb, &v) != S_OK || cb != sizeof(K_TIME) || !v) return false;
  std::memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(v)), sizeof(K_TIME));
  return true;
}
void SourceTimeSet(IKFrame* frame, const K_TIME& time) {
  if (frame) frame->FrameDataSet(kSourceTimeTag, sizeof(K_TIME), reinterpret_cast<const BYTE*>(&time));
}

}  // namespace activeconv
