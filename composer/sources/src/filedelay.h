// CKDelayImpl<T>: the delay stage of the file object. Every frame the object
// delivers can pass through the framework's outside delay plug-in (KDelay),
// which records frames and plays them back later: synchronously on the
// frame path, or ("kdelay.async") on a worker thread that exchanges one
// frame each way with the frame path. The stage owns the delay object,
// switches it by "kdelay.enabled", forwards its ten settings and ends and
// flushes to it, and reports what it holds ("kdelay.available").
//
// The frame path never hangs on the worker: the worker signals `fed` after
// every cycle (also when the delay has no IKPlugin or fails) and when it
// ends, and the frame path waits for it at most kDelayFedWaitMs; a frame
// that waited that long goes on undelayed and is counted
// ("kdelay.fed_timeouts" in the statistics node).
//
// T supplies, called directly:
//   XMLParse::XMLNodePtr ObjectConfigNodeGet();   its "object" node (the settings)
//   XMLParse::XMLNodePtr StatisticsNodeGet();
//   HRESULT DelayLiveFrameSend(IKFrame_I* frame); the undelayed frame to the sender's live output
//
// Locks: the stage's critical section guards the two frames (pending,
// delayed) and the delay holder; the delay object and the worker are never
// called under it, and the worker is stopped before the frames are cleared.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <atlbase.h>
#include <windows.h>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/synchro.h>
#include <runtime/thread.h>
#include <typelib/classes.h>
#include <typelib/internal.h>
#include <typelib/plugins.h>

// The ten settings of the delay object, forwarded from the "object" node.
inline constexpr const OLECHAR* kDelaySettings[] = {
    u"kdelay.time",        u"kdelay.quality",         u"kdelay.split_progressive", u"kdelay.buffer_path",
    u"kdelay.buffer_duration", u"kdelay.buffer_size_mem", u"kdelay.delete_on_close",  u"kdelay.reset_on_open",
    u"kdelay.static_mute", u"kdelay.static_deinterlace"};
// The answer of a part that did not handle a call (the next part should).
inline constexpr HRESULT kDelayNotHandled = static_cast<HRESULT>(0x80040203L);
// How long the frame path waits for the worker's hand-over.
inline constexpr DWORD kDelayFedWaitMs = 1000;

template <class T>
class CKDelayImpl {
 public:
  CKDelayImpl() = default;
  ~CKDelayImpl() {
    AsyncStop();
    CComPtr<IKDelay> delay;
    {
      CritSecGuard g(m_delayLock.Section());
      delay.Attach(m_delay.Detach());
    }
    if (m_delayFed) CloseHandle(m_delayFed);
  }
  CKDelayImpl(const CKDelayImpl&) = delete;
  CKDelayImpl& operator=(const CKDelayImpl&) = delete;

  // Creates the delay object (all class contexts) and brings it the
  // settings the "object" node holds. A failure leaves the stage without a
  // delay: frames pass unchanged.
  HRESULT DelayCreate() {
    CComPtr<IKDelay> delay;
    const HRESULT hr =
        CoCreateInstance(CLSID_KDelay, nullptr, CLSCTX_ALL, __uuidof(IKDelay), reinterpret_cast<void**>(&delay));
    if (FAILED(hr) || !delay) return FAILED(hr) ? hr : E_FAIL;
    {
      CritSecGuard g(m_delayLock.Section());
      m_delay = delay;
    }
    DelaySettingsForward(nullptr, nullptr);
    return S_OK;
  }
  // "kdelay.enabled" and "kdelay.live_preview" false in the "object" node.
  static void DelayDefaultsSet(XMLParse::CoXMLNode* object) {
    if (!object) return;
    XMLParse::NodeAttributeBoolSet(object, u"kdelay.enabled", false);
    XMLParse::NodeAttributeBoolSet(object, u"kdelay.live_preview", false);
  }
  bool DelayPresent() {
    CritSecGuard g(m_delayLock.Section());
    return m_delay != nullptr;
  }

  // A property set on the object: "object::" + one of the ten settings goes
  // to the delay object (its result answers the set); without a name every
  // setting the "object" node holds is copied to it. kDelayNotHandled
  // otherwise (and always without a name).
  HRESULT DelaySettingsForward(const OLECHAR* name, const OLECHAR* value) {
    CComPtr<IKDelay> delay = DelayGet();
    if (!delay) return kDelayNotHandled;
    CComQIPtr<IKProps> props(delay);
    if (name && *name) {
      if (_wcsnicmp(name, u"object::", 8) != 0) return kDelayNotHandled;
      const OLECHAR* rest = name + 8;
      if (!IsSetting(rest)) return kDelayNotHandled;
      if (!props) return E_NOINTERFACE;
      return props->PropsSet(CComBSTR(rest), CComBSTR(value ? value : u""));
    }
    if (props) {
      XMLParse::XMLNodePtr object = Owner()->ObjectConfigNodeGet();
      for (const OLECHAR* setting : kDelaySettings) {
        bool found = false;
        const std::u16string text = XMLParse::NodeAttributeStringGet(object.Get(), setting, nullptr, &found);
        if (found) props->PropsSet(CComBSTR(setting), CComBSTR(text.c_str()));
      }
    }
    return kDelayNotHandled;
  }

  // The object's reads: "object::kdelay.available" (seconds held, two
  // decimals; S_FALSE when nothing is held or there is no delay) and
  // "object::" + a setting (the delay object's value). kDelayNotHandled
  // otherwise.
  HRESULT DelayPropsGet(const OLECHAR* name, BSTR* value) {
    if (!name || !*name || !value) return kDelayNotHandled;
    if (_wcsicmp(name, u"object::kdelay.available") == 0) {
      CComPtr<IKDelay> delay = DelayGet();
      LONGLONG start = 0, end = 0;
      if (delay) delay->DelayAvailableGet(&start, &end);
      char text[64];
      std::snprintf(text, sizeof text, "%.2f", static_cast<double>(end - start) / 1e7);
      *value = CComBSTR(std::u16string(text, text + std::strlen(text)).c_str()).Detach();
      return end == start ? S_FALSE : S_OK;
    }
    if (_wcsnicmp(name, u"object::", 8) == 0 && IsSetting(name + 8)) {
      CComPtr<IKDelay> delay = DelayGet();
      CComQIPtr<IKProps> props(delay);
      if (!props) return kDelayNotHandled;
      return props->PropsGet(CComBSTR(name + 8), value);
    }
    return kDelayNotHandled;
  }

  // "kdelay.enabled" and "kdelay.live_preview" both true.
  bool DelayLivePreview() { return SettingBool(u"kdelay.enabled") && SettingBool(u"kdelay.live_preview"); }

  // One frame of the frame path. S_OK when `frame` was replaced by the
  // delay's answer; S_FALSE when it goes on unchanged.
  HRESULT DelayMediaReceive(IUnknown* sender, CComPtr<IKFrame_I>& frame) {
    CComPtr<IKDelay> delay = DelayGet();
    bool enabled = SettingBool(u"kdelay.enabled");
    if (enabled) {
      const HRESULT started = delay ? delay->DelayStart() : E_FAIL;
      if (FAILED(started)) {
        enabled = false;
        if (XMLParse::XMLNodePtr object = Owner()->ObjectConfigNodeGet())
          XMLParse::NodeAttributeBoolSet(object.Get(), u"kdelay.enabled", false);
      }
    }
    if (!enabled) {
      if (delay) {
        AsyncStop();
        delay->DelayStop();
      }
      return S_FALSE;
    }
    CComQIPtr<IKPlugin> plugin(delay);
    if (!plugin) return S_FALSE;
    if (SettingBool(u"kdelay.live_preview")) Owner()->DelayLiveFrameSend(frame);
    if (SettingBool(u"kdelay.async")) return AsyncExchange(frame);
    AsyncStop();
    CComPtr<IKFrame> result;
    plugin->OnMediaReceive(0, sender, frame, &result);
    if (!result) return S_FALSE;
    CComQIPtr<IKFrame_I> replaced(result);
    if (!replaced) return S_FALSE;
    frame = replaced;
    return S_OK;
  }

  void DelayMediaEnd(IUnknown* sender, DWORD flags) {
    CComQIPtr<IKPlugin> plugin(DelayGet());
    if (plugin) plugin->OnMediaEnd(0, sender, flags);
  }
  void DelayMediaFlush(IUnknown* sender, DWORD flags) {
    CComQIPtr<IKPlugin> plugin(DelayGet());
    if (plugin) plugin->OnMediaFlush(0, sender, flags);
  }

  // The object's close: the worker stops, the frames go, the delay stops.
  void DelayClose() {
    AsyncStop();
    if (CComPtr<IKDelay> delay = DelayGet()) delay->DelayStop();
  }

  // Leaves the asynchronous mode: the worker is stopped (waiting for it
  // without a limit; never killed), then both frames are released. The
  // hand-over event is left signalled rather than closed (a frame path may
  // still be waiting on it) and goes with the stage. The next asynchronous
  // frame starts the worker again.
  void AsyncStop() {
    m_delayWorker.ThreadStop(INFINITE, false, true);
    CComPtr<IKFrame_I> pending, delayed;
    {
      CritSecGuard g(m_delayLock.Section());
      pending.Attach(m_delayPending.Detach());
      delayed.Attach(m_delayDone.Detach());
      if (m_delayFed) SetEvent(m_delayFed);
    }
  }

  // Frames that waited for the worker in vain and went on undelayed.
  LONG DelayFedTimeoutsGet() const { return m_delayFedTimeouts.load(std::memory_order_acquire); }

 private:
  T* Owner() { return static_cast<T*>(this); }
  CComPtr<IKDelay> DelayGet() {
    CritSecGuard g(m_delayLock.Section());
    return m_delay;
  }
  static bool IsSetting(const OLECHAR* name) {
    for (const OLECHAR* setting : kDelaySettings)
      if (std::u16string_view(name) == setting) return true;
    return false;
  }
  bool SettingBool(const OLECHAR* name) {
    XMLParse::XMLNodePtr object = Owner()->ObjectConfigNodeGet();
    return object && XMLParse::NodeAttributeBoolGet(object.Get(), name, false);
  }

  // The asynchronous hand-over: the first frame is stored for the worker
  // and goes on; each later one waits for the worker's answer to the one
  // before, takes it, and leaves itself for the worker.
  HRESULT AsyncExchange(CComPtr<IKFrame_I>& frame) {
    HANDLE fed;
    {
      CritSecGuard g(m_delayLock.Section());
      if (!m_delayFed) m_delayFed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
      fed = m_delayFed;
    }
    if (!fed) return S_FALSE;
    if (m_delayWorker.ThreadStateGet() == 0 && FAILED(m_delayWorker.ThreadStart(this, &WorkerProc))) return S_FALSE;
    {
      CritSecGuard g(m_delayLock.Section());
      if (!m_delayPending) {
        m_delayPending = frame;
        m_delayWorker.ThreadSignal(nullptr, -1);
        return S_FALSE;
      }
    }
    if (WaitForSingleObject(fed, kDelayFedWaitMs) != WAIT_OBJECT_0) {
      m_delayFedTimeouts.fetch_add(1, std::memory_order_acq_rel);
      if (XMLParse::XMLNodePtr stat = Owner()->StatisticsNodeGet())
        XMLParse::PropsCounterAdd(stat.Get(), u"kdelay.fed_timeouts", int64_t{1});
      return S_FALSE;
    }
    CComPtr<IKFrame_I> delayed;
    {
      CritSecGuard g(m_delayLock.Section());
      delayed.Attach(m_delayDone.Detach());
      m_delayPending = frame;
      if (m_delayFed) ResetEvent(m_delayFed);
    }
    m_delayWorker.ThreadSignal(nullptr, -1);
    if (!delayed) return S_FALSE;
    frame = delayed;
    return S_OK;
  }

  static unsigned __stdcall WorkerProc(void* context) {
    auto* self = static_cast<CKDelayImpl*>(context);
    const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
    self->WorkerLoop();
    caldre::runtime::detail::ThreadApartmentLeave(apartment);
    return 0;
  }
  void WorkerLoop() {
    while (m_delayWorker.ThreadRunning()) {
      WaitForSingleObject(m_delayWorker.ThreadWakeEvent(), INFINITE);
      if (!m_delayWorker.ThreadRunning()) break;
      CComPtr<IKFrame_I> pending;
      {
        CritSecGuard g(m_delayLock.Section());
        pending = m_delayPending;
      }
      CComPtr<IKFrame> result;
      if (pending) {
        CComQIPtr<IKPlugin> plugin(DelayGet());
        if (plugin && FAILED(plugin->OnMediaReceive(0, nullptr, pending, &result))) result.Release();
      }
      CComQIPtr<IKFrame_I> delayed(result);
      CritSecGuard g(m_delayLock.Section());
      m_delayDone = delayed;
      if (m_delayFed) SetEvent(m_delayFed);  // every cycle, whatever the delay answered
    }
    CritSecGuard g(m_delayLock.Section());
    if (m_delayFed) SetEvent(m_delayFed);  // no frame path waits on a worker that is gone
  }

  CAutoCritSec m_delayLock;
  CComPtr<IKDelay> m_delay;
  CComPtr<IKFrame_I> m_delayPending;
  CComPtr<IKFrame_I> m_delayDone;
  HANDLE m_delayFed = nullptr;  // auto-reset, created signalled
  CSimpleThreadBase<CKDelayImpl> m_delayWorker;
  std::atomic<LONG> m_delayFedTimeouts{0};
};
