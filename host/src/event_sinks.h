// The host's event sinks: one IKCallback object per playlist, mixer and
// writer, registered at creation with the object's ID as user data. They run
// on the framework objects' own threads. Only the playlist's sink acts: at the
// end of its list ("EOL") it closes the writer linked to the playlist, once.
// Every call answers S_OK; nothing a sink meets (a missing writer, a writer
// without IKObject, a failing close, shut-down) leaves it.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>

#include <memory>

#include <typelib/events.h>

#include "object_tables.h"

namespace caldre::host {

// What every sink shares: the tables it reads, held for as long as the sink
// lives (the tables refuse every look-up once shut-down has begun).
class ATL_NO_VTABLE EventSinkBase : public CComObjectRootEx<CComMultiThreadModel>, public IKCallback {
 public:
  BEGIN_COM_MAP(EventSinkBase)
  COM_INTERFACE_ENTRY(IKCallback)
  END_COM_MAP()

  void Bind(std::shared_ptr<ObjectTables> tables) { tables_ = std::move(tables); }

  STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR, BSTR, IUnknown*) override { return S_OK; }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }

 protected:
  std::shared_ptr<ObjectTables> tables_;
};

// A playlist's sink; the cookie is the playlist's ID.
class ATL_NO_VTABLE TEventsPlaylist : public EventSinkBase {
 public:
  STDMETHODIMP OnEvent(LONGLONG cookie, BSTR channel, BSTR name, BSTR param, IUnknown* object) override;
};

// A mixer's sink: ignores everything.
class ATL_NO_VTABLE TEventsMixer : public EventSinkBase {};

// A writer's sink: ignores everything.
class ATL_NO_VTABLE TEventsWriter : public EventSinkBase {};

// A new sink for an object of `kind` (playlist, mixer or writer; null for the
// others), with no reference taken yet beyond the one returned.
CComPtr<IKCallback> MakeEventSink(ObjectKind kind, std::shared_ptr<ObjectTables> tables);

}  // namespace caldre::host
