// KExtAudioImpl<T>: the external-audio part of a media object T (the file
// object fills it; the composer's stays empty). It keeps one started
// KAudioInserter per device named in the object's properties
// "external_audio", "external_audio.1" ... "external_audio.31" and lets each
// fill every output frame.
//
// Properties (of the node handed to ExtAudioSync, the object's "object"
// node): the key's value names the device (a list name or position,
// docs/audio.md; empty values, URLs and absolute paths start nothing);
// key + ".master" (integer, -1): above 0 the inserter paces the frames
// (waits up to 300 ms for audio), 0 it waits at most a quarter frame,
// negative: master unless the frame's format is locked; key +
// ".insert_to_channels": the target channels.
//
// Locks: the map lock (SRW) is held shared by the per-frame step for its
// whole pass and exclusively only to change the map; a second lock
// serialises the changes, so a device being opened or an inserter being
// joined never holds up the frames. Inserters taken out of the map are
// released after the map lock.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "audio/inserter.h"
#include "proptree/nodepath.h"
#include "proptree/services.h"
#include "runtime/frametime.h"
#include "runtime/holders.h"
#include "runtime/paths.h"
#include "runtime/synchro.h"
#include "typelib/frames.h"

// The most keys the part reads: the base key and .1 to .31.
inline constexpr int kExtAudioMaxKeys = 32;

template <class T>
class KExtAudioImpl {
 public:
  KExtAudioImpl() { InitializeSRWLock(&m_extAudioLock); }
  ~KExtAudioImpl() { ExtAudioClear(); }
  KExtAudioImpl(const KExtAudioImpl&) = delete;
  KExtAudioImpl& operator=(const KExtAudioImpl&) = delete;

  // Whether any inserter runs.
  bool ExtAudioActive() {
    SRWGuard guard(m_extAudioLock, false);
    return !m_extAudio.empty();
  }
  int ExtAudioCount() {
    SRWGuard guard(m_extAudioLock, false);
    return static_cast<int>(m_extAudio.size());
  }

  // Drops every inserter (each stops its capture).
  void ExtAudioClear() {
    CritSecGuard change(m_extAudioChange.Section());
    Map dropped;
    {
      SRWGuard guard(m_extAudioLock, true);
      dropped.swap(m_extAudio);
      m_extAudioNode.Clear();
    }
  }

  // The device names of a list mode (eWS_Capture_n_LoopbackDefault for the
  // file object) become the options of property `name` of the node. The
  // number of names, or the enumeration's error.
  int ExtAudioOptionsFill(XMLParse::CoXMLNode* node, int mode, const OLECHAR* name) {
    if (!node || !name) return E_INVALIDARG;
    std::vector<std::u16string> names;
    const HRESULT hr = KAudioWASAPI::DeviceNamesGet(mode, names);
    if (FAILED(hr)) return hr;
    XMLParse::PropsInfoDefine(node, name, names, nullptr, false);
    return static_cast<int>(names.size());
  }

  // Brings the inserters in line with the node: an inserter whose key no
  // longer holds its device name goes; every key whose value names a device
  // and has no inserter gets a started one (opened in `requested`, or the
  // device's own format when none). A failed start is left out. The
  // number of inserters; -1 without a node.
  int ExtAudioSync(XMLParse::CoXMLNode* node, const OLECHAR* base, const K_AUD_PROPS* requested) {
    if (!node) return -1;
    if (!base || !*base) base = u"external_audio";
    CritSecGuard change(m_extAudioChange.Section());
    Map dropped;
    std::vector<std::pair<std::u16string, std::u16string>> wanted;
    {
      SRWGuard guard(m_extAudioLock, true);
      m_extAudioNode = XMLParse::XMLNodePtr(node);
      for (auto it = m_extAudio.begin(); it != m_extAudio.end();) {
        if (XMLParse::NodeAttributeStringGet(node, it->first.c_str()) != it->second.device) {
          auto next = std::next(it);
          dropped.insert(m_extAudio.extract(it));
          it = next;
        } else {
          ++it;
        }
      }
      for (int i = 0; i < kExtAudioMaxKeys; ++i) {
        OLECHAR buffer[264];
        const std::u16string key = NameIndexed(base, i, buffer, u'.');
        bool found = false;
        std::u16string value = XMLParse::NodeAttributeStringGet(node, key.c_str(), nullptr, &found);
        if (!found || value.empty() || PathIsAbsolute(value.c_str()) || m_extAudio.count(key)) continue;
        wanted.emplace_back(key, std::move(value));
      }
    }
    dropped.clear();  // joins their capture threads outside the map lock
    // Devices open outside the map lock: frames keep flowing meanwhile.
    Map started;
    for (auto& [key, device] : wanted) {
      KAudioInserter* inserter = nullptr;
      if (FAILED(KAudioInserter::CreateInstance(&inserter))) continue;
      const HRESULT hr = inserter->InserterStart(device.c_str(), requested, node);
      if (SUCCEEDED(hr)) {
        Entry& entry = started[key];
        entry.device = device;
        entry.inserter = inserter;
      }
      inserter->Release();  // a failed start destroys it here
    }
    SRWGuard guard(m_extAudioLock, true);
    m_extAudio.merge(started);
    return static_cast<int>(m_extAudio.size());
  }

  // Per output frame: every inserter in key order fills the frame (insert
  // mode, its ".insert_to_channels", a master waiting for audio, others at
  // most a quarter of the frame period). 1 when no inserter runs, else 0;
  // an inserter's failure leaves the frame to the next.
  int ExtAudioProcessFrame(IUnknown* frame) {
    SRWGuard guard(m_extAudioLock, false);
    if (m_extAudio.empty() || !frame) return 1;
    CComPtr<IKXFrame> kx;
    if (FAILED(frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&kx))) || !kx) return 1;
    K_AV_PROPS props{};
    kx->KXAVPropsGet(&props, nullptr);
    const LONGLONG period = FrameTimeFromRate(props.vidProps.dblRate, 333667);
    XMLParse::CoXMLNode* node = m_extAudioNode.Get();
    for (auto& [key, entry] : m_extAudio) {
      int master = node ? XMLParse::NodeAttributeIntGet(node, (key + u".master").c_str(), -1) : -1;
      if (master < 0) master = props.bLocked ? 0 : 1;
      const LONGLONG wait = master > 0 ? -1 : period / 4;
      const std::u16string channels =
          node ? XMLParse::NodeAttributeStringGet(node, (key + u".insert_to_channels").c_str()) : std::u16string();
      entry.inserter->AudioInsert(frame, true, channels.c_str(), wait);
    }
    return 0;
  }

 private:
  struct Entry {
    std::u16string device;
    CAutoObj<KAudioInserter> inserter;
  };
  using Map = std::map<std::u16string, Entry>;

  SRWLOCK m_extAudioLock;
  CAutoCritSec m_extAudioChange;
  Map m_extAudio;
  XMLParse::XMLNodePtr m_extAudioNode;
};
