// The capture stream over the scripted endpoints: list names and the
// numbering of repeated names, choosing a device by name and position, the
// format negotiation (closest matches, refusals at each step, the order of
// the initialisation tries) with its statistics, and the capture thread
// (packets, discontinuities, no-data detection, a stream that cannot start).
#include "audio/wasapi.h"

#include <gtest/gtest.h>

#include <caldreaudio.h>
#include <ksmedia.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture_testutil.h"
#include "proptree/nodepath.h"

namespace {

using caldre::audio::FakeAudio;
using caldre::audio::FakeRefusal;
using caldre::audio::FakeStep;
using XMLParse::NodeAttributeStringGet;
using XMLParse::XMLNodePtr;

constexpr REFERENCE_TIME kMs = 10000;

FakeRefusal Refusal(FakeStep step, HRESULT result, int times) {
  FakeRefusal r;
  r.step = step;
  r.result = result;
  r.times = times;
  return r;
}

TEST(CaptureNames, NameIndexedAndNumbers) {
  struct Case {
    const char16_t* base;
    int index;
    char16_t c;
    const char16_t* suffix;
    std::u16string expected;
  } cases[] = {
      {u"Microphone", 2, u'(', nullptr, u"Microphone (2)"},
      {u"external_audio", 3, u'.', nullptr, u"external_audio.3"},
      {u"external_audio", 0, u'.', nullptr, u"external_audio"},
      {u"name", -1, u'(', u"x", u"name"},
      {u"name", 0, u'[', u"x", u"name[0]x"},
      {u"name", 4, u'<', nullptr, u"name<4>"},
      {u"name", 5, u'(', u".wav", u"name(5).wav"},
  };
  for (const Case& c : cases) {
    OLECHAR buffer[264];
    EXPECT_EQ(std::u16string(NameIndexed(c.base, c.index, buffer, c.c, c.suffix)), c.expected);
  }
  struct Number {
    const char16_t* text;
    bool number;
  } numbers[] = {{u"1", true}, {u"1.5", true}, {u"-1", true}, {u"", false}, {u"1a", false}, {u" 1", false}};
  for (const Number& n : numbers) EXPECT_EQ(IsNumberText(n.text), n.number) << std::u16string(n.text).size();
  EXPECT_EQ(std::u16string(WSTypeName(eWS_Capture_n_LoopbackDefault)), u"eWS_Capture_n_LoopbackDefault");
  EXPECT_EQ(std::u16string(WSTypeName(5)), u"eWS_UNKONWN");
}

class CaptureFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.EndpointAdd(eRender, "spk", u"Speakers");
    fake.EndpointAdd(eCapture, "mic", u"Microphone", 48000, 1);
    fake.EndpointAdd(eRender, "hdmi", u"Speakers", 44100, 6);
    fake.EndpointAdd(eCapture, "usb", u"Microphone", 48000, 2);
    fake.EndpointAdd(eCapture, "line", u"Line In");
    fake.DefaultSet(eRender, "spk");
    fake.DefaultSet(eCapture, "mic");
    node = capturetest::ObjectNode();
  }

  std::u16string Stat(const char16_t* name) {
    return NodeAttributeStringGet(node.Get(), (std::u16string(u"stat::") + name).c_str(), u"<none>");
  }

  // A capture stream of an owner that collects what its thread delivers.
  struct Collector : public KCaptureWASAPI<Collector> {
    std::mutex lock;
    std::vector<float> samples;
    std::atomic<int> packets{0};
    std::atomic<bool> noDataAtPacket{true};
    ~Collector() override { CaptureClose(false); }
    static int Callback(void* user, const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes) {
      auto* self = static_cast<Collector*>(user);
      std::lock_guard<std::mutex> g(self->lock);
      if (format->nBitsPerSample == -32) {
        const auto* f = reinterpret_cast<const float*>(data);
        self->samples.insert(self->samples.end(), f, f + bytes / 4);
      }
      self->noDataAtPacket = self->NoDataGet();
      ++self->packets;
      return 1;
    }
    HRESULT Start(const OLECHAR* name, XMLParse::CoXMLNode* props) {
      return CaptureStart(name, nullptr, props, &Callback, this);
    }
  };

  capturetest::ComScope com;
  FakeAudio fake;
  XMLNodePtr node;
};

TEST_F(CaptureFakeTest, ListsNumberRepeatedNamesAndKeepLoopbackEntriesLoopback) {
  struct Case {
    int mode;
    HRESULT result;
    std::vector<std::u16string> names;
  } cases[] = {
      {eWS_Render, S_OK, {u"Default Audio Device", u"Speakers", u"Speakers (2)"}},
      {eWS_Capture, S_OK, {u"Microphone", u"Microphone (2)", u"Line In"}},
      {eWS_Loopback, S_OK, {u"PC Sounds (Loopback)", u"Speakers (Loopback)", u"Speakers (2) (Loopback)"}},
      {eWS_Capture_n_Loopback, S_OK,
       {u"Microphone", u"Microphone (2)", u"Line In", u"PC Sounds (Loopback)", u"Speakers (Loopback)",
        u"Speakers (2) (Loopback)"}},
      {eWS_LoopbackDefault, S_OK, {u"PC Sounds (Loopback)"}},
      {eWS_Capture_n_LoopbackDefault, S_OK, {u"Microphone", u"Microphone (2)", u"Line In", u"PC Sounds (Loopback)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::u16string> names;
    EXPECT_EQ(AudioCaptureDevicesList(c.mode, names), c.result);
    EXPECT_EQ(names, c.names);
  }
  // Without a default render endpoint there is no default entry: the
  // default-only list is empty.
  fake.DefaultSet(eRender, "");
  std::vector<std::u16string> names;
  EXPECT_EQ(KAudioWASAPI::DeviceNamesGet(eWS_LoopbackDefault, names), S_FALSE);
  EXPECT_TRUE(names.empty());
  // A failed enumeration appends nothing.
  fake.Refuse(Refusal(FakeStep::EnumAudioEndpoints, AUDCLNT_E_SERVICE_NOT_RUNNING, 1));
  EXPECT_EQ(KAudioWASAPI::DeviceNamesGet(eWS_Capture, names), AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_TRUE(names.empty());
}

TEST_F(CaptureFakeTest, DevicesByNameAndPosition) {
  struct Case {
    const char16_t* name;
    HRESULT result;
    std::u16string device;  // "stat::wasapi.device"
    std::u16string kept;    // the name the stream keeps
    const char* endpoint;   // whose stream was initialised
  } cases[] = {
      {nullptr, S_OK, u"Microphone", u"", "mic"},
      {u"", S_OK, u"Microphone", u"", "mic"},
      {u"default", S_OK, u"Microphone", u"default", "mic"},
      {u"Microphone (2)", S_OK, u"Microphone", u"Microphone (2)", "usb"},
      {u"PC Sounds (Loopback)", S_OK, u"Speakers (Loopback)", u"PC Sounds (Loopback)", "spk"},
      {u"Speakers (2) (Loopback)", S_OK, u"Speakers (Loopback)", u"Speakers (2) (Loopback)", "hdmi"},
      {u"1", S_OK, u"Microphone", u"Microphone (2)", "usb"},
      {u"1.5", S_OK, u"Microphone", u"Microphone (2)", "usb"},
      {u"77", S_OK, u"Speakers (Loopback)", u"Speakers (2) (Loopback)", "hdmi"},  // past the end: the last
      {u"-1", E_UNEXPECTED, u"<none>", u"", nullptr},
      {u"microphone", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"<none>", u"", nullptr},  // names are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "(null)");
    KCaptureWASAPI<int> stream;
    ASSERT_EQ(KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, stream.DeviceListGet()), S_OK);
    XMLParse::NodeAttributeRemove(node.Get(), u"stat::wasapi.device");
    const size_t before = fake.InitializeCalls().size();
    EXPECT_EQ(stream.CaptureOpen(c.name, nullptr, node.Get()), c.result);
    EXPECT_EQ(Stat(u"wasapi.device"), c.device);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(stream.DeviceNameGetOpen(), c.kept);
      const auto calls = fake.InitializeCalls();
      ASSERT_GT(calls.size(), before);
      EXPECT_EQ(calls.back().endpoint, c.endpoint);
      const bool loopback = std::string(c.endpoint) == "spk" || std::string(c.endpoint) == "hdmi";
      EXPECT_EQ(calls.back().flags, loopback ? DWORD{AUDCLNT_STREAMFLAGS_LOOPBACK} : DWORD{AUDCLNT_STREAMFLAGS_EVENTCALLBACK});
      EXPECT_EQ(stream.LoopbackGet(), loopback);
    }
  }
  KCaptureWASAPI<int> stream;
  EXPECT_EQ(stream.CaptureOpen(u"Nope", nullptr, node.Get()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Stat(u"wasapi.device_not_found"), u"Nope");
  EXPECT_EQ(stream.CaptureOpen(u"3", nullptr, node.Get()), E_UNEXPECTED) << "a position in an empty list";
  fake.DefaultSet(eCapture, "");
  EXPECT_EQ(stream.CaptureOpen(u"default", nullptr, node.Get()), E_UNEXPECTED) << "no default capture endpoint";
}

TEST_F(CaptureFakeTest, TheOpenNegotiatesAndReportsTheFormat) {
  KCaptureWASAPI<int> stream;
  KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, stream.DeviceListGet());
  ASSERT_EQ(stream.CaptureOpen(u"Line In", nullptr, node.Get()), S_OK);
  const K_AUD_PROPS f = stream.CaptureFormatGet();
  EXPECT_EQ(f.nChannels, 2);
  EXPECT_EQ(f.nSamplesPerSec, 48000);
  EXPECT_EQ(f.nBitsPerSample, -32);
  EXPECT_EQ(Stat(u"wasapi.mix_format"), u"48000 Hz, 2 Ch, 32-bit (float)");
  EXPECT_EQ(Stat(u"wasapi.format"), u"48000 Hz, 2 Ch, 32-bit (float)");
  EXPECT_EQ(Stat(u"wasapi.device"), u"Line In");
  EXPECT_EQ(Stat(u"wasapi.min_period_msec"), u"3");
  EXPECT_EQ(Stat(u"wasapi.def_period_msec"), u"10");
  EXPECT_EQ(Stat(u"wasapi.use_period_msec"), u"0");
  EXPECT_EQ(Stat(u"wasapi.buffer_msec"), u"40") << "the buffer granted, four periods";
  EXPECT_EQ(Stat(u"wasapi.latency_msec"), u"0");
  // With nothing asked for, the first try is (0, 0) on the mix format.
  const auto calls = fake.InitializeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bufferDuration, 0);
  EXPECT_EQ(calls[0].periodicity, 0);
  EXPECT_EQ(calls[0].shareMode, AUDCLNT_SHAREMODE_SHARED);

  // A requested format overrides the mix format's fields that it sets.
  KCaptureWASAPI<int> asked;
  KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, asked.DeviceListGet());
  const K_AUD_PROPS want{0, 44100, 16, 0};
  ASSERT_EQ(asked.CaptureOpen(u"Line In", &want, node.Get()), S_OK);
  const K_AUD_PROPS g = asked.CaptureFormatGet();
  EXPECT_EQ(g.nChannels, 2);
  EXPECT_EQ(g.nSamplesPerSec, 44100);
  EXPECT_EQ(g.nBitsPerSample, 16);
}

// The initialisation tries: the requested format (or a closest match), the
// mix format, then 44.1 kHz 16-bit stereo, each with eight (buffer, period)
// pairs from the owner's wishes, the minimum, 10 ms and the default period.
TEST_F(CaptureFakeTest, InitialisationTriesComeInTheirOrder) {
  XMLParse::NodeAttributeIntSet(node.Get(), u"ext_audio.wasapi_buffer_msec", 50);
  XMLParse::NodeAttributeIntSet(node.Get(), u"ext_audio.wasapi_period_msec", 5);
  fake.Refuse(Refusal(FakeStep::Initialize, AUDCLNT_E_UNSUPPORTED_FORMAT, -1));
  const K_AUD_PROPS want{1, 32000, 16, 0};
  const WAVEFORMATEXTENSIBLE asked = WaveFormatExtensibleFromAudioProps(&want, static_cast<DWORD>(-1));
  const K_AUD_PROPS closeProps{1, 32000, 24, 0};
  const WAVEFORMATEXTENSIBLE closest = WaveFormatExtensibleFromAudioProps(&closeProps, static_cast<DWORD>(-1));
  fake.FormatAnswer(asked.Format, S_FALSE, &closest.Format);
  KCaptureWASAPI<int> stream;
  KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, stream.DeviceListGet());
  EXPECT_EQ(stream.CaptureOpen(u"Line In", &want, node.Get()), AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(Stat(u"wasapi.initialize_failed"), std::u16string(u"-2004287480"));
  const REFERENCE_TIME pairs[8][2] = {{50 * kMs, 5 * kMs}, {3 * kMs, 3 * kMs}, {10 * kMs, 10 * kMs},
                                      {10 * kMs, 10 * kMs}, {50 * kMs, 0},      {3 * kMs, 0},
                                      {10 * kMs, 0},        {10 * kMs, 0}};
  const int formats[3][3] = {{1, 32000, 24}, {2, 48000, 32}, {2, 44100, 16}};
  const auto calls = fake.InitializeCalls();
  ASSERT_EQ(calls.size(), 24u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].bufferDuration, pairs[i % 8][0]);
    EXPECT_EQ(calls[i].periodicity, pairs[i % 8][1]);
    EXPECT_EQ(calls[i].format.Format.nChannels, formats[i / 8][0]);
    EXPECT_EQ(calls[i].format.Format.nSamplesPerSec, static_cast<DWORD>(formats[i / 8][1]));
    EXPECT_EQ(calls[i].format.Format.wBitsPerSample, formats[i / 8][2]);
    EXPECT_EQ(calls[i].flags, DWORD{AUDCLNT_STREAMFLAGS_EVENTCALLBACK});
  }
  EXPECT_EQ(stream.CaptureIsRunning(), false);
}

// A requested format that the endpoint refuses outright is still tried
// first; the first success ends the tries.
TEST_F(CaptureFakeTest, ARefusedRequestIsStillTriedFirst) {
  const K_AUD_PROPS want{1, 32000, 16, 0};
  const WAVEFORMATEXTENSIBLE asked = WaveFormatExtensibleFromAudioProps(&want, static_cast<DWORD>(-1));
  fake.FormatAnswer(asked.Format, AUDCLNT_E_UNSUPPORTED_FORMAT, nullptr);
  fake.Refuse(Refusal(FakeStep::Initialize, AUDCLNT_E_UNSUPPORTED_FORMAT, 8));
  KCaptureWASAPI<int> stream;
  KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, stream.DeviceListGet());
  ASSERT_EQ(stream.CaptureOpen(u"Line In", &want, node.Get()), S_OK);
  const auto calls = fake.InitializeCalls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].format.Format.nSamplesPerSec, 32000u);
  EXPECT_EQ(calls[8].format.Format.nSamplesPerSec, 48000u) << "then the mix format";
  EXPECT_EQ(stream.CaptureFormatGet().nSamplesPerSec, 48000);
}

TEST_F(CaptureFakeTest, RefusalsAtEachStep) {
  struct Case {
    FakeStep step;
    HRESULT refusal;
    const char16_t* stat;  // the failure figure, or null
    std::u16string value;
  } cases[] = {
      {FakeStep::Activate, E_OUTOFMEMORY, u"wasapi.activate_failed", u"-2147024882"},
      {FakeStep::GetMixFormat, E_FAIL, nullptr, u""},
      {FakeStep::IsFormatSupported, AUDCLNT_E_UNSUPPORTED_FORMAT, u"wasapi.format_not_supported",
       u"48000 Hz, 1 Ch, 32-bit (float)"},
      {FakeStep::GetBufferSize, AUDCLNT_E_NOT_INITIALIZED, nullptr, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    fake.Refuse(Refusal(c.step, c.refusal, 1));
    KCaptureWASAPI<int> stream;
    KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, stream.DeviceListGet());
    EXPECT_EQ(stream.CaptureOpen(u"Microphone", nullptr, node.Get()), c.refusal);
    EXPECT_FALSE(stream.CaptureIsRunning()) << "a failed open leaves no stream";
    if (c.stat) {
      EXPECT_EQ(Stat(c.stat), c.value);
    }
    // The next open succeeds and removes the failure figures.
    EXPECT_EQ(stream.CaptureOpen(u"Microphone", nullptr, node.Get()), S_OK);
    for (const char16_t* failure :
         {u"wasapi.device_not_found", u"wasapi.activate_failed", u"wasapi.format_not_supported",
          u"wasapi.initialize_failed"}) {
      EXPECT_EQ(Stat(failure), u"<none>") << std::u16string(failure).size();
    }
  }
  // Exclusive mode is refused by the endpoints.
  XMLParse::NodeAttributeBoolSet(node.Get(), u"audio.exclusive_mode", true);
  KCaptureWASAPI<int> exclusive;
  KAudioWASAPI::DeviceListBuild(eWS_Capture_n_Loopback, exclusive.DeviceListGet());
  EXPECT_EQ(exclusive.CaptureOpen(u"Microphone", nullptr, node.Get()), AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
  EXPECT_EQ(Stat(u"wasapi.format_not_supported"), u"48000 Hz, 1 Ch, 32-bit (float)");
}

TEST_F(CaptureFakeTest, TheCaptureThreadDeliversPacketsAndCountsDiscontinuities) {
  struct Case {
    const char16_t* name;
    const char* endpoint;
  } cases[] = {{u"Line In", "line"}, {u"PC Sounds (Loopback)", "spk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    XMLParse::NodeAttributeRemove(node.Get(), u"stat::wasapi.discontinuity");
    Collector stream;
    ASSERT_EQ(stream.Start(c.name, node.Get()), S_OK);
    for (int i = 0; i < 1000 && fake.StreamCount(c.endpoint, true) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fake.StreamCount(c.endpoint, true), 1);
    std::vector<float> sent;
    for (int p = 0; p < 3; ++p) {
      const std::vector<float> packet = capturetest::TonePacket(p * 480, 480);
      sent.insert(sent.end(), packet.begin(), packet.end());
      fake.Feed(c.endpoint, packet.data(), 480, p == 2 ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0);
      for (int i = 0; i < 2000 && stream.packets < p + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(stream.packets, 3);
    stream.CaptureClose(false);
    EXPECT_EQ(stream.samples, sent);
    EXPECT_EQ(Stat(u"wasapi.discontinuity"), u"1");
    EXPECT_NE(Stat(u"wasapi.real_period").find(u"fps"), std::u16string::npos);
    EXPECT_NE(Stat(u"wasapi.ac_ap_sync"), u"<none>");
  }
}

// A polled loopback stream sleeps a packet's length less 1 ms after each
// packet, but not while more packets wait: 32 queued 10 ms packets come in
// far less than the 31 sleeps (279 ms) they would otherwise take.
TEST_F(CaptureFakeTest, APolledReaderThatFellBehindCatchesUpAtOnce) {
  XMLParse::NodeAttributeIntSet(node.Get(), u"ext_audio.wasapi_buffer_msec", 400);
  Collector stream;
  ASSERT_EQ(stream.Start(u"PC Sounds (Loopback)", node.Get()), S_OK);
  for (int i = 0; i < 1000 && fake.StreamCount("spk", true) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One packet first, so that the thread is in its sleep after a packet.
  fake.Feed("spk", capturetest::TonePacket(0, 480).data(), 480);
  for (int i = 0; i < 2000 && stream.packets < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(stream.packets, 1);
  for (int p = 1; p <= 32; ++p) fake.Feed("spk", capturetest::TonePacket(p * 480, 480).data(), 480);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000 && stream.packets < 33; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(stream.packets, 33);
  EXPECT_LT(ms, 200) << "no sleep while packets wait";
  EXPECT_EQ(Stat(u"wasapi.discontinuity"), u"<none>");
}

// A stream whose device stops delivering reports "no data" after 32 empty
// polls (loopback) or 128 empty wake-ups (event-driven, woken by the
// endpoints' watchdog); the next packet clears it.
TEST_F(CaptureFakeTest, ASilentDeviceIsReportedAsNoData) {
  for (const char* endpoint : {"line", "spk"}) {
    SCOPED_TRACE(endpoint);
    Collector stream;
    ASSERT_EQ(stream.Start(std::string(endpoint) == "spk" ? u"PC Sounds (Loopback)" : u"Line In", node.Get()), S_OK);
    for (int i = 0; i < 2000 && !stream.NoDataGet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stream.NoDataGet());
    fake.Feed(endpoint, capturetest::TonePacket(0, 480).data(), 480);
    for (int i = 0; i < 2000 && stream.packets == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stream.packets, 1);
    EXPECT_FALSE(stream.noDataAtPacket) << "a packet clears it";
    // A removed device fails its stream: no data again.
    fake.EndpointRemove(endpoint);
    for (int i = 0; i < 2000 && !stream.NoDataGet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stream.NoDataGet());
  }
}

// A stream that cannot start (no capture service, no event, no start) is
// "no data" at once, and its thread waits for the stop instead of using a
// client it has not got.
TEST_F(CaptureFakeTest, AStreamThatCannotStartIsNoData) {
  for (FakeStep step : {FakeStep::GetService, FakeStep::SetEventHandle, FakeStep::Start}) {
    SCOPED_TRACE(static_cast<int>(step));
    fake.Refuse(Refusal(step, E_FAIL, 1));
    Collector stream;
    ASSERT_EQ(stream.Start(u"Line In", node.Get()), S_OK);
    for (int i = 0; i < 2000 && !stream.NoDataGet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stream.NoDataGet());
    stream.CaptureClose(false);  // joins the waiting thread
    EXPECT_EQ(fake.StreamCount("line", true), 0);
  }
}

}  // namespace
