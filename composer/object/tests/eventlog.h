// The composer tests' event recorder: "connect", "disconnect", "start",
// "pause", "stop" and "start-error" as "<name>:<channel>" (and the play
// control's with their parameters), with a hook that may call back into the
// composer from inside the callback.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/events.h>

namespace composertest {

inline std::string Text(const BSTR s) {
  std::string out;
  for (UINT i = 0; s && i < SysStringLen(s); ++i) out += static_cast<char>(s[i]);
  return out;
}

// Records the composer's events; a hook may call back into the composer
// from inside the callback (the events are synchronous in these tests).
class ATL_NO_VTABLE CEventLog : public CComObjectRootEx<CComMultiThreadModel>, public IKCallback {
 public:
  BEGIN_COM_MAP(CEventLog)
  COM_INTERFACE_ENTRY(IKCallback)
  END_COM_MAP()

  STDMETHOD(OnEvent)(LONGLONG, BSTR channel, BSTR name, BSTR parameter, IUnknown*) override {
    const std::string n = Text(name);
    if (n != "connect" && n != "disconnect" && n != "start" && n != "pause" && n != "stop" && n != "start-error")
      return S_OK;
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(n + ":" + Text(channel));
      parameters.push_back(n + "(" + Text(parameter) + ")");
    }
    if (hook) hook(n, Text(channel));
    return S_OK;
  }
  STDMETHOD(OnFrame)(LONGLONG, BSTR, IUnknown*) override { return S_OK; }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  // The play control's events with their parameters.
  std::vector<std::string> TakePlay() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (std::string& p : parameters)
      if (p.rfind("connect(", 0) != 0 && p.rfind("disconnect(", 0) != 0) out.push_back(p);
    parameters.clear();
    events.clear();
    return out;
  }

  std::mutex lock;
  std::vector<std::string> events, parameters;
  std::function<void(const std::string&, const std::string&)> hook;
};

}  // namespace composertest
