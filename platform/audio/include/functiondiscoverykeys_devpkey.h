// Property keys of audio endpoints.
#pragma once

#include <propsys.h>

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14: the endpoint's display name
// (the PulseAudio sink's or source's description).
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
