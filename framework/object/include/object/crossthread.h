// Interfaces between threads: a pointer marshalled into a stream on the
// thread that received it and unmarshalled on the thread that uses it, the
// lookup of a running sender by name, and the pull member of a reader that
// takes frames from a source on a thread of its own.
#pragma once

#include <atlbase.h>
#include <objbase.h>

#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/frames.h>

// Marshals `pointer` as the interface `iid` into a new stream for another
// thread of the process. E_INVALIDARG for a null pointer (checked first),
// E_POINTER for a null stream slot.
HRESULT StreamMarshalAs(REFIID iid, IUnknown* pointer, IStream** stream);
template <class I>
HRESULT StreamMarshal(I* pointer, IStream** stream) {
  return StreamMarshalAs(__uuidof(I), pointer, stream);
}
// Takes the interface out of a stream (rewound first; the stream stays with
// the caller). E_INVALIDARG for a null stream, E_POINTER for a null slot.
HRESULT StreamUnmarshalAs(REFIID iid, IStream* stream, void** pointer);
template <class I>
HRESULT StreamUnmarshal(IStream* stream, I** pointer) {
  return StreamUnmarshalAs(__uuidof(I), stream, reinterpret_cast<void**>(pointer));
}
// Frees the marshalled reference a stream carries (unmarshalled and
// released as `iid`) and the stream.
void StreamMarshalledRelease(REFIID iid, CComPtr<IStream>& stream);

// The running sender of that name, as IUnknown, from the runtime object's
// IKSenders (gathered afresh first with `refresh`). E_UNEXPECTED without the
// runtime object, without IKSenders or when no sender comes back; the
// failure of the lookup unchanged.
HRESULT SenderGetByName(const OLECHAR* name, IUnknown** sender, bool refresh);

// The name an object goes by: its sender name, else its object name, else
// its "object_name" property; empty for none. The transport's senders give
// their names through the hook (the object base does not know them).
typedef HRESULT (*SenderNameGetFn)(IUnknown* object, BSTR* name);
void SenderNameHookSet(SenderNameGetFn hook);
CComBSTR ObjectDisplayNameGet(IUnknown* object);
inline CComBSTR ObjectNameLookup(IUnknown* object) { return ObjectDisplayNameGet(object); }

// The pull member of a reader: the source it takes frames from, the names
// of the channel and of the source, the source marshalled for the pull
// thread, and the thread. What the thread does with the source belongs to
// the reader (PullThreadBody); this part keeps the fields and starts and
// stops.
class CPullImpl : public CSimpleThreadBase<CPullImpl> {
 public:
  CPullImpl();
  virtual ~CPullImpl();
  CPullImpl(const CPullImpl&) = delete;
  CPullImpl& operator=(const CPullImpl&) = delete;

  // Takes a source (a null one stops the channel): the source, its name,
  // the channel name (the source's name when none is given) and a freshly
  // marshalled stream replace what was held; then the pull thread is
  // started when it does not run, and woken. S_OK.
  HRESULT PullStart(IUnknown* source, const OLECHAR* channel);
  // Stops the thread, releases the source and frees the marshalled stream.
  HRESULT PullStop();

  // Copies for the pull thread, taken under the member's lock.
  CComBSTR PullChannelGet();
  CComBSTR PullSourceNameGet();
  // The source as the pull thread may use it (unmarshalled from the
  // stream); E_UNEXPECTED when none is held.
  HRESULT PullSourceUnmarshal(IUnknown** source);
  // A source found again by name (the pull thread's lookup) becomes the
  // source.
  void PullSourceSet(IUnknown* source);
  bool PullHasSource();
  // The held source with a reference (null when none is held).
  CComPtr<IUnknown> PullSourceGet();

  int m_nStubPicture = 0;          // resource of the picture for missing frames; 0 none
  CComPtr<IKFrame> m_pStubFrame;   // that picture as a frame

 protected:
  // The pull thread's work until its run flag is cleared; the default
  // waits for wakes and does nothing.
  virtual void PullThreadBody();

 private:
  static unsigned __stdcall PullThreadProc(void* self);
  void StreamFree();

  CAutoCritSec m_lock;
  CComPtr<IUnknown> m_source;
  CComBSTR m_channel;
  CComBSTR m_sourceName;
  CComPtr<IStream> m_marshalled;
};
