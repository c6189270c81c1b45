// Small services of the object base that other subsystems call by name:
// frames through the runtime object, named items of an object's side data,
// typed property reads, holders, the open count of file objects, and path
// resolution along a tree of elements.
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>

#include <proptree/xmlnode.h>
#include <runtime/holders.h>
#include <runtime/namemap.h>
#include <typelib/frames.h>
#include <typelib/playlist.h>

#include "object/eventproxy.h"

// --- frames through the runtime object ----------------------------------------------

// A clone made by the runtime object into `holder` (Q asked of the clone).
// CO_E_CLASS_CREATE_FAILED without the runtime object.
HRESULT FrameCloneByFactoryAs(IUnknown* frame, REFIID iid, void** out, eKFrameClone type, eKXCC fourcc);
template <class Q>
HRESULT FrameCloneByFactory(IUnknown* frame, CComPtr<Q>& holder, eKFrameClone type, eKXCC fourcc) {
  holder.Release();
  return FrameCloneByFactoryAs(frame, __uuidof(Q), reinterpret_cast<void**>(&holder), type, fourcc);
}
// A plain frame with a video buffer of `bytes` bytes. CO_E_CLASS_CREATE_FAILED
// without the runtime object, E_UNEXPECTED when no frame comes back.
HRESULT FrameCreate(INT bytes, IKXFrame** out);
inline HRESULT FrameCreateWithVideo(INT bytes, CComPtr<IKXFrame>& holder) {
  holder.Release();
  return FrameCreate(bytes, &holder);
}
// A frame made by the runtime object from an image file (with its parameter
// text). E_UNEXPECTED when the runtime object is missing or gives no frame.
HRESULT ImageToFrame(const OLECHAR* path, IKXFrame** out, const OLECHAR* params);
// Replaces the frame in a holder by its own clone of `type`, so that later
// changes do not touch the caller's frame.
HRESULT FrameHolderClone(CComPtr<IKXFrame>& holder, eKFrameClone type);
// The object a frame keeps under a name, asked for `iid`.
HRESULT FrameObjectGet(IUnknown* frame, const OLECHAR* name, REFIID iid, void** out);
// The frame a holder keeps, asked for IKFrame.
template <class H>
HRESULT FrameToIKFrame(const H& holder, IKFrame** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* held = holder ? static_cast<IUnknown*>(&*holder) : nullptr;
  if (!held) return E_NOINTERFACE;
  return held->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(out));
}

// --- named items of an object's side data ----------------------------------------------

// The object an object (the runtime object when none is given) keeps under
// a name in its side data, made local to the process when asked, asked for
// `iid`. E_NOINTERFACE when there is no side data,
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the name holds no object.
HRESULT StoreObjectQuery(IUnknown* object, const OLECHAR* name, bool makeLocal, REFIID iid, void** out);
// The text an object (or the runtime object) keeps under a name; empty when
// absent or when there is no side data.
CComBSTR StoreStringGet(IUnknown* object, const OLECHAR* name);

// --- typed property reads ------------------------------------------------------------

// A property read as a list of floats (FloatListParse); E_INVALIDARG when
// it is missing or empty.
HRESULT ObjectPropFloatListGet(IUnknown* object, const OLECHAR* name, std::vector<float>& values);

// --- holders and maps --------------------------------------------------------------

// The inner object of an item holder, asked for its deck control.
// E_UNEXPECTED for an empty holder.
HRESULT ItemInnerDeckControlGet(const CAutoObj<IUnknown>& inner, IKDeckControl** out);

// Frees every name and value of a name map.
template <class T, NameIndexKind K, int32_t M>
void NameMapArraysClear(NamedMap<T, K, M>& map) {
  NameMapClear(map);
}

// The event part's sink queries in their free form.
template <class T>
bool EventConnectionsAny(CProxyIKEvents_VB2<T>& proxy) {
  return proxy.EventConnectionsAny();
}
template <class T>
void EventWindowDestroy(CProxyIKEvents_VB2<T>& proxy) {
  proxy.EventWindowDestroy();
}
template <class T>
IUnknown* SinkSlotGet(CProxyIKEvents_VB2<T>& proxy, int table, int slot) {
  return proxy.SinkSlotGet(table, slot);
}

// --- the open count of file objects -----------------------------------------------------

// Turns an object's started flag from 0 to 1 (open) or 1 to 0 (close)
// atomically; when it turned, the process-wide count of that kind of object
// moves by one and the runtime object's integer property "<kind>.open"
// receives it. Returns the count (-1 when the flag did not turn).
int ObjectOpenCountChange(LONG& started, bool open, const OLECHAR* kind);

// --- paths along a tree ---------------------------------------------------------------

// A relative `path` made absolute against the first of the element's
// ancestors (then `extra`) whose attribute `attribute` holds an absolute
// path, then normalised ("." and ".." segments resolved). An empty or
// absolute path only gets normalised.
void NodePathResolve(std::u16string& path, XMLParse::CoXMLNode* element, const OLECHAR* attribute,
                     XMLParse::CoXMLNode* extra);
// "." and ".." segments resolved; "/" and "\" both separate, "/" is written.
std::u16string PathNormalize(const std::u16string& path);
