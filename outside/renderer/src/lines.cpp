// The output lines of the playout plug-ins.
#include "lines.h"

#include <runtime/runtimeobj.h>
#include <typelib/classes.h>

namespace renderer {

const std::vector<CLSID>& PlayoutClasses() {
  static const std::vector<CLSID> classes = {CLSID_KXRendererDC, CLSID_KXRenderBF, CLSID_KXRenderQZ2,
                                             CLSID_KXRenderDT,   CLSID_KXRenderYN, CLSID_KXRenderTest};
  return classes;
}

HRESULT PlayoutCreate(const CLSID& clsid, IKXDevice** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ActCtxScope scope;  // a manifest that cannot be activated does not stop the creation
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IKXDevice), reinterpret_cast<void**>(out));
}

std::vector<LineEntry> LinesEnumerate() {
  std::vector<LineEntry> lines;
  for (const CLSID& clsid : PlayoutClasses()) {
    CComPtr<IKXDevice> device;
    if (FAILED(PlayoutCreate(clsid, &device)) || !device) continue;
    INT count = 0;
    if (FAILED(device->DeviceGetCount(0, &count))) continue;
    for (INT i = 0; i < count; ++i) {
      CComBSTR name;
      if (FAILED(device->DeviceGetByIndex(0, i, &name, nullptr))) continue;
      lines.push_back(LineEntry{clsid, i, name.m_str ? std::u16string(name.m_str, name.Length()) : std::u16string()});
    }
  }
  return lines;
}

std::vector<std::u16string> PropertyOptions(IKXProps* props, const OLECHAR* name) {
  std::vector<std::u16string> options;
  if (!props) return options;
  CComBSTR property(name);
  INT count = 0;
  if (props->PropsOptionGetCount(property, &count) != S_OK) return options;
  for (INT i = 0; i < count; ++i) {
    CComBSTR value;
    if (FAILED(props->PropsOptionGetByIndex(property, i, &value, nullptr))) continue;
    options.emplace_back(value.m_str ? std::u16string(value.m_str, value.Length()) : std::u16string());
  }
  return options;
}

}  // namespace renderer
