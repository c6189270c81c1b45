// What the live input's tests share: numbered PAL frames played on an
// output line of the device test module, and the live input with a reader
// of its output on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/transport.h>

#include "signals.h"

namespace livetest {

inline constexpr LONGLONG kPeriod = 400000;

inline void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
inline std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A PAL UYVY frame with two 16-bit channels (a constant non-zero sample),
// its number in K_TIME (the capture line reads it back from the picture).
inline CComPtr<IKXFrame> PalFrame(int n) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return {};
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = eKVF_PAL;
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = 720;
  p.vidProps.nHeight = 576;
  p.vidProps.dblRate = 25.0;
  p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  std::vector<int16_t> audio(1920 * 2, 8000);
  CComPtr<IKXFrame> f;
  if (FAILED(runtime->KXFrameCreateFromMem(&p, nullptr, 1920, reinterpret_cast<BYTE*>(audio.data()), &f, nullptr)) ||
      !f)
    return {};
  INT cb = 0;
  BYTE* video = nullptr;
  f->KXVideoGetBytes(&cb, &video);
  if (video && cb >= 4) std::memcpy(video, &n, sizeof n);
  K_TIME t{};
  t.rtStartTime = n * kPeriod;
  t.rtEndTime = t.rtStartTime + kPeriod;
  f->KXTimeSet(&t);
  return f;
}

// Numbered frames played on output line `line` from a thread of their own;
// the first one plays on the caller's thread, so the output runs before an
// input opens (a card's input follows the signal it finds). Numbers count
// from `base` (lines told apart by their numbers). Unpaced, the player runs
// as fast as the loopback's free clock lets it; `paced` plays one frame per
// period of the line, as a real source does: a live input keeps up with its
// line's rate, not with a player faster than that (its reader of the line
// drops what it has no room for, as a live path must).
struct Player {
  CComPtr<IKXReceiver> receiver;
  CComQIPtr<IKXDevice> device;
  std::thread thread;
  std::atomic<bool> stop{false};
  explicit Player(int line, int base = 0, bool paced = false) {
    EXPECT_EQ(receiver.CoCreateInstance(CLSID_KXRenderTest), S_OK);
    device = receiver;
    CComQIPtr<IKXProps> props(receiver);
    if (!device || !props) return;
    EXPECT_EQ(device->DeviceSet(0, line, nullptr), S_OK);
    props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
    EXPECT_EQ(receiver->ReceiverFramePut(PalFrame(base), -1, nullptr), S_OK);
    props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"3"));
    thread = std::thread([this, base, paced] {
      auto next = std::chrono::steady_clock::now();
      for (int n = base + 1; !stop.load(); ++n) {
        if (paced) {
          next += std::chrono::microseconds(kPeriod / 10);
          std::this_thread::sleep_until(next);
        }
        receiver->ReceiverFramePut(PalFrame(n), -1, nullptr);
      }
    });
  }
  ~Player() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (device) device->DeviceClose();
  }
};

// What one reader of the live input's output saw of a frame.
struct Seen {
  int number = -1;
  bool live = false;
  int width = 0;
  int channels = 0;
  float level = -100.0f;
  int16_t sample = 0;  // the first sample of channel 0
  int16_t third = 0;   // the first sample of channel 2 (0 without one)
};

struct Live {
  CComPtr<IKDevice> device;
  CComQIPtr<IKObject> object;
  CComQIPtr<IKFormat> format;
  CComQIPtr<IKProps> props;
  CComQIPtr<IKXSource_I> source;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<Seen> seen;
  caldre::test::Counter taken;
  LONGLONG id = 0;

  Live() {
    EXPECT_EQ(device.CoCreateInstance(CLSID_KLive), S_OK);
    object = device;
    format = device;
    props = device;
    source = device;
  }
  ~Live() {
    Stop();
    if (object) object->ObjectClose();
  }
  std::vector<std::u16string> List(const OLECHAR* kind) {
    std::vector<std::u16string> names;
    INT n = 0;
    EXPECT_EQ(device->DeviceGetCount(0, CComBSTR(kind), &n), S_OK) << Ascii(kind);
    for (INT i = 0; i < n; ++i) {
      CComBSTR name;
      EXPECT_EQ(device->DeviceGetByIndex(0, CComBSTR(kind), i, &name, nullptr), S_OK);
      names.push_back(Text(name));
    }
    return names;
  }
  // The name as a BSTR of its full length (a NUL inside included).
  HRESULT Set(const OLECHAR* kind, const std::u16string& name) {
    CComBSTR value;
    value.Attach(SysAllocStringLen(name.data(), static_cast<UINT>(name.size())));
    return device->DeviceSet(CComBSTR(kind), value, nullptr);
  }
  std::u16string Get(const OLECHAR* kind) {
    CComBSTR name;
    EXPECT_EQ(device->DeviceGet(CComBSTR(kind), &name, nullptr), S_OK);
    return Text(name);
  }
  eKState State() {
    eKState s = eKS_Closed;
    object->ObjectStateGet(&s);
    return s;
  }
  std::u16string Prop(const OLECHAR* name) {
    CComBSTR value;
    props->PropsGet(CComBSTR(name), &value);
    return Text(value);
  }
  // A reader on the live input's output, on its own thread.
  void Read() {
    ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=8")), S_OK);
    reader = std::thread([this] {
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        if (source->SourceFrameGetByFlags(&id, &f, 1000000, nullptr) != S_OK || !f) continue;
        Seen s;
        K_TIME t{};
        f->KXTimeGet(&t);
        s.number = static_cast<int>(t.rtStartTime / kPeriod);
        s.live = (t.eFFlags & eKFF_Live) != 0;
        K_AV_PROPS p{};
        INT samples = 0;
        f->KXAVPropsGet(&p, &samples);
        s.width = p.vidProps.nWidth;
        s.channels = samples > 0 ? p.audProps.nChannels : 0;
        s.level = p.ancData.audOutput.arrVUMeter[0];
        INT cb = 0;
        BYTE* audio = nullptr;
        f->KXAudioGetBytes(&cb, &audio);
        if (audio && cb >= 2) std::memcpy(&s.sample, audio, sizeof s.sample);
        if (audio && s.channels > 2 && cb >= 6) std::memcpy(&s.third, audio + 4, sizeof s.third);
        {
          std::lock_guard<std::mutex> g(lock);
          seen.push_back(s);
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
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
};

// The capture lines of the test module as the live input lists them.
inline std::vector<std::u16string> TestLines() {
  Live live;
  return live.List(u"video");
}

}  // namespace livetest
