#include "event_sinks.h"

#include <oleauto.h>

#include <limits>

#include <typelib/objects.h>

namespace caldre::host {

namespace {

// The event name compared exactly, case included.
bool IsEndOfList(BSTR name) {
  return name && SysStringLen(name) == 3 && name[0] == u'E' && name[1] == u'O' && name[2] == u'L';
}

template <class Sink>
CComPtr<IKCallback> Make(std::shared_ptr<ObjectTables> tables) {
  CComObject<Sink>* sink = nullptr;
  HRESULT hr = CComObject<Sink>::CreateInstance(&sink);
  if (FAILED(hr) || !sink) throw EngineError("Cannot make an event sink (" + std::to_string(hr) + ")");
  CComPtr<IKCallback> out(sink);
  sink->Bind(std::move(tables));
  return out;
}

}  // namespace

STDMETHODIMP TEventsPlaylist::OnEvent(LONGLONG cookie, BSTR, BSTR name, BSTR, IUnknown*) {
  try {
    if (!IsEndOfList(name) || !tables_) return S_OK;
    if (cookie < 0 || cookie > std::numeric_limits<int32_t>::max()) return S_OK;
    // The link is read and reset under the server lock; the close is made
    // outside it.
    CComPtr<IUnknown> writer = tables_->TakeLinkedWriter(static_cast<int32_t>(cookie));
    if (!writer) return S_OK;
    CComPtr<IKObject> object;
    if (SUCCEEDED(writer->QueryInterface(__uuidof(IKObject), reinterpret_cast<void**>(&object))) && object)
      object->ObjectClose();
  } catch (...) {
    // Nothing leaves the sink into the object's thread.
  }
  return S_OK;
}

CComPtr<IKCallback> MakeEventSink(ObjectKind kind, std::shared_ptr<ObjectTables> tables) {
  switch (kind) {
    case ObjectKind::kPlaylist: return Make<TEventsPlaylist>(std::move(tables));
    case ObjectKind::kMixer: return Make<TEventsMixer>(std::move(tables));
    case ObjectKind::kWriter: return Make<TEventsWriter>(std::move(tables));
    default: return nullptr;
  }
}

}  // namespace caldre::host
