// The live-input role of a card plug-in test: a capture object and one
// reader on its own thread that shows every frame to a StreamChecker and
// keeps its format and flags; what a test leaves out of the verdict its
// `trim` hook takes out of the view, and what else it keeps of a frame its
// `keep` hook takes (both called under `lock`). A test that sets a hook
// capturing its own members calls Stop() in its own destructor. Header only:
// a test that uses it links the simulated card core and the runtime module.
#pragma once

#include <gtest/gtest.h>

#include <atlbase.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "cardframes.h"
#include "signals.h"
#include "simcard/checker.h"
#include "simcard/rig.h"

namespace caldre::test {

struct CardLiveInput {
  CComPtr<IKXDevice> device;
  CComQIPtr<IKXSource_I> source;
  CComQIPtr<IKXProps> props;
  std::thread reader;
  std::atomic<bool> stop{false};
  Counter taken;
  LONGLONG id = 0;
  std::mutex lock;
  std::unique_ptr<simcard::StreamChecker> checker;
  std::vector<K_AV_PROPS> formats;
  std::vector<int> flags;
  std::function<void(CardFrameView&)> trim;
  std::function<void(IKXFrame*, const CardFrameView&, const K_TIME&)> keep;

  HRESULT Create(REFCLSID clsid) {
    const HRESULT hr = device.CoCreateInstance(clsid);
    source = device;
    props = device;
    // A put waits for the reader (the checker is slow under the
    // sanitizers): the verdict never depends on the reader's speed.
    if (props) props->PropsSet(CComBSTR(u"pull_mode.put_wait"), CComBSTR(u"2"));
    return hr;
  }
  // Subscribes a reader (16 buffers) and starts the thread; a failed
  // subscription fails the test.
  void Read(const simcard::Source& s, simcard::CheckerOptions options) {
#if defined(__SANITIZE_THREAD__)
    // A live capture waits for a slow reader only so long: under the thread
    // sanitizer the reader checks the marked rows only, to keep pace.
    options.depth = simcard::Depth::Marks;
#endif
    checker = std::make_unique<simcard::StreamChecker>(s, options);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
    reader = std::thread([this] {
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK || !f) continue;
        CardFrameView v = CardViewOf(f);
        K_AV_PROPS p{};
        f->KXAVPropsGet(&p, nullptr);
        K_TIME t{};
        f->KXTimeGet(&t);
        {
          std::lock_guard<std::mutex> g(lock);
          if (trim) trim(v);
          if (v.ok) checker->Frame(v.view);
          formats.push_back(p);
          flags.push_back(t.eFFlags);
          if (keep) keep(f, v, t);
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
