// The file source object of the composer module: made inside the module
// only (the composer's streams, items, breaks, transition clones), never
// registered.
#pragma once

#include <oaidl.h>

// Creates a file source object, initialised, and asks it for `riid`.
// `flags` bit 0: a transition clone (its root "loop" is kept). E_POINTER
// for a null out pointer; E_OUTOFMEMORY; the first failing initialisation
// step's result (nothing is left behind).
HRESULT FileSourceCreate(REFIID riid, void** out, int flags);
template <class Q>
HRESULT FileSourceCreate(Q** out, int flags) {
  return FileSourceCreate(__uuidof(Q), reinterpret_cast<void**>(out), flags);
}
inline constexpr int kFileSourceTransitionClone = 1;

// The readers of the file source, by decoder name: "ffmpeg" (the decoder
// module's reader, by class identifier, in a server process when asked and
// one can be had, else in this process), "dshow" (the graph reader,
// always in this process), "image" (the still-image reader) and "object"
// (the reader fed by another running object). The new reader answers
// IKPacker_I. `settings` is the file object's property root (the image and
// object-fed readers work on it); `external` asks for a server process
// (`serverPath`, `slotServer` and `serverLock` then record it).
struct ServerProcessInfo;
HRESULT FileReaderCreate(const OLECHAR* decoder, IUnknown* settings, bool external, const OLECHAR* serverPath,
                         ServerProcessInfo* slotServer, CRITICAL_SECTION* serverLock, IUnknown** reader);
