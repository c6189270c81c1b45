// Compressed packets made by the runtime object for decoders: the packet's
// bytes and the stream's codec data are copied into the packet.
#pragma once

#include <unknwn.h>

#include <typelib/types.h>

namespace kxrt {

// A packet (IKXPacket, IKXBuffer) with one reference. E_INVALIDARG for
// negative sizes or sizes without data.
HRESULT PacketCreate(const K_STREAM_INFO& stream, const K_PACKET_INFO& packet, IUnknown** out);

}  // namespace kxrt
