// The plug-in part of framework objects: IKPluginsImpl<T, I> keeps the
// object's ordered plug-in chain (each entry a plug-in with its 64-bit user
// data), implements IKPlugins_I, runs every outgoing frame through the chain
// (PluginsProcess) and offers the object's events to the plug-ins that take
// callbacks (PluginsEventOffer).
//
// Order: index 0 is the oldest entry; a frame run calls the newest entry
// first and index 0 last.
//
// Locks. The run lock (re-entrant) serialises frame runs and changes of the
// chain: a change waits for a run in progress and a run for a change. The
// list lock guards only the entries and is never held while a plug-in is
// called, so a plug-in may call its host's chain (and any other operation of
// its host) from OnMediaReceive, OnMediaEnd or a notification.
//
// Hooks a class may define: the built-in overlays
//   HRESULT PluginsOverlayAudioRMS(IUnknown* frame, IUnknown** replacement, CoXMLNode* config);
//   HRESULT PluginsOverlayAudioWaveform(IUnknown* frame, IUnknown** replacement, CoXMLNode* config);
// the node the run's options are read from, XMLNodePtr PluginsConfigNodeGet()
// (default: the property tree's root), and StatisticsNodeGet() for the run
// statistics.
//
// Statistics. A run keeps its figures as numbers (the lap statistics and
// the chain's size); the texts "plugins.perf" and "plugins.count" of the
// statistics node are written from them when they are read: the property
// part calls StatisticsRender() before it reads its own tree, and code that
// reads the node directly calls it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <runtime/average.h>
#include <runtime/pairlist.h>
#include <runtime/synchro.h>
#include <typelib/chargen.h>
#include <typelib/events.h>
#include <typelib/frames.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>

#include "object/propsutil.h"
#include "object/reader.h"

// The decimal text of a process identifier a foreign plug-in reports.
bool PluginIsForeign(IUnknown* plugin, DWORD currentProcess);
// Prints a frame's timecode into it (the "overlay_timecode" option).
void PluginsTimecodePrint(IUnknown* frame);

template <class T, class I = IKPlugins_I>
class ATL_NO_VTABLE IKPluginsImpl : public I {
 public:
  IKPluginsImpl() { InitializeSRWLock(&m_pluginsListLock); }
  IKPluginsImpl(const IKPluginsImpl&) = delete;
  IKPluginsImpl& operator=(const IKPluginsImpl&) = delete;

  // --- IKPlugins ---------------------------------------------------------
  STDMETHOD(PluginsGetCount)(INT* _pnCount) override {
    SRWGuard g(m_pluginsListLock, false);
    const int n = m_plugins.Count();
    if (_pnCount) *_pnCount = n;
    return n > 0 ? S_OK : S_FALSE;
  }

  STDMETHOD(PluginsGetByIndex)(INT _nIndex, IUnknown** _ppPlugin, LONGLONG* _pllCallbackUserData) override {
    CComPtr<IKPlugin> plugin;
    LONGLONG userData = 0;
    {
      SRWGuard g(m_pluginsListLock, false);
      if (_nIndex < 0 || _nIndex >= m_plugins.Count()) return E_INVALIDARG;
      plugin = m_plugins.KeyAt(_nIndex);
      userData = m_plugins.ValueAt(_nIndex);
    }
    if (_pllCallbackUserData) *_pllCallbackUserData = userData;
    if (!_ppPlugin) return E_POINTER;
    return plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(_ppPlugin));
  }

  STDMETHOD(PluginsAdd)(IUnknown* _pPlugin, LONGLONG _llCallbackUserData) override {
    CComPtr<IKPlugin> plugin;
    if (!_pPlugin || FAILED(_pPlugin->QueryInterface(__uuidof(IKPlugin), reinterpret_cast<void**>(&plugin))) ||
        !plugin)
      return E_NOINTERFACE;
    CritSecGuard run(m_pluginsRunLock.Section());
    int index = 0;
    {
      SRWGuard g(m_pluginsListLock, false);
      if (m_plugins.IndexOfObject(_pPlugin) >= 0) return S_FALSE;
      index = m_plugins.Count();
    }
    // The attachment notice, with the index the entry is about to take.
    CComQIPtr<IKCallback> callback(plugin);
    if (callback) {
      CComBSTR param(std::to_string(index).c_str());
      CComBSTR event(u"_on_host_changed_");
      callback->OnEvent(_llCallbackUserData, nullptr, event, param, Owner()->GetUnknown());
    }
    SRWGuard g(m_pluginsListLock, true);
    return m_plugins.Add(plugin, _llCallbackUserData) ? S_OK : E_OUTOFMEMORY;
  }

  // S_OK when something was detached, S_FALSE when nothing was (an empty
  // chain, or a plug-in that is not listed).
  STDMETHOD(PluginsRemove)(IUnknown* _pPlugin) override {
    CritSecGuard run(m_pluginsRunLock.Section());
    bool removed = false;
    for (;;) {
      CComPtr<IKPlugin> plugin;
      LONGLONG userData = 0;
      {
        SRWGuard g(m_pluginsListLock, true);
        const int index = _pPlugin ? m_plugins.IndexOfObject(_pPlugin) : (m_plugins.Count() > 0 ? 0 : -1);
        if (index < 0) break;
        plugin = m_plugins.KeyAt(index);
        userData = m_plugins.ValueAt(index);
        m_plugins.RemoveAt(index);
      }
      removed = true;
      plugin->OnMediaEnd(userData, nullptr, 0xFFFFFFFFu);
      CComQIPtr<IKCallback> callback(plugin);
      if (callback) {
        CComBSTR event(u"_on_host_changed_");
        callback->OnEvent(userData, nullptr, event, nullptr, nullptr);
      }
      if (_pPlugin) break;  // a named plug-in: its first entry only
    }
    return removed ? S_OK : S_FALSE;
  }

  STDMETHOD(PluginsAddVB6)(IUnknown* _pPlugin, LONG _lCallbackUserData) override {
    return Self()->PluginsAdd(_pPlugin, static_cast<LONGLONG>(_lCallbackUserData));
  }

  STDMETHOD(PluginsGetByIndexVB6)(INT _nIndex, IUnknown** _ppPlugin, LONG* _plCallbackUserData) override {
    LONGLONG userData = 0;
    const HRESULT hr = Self()->PluginsGetByIndex(_nIndex, _ppPlugin, &userData);
    if (SUCCEEDED(hr) && _plCallbackUserData) *_plCallbackUserData = static_cast<LONG>(userData & 0xFFFFFFFF);
    return hr;
  }

  STDMETHOD(PluginsReorder)(IUnknown* _pPlugin, INT _nOrderChange) override {
    if (_nOrderChange == 0) return S_FALSE;
    CritSecGuard run(m_pluginsRunLock.Section());
    SRWGuard g(m_pluginsListLock, true);
    const int index = m_plugins.IndexOfObject(_pPlugin);
    if (index < 0) return E_INVALIDARG;
    const int count = m_plugins.Count();
    long long target = static_cast<long long>(index) + _nOrderChange;
    if ((target < 0 ? 0 : target) >= count - 1) target = count - 1;
    else if (target < 0) target = 0;
    CComPtr<IKPlugin> plugin(m_plugins.KeyAt(index));
    const LONGLONG userData = m_plugins.ValueAt(index);
    m_plugins.RemoveAt(index);
    m_plugins.InsertAt(static_cast<int>(target), plugin, userData);
    return S_OK;
  }

  STDMETHOD(PluginsQueryInterface)(REFIID _riid, void** _ppInterface) {
    if (!_ppInterface) return E_POINTER;
    *_ppInterface = nullptr;
    for (auto& entry : Snapshot()) {
      if (SUCCEEDED(entry.first->QueryInterface(_riid, _ppInterface)) && *_ppInterface) return S_OK;
      *_ppInterface = nullptr;
    }
    return E_NOINTERFACE;
  }

  // The frame run under the name the output paths call it by.
  template <class FrameI>
  HRESULT PluginChainRun(IUnknown* sender, IUnknown* frame, FrameI** result) {
    return PluginsProcess(sender, frame, result);
  }

  // --- fan-outs -------------------------------------------------------------
  // Offers an event to every plug-in that answers IKCallback, in list order;
  // the result of the last call, S_FALSE when none took it.
  HRESULT PluginsEventOffer(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param, IUnknown* object) {
    HRESULT hr = S_FALSE;
    for (auto& entry : Snapshot()) {
      CComQIPtr<IKCallback> callback(entry.first);
      if (!callback) continue;
      CComBSTR c(channel), n(name), p(param);
      hr = callback->OnEvent(entry.second, c, n, p, object);
    }
    return hr;
  }
  HRESULT PluginsCallbackEventFire(const OLECHAR* channel, const OLECHAR* name, const OLECHAR* param,
                                   IUnknown* object) {
    return PluginsEventOffer(channel, name, param, object);
  }
  // End and flush notices to every plug-in (sender: the object).
  void PluginsMediaEnd(DWORD flags) {
    for (auto& entry : Snapshot()) entry.first->OnMediaEnd(entry.second, Owner()->GetUnknown(), flags);
  }
  void PluginsMediaFlush(DWORD flags) {
    for (auto& entry : Snapshot()) entry.first->OnMediaFlush(entry.second, Owner()->GetUnknown(), flags);
  }

  // --- the frame run ------------------------------------------------------------
  // Passes `frame` through the built-in overlays and the chain. On success
  // `result` receives the frame to deliver (the caller's own frame, with a
  // new reference, when nothing replaced it); S_OK with plug-ins listed,
  // S_FALSE with none. A plug-in's failure ends the run and is returned
  // (result untouched); a plug-in whose process is gone
  // (RPC_S_CALL_FAILED, RPC_S_SERVER_UNAVAILABLE) is dropped and the frame
  // goes on. FrameI is the frame's internal interface (it derives from
  // IKFrame).
  template <class FrameI>
  HRESULT PluginsProcess(IUnknown* sender, IUnknown* frame, FrameI** result) {
    if (!frame || !result) return E_POINTER;
    CritSecGuard run(m_pluginsRunLock.Section());
    CComPtr<FrameI> current;
    if (FAILED(frame->QueryInterface(__uuidof(FrameI), reinterpret_cast<void**>(&current))) || !current)
      return E_NOINTERFACE;
    m_pluginsStats.Lap();
    XMLNodePtr config = ConfigNode();
    CoXMLNode* options = config.Get();
    const bool optimization = XMLParse::NodeAttributeBoolGet(options, u"plugins.optimization", true);
    if (XMLParse::NodeAttributeBoolGet(options, u"overlay_rms", false)) {
      CComPtr<IUnknown> replacement;
      if constexpr (requires(T* t, IUnknown* f, IUnknown** r, CoXMLNode* n) {
                      t->PluginsOverlayAudioRMS(f, r, n);
                    }) {
        Owner()->PluginsOverlayAudioRMS(current, &replacement, options);
      }
      if (replacement) TakeCurrent(current, replacement);
    }
    if (XMLParse::NodeAttributeBoolGet(options, u"overlay_timecode", false)) PluginsTimecodePrint(current);
    if (XMLParse::NodeAttributeBoolGet(options, u"overlay_waveform", false)) {
      if constexpr (requires(T* t, IUnknown* f, IUnknown** r, CoXMLNode* n) {
                      t->PluginsOverlayAudioWaveform(f, r, n);
                    }) {
        if (UnknownPtrIsEqualObject(current, frame)) {
          CComPtr<IUnknown> replacement;
          Owner()->PluginsOverlayAudioWaveform(current, &replacement, options);
          if (replacement) TakeCurrent(current, replacement);
        } else {
          Owner()->PluginsOverlayAudioWaveform(current, nullptr, options);
        }
      }
    }
    const DWORD process = GetCurrentProcessId();
    auto chain = Snapshot();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      IKPlugin* plugin = it->first;
      CComQIPtr<IKXProcess> processor(plugin);
      if (!processor) continue;
      const bool inPlace = optimization && !PluginIsForeign(plugin, process) && current &&
                           !UnknownPtrIsEqualObject(current, frame);
      IKFrame* offered = current ? static_cast<IKFrame*>(current.p) : nullptr;
      CComPtr<IKFrame> back;
      HRESULT hr = plugin->OnMediaReceive(it->second, sender, offered, inPlace ? nullptr : &back);
      if (FAILED(hr) && inPlace) hr = plugin->OnMediaReceive(it->second, sender, offered, &back);
      if (hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)) {
        SRWGuard g(m_pluginsListLock, true);
        const int index = IndexOfEntry(plugin);
        if (index >= 0) m_plugins.RemoveAt(index);
      } else if (FAILED(hr)) {
        return hr;
      }
      if (back) {
        CComPtr<FrameI> local;
        if (FAILED(FrameMakeLocal<FrameI>(back, &local, false)) || !local)
          back->QueryInterface(__uuidof(FrameI), reinterpret_cast<void**>(&local));
        current = local;  // a replacement without the interface leaves no frame
      }
    }
    if (current) {
      const HRESULT hr = current->QueryInterface(__uuidof(FrameI), reinterpret_cast<void**>(result));
      if (FAILED(hr)) return hr;
    }
    m_pluginsStats.LapAdd(1);
    int count = 0;
    {
      SRWGuard g(m_pluginsListLock, false);
      count = m_plugins.Count();
    }
    m_pluginsRunCount.store(count, std::memory_order_relaxed);
    m_pluginsRuns.fetch_add(1, std::memory_order_release);
    return count > 0 ? S_OK : S_FALSE;
  }

  // Writes "plugins.perf" (the lap statistics as text, with the rate) and
  // "plugins.count" (the chain's size at the last run) into the statistics
  // node when a run was added since the last time.
  void StatisticsRender() {
    const uint64_t runs = m_pluginsRuns.load(std::memory_order_acquire);
    if (runs == m_pluginsRendered.exchange(runs, std::memory_order_acq_rel)) return;
    if constexpr (requires(T* t) { t->StatisticsNodeGet(); }) {
      XMLNodePtr stat = Owner()->StatisticsNodeGet();
      if (!stat) return;
      OLECHAR text[160];
      m_pluginsStats.StatsText(text, true);
      stat->AttributeSet(u"plugins.perf", -1, static_cast<const OLECHAR*>(text), true);
      stat->AttributeSet(u"plugins.count", -1, static_cast<int32_t>(m_pluginsRunCount.load(std::memory_order_relaxed)),
                         true);
    }
  }

 protected:
  // The entries with references, in list order, taken under the list lock.
  std::vector<std::pair<CComPtr<IKPlugin>, LONGLONG>> Snapshot() {
    std::vector<std::pair<CComPtr<IKPlugin>, LONGLONG>> entries;
    SRWGuard g(m_pluginsListLock, false);
    entries.reserve(static_cast<size_t>(m_plugins.Count()));
    for (int i = 0; i < m_plugins.Count(); ++i) entries.emplace_back(m_plugins.KeyAt(i), m_plugins.ValueAt(i));
    return entries;
  }

 private:
  T* Owner() { return static_cast<T*>(this); }
  I* Self() { return static_cast<I*>(Owner()); }

  XMLNodePtr ConfigNode() {
    if constexpr (requires(T* t) { t->PluginsConfigNodeGet(); }) return Owner()->PluginsConfigNodeGet();
    else if constexpr (requires(T* t) { t->PropsRootGet(); }) return Owner()->PropsRootGet();
    else return {};
  }
  template <class FrameI>
  static void TakeCurrent(CComPtr<FrameI>& current, IUnknown* replacement) {
    CComPtr<FrameI> next;
    replacement->QueryInterface(__uuidof(FrameI), reinterpret_cast<void**>(&next));
    current = next;
  }
  // The entry of this very plug-in pointer (list lock held).
  int IndexOfEntry(IKPlugin* plugin) const {
    for (int i = 0; i < m_plugins.Count(); ++i)
      if (m_plugins.KeyAt(i) == plugin) return i;
    return -1;
  }

  CAutoCritSec m_pluginsRunLock;
  SRWLOCK m_pluginsListLock;
  OrderedPairList<IKPlugin> m_plugins;
  KAverageTime m_pluginsStats{30};  // its samples carry their own lock
  std::atomic<int> m_pluginsRunCount{0};
  std::atomic<uint64_t> m_pluginsRuns{0};      // runs so far
  std::atomic<uint64_t> m_pluginsRendered{0};  // runs the texts show
};
