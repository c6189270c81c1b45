// The transport tests' media object class (module TransportTestMedia,
// activated through the test program's manifest): the object base (object,
// properties, plug-ins, events) with the proxy part and the sender list,
// and an output step as the media classes have one.
#pragma once

#include <typelib/classes.h>

struct TransportTestMedia;
CALDRE_DEFINE_UUID(TransportTestMedia, 0x6C0E2A31, 0x5B8E, 0x4F7A, 0x9E, 0x21, 0x3D, 0x44, 0x7B, 0x90, 0xC1, 0x5A);
inline constexpr CLSID CLSID_TransportTestMedia = __uuidof(TransportTestMedia);
