// The lines of the device plug-ins a media object can reach through the
// manifest (the renderer's output lines, the live input's capture lines):
// every line of every class present, in the order of a class list, and the
// options of a line's own properties.
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>

#include <typelib/devices.h>
#include <typelib/objects.h>

// One line: the plug-in class that serves it, its index in that class's
// device list (type 0) and its name as the class gives it.
struct DeviceLineEntry {
  CLSID clsid{};
  int index = 0;
  std::u16string name;
};

// A new plug-in object of a class (IKXDevice), created with the host's
// manifest active.
HRESULT DeviceLineObjectCreate(const CLSID& clsid, IKXDevice** out);

// Every line of every class of `classes` present, class by class in that
// order, each class's lines in its own order; a class absent from the
// manifest (and the registry) is skipped. The enumeration objects are let go.
std::vector<DeviceLineEntry> DeviceLinesEnumerate(const std::vector<CLSID>& classes);

// The option values of a property of a line's properties (empty when it has
// no schema for it, or without properties).
std::vector<std::u16string> DeviceLinePropertyOptions(IKXProps* props, const OLECHAR* name);
