// The device framework end to end: the test module's two classes activated
// through the manifest and driven only through their interfaces, in the two
// roles the framework's outside modules play. The renderer role pushes
// numbered frames into a playout object on output line n; the live-input
// role lists, selects and opens capture line n and reads on its own thread.
// The simulated card carries every frame from output n to input n.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>
#include <vfwmsgs.h>

#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "cardrig.h"
#include "signals.h"

namespace {

constexpr LONGLONG kPeriod = 400000;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

// A PAL UYVY frame with two 16-bit channels, its number in the first four
// bytes of the picture and in K_TIME.
CComPtr<IKXFrame> PalFrame(int n, int flags = 0) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return {};
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = eKVF_PAL;
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = 720;
  p.vidProps.nHeight = 576;
  p.vidProps.dblRate = 25.0;
  p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  std::vector<BYTE> audio(1920 * 4, 0x22);
  CComPtr<IKXFrame> f;
  if (FAILED(runtime->KXFrameCreateFromMem(&p, nullptr, 1920, audio.data(), &f, nullptr)) || !f) return {};
  INT cb = 0;
  BYTE* video = nullptr;
  f->KXVideoGetBytes(&cb, &video);
  if (video && cb >= 4) std::memcpy(video, &n, sizeof n);
  K_TIME t{};
  t.rtStartTime = n * kPeriod;
  t.rtEndTime = t.rtStartTime + kPeriod;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  f->KXTimeSet(&t);
  return f;
}

int NumberOf(IKXFrame* f) {
  K_TIME t{};
  return f && SUCCEEDED(f->KXTimeGet(&t)) ? static_cast<int>(t.rtStartTime / kPeriod) : -1;
}

// The renderer role: a playout object on output line `line`.
struct Renderer {
  CComPtr<IKXReceiver> receiver;
  CComQIPtr<IKXDevice> device;
  CComQIPtr<IKXProps> props;
  explicit Renderer(int line) {
    EXPECT_EQ(receiver.CoCreateInstance(CLSID_KXRenderTest), S_OK);
    device = receiver;
    props = receiver;
    if (device) EXPECT_EQ(device->DeviceSet(0, line, nullptr), S_OK);
  }
};

// The live-input role: a capture object with line `line` opened and one
// reader on its own thread that keeps what it takes.
struct LiveInput {
  CComPtr<IKXDevice> device;
  CComQIPtr<IKXSource_I> source;
  CComQIPtr<IKXProps> props;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::vector<int> numbers;
  std::vector<int> channels;
  caldre::test::Counter taken;
  LONGLONG id = 0;

  LiveInput() {
    EXPECT_EQ(device.CoCreateInstance(CLSID_KXCaptureTest), S_OK);
    source = device;
    props = device;
  }
  void Read(const OLECHAR* flags) {
    ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(flags)), S_OK);
    reader = std::thread([this] {
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        const HRESULT hr = source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr);
        if (hr != S_OK) continue;
        K_AV_PROPS p{};
        INT samples = 0;
        f->KXAVPropsGet(&p, &samples);
        numbers.push_back(NumberOf(f));
        channels.push_back(samples > 0 ? p.audProps.nChannels : 0);
        taken.Add();
      }
      source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  ~LiveInput() { Stop(); }
};

TEST(DeviceModule, TheLiveInputListsAndSelectsLines) {
  ComEnter();
  LiveInput live;
  ASSERT_TRUE(live.device && live.source && live.props);
  INT count = 0;
  EXPECT_EQ(live.device->DeviceGetCount(0, &count), S_OK);
  EXPECT_EQ(count, 4);
  CComBSTR name;
  INT busy = 0;
  EXPECT_EQ(live.device->DeviceGetByIndex(0, 2, &name, &busy), S_OK);
  EXPECT_EQ(std::u16string(name.m_str), u"Loop In 2");
  EXPECT_EQ(busy, 0);
  CComQIPtr<IKXObject> object(live.device);
  ASSERT_TRUE(object);
  eKState state = eKS_Error;
  EXPECT_EQ(object->KXStateGet(&state, nullptr), S_OK);
  EXPECT_EQ(state, eKS_Stopped) << "line 0 selected and open by the final construction";
  // Scripted: line 3 busy, line 1 fails to open.
  live.props->PropsSet(CComBSTR(u"loop.busy"), CComBSTR(u"3"));
  live.props->PropsSet(CComBSTR(u"loop.open_fail"), CComBSTR(u"1"));
  EXPECT_EQ(live.device->DeviceSet(0, 3, nullptr), HRESULT_FROM_WIN32(ERROR_BUSY));
  EXPECT_EQ(live.device->DeviceSet(0, 1, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(live.device->DeviceOpen(CComBSTR(u"video='Loop In 9'"), nullptr), E_INVALIDARG);
  // Format lists scripted by the line: only PAL and 1080i50 video, three audio formats.
  live.props->PropsSet(CComBSTR(u"loop.video_formats"), CComBSTR(u"4, 14"));
  live.props->PropsSet(CComBSTR(u"loop.audio_formats"), CComBSTR(u"3"));
  CComQIPtr<IKXFormat> format(live.device);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->FormatVideoGetCount(eKFT_Input, &count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(format->FormatAudioGetCount(eKFT_Input, &count), S_OK);
  EXPECT_EQ(count, 3);
  K_VID_PROPS pal{};
  pal.eVideoFormat = eKVF_PAL;
  EXPECT_EQ(format->FormatVideoSet(eKFT_Input, &pal), S_OK);
  K_VID_PROPS hd{};
  hd.eVideoFormat = eKVF_HD720_50p;
  EXPECT_EQ(format->FormatVideoSet(eKFT_Input, &hd), VFW_E_TYPE_NOT_ACCEPTED) << "the line takes PAL and 1080i50 only";
  // Free-threaded: the aggregated marshaler answers IMarshal.
  CComPtr<IUnknown> marshal;
  EXPECT_EQ(live.device->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
  EXPECT_EQ(object->KXStateGet(&state, nullptr), S_OK);
  EXPECT_EQ(state, eKS_Closed) << "the failed switch closed line 0, which stays selected";
  INT index = -1;
  EXPECT_EQ(live.device->DeviceGet(0, &index, nullptr), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(object->KXClose(), S_OK);
}

// The class's registry defaults are loaded over the constructor's.
TEST(DeviceModule, RegistryDefaultsOfTheClass) {
  ComEnter();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceTest", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const OLECHAR value[] = u"6";
  RegSetValueExW(key, u"output.buffers", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  LiveInput live;
  ASSERT_TRUE(live.props);
  CComBSTR buffers;
  live.props->PropsGet(CComBSTR(u"output.buffers"), &buffers);
  EXPECT_EQ(std::u16string(buffers.m_str ? buffers.m_str : u""), u"6");
  RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceTest");
}

// What output line n plays comes out of capture line n: a live capture
// takes up what is played from when it runs, so the player runs on its own
// thread and the reader must see an unbroken run of numbers, each frame with
// its audio; a device that asks for frames again loses none of them.
TEST(DeviceModule, OutputLineNArrivesOnCaptureLineN) {
  ComEnter();
  constexpr int kLine = 2, kFrames = 60;
  Renderer out(kLine);
  ASSERT_TRUE(out.receiver && out.device && out.props);
  // The first frame plays on the caller's thread: the output runs before
  // the input starts (a card's input follows the signal it finds).
  out.props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  ASSERT_EQ(out.receiver->ReceiverFramePut(PalFrame(0), -1, nullptr), S_OK);
  out.props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"3"));
  out.props->PropsSet(CComBSTR(u"loop.retry"), CComBSTR(u"2"));
  LiveInput live;
  ASSERT_TRUE(live.device);
  live.props->PropsSet(CComBSTR(u"pull_mode.put_wait"), CComBSTR(u"2"));
  ASSERT_EQ(live.device->DeviceOpen(CComBSTR(u"video='Loop In 2'"), nullptr), S_OK);
  INT index = -1;
  live.device->DeviceGet(0, &index, nullptr);
  EXPECT_EQ(index, kLine);
  live.Read(u"sync_reader buffers=8");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread player([&] {
    for (int n = 1; !stop.load(); ++n)
      if (out.receiver->ReceiverFramePut(PalFrame(n), -1, nullptr) != S_OK) ++refused;
  });
  const bool arrived = live.taken.WaitFor(kFrames, 30);
  stop = true;
  player.join();
  live.Stop();
  ASSERT_TRUE(arrived) << "taken " << live.taken.Get();
  EXPECT_EQ(refused.load(), 0);
  for (int i = 1; i < kFrames; ++i) ASSERT_EQ(live.numbers[i], live.numbers[i - 1] + 1) << "at " << i;
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(live.channels[i], 2) << i;
  CComBSTR retries;
  out.props->PropsGet(CComBSTR(u"stat::render.retries"), &retries);
  EXPECT_EQ(std::u16string(retries.m_str ? retries.m_str : u""), u"2");
  out.device->DeviceClose();
}

// On the process's rig (a real-time clock, output 0 cabled to input 0) a
// capture line follows the signal it finds: started before its cable's
// output runs, it waits for it. It must run before that output's first
// frame is sent, or the frame is gone from the cable with nothing counting
// it. Each round starts the output a few milliseconds before one of its
// boundaries, where a line that only looks for its signal now and then
// mostly comes too late.
TEST(DeviceModule, AnInputWaitingForItsSignalTakesTheFirstFramePlayed) {
  ComEnter();
  const std::shared_ptr<simcard::Rig> rig = caldre::test::RigInstall(R"({"clock": "realtime", "cards": [{"vendor":
    "test", "model": "LOOP-4", "serial": "LOOP", "connectors": [{"name": "out0", "kind": "sdi-out"}, {"name": "in0",
    "kind": "sdi-in"}]}], "cables": [{"from": "LOOP/out0", "to": "LOOP/in0", "latency_frames": 0}]})");
  ASSERT_TRUE(rig);
  struct Uninstall {
    ~Uninstall() { simcard::ProcessRigSet(nullptr); }
  } uninstall;
  constexpr int kRounds = 4, kFrames = 5;
  constexpr int64_t kFrameNs = 40000000, kAheadNs = 4000000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LiveInput live;
    ASSERT_TRUE(live.device);
    ASSERT_EQ(live.device->DeviceOpen(CComBSTR(u"video='Loop In 0'"), nullptr), S_OK);
    live.Read(u"sync_reader buffers=8");
    Renderer out(0);
    ASSERT_TRUE(out.receiver && out.props);
    out.props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
    for (;;) {
      const int64_t toBoundary = kFrameNs - rig->clock().NowNs() % kFrameNs;
      if (toBoundary <= kAheadNs) break;
      if (toBoundary > 2 * kAheadNs) std::this_thread::sleep_for(std::chrono::nanoseconds(toBoundary - 2 * kAheadNs));
    }
    // Each put waits for a free slot of the line: paced at the frame rate.
    for (int n = 0; n < kFrames + 2; ++n) ASSERT_EQ(out.receiver->ReceiverFramePut(PalFrame(n), -1, nullptr), S_OK);
    const bool arrived = live.taken.WaitFor(kFrames, 30);
    live.Stop();
    out.device->DeviceClose();
    ASSERT_TRUE(arrived) << "taken " << live.taken.Get();
    ASSERT_EQ(live.numbers[0], 0) << "the first frame played";
    // A put late for its boundary (slowed down) has the line send the last
    // frame again.
    for (int i = 1; i < kFrames; ++i) ASSERT_GE(live.numbers[i], live.numbers[i - 1]) << "at " << i;
  }
}

}  // namespace
