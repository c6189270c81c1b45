// Senders of other processes. The running-object table is process-local;
// beside it each published sender binds an abstract local socket
// (SOCK_SEQPACKET) named "caldre-ksender/<uid>/<namespace hash>/<pid>-<ptr>"
// that the kernel drops with the process, and serves there, to peers of
// the same user only (SO_PEERCRED):
//   hello  -> its published name, display name and output format
//             (K_VID_PROPS 48 + K_AUD_PROPS 16 bytes);
//   get    {reader id, max wait, flags} -> {HRESULT, reader id, snapshot id}:
//             the frame is left as a shared snapshot of the runtime module
//             (kept until the next request) that the peer reads into a
//             frame of its own;
//   remove {reader id} -> {HRESULT}.
// Every message has a kind and a length checked against what arrived; an
// unknown or malformed one closes the connection. Waits are bounded: a get
// without limit is served in 100 ms slices while the connection lives. A
// connected peer is an external client of the object.
//
// The other side lists those sockets from /proc/net/unix and hands out a
// local stand-in (IKSource, IKSource_I and IKProps "object_name") per
// sender. There is no push across processes: such senders are pulled.
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <typelib/types.h>

class RemotePublication;

// Starts serving `object` (a frame source) under `publishedName`; null
// when the socket cannot be made. RemoteWithdraw stops serving and frees it.
RemotePublication* RemotePublish(IUnknown* object, const OLECHAR* publishedName);
void RemoteWithdraw(RemotePublication* publication);

// One sender of another process, as its hello described it.
struct RemoteSenderInfo {
  std::string address;  // the abstract socket name (without the leading 0)
  std::u16string published;
  std::u16string display;
  K_VID_PROPS video{};
  K_AUD_PROPS audio{};
};
// The senders of other processes of this user and object namespace whose
// published name begins with `prefix` (all for an empty one), each asked
// for its hello (peers that do not answer in time are left out).
std::vector<RemoteSenderInfo> RemoteSendersList(const OLECHAR* prefix);
// A local stand-in for a remote sender (IKSource, IKSource_I, IKProps);
// E_FAIL when it cannot connect.
HRESULT RemoteSenderConnect(const RemoteSenderInfo& info, IUnknown** object);
