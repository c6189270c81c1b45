// The pieces of the active converter that are not per owner class.
#include "transport/activeconverter.h"

#include <cmath>
#include <string>

namespace activeconv {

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

HRESULT PauseStateRequest(ReceiverPauseState& pause, double seconds, int32_t kind, int32_t* previous) {
  auto move = [&](std::initializer_list<std::pair<int32_t, int32_t>> steps) {
    for (;;) {
      int32_t now = pause.state.load();
      int32_t to = -1;
      for (auto [from, next] : steps)
        if (now == from) to = next;
      if (previous) *previous = now;
      if (to < 0) return false;
      if (pause.state.compare_exchange_strong(now, to)) return true;
    }
  };
  switch (kind) {
    case ePR_Resume:
      move({{1, 0}, {2, 0}, {3, 4}});
      pause.timeLeft.store(0);
      return S_OK;
    case ePR_Pause: {
      // Ten years of pause is the limit of a 64-bit count of 100 ns that
      // later arithmetic can still add to.
      if (!std::isfinite(seconds) || seconds < 0 || seconds > 315360000.0) return E_INVALIDARG;
      const double t = seconds * 1e7;
      pause.timeLeft.store(static_cast<int64_t>(t + 0.5));
      move({{0, 1}, {1, 2}, {4, 3}});
      return S_OK;
    }
    case ePR_Flush: move({{0, 4}, {1, 3}, {2, 3}}); return S_OK;
    case ePR_Interrupt: move({{1, 5}}); return S_OK;
    default: return E_INVALIDARG;
  }
}

void PauseBreakSeen(ReceiverPauseState& pause) {
  for (;;) {
    int32_t expected = 4;
    if (pause.state.compare_exchange_strong(expected, 0)) return;
    if (expected != 3) return;
    if (pause.state.compare_exchange_strong(expected, 1)) continue;
  }
}

}  // namespace activeconv
