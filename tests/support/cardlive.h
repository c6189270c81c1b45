// The live-input role over a card plug-in's capture class, as the card
// module tests drive it: the object created by class identifier, one
// reader on its own thread that shows every frame to the simulated card
// core's checker and keeps what the test asks about (format, time flags,
// audio); with the apartment the tests' threads enter and the texts of
// BSTRs and properties. Header only; a test that uses it links the
// simulated card core.
#pragma once

#include <atlbase.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <typelib/devices.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/objects.h>

#include "cardframes.h"
#include "signals.h"
#include "simcard/checker.h"

namespace caldre::test {

// The calling thread in the multithreaded apartment (once per process).
inline void ComEnterMta() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline std::u16string BstrText(const CComBSTR& b) {
  return b.m_str ? std::u16string(b.m_str, b.Length()) : std::u16string();
}

// An object property's value text (empty when it has none).
inline std::u16string PropText(IKXProps* props, const OLECHAR* name) {
  CComBSTR v;
  props->PropsGet(CComBSTR(name), &v);
  return BstrText(v);
}

struct CardLiveInput {
  // What the reader kept of one frame.
  struct Taken {
    K_AV_PROPS format{};
    K_TIME time{};
    int samples = 0;
    std::vector<uint8_t> audio;  // kept when keepAudio is set
  };

  CComPtr<IKXDevice> device;
  CComQIPtr<IKXSource_I> source;
  CComQIPtr<IKXProps> props;
  std::thread reader;
  std::atomic<bool> stop{false};
  Counter taken;
  LONGLONG id = 0;
  std::mutex lock;  // guards what follows
  std::unique_ptr<simcard::StreamChecker> checker;
  std::vector<Taken> frames;
  bool keepAudio = false;
  // Called for every frame on the reader's thread (optional).
  std::function<void(IKXFrame*)> onFrame;

  HRESULT Create(const CLSID& clsid) {
    const HRESULT hr = device.CoCreateInstance(clsid);
    source = device;
    props = device;
    // A put waits for the reader (the checker is slow under the
    // sanitizers, and a free-running card delivers as fast as the plug-in
    // goes): up to 2 s beyond the frame's time, so the verdict never
    // depends on the reader's speed, even on a loaded machine.
    if (props) {
      props->PropsSet(CComBSTR(u"pull_mode.put_wait"), CComBSTR(u"2"));
      props->PropsSet(CComBSTR(u"pull_mode.wait_till_get"), CComBSTR(u"2000"));
    }
    return hr;
  }
  HRESULT Set(const OLECHAR* name, const OLECHAR* value) { return props->PropsSet(CComBSTR(name), CComBSTR(value)); }

  // Starts the reader; frames go to a checker of `s` when one is given.
  void Read(const simcard::Source* s, simcard::CheckerOptions options = {}) {
#if defined(__SANITIZE_THREAD__)
    options.depth = simcard::Depth::Marks;
#endif
    if (s) checker = std::make_unique<simcard::StreamChecker>(*s, options);
    if (source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")) != S_OK) return;
    reader = std::thread([this] {
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK || !f) continue;
        CardFrameView v = checker ? CardViewOf(f) : CardFrameView{};
        Taken t;
        f->KXAVPropsGet(&t.format, &t.samples);
        f->KXTimeGet(&t.time);
        if (keepAudio && t.samples > 0) {
          INT cb = 0;
          BYTE* bytes = nullptr;
          if (SUCCEEDED(f->KXAudioGetBytes(&cb, &bytes)) && bytes && cb > 0) t.audio.assign(bytes, bytes + cb);
        }
        if (onFrame) onFrame(f);
        {
          std::lock_guard<std::mutex> g(lock);
          if (checker && v.ok) checker->Frame(v.view);
          frames.push_back(std::move(t));
        }
        taken.Add();
      }
      source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  ~CardLiveInput() { Stop(); }
};

}  // namespace caldre::test
