// The lines of the device plug-ins.
#include "transport/devicelines.h"

#include <runtime/runtimeobj.h>

namespace {

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

}  // namespace

HRESULT DeviceLineObjectCreate(const CLSID& clsid, IKXDevice** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ActCtxScope scope;  // a manifest that cannot be activated does not stop the creation
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IKXDevice), reinterpret_cast<void**>(out));
}

std::vector<DeviceLineEntry> DeviceLinesEnumerate(const std::vector<CLSID>& classes) {
  std::vector<DeviceLineEntry> lines;
  for (const CLSID& clsid : classes) {
    CComPtr<IKXDevice> device;
    if (FAILED(DeviceLineObjectCreate(clsid, &device)) || !device) continue;
    INT count = 0;
    if (FAILED(device->DeviceGetCount(0, &count))) continue;
    for (INT i = 0; i < count; ++i) {
      CComBSTR name;
      if (FAILED(device->DeviceGetByIndex(0, i, &name, nullptr))) continue;
      lines.push_back(DeviceLineEntry{clsid, i, Text(name)});
    }
  }
  return lines;
}

std::vector<std::u16string> DeviceLinePropertyOptions(IKXProps* props, const OLECHAR* name) {
  std::vector<std::u16string> options;
  if (!props) return options;
  CComBSTR property(name);
  INT count = 0;
  if (props->PropsOptionGetCount(property, &count) != S_OK) return options;
  for (INT i = 0; i < count; ++i) {
    CComBSTR value;
    if (FAILED(props->PropsOptionGetByIndex(property, i, &value, nullptr))) continue;
    options.push_back(Text(value));
  }
  return options;
}
