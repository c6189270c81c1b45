// Sender names and how other objects find a sender.
//
// A name is claimed by creating a named event: the kernel name is the text
// lower-cased with every slash and backslash turned into "|", so the claim
// is case-insensitive and shared by the processes of one user and object
// namespace; closing the event frees the name. A published sender is
// registered in the running-object table under "external_access.prefix" +
// "Korvane_KSender" + " [PID=0x%08X, Ptr=0x%08X]"; the sender list of a
// receiving object (IKSenders) and of the runtime object is gathered from
// there by one enumeration (SendersEnumerate).
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <typelib/types.h>

// The published base of every sender in the running-object table.
inline constexpr OLECHAR kSenderPublishedBase[] = u"Korvane_KSender";
// The numbered search gives up after this many tries (ERROR_FILE_EXISTS).
inline constexpr int kUniqueNameTries = 10000;

// The kernel name of a claimed text: lower-cased, "/" and "\" as "|".
std::u16string NameClaimKernelName(const OLECHAR* text);

// Claims a name. Base = `name` when not empty, else `defaultBase`, else
// "KObject". mode > 0: always numbered ("%s-%03d" from 0); mode 0: the base
// itself first, then numbered from 1; mode < 0: the base only. On success
// the event (the claim) comes back in *event, `name` holds the final text
// (case and slashes as given) and the result is S_OK. A name taken in
// mode < 0, or every number up to kUniqueNameTries taken:
// HRESULT_FROM_WIN32(ERROR_FILE_EXISTS); the event's creation failure as it
// is. `name` is unchanged on failure. `own` (optional): the name the caller
// holds already; a candidate that is the same claim counts as free and is
// taken with *event left null (the caller keeps its event).
HRESULT UniqueNamedEvent(CComBSTR& name, int mode, HANDLE* event, const OLECHAR* defaultBase = nullptr,
                         const OLECHAR* own = nullptr);

// The running-object table under an item moniker ("!" + name).
HRESULT RunningObjectRegister(const OLECHAR* name, IUnknown* object, DWORD* cookie, DWORD flags);
HRESULT RunningObjectRevoke(DWORD cookie);
HRESULT RunningObjectGet(const OLECHAR* name, IUnknown** object);

// The published name of an object: prefix + base + process and pointer.
std::u16string SenderPublishedName(const OLECHAR* prefix, IUnknown* object);

// One listed sender; a sender of another process carries the format its
// hello gave.
struct SenderEntry {
  std::u16string name;
  CComPtr<IUnknown> object;
  bool remote = false;
  K_VID_PROPS video{};
  K_AUD_PROPS audio{};
};
// Gathers the published senders whose table name starts with prefix +
// "Korvane_KSender": each is fetched from the table, named
// (ObjectDisplayNameGet), left out when nameless, when it is not a frame
// source (IKSender_I, IKSource, IKSource_I or IKXSource_I) and
// `onlySources` holds, when it is `self` or already listed (COM identity),
// or when its name is listed already (case-insensitive). Then the senders
// other processes of the user and namespace publish under the same prefix
// (transport/remote.h), each through a local stand-in. S_OK when the list
// is not empty, S_FALSE when it is; the table's failure.
HRESULT SendersEnumerate(const OLECHAR* prefix, IUnknown* self, bool onlySources, std::vector<SenderEntry>& list);
// The entry of that name (case-insensitive; one trailing "/" or "\" of a
// name longer than one character is cut); null when none.
const SenderEntry* SendersFind(const std::vector<SenderEntry>& list, const OLECHAR* name);
// The format records of a listed sender: its SenderFormatGet (and that
// result), zeros for a frame-level source, else its IKFormat output
// records; S_OK.
HRESULT SenderFormatOf(IUnknown* sender, K_VID_PROPS* video, K_AUD_PROPS* audio);
// The same for a list entry (a remote sender's from its hello).
HRESULT SenderEntryFormat(const SenderEntry& entry, K_VID_PROPS* video, K_AUD_PROPS* audio);

// Installs the object base's sender-name hook (IKSender_I::SenderNameGet);
// idempotent.
void SenderNameHookInstall();
