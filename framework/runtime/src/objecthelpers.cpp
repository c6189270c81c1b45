// Small operations on objects kept with the runtime.
#include "runtime/objecthelpers.h"

#include "typelib/objects.h"
#include "typelib/playlist.h"

void PropsCopy(IUnknown* source, IUnknown* destination) {
  if (!source || !destination) return;
  CComQIPtr<IKXProps> from(source);
  CComQIPtr<IKXProps> to(destination);
  if (!from || !to) return;
  CComBSTR root(u"");
  INT count = 0;
  if (FAILED(from->PropsGetCount(root, &count))) return;
  for (INT i = 0; i < count; ++i) {
    CComBSTR name, value;
    INT node = 0;
    if (FAILED(from->PropsGetByIndex(root, i, &name, &value, &node)) || node) continue;
    to->PropsSet(name, value);
  }
}

int IdentityFind(IUnknown* const* list, int count, IUnknown* object) {
  if (!object || !list) return -1;
  CComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity)))) return -1;
  for (int i = 0; i < count; ++i) {
    if (!list[i]) continue;
    CComPtr<IUnknown> other;
    if (SUCCEEDED(list[i]->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&other))) &&
        other == identity) {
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
  item.object.AutoObjAssign(object);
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
