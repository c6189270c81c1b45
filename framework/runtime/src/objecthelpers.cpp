// Small operations on objects kept with the runtime.
#include "runtime/objecthelpers.h"

#include "typelib/objects.h"
#include "typelib/playlist.h"

namespace {

// The property interface of an object: IKProps, else IKXProps (both have
// the same property methods).
struct PropsOf {
  CComQIPtr<IKProps> props;
  CComQIPtr<IKXProps> xprops;
  explicit PropsOf(IUnknown* object) : props(object) {
    if (!props) xprops = object;
  }
  bool Has() const { return props || xprops; }
  HRESULT Get(BSTR name, BSTR* value) { return props ? props->PropsGet(name, value) : xprops->PropsGet(name, value); }
  HRESULT Set(BSTR name, BSTR value) { return props ? props->PropsSet(name, value) : xprops->PropsSet(name, value); }
  HRESULT Count(BSTR node, INT* count) {
    return props ? props->PropsGetCount(node, count) : xprops->PropsGetCount(node, count);
  }
  HRESULT At(BSTR node, INT i, BSTR* name, BSTR* value, INT* isNode) {
    return props ? props->PropsGetByIndex(node, i, name, value, isNode)
                 : xprops->PropsGetByIndex(node, i, name, value, isNode);
  }
};

}  // namespace

HRESULT PropsCopy(IUnknown* source, IUnknown* destination, const OLECHAR* const* names) {
  if (!source || !destination) return S_OK;
  PropsOf from(source);
  PropsOf to(destination);
  if (!from.Has() || !to.Has()) return S_OK;
  if (names) {
    for (const OLECHAR* const* n = names; *n; ++n) {
      CComBSTR name(*n), value;
      if (from.Get(name, &value) == S_OK) to.Set(name, value);  // only what the source has
    }
    return S_OK;
  }
  CComBSTR root(u"");
  INT count = 0;
  if (FAILED(from.Count(root, &count))) return S_OK;
  for (INT i = 0; i < count; ++i) {
    CComBSTR name, value;
    INT node = 0;
    if (FAILED(from.At(root, i, &name, &value, &node)) || node) continue;
    to.Set(name, value);
  }
  return S_OK;
}

int IdentityFind(IUnknown* const* list, int count, IUnknown* object) {
  if (!object || !list) return -1;
  CComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity)))) return -1;
  for (int i = 0; i < count; ++i) {
    if (!list[i]) continue;
    CComPtr<IUnknown> other;
    if (SUCCEEDED(list[i]->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&other))) &&
        other.p == identity.p) {
      return i;
    }
  }
  return -1;
}

DWORD WINAPI FileStartWorkItem(LPVOID file) {
  auto* f = static_cast<IKFile*>(file);
  if (!f) return static_cast<DWORD>(E_POINTER);
  const HRESULT hr = f->FilePlayStart();
  f->Release();
  return static_cast<DWORD>(hr);
}

void EventQueueItemEvent(EventQueueItem& item, const OLECHAR* channel, const OLECHAR* eventName,
                         const OLECHAR* eventParam, IUnknown* object, void* data) {
  item.kind = EventQueueItem::kEvent;
  item.channel = channel ? channel : u"";
  item.eventName = eventName ? eventName : u"";
  item.eventParam = eventParam ? eventParam : u"";
  if (object || !item.object.AutoObjIsNull()) item.object.AutoObjAssign(object);  // the holder's lock only when needed
  item.data = data;
}

void EventQueueItemFrame(EventQueueItem& item, const OLECHAR* channel, IUnknown* frame, void* data) {
  item.kind = EventQueueItem::kFrame;
  item.channel = channel ? channel : u"";
  item.eventName.Empty();
  item.eventParam.Empty();
  item.object.AutoObjAssign(frame);
  item.data = data;
}

void EventQueueItemEmpty(EventQueueItem& item) {
  item.kind = EventQueueItem::kEmpty;
  item.channel.Empty();
  item.eventName.Empty();
  item.eventParam.Empty();
  item.object.AutoObjRelease();
  item.data = nullptr;
}
