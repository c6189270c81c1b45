// Helpers of the plug-in chain's frame run.
#include <cstring>

#include "object/pluginsimpl.h"

#include <proptree/timecode.h>

bool PluginIsForeign(IUnknown* plugin, DWORD currentProcess) {
  CComQIPtr<IKVProperties> properties(plugin);
  if (!properties) return false;
  CComBSTR name(u"process-id");
  CComBSTR value;
  if (FAILED(properties->PropertyGet(name, &value)) || !value.m_str || !*value.m_str) return false;
  char16_t* end = nullptr;
  const long long id = wcstoll(value.m_str, &end, 10);
  if (end == value.m_str) return false;  // not a number: counted as local
  return id != static_cast<long long>(currentProcess);
}

void PluginsTimecodePrint(IUnknown* frame) {
  CComQIPtr<IKXFrame> kx(frame);
  if (!kx) return;
  K_TIME time{};
  if (FAILED(kx->KXTimeGet(&time))) return;
  OLECHAR text[kTimecodeTextSize * 2] = {};
  TimecodeToString(time.tcFrame, text, 1);  // with the field suffix
  CComBSTR printed(text);
  KX_RECT rect{1.0, 1.0, 0.0, 0.0, eKXRT_Fixed20};
  CComBSTR extra(u"bg-color=black(100)");
  kx->KXPrint(printed, 1.0, &rect, eKXTF_TopLeft, extra);  // its result is not looked at
}
