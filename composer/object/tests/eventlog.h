// The composer tests' event recorder: "connect", "disconnect", "start" and
// "pause" as "<name>:<channel>", with a hook that may call back into the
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

  STDMETHOD(OnEvent)(LONGLONG, BSTR channel, BSTR name, BSTR, IUnknown*) override {
    const std::string n = Text(name);
    if (n != "connect" && n != "disconnect" && n != "start" && n != "pause") return S_OK;
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(n + ":" + Text(channel));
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

  std::mutex lock;
  std::vector<std::string> events;
  std::function<void(const std::string&, const std::string&)> hook;
};

}  // namespace composertest
