// The live-input role of a card plug-in test: a capture object created by
// class identifier and one reader on its own thread that shows every frame
// to the simulated card core's checker (when the test gives it a source)
// and keeps each frame's format, time and flags, and its audio when asked.
// What a test leaves out of the verdict its `trim` hook takes out of the
// view, and what else it keeps of a frame its `keep` hook takes (both called
// under `lock`); `onFrame` sees every frame on the reader's thread before
// that. A test that sets a hook capturing its own members calls Stop() in
// its own destructor. Header only: a test that uses it links the simulated
// card core and the runtime module.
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
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "cardframes.h"
#include "cardobjects.h"
#include "signals.h"
#include "simcard/checker.h"
#include "simcard/rig.h"

namespace caldre::test {

// When a real-time card's removal comes, for a test that captures first:
// under the thread sanitizer on a loaded machine a capture's first frame
// comes up to two seconds after its start and its reader checks a frame in
// a third of a second, so the removal comes four times later there.
constexpr int RemovalAtMs(int ms) {
#if defined(__SANITIZE_THREAD__)
  return ms * 4;
#else
  return ms;
#endif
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
  std::vector<K_AV_PROPS> formats;  // each frame's format, in order
  std::vector<int> flags;           // each frame's time flags, in order
  bool keepAudio = false;
  std::function<void(IKXFrame*)> onFrame;
  std::function<void(CardFrameView&)> trim;
  std::function<void(IKXFrame*, const CardFrameView&, const K_TIME&)> keep;

  HRESULT Create(REFCLSID clsid) {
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

  // Subscribes a reader (16 buffers) and starts the thread; frames go to a
  // checker of `s` when one is given. A failed subscription fails the test.
  void Read(const simcard::Source* s, simcard::CheckerOptions options = {}) {
#if defined(__SANITIZE_THREAD__)
    // A live capture waits for a slow reader only so long: under the thread
    // sanitizer the reader checks the marked rows only, to keep pace.
    options.depth = simcard::Depth::Marks;
#endif
    if (s) checker = std::make_unique<simcard::StreamChecker>(*s, options);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=16")), S_OK);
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
          if (trim) trim(v);
          if (checker && v.ok) checker->Frame(v.view);
          formats.push_back(t.format);
          flags.push_back(t.time.eFFlags);
          if (keep) keep(f, v, t.time);
          frames.push_back(std::move(t));
        }
        taken.Add();
      }
      source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    });
  }
  void Read(const simcard::Source& s, simcard::CheckerOptions options) { Read(&s, options); }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  ~CardLiveInput() { Stop(); }
};

}  // namespace caldre::test
