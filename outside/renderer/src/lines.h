// The output lines a renderer can play to: every line of every playout
// plug-in present, and the options of a line's own properties (the shared
// device-line helper of the transport over the playout classes).
#pragma once

#include <string>
#include <vector>

#include <transport/devicelines.h>

namespace renderer {

using LineEntry = DeviceLineEntry;

// The playout classes, in the order of the type library's class list. A
// class absent from the manifest (and the registry) is skipped.
const std::vector<CLSID>& PlayoutClasses();

// Every line of every playout class present, class by class in that order,
// each class's lines in its own order.
inline std::vector<LineEntry> LinesEnumerate() { return DeviceLinesEnumerate(PlayoutClasses()); }

// A new playout object of a class (IKXDevice), created with the host's
// manifest active.
inline HRESULT PlayoutCreate(const CLSID& clsid, IKXDevice** out) { return DeviceLineObjectCreate(clsid, out); }

// The option values of a property of a line's properties (empty when it has
// no schema for it).
inline std::vector<std::u16string> PropertyOptions(IKXProps* props, const OLECHAR* name) {
  return DeviceLinePropertyOptions(props, name);
}

}  // namespace renderer
