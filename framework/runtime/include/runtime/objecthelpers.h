// Small operations on objects kept with the runtime: copying properties,
// finding an object by COM identity, starting a file from the thread pool,
// and the records of the event proxy's delivery queue.
#pragma once

#include <atlbase.h>
#include <windows.h>

#include "runtime/holders.h"

// Copies property values of one object to another, through IKProps (else
// IKXProps) of each: without a list every top-level value (not nodes), with
// a null-terminated list of names only those the source has. Single entries
// that fail are skipped. S_OK, also when either object lacks both
// interfaces (nothing is copied then).
HRESULT PropsCopy(IUnknown* source, IUnknown* destination, const OLECHAR* const* names = nullptr);

// The position of `object` in a list of interface pointers, compared by COM
// identity (each queried for IUnknown); -1 for a null object or when it is
// not there.
int IdentityFind(IUnknown* const* list, int count, IUnknown* object);
template <class I>
int IdentityFind(const CComPtr<I>* list, int count, IUnknown* object) {
  static_assert(sizeof(CComPtr<I>) == sizeof(I*));
  return IdentityFind(reinterpret_cast<IUnknown* const*>(list), count, object);
}
inline bool IdentityContains(IUnknown* const* list, int count, IUnknown* object) {
  return IdentityFind(list, count, object) != -1;
}

// A work item of the system thread pool: takes over one reference to an
// IKFile, starts it (FilePlayStart), releases it and returns the call's
// result; E_POINTER for no file.
DWORD WINAPI FileStartWorkItem(LPVOID file);

// One entry of an event proxy's delivery queue.
struct EventQueueItem {
  enum Kind : LONG { kEmpty = -1, kFrame = 0, kEvent = 1 };
  LONG kind = kEmpty;
  CComBSTR channel;
  CAutoObj<IUnknown> object;
  CComBSTR eventName;
  CComBSTR eventParam;
  void* data = nullptr;
};

// An event: copies of the three texts (a null text is an empty one) and a
// reference to the object.
void EventQueueItemEvent(EventQueueItem& item, const OLECHAR* channel, const OLECHAR* eventName,
                         const OLECHAR* eventParam, IUnknown* object, void* data);
// A frame: a copy of the channel and a reference to the frame.
void EventQueueItemFrame(EventQueueItem& item, const OLECHAR* channel, IUnknown* frame, void* data);
// Nothing: texts and object empty, data null.
void EventQueueItemEmpty(EventQueueItem& item);
