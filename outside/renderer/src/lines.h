// The output lines a renderer can play to: every line of every playout
// plug-in present, and the options of a line's own properties.
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>

#include <typelib/devices.h>
#include <typelib/objects.h>

namespace renderer {

// One output line: the playout class that serves it, its index in that
// class's device list and its name as the class gives it.
struct LineEntry {
  CLSID clsid{};
  int index = 0;
  std::u16string name;
};

// The playout classes, in the order of the type library's class list. A
// class absent from the manifest (and the registry) is skipped.
const std::vector<CLSID>& PlayoutClasses();

// Every line of every playout class present, class by class in that order,
// each class's lines in its own order. The enumeration objects are let go.
std::vector<LineEntry> LinesEnumerate();

// A new playout object of a class (IKXDevice), created with the host's
// manifest active.
HRESULT PlayoutCreate(const CLSID& clsid, IKXDevice** out);

// The option values of a property of a line's properties (empty when it has
// no schema for it).
std::vector<std::u16string> PropertyOptions(IKXProps* props, const OLECHAR* name);

}  // namespace renderer
