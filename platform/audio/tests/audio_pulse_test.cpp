// The endpoints against a real PulseAudio daemon that the program starts
// itself (tests/support): lists and defaults as the server has them, tones
// played into null sinks arriving sample-exact through loopback and source
// capture in every sample format, positions and time stamps, a stalled
// reader, a sink unloaded mid-capture, and servers that are killed, stopped
// or never answer.
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio_testutil.h"
#include "pulsetest.h"
#include "testsupport.h"

using namespace audiotest;
using caldre::test::PulseServer;

namespace {

constexpr REFERENCE_TIME kMs = 10000;

// Null sinks: "ci_out" and "ci_out2" share a description; "ci_mic_feed"
// feeds the microphone "ci_mic", a source of its own (a remap of the
// feed's monitor).
const char* kScript = CALDRE_PULSE_TEST_ENDPOINTS;

// The suite's daemon.
PulseServer* Suite() { return caldre::test::PulseSuiteTest::SuiteServer(); }

// Frames whose left sample counts up from `first` (16-bit, wrapping) and
// whose right one is the left with its low byte inverted, played into a
// sink.
class Tone {
 public:
  Tone(const std::string& sink, int frames, int first = 1) : player_(*Suite(), sink, Samples(frames, first)) {}
  int Result() { return player_.Result(); }

 private:
  static std::vector<int16_t> Samples(int frames, int first) {
    std::vector<int16_t> block;
    for (int i = 0; i < frames; ++i) {
      int16_t v = static_cast<int16_t>(first + i);
      block.push_back(v);
      block.push_back(static_cast<int16_t>(v ^ 0x00FF));
    }
    return block;
  }
  caldre::test::PulsePlayer player_;
};

class PulseTest : public caldre::test::PulseSuiteTest {
 protected:
  static void SetUpTestSuite() { SuiteServerStart(kScript); }

  ComScope com;
};

TEST_F(PulseTest, EndpointsAreTheServersSinksAndSources) {
  auto e = Enumerator();
  EXPECT_EQ(Names(e, eRender), (std::vector<std::u16string>{u"Speakers", u"Speakers", u"MicFeed"}));
  EXPECT_EQ(Names(e, eCapture), (std::vector<std::u16string>{u"Microphone"})) << "monitors are no capture endpoints";

  CComPtr<IMMDevice> d;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, &d), S_OK);
  EXPECT_EQ(Id(d), u"{0.0.0.00000000}.ci_out");
  d.Release();
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, &d), S_OK);
  EXPECT_EQ(Id(d), u"{0.0.1.00000000}.ci_mic");
  d.Release();

  // A monitor as the default source: no default capture endpoint.
  ASSERT_EQ(Suite()->Pactl("set-default-source ci_out.monitor"), 0);
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, &d), E_NOTFOUND);
  ASSERT_EQ(Suite()->Pactl("set-default-source ci_mic"), 0);
  EXPECT_EQ(e->GetDevice(u"{0.0.1.00000000}.ci_out.monitor", &d), E_NOTFOUND);

  auto out = DeviceNamed(e, eRender, "ci_out");
  ASSERT_TRUE(out);
  CComPtr<IAudioClient> client;
  ASSERT_EQ(out->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_EQ(x->dwChannelMask, static_cast<DWORD>(SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT));
  EXPECT_TRUE(IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, mix, nullptr),
            AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, mix, nullptr), S_OK);
  CoTaskMemFree(mix);
  REFERENCE_TIME latency = -1;
  EXPECT_EQ(client->GetStreamLatency(&latency), S_OK);
  EXPECT_GE(latency, 0);
  UINT32 frames = 0;
  EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
  EXPECT_EQ(frames, 1920u);

  // The server's virtual devices have no ports: an empty list, and no name
  // reaches the server.
  auto mic = DeviceNamed(e, eCapture, "ci_mic");
  ASSERT_TRUE(mic);
  std::vector<caldre::audio::EndpointPort> ports{{"x", u"x"}};
  std::string active = "x";
  EXPECT_EQ(caldre::audio::EndpointPortsGet(mic, &ports, &active), S_OK);
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(active, "");
  EXPECT_EQ(caldre::audio::EndpointPortSet(mic, "analog-input-linein"), E_INVALIDARG);
}

// The connection's main loop thread carries the name, not the thread that
// made the connection.
TEST_F(PulseTest, TheMainLoopThreadAloneIsNamed) {
  auto e = Enumerator();
  ASSERT_FALSE(Names(e, eRender).empty());  // connected
  char own[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, own), 0);
  EXPECT_STRNE(own, "caldre-pulse");
  int named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "caldre-pulse";
  }
  EXPECT_EQ(named, 1);
}

// The same tone through a sink's loopback and through a source, in each
// sample format the stream can be asked for.
TEST_F(PulseTest, TonesArriveSampleExact) {
  struct Case {
    const char* what;
    EDataFlow flow;
    const char* endpoint;
    const char* playInto;
    int bits;  // 0: the mix format
  } cases[] = {
      {"loopback, mix format", eRender, "ci_out", "ci_out", 0},
      {"loopback, 16-bit", eRender, "ci_out", "ci_out", 16},
      {"microphone, mix format", eCapture, "ci_mic", "ci_mic_feed", 0},
      {"microphone, 24-bit", eCapture, "ci_mic", "ci_mic_feed", 24},
      {"microphone, 32-bit", eCapture, "ci_mic", "ci_mic_feed", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WAVEFORMATEXTENSIBLE f = Wave(c.bits, 48000, 2, true, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
    Capture cap(c.flow, c.endpoint, c.bits ? &f : nullptr, 500 * kMs);  // room for a slow reader
    ASSERT_EQ(cap.init, S_OK);
    ASSERT_EQ(cap.client->Start(), S_OK);
    constexpr int kFrames = 24000;  // half a second
    {
      Tone tone(c.playInto, kFrames);
      ASSERT_EQ(cap.CollectTone(kFrames), S_OK);
      EXPECT_EQ(tone.Result(), 0);
    }
    cap.client->Stop();
    long start = cap.ToneStart();
    for (int i = 0; i < kFrames; ++i) {
      int16_t v = static_cast<int16_t>(1 + i);
      ASSERT_EQ(cap.samples[2 * (start + i)], v) << "frame " << i;
      ASSERT_EQ(cap.samples[2 * (start + i) + 1], static_cast<int16_t>(v ^ 0xFF)) << "frame " << i;
    }
    // Positions run on without gaps; nothing was lost.
    UINT64 next = cap.packets.front().position;
    for (const auto& p : cap.packets) {
      EXPECT_EQ(p.position, next);
      EXPECT_EQ(p.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
      next = p.position + p.frames;
    }
  }
}

// An event-driven render stream writing 16-bit stereo frames of the tone's
// shape (left counts up from 1, right is the left with its low byte
// inverted), a block at each wake-up, as much as there is room for.
class Render {
 public:
  explicit Render(const std::string& sink) {
    auto e = Enumerator();
    device = DeviceNamed(e, eRender, sink);
    if (!device) return;
    device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
    format = Wave(16, 48000, 2, true, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
    init = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100 * kMs, 0,
                              &format.Format, nullptr);
    if (FAILED(init)) return;
    client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render));
    client->SetEventHandle(event);
    client->GetBufferSize(&buffer);
  }
  ~Render() {
    render.Release();
    client.Release();
    CloseHandle(event);
  }
  // Writes up to `frames` more frames of the tone, as room allows.
  HRESULT Fill(int frames) {
    UINT32 padding = 0;
    HRESULT hr = client->GetCurrentPadding(&padding);
    if (FAILED(hr)) return hr;
    const UINT32 n = std::min<UINT32>(buffer - padding, static_cast<UINT32>(frames));
    if (n == 0) return S_OK;
    BYTE* data = nullptr;
    hr = render->GetBuffer(n, &data);
    if (FAILED(hr)) return hr;
    auto* s = reinterpret_cast<int16_t*>(data);
    for (UINT32 i = 0; i < n; ++i) {
      const int16_t v = static_cast<int16_t>(next + static_cast<int>(i));
      s[2 * i] = v;
      s[2 * i + 1] = static_cast<int16_t>(v ^ 0x00FF);
    }
    next += static_cast<int>(n);
    return render->ReleaseBuffer(n, 0);
  }
  // Plays frames until `total` are written.
  HRESULT PlayUntil(int total) {
    while (next - 1 < total) {
      HRESULT hr = Fill(total - (next - 1));
      if (FAILED(hr)) return hr;
      if (next - 1 < total && WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) return E_ABORT;
    }
    return S_OK;
  }

  CComPtr<IMMDevice> device;
  CComPtr<IAudioClient> client;
  CComPtr<IAudioRenderClient> render;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEXTENSIBLE format{};
  HRESULT init = E_FAIL;
  UINT32 buffer = 0;
  int next = 1;  // the counter of the next frame
};

// Frames written to a sink arrive on its monitor sample-exact; a writer
// that stalls leaves silence between, and nothing it wrote is lost.
TEST_F(PulseTest, RenderedFramesArriveOnTheMonitorSampleExact) {
  auto f16 = Wave(16, 48000, 2, true, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
  Capture cap(eRender, "ci_out2", &f16, 2000 * kMs);
  ASSERT_EQ(cap.init, S_OK);
  ASSERT_EQ(cap.client->Start(), S_OK);
  Render out("ci_out2");
  ASSERT_EQ(out.init, S_OK);
  EXPECT_EQ(out.buffer, 4800u) << "100 ms";
  ASSERT_EQ(out.Fill(out.buffer), S_OK) << "filled before the start";
  UINT32 padding = 0;
  ASSERT_EQ(out.client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, out.buffer);
  BYTE* data = nullptr;
  EXPECT_EQ(out.render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(out.client->Start(), S_OK);
  constexpr int kFirst = 24000, kTotal = 48000;
  ASSERT_EQ(out.PlayUntil(kFirst), S_OK);
  // The stall is what is tested: the writer writes nothing for 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(out.PlayUntil(kTotal), S_OK);
  // Everything written is in the monitor's samples, in order, the silence
  // of the underrun between.
  std::vector<int16_t> left;
  while (left.size() < static_cast<size_t>(kTotal)) {
    ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0) << "got " << left.size();
    ASSERT_EQ(cap.Drain(), S_OK);
    left.clear();
    for (size_t i = 0; i + 1 < cap.samples.size(); i += 2) {
      if (cap.samples[i] == 0 && cap.samples[i + 1] == 0) continue;
      ASSERT_EQ(cap.samples[i + 1], static_cast<int16_t>(cap.samples[i] ^ 0xFF)) << "frame " << i / 2;
      left.push_back(cap.samples[i]);
    }
  }
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(left[i], static_cast<int16_t>(1 + i)) << "frame " << i;
  EXPECT_EQ(out.client->Stop(), S_OK);
  EXPECT_EQ(out.client->Reset(), S_OK);
}

// Time stamps: each packet's first frame is stamped no later than the read,
// and the stamps advance with the samples: from one packet to the next the
// offset between them stays within 1 ms (a few scheduling outliers aside).
// The whole run need not keep one offset: on a loaded machine a timing
// report of the server that came late corrects the interpolated latency,
// and the offset steps once there (one pair of packets).
TEST_F(PulseTest, TimeStampsAdvanceWithTheSamples) {
  Capture cap(eRender, "ci_out");
  ASSERT_EQ(cap.init, S_OK);
  ASSERT_EQ(cap.client->Start(), S_OK);
  while (cap.packets.size() < 100) {
    ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(cap.Drain(), S_OK);
  }
  std::vector<LONGLONG> offsets;
  for (const auto& p : cap.packets) {
    EXPECT_LE(static_cast<LONGLONG>(p.qpc), p.readAt + 1000) << "stamped after the read";  // + clock reads' order
    offsets.push_back(static_cast<LONGLONG>(p.qpc) - static_cast<LONGLONG>(p.position * 10000000 / 48000));
  }
  size_t steady = 0;
  for (size_t i = 1; i < offsets.size(); ++i) steady += std::llabs(offsets[i] - offsets[i - 1]) <= 1 * kMs;
  EXPECT_GE(steady, (offsets.size() - 1) * 9 / 10) << "stamps advance with the samples' time line within 1 ms";
}

TEST_F(PulseTest, AStalledReaderLosesFramesAndIsTold) {
  Capture cap(eRender, "ci_out2");  // buffer: 4 periods, 40 ms
  ASSERT_EQ(cap.init, S_OK);
  ASSERT_EQ(cap.client->Start(), S_OK);
  while (cap.packets.size() < 5) {
    ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(cap.Drain(), S_OK);
  }
  size_t before = cap.packets.size();
  UINT64 expected = cap.packets.back().position + cap.packets.back().frames;
  // The stall itself is what is tested: the reader does not read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (cap.packets.size() < before + 10) {
    ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(cap.Drain(), S_OK);
  }
  auto flagged = std::find_if(cap.packets.begin() + before, cap.packets.end(), [](const Packet& p) {
    return (p.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
  });
  ASSERT_NE(flagged, cap.packets.end()) << "the packet after the loss is flagged";
  // What was kept (one buffer) came before it, continuous.
  for (auto p = cap.packets.begin() + before; p != flagged; ++p) {
    EXPECT_EQ(p->position, expected);
    expected = p->position + p->frames;
  }
  // The position moves on by the frames lost: about 300 ms less the buffer.
  EXPECT_GE(flagged->position, expected + 48 * 200);
  EXPECT_LE(flagged->position, expected + 48 * 1000);
  EXPECT_EQ(std::count_if(flagged + 1, cap.packets.end(),
                          [](const Packet& p) { return (p.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0; }),
            0);
}

TEST_F(PulseTest, ASinkUnloadedMidCaptureInvalidatesItsStreams) {
  std::string index;
  ASSERT_EQ(Suite()->Pactl("load-module module-null-sink sink_name=ci_gone sink_properties=device.description=Gone",
                            &index),
            0);
  Capture cap(eRender, "ci_gone");
  ASSERT_EQ(cap.init, S_OK);
  ASSERT_EQ(cap.client->Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0);
  ASSERT_EQ(cap.Drain(), S_OK);
  ASSERT_EQ(Suite()->Pactl("unload-module " + index), 0);
  // The stream fails rather than moving to another sink; the reader wakes.
  HRESULT hr = S_OK;
  for (int i = 0; i < 100 && hr == S_OK; ++i) {
    ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0);
    hr = cap.Drain();
  }
  EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 n;
  EXPECT_EQ(cap.capture->GetNextPacketSize(&n), AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD state = 0;
  EXPECT_EQ(cap.device->GetState(&state), S_OK);
  EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_NOTPRESENT));
  EXPECT_EQ(Names(Enumerator(), eRender).size(), 3u);
}

// Servers that fail: each test has a daemon of its own.
class PulseFailureTest : public PulseTest {};

TEST_F(PulseFailureTest, AKilledServerInvalidatesStreamsAndIsFoundAgainWhenBack) {
  auto own = std::make_unique<PulseServer>(kScript);
  ASSERT_TRUE(own->Started()) << own->Error();
  own->UseInEnvironment();
  caldre::audio::ServerDisconnect();
  Capture cap(eCapture, "ci_mic");
  ASSERT_EQ(cap.init, S_OK);
  ASSERT_EQ(cap.client->Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0);
  own->Kill();
  HRESULT hr = S_OK;
  for (int i = 0; i < 100 && hr == S_OK; ++i) {
    ASSERT_EQ(WaitForSingleObject(cap.event, 5000), WAIT_OBJECT_0) << "the watchdog wakes the reader";
    hr = cap.Drain();
  }
  EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
  auto e = Enumerator();
  CComPtr<IMMDeviceCollection> c;
  EXPECT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(cap.client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);

  // A server at the same place again: the next call connects anew.
  Suite()->UseInEnvironment();
  EXPECT_EQ(Names(e, eCapture), (std::vector<std::u16string>{u"Microphone"}));
}

TEST_F(PulseFailureTest, AStoppedServerTimesOutAndNeverHoldsUpStopOrRelease) {
  auto own = std::make_unique<PulseServer>(kScript);
  ASSERT_TRUE(own->Started()) << own->Error();
  own->UseInEnvironment();
  caldre::audio::ServerDisconnect();
  caldre::audio::ServerTimeoutSet(300);
  auto cap = std::make_unique<Capture>(eRender, "ci_out");
  ASSERT_EQ(cap->init, S_OK);
  ASSERT_EQ(cap->client->Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(cap->event, 5000), WAIT_OBJECT_0);
  own->Stop();
  // No data: the watchdog wakes the reader, which finds nothing.
  UINT32 n = 1;
  for (int i = 0; i < 100 && n; ++i) {
    ASSERT_EQ(WaitForSingleObject(cap->event, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(cap->Drain(), S_OK);
    ASSERT_EQ(cap->capture->GetNextPacketSize(&n), S_OK);
  }
  EXPECT_EQ(n, 0u);

  auto e = Enumerator();
  LARGE_INTEGER t0, t1, t2;
  QueryPerformanceCounter(&t0);
  CComPtr<IMMDeviceCollection> c;
  EXPECT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), AUDCLNT_E_SERVICE_NOT_RUNNING);
  QueryPerformanceCounter(&t1);
  EXPECT_GE(t1.QuadPart - t0.QuadPart, 300 * kMs) << "the time-out, not before";
  EXPECT_EQ(cap->client->Stop(), S_OK);
  cap.reset();
  QueryPerformanceCounter(&t2);
  EXPECT_LT(t2.QuadPart - t1.QuadPart, 300 * kMs) << "Stop and Release send and do not wait";

  own->Continue();
  caldre::audio::ServerTimeoutSet(5000);
  EXPECT_EQ(Names(e, eCapture), (std::vector<std::u16string>{u"Microphone"})) << "the connection lives on";
}

TEST_F(PulseFailureTest, ASocketThatNeverAnswersTimesOut) {
  caldre::test::SilentSocket silent;
  ASSERT_TRUE(silent.Listening());
  ::setenv("PULSE_SERVER", silent.Address().c_str(), 1);
  caldre::audio::ServerDisconnect();
  caldre::audio::ServerTimeoutSet(200);
  auto e = Enumerator();
  for (int i = 0; i < 2; ++i) {
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    CComPtr<IMMDevice> d;
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &d), AUDCLNT_E_SERVICE_NOT_RUNNING);
    QueryPerformanceCounter(&t1);
    EXPECT_GE(t1.QuadPart - t0.QuadPart, 200 * kMs);
  }
  caldre::audio::ServerDisconnect();
}

TEST_F(PulseFailureTest, ARenderStreamOfAKilledServerIsInvalidatedAndANewOneConnects) {
  auto own = std::make_unique<PulseServer>(kScript);
  ASSERT_TRUE(own->Started()) << own->Error();
  own->UseInEnvironment();
  caldre::audio::ServerDisconnect();
  {
    Render out("ci_out");
    ASSERT_EQ(out.init, S_OK);
    ASSERT_EQ(out.Fill(out.buffer), S_OK);
    ASSERT_EQ(out.client->Start(), S_OK);
    ASSERT_EQ(out.PlayUntil(9600), S_OK);
    own->Kill();
    HRESULT hr = S_OK;
    for (int i = 0; i < 100 && SUCCEEDED(hr); ++i) {
      ASSERT_EQ(WaitForSingleObject(out.event, 5000), WAIT_OBJECT_0) << "the watchdog wakes the writer";
      hr = out.Fill(480);
    }
    EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
  }
  Suite()->UseInEnvironment();
  Render again("ci_out");
  EXPECT_EQ(again.init, S_OK) << "the next stream connects anew";
}

}  // namespace
