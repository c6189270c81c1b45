// The live input through its interfaces, activated through the manifest
// with the device framework's test module beside it (four loopback lines:
// what output line n plays arrives on capture line n): the kinds and their
// choices by name, the states, the input formats of the line, every frame
// of an output line arriving in order through the live input's output with
// the live flag, crop, track gains and levels, a persisted choice reloaded,
// and lines switched and closed while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>
#include <typelib/transport.h>

#include "signals.h"

namespace {

constexpr LONGLONG kPeriod = 400000;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A PAL UYVY frame with two 16-bit channels (a constant non-zero sample),
// its number in K_TIME (the capture line reads it back from the picture).
CComPtr<IKXFrame> PalFrame(int n) {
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
// input opens (a card's input follows the signal it finds).
struct Player {
  CComPtr<IKXReceiver> receiver;
  CComQIPtr<IKXDevice> device;
  std::thread thread;
  std::atomic<bool> stop{false};
  explicit Player(int line) {
    EXPECT_EQ(receiver.CoCreateInstance(CLSID_KXRenderTest), S_OK);
    device = receiver;
    CComQIPtr<IKXProps> props(receiver);
    if (!device || !props) return;
    EXPECT_EQ(device->DeviceSet(0, line, nullptr), S_OK);
    props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
    EXPECT_EQ(receiver->ReceiverFramePut(PalFrame(0), -1, nullptr), S_OK);
    props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"3"));
    thread = std::thread([this] {
      for (int n = 1; !stop.load(); ++n) receiver->ReceiverFramePut(PalFrame(n), -1, nullptr);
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
  int16_t sample = 0;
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
std::vector<std::u16string> TestLines() {
  Live live;
  return live.List(u"video");
}

TEST(Live, KindsListInAStableOrderAndChooseOnlyByName) {
  ComEnter();
  Live live;
  ASSERT_TRUE(live.device && live.object && live.format && live.props && live.source);
  INT kinds = 0;
  EXPECT_EQ(live.device->DeviceGetCount(1, nullptr, &kinds), S_OK);
  ASSERT_EQ(kinds, 5);
  const std::u16string expected[] = {u"video", u"video::line-in", u"audio", u"ext_audio", u"audio::line-in"};
  for (INT i = 0; i < kinds; ++i) {
    CComBSTR name;
    EXPECT_EQ(live.device->DeviceGetByIndex(1, nullptr, i, &name, nullptr), S_OK);
    EXPECT_EQ(Text(name), expected[i]);
  }
  // Only the test module is in the manifest: its four lines, in its order,
  // the same at every read.
  const std::vector<std::u16string> lines = live.List(u"video");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(live.List(u"video"), lines);
  EXPECT_EQ(live.Get(u"video"), u"");
  EXPECT_EQ(live.List(u"audio"), std::vector<std::u16string>{}) << "no line: no audio choice";
  EXPECT_EQ(live.Set(u"audio", u"<No Audio>"), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));

  EXPECT_EQ(live.Set(u"video", lines[2]), S_OK);
  EXPECT_EQ(live.Get(u"video"), lines[2]);
  struct Case {
    const OLECHAR* kind;
    std::u16string name;
    HRESULT hr;
  };
  const Case refused[] = {
      {u"video", u"Loop In 9", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"video", lines[1] + u" ", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"video", std::u16string(lines[1]).append(1, u'\0'), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"audio", u"<from video>", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"ext_audio", u"No Such Microphone", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"audio::line-in", u"Line 1", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"video::line-in", u"sdi", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"screen", u"x", E_INVALIDARG},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(live.Set(c.kind, c.name), c.hr) << Ascii(c.kind);
    EXPECT_EQ(live.Get(u"video"), lines[2]) << "a refused name changes nothing";
  }
  // The line's audio choice.
  EXPECT_EQ(live.List(u"audio"), (std::vector<std::u16string>{u"<From Video>", u"<No Audio>"}));
  EXPECT_EQ(live.Get(u"audio"), u"<From Video>");
  EXPECT_EQ(live.Set(u"audio", u"<No Audio>"), S_OK);
  EXPECT_EQ(live.Get(u"audio"), u"<No Audio>");
  // The test lines have no "line-in" schema; the audio layer lists no ports.
  EXPECT_TRUE(live.List(u"video::line-in").empty());
  EXPECT_TRUE(live.List(u"audio::line-in").empty());
  EXPECT_EQ(live.props->PropsSet(CComBSTR(u"line-in"), CComBSTR(u"sdi")), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // External audio: "<None>" first, and chosen when nothing is.
  const std::vector<std::u16string> ext = live.List(u"ext_audio");
  ASSERT_FALSE(ext.empty());
  EXPECT_EQ(ext[0], u"<None>");
  EXPECT_EQ(live.Get(u"ext_audio"), u"<None>");
  EXPECT_EQ(live.Set(u"ext_audio", u"<None>"), S_OK);
  EXPECT_EQ(live.Get(u"ext_audio"), u"<None>");
  // "<None>" and the empty name choose no line.
  EXPECT_EQ(live.Set(u"video", u"<None>"), S_OK);
  EXPECT_EQ(live.Get(u"video"), u"");
  EXPECT_EQ(live.Set(u"video", lines[0]), S_OK);
  EXPECT_EQ(live.Set(u"video", u""), S_OK);
  EXPECT_EQ(live.Get(u"video"), u"");
  EXPECT_EQ(live.device->DeviceShowProps(CComBSTR(u"video"), nullptr, 0), E_NOTIMPL);
}

TEST(Live, StatesFollowTheLine) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  Live live;
  EXPECT_EQ(live.State(), eKS_Closed);
  EXPECT_EQ(live.object->ObjectStart(nullptr), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
  EXPECT_EQ(live.State(), eKS_Error);
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_EQ(live.State(), eKS_Closed);
  ASSERT_EQ(live.Set(u"video", lines[1]), S_OK);
  EXPECT_EQ(live.State(), eKS_Closed) << "chosen is not started";
  EXPECT_EQ(live.object->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(live.State(), eKS_Running);
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_EQ(live.State(), eKS_Closed);
  EXPECT_EQ(live.Get(u"video"), lines[1]) << "the choice outlives the close";
  // Started again: the line is made anew.
  EXPECT_EQ(live.object->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(live.State(), eKS_Running);
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
}

// A line that fails to open while the input runs on its class's object
// leaves the input in the error state; a close and a start on another line
// bring it back.
TEST(Live, ALineThatFailsPutsTheInputInTheErrorState) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  Player player(3);
  Live live;
  ASSERT_EQ(live.Set(u"video", lines[1]), S_OK);
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  const HRESULT refused =
      live.device->DeviceSet(CComBSTR(u"video"), CComBSTR(lines[2].c_str()), CComBSTR(u"loop.open_fail='2'"));
  EXPECT_TRUE(FAILED(refused)) << std::hex << refused;
  EXPECT_EQ(live.State(), eKS_Error);
  EXPECT_EQ(live.Get(u"video"), lines[1]) << "the failed line is not the choice";
  EXPECT_EQ(live.Prop(u"stat::live.line_failed"), u"1");
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_EQ(live.State(), eKS_Closed);
  ASSERT_EQ(live.Set(u"video", lines[3]), S_OK);
  live.Read();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(live.State(), eKS_Running);
  EXPECT_TRUE(live.taken.WaitFor(3, 30));
  live.Stop();
}

TEST(Live, TheInputSlotIsTheLinesFormats) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  Live live;
  INT n = -1;
  EXPECT_EQ(live.format->FormatVideoGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 0) << "no line: no formats";
  K_VID_PROPS v{};
  EXPECT_EQ(live.format->FormatVideoGet(eKFT_Input, &v, nullptr, nullptr), S_FALSE);
  ASSERT_EQ(live.Set(u"video", lines[0]), S_OK);
  // The line's own lists, entry by entry.
  CComPtr<IKXDevice> line;
  ASSERT_EQ(line.CoCreateInstance(CLSID_KXCaptureTest), S_OK);
  ASSERT_TRUE(SUCCEEDED(line->DeviceSet(0, 0, nullptr)));
  CComQIPtr<IKXFormat> lineFormat(line);
  ASSERT_TRUE(lineFormat);
  INT expected = 0;
  lineFormat->FormatVideoGetCount(eKFT_Input, &expected);
  EXPECT_EQ(live.format->FormatVideoGetCount(eKFT_Input, &n), S_OK);
  ASSERT_EQ(n, expected);
  ASSERT_GT(n, 1);
  for (INT i = 0; i < n; ++i) {
    K_VID_PROPS mine{}, theirs{};
    CComBSTR a, b;
    EXPECT_EQ(live.format->FormatVideoGetByIndex(eKFT_Input, i, &mine, &a), S_OK);
    lineFormat->FormatVideoGetByIndex(eKFT_Input, i, &theirs, &b);
    EXPECT_EQ(Text(a), Text(b)) << i;
    EXPECT_EQ(mine.eVideoFormat, theirs.eVideoFormat) << i;
  }
  // A choice goes to the line and comes back from it.
  K_VID_PROPS second{};
  ASSERT_EQ(live.format->FormatVideoGetByIndex(eKFT_Input, 1, &second, nullptr), S_OK);
  ASSERT_EQ(live.format->FormatVideoSet(eKFT_Input, &second), S_OK);
  K_VID_PROPS got{};
  INT index = -1;
  live.format->FormatVideoGet(eKFT_Input, &got, &index, nullptr);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(got.eVideoFormat, second.eVideoFormat);
  INT audio = -1;
  EXPECT_EQ(live.format->FormatAudioGetCount(eKFT_Input, &audio), S_OK);
  INT lineAudio = -2;
  lineFormat->FormatAudioGetCount(eKFT_Input, &lineAudio);
  EXPECT_EQ(audio, lineAudio);
  line->DeviceClose();
}

// Every frame output line n plays arrives, in order, through the live
// input's output on capture line n, marked live, with its audio measured.
TEST(Live, EveryFrameOfTheOutputLineArrivesInOrder) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  constexpr int kLine = 2, kFrames = 50;
  Player player(kLine);
  Live live;
  ASSERT_EQ(live.Set(u"video", lines[kLine]), S_OK);
  live.Read();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  ASSERT_TRUE(live.taken.WaitFor(kFrames, 30)) << "taken " << live.taken.Get();
  live.Stop();
  const std::vector<Seen> seen = live.Snapshot();
  for (int i = 1; i < kFrames; ++i) ASSERT_EQ(seen[i].number, seen[i - 1].number + 1) << "at " << i;
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(seen[i].live) << i;
    EXPECT_EQ(seen[i].width, 720) << i;
    EXPECT_EQ(seen[i].channels, 2) << i;
    EXPECT_GT(seen[i].level, -100.0f) << i;
    EXPECT_EQ(seen[i].sample, 8000) << i;
  }
  EXPECT_EQ(live.State(), eKS_Running);
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_EQ(live.State(), eKS_Closed);
}

// "object::crop" cuts the picture; a muted track silences the samples and
// the meters.
TEST(Live, CropAndTrackGainsShapeTheOutput) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  constexpr int kLine = 1;
  Player player(kLine);
  Live live;
  ASSERT_EQ(live.props->PropsSet(CComBSTR(u"object::crop"), CComBSTR(u"50%,0,0,0")), S_OK);
  ASSERT_EQ(live.Set(u"video", lines[kLine]), S_OK);
  live.Read();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  ASSERT_TRUE(live.taken.WaitFor(5, 30));
  CComQIPtr<IKAudio> audio(live.device);
  ASSERT_TRUE(audio);
  INT tracks = 0;
  audio->AudioTracksGetCount(&tracks);
  ASSERT_GT(tracks, 0);
  CComPtr<IKAudioTrack> track;
  ASSERT_EQ(audio->AudioTrackGetByIndex(0, nullptr, &track), S_OK);
  for (INT c = 0; c < 2; ++c) ASSERT_EQ(track->TrackMuteSet(c, TRUE, 0.0), S_OK);
  const int before = live.taken.Get();
  ASSERT_TRUE(live.taken.WaitFor(before + 10, 30));
  live.Stop();
  const std::vector<Seen> seen = live.Snapshot();
  for (const Seen& s : seen) EXPECT_EQ(s.width, 360);
  EXPECT_NE(seen.front().sample, 0) << "unmuted at first";
  EXPECT_EQ(seen.back().sample, 0) << "muted at the end";
  EXPECT_LE(seen.back().level, -90.0f);
}

TEST(Live, APersistedChoiceIsReloaded) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  CComBSTR saved;
  {
    Live live;
    ASSERT_EQ(live.Set(u"video", lines[3]), S_OK);
    ASSERT_EQ(live.Set(u"audio", u"<No Audio>"), S_OK);
    CComQIPtr<IKPersist> persist(live.device);
    ASSERT_TRUE(persist);
    ASSERT_EQ(persist->PersistSaveToString(nullptr, &saved, nullptr), S_OK);
  }
  EXPECT_NE(Text(saved).find(u"device"), std::u16string::npos) << Ascii(Text(saved));
  Live again;
  CComQIPtr<IKPersist> persist(again.device);
  ASSERT_EQ(persist->PersistLoad(nullptr, saved, nullptr), S_OK) << Ascii(Text(saved));
  EXPECT_EQ(again.Get(u"video"), lines[3]);
  EXPECT_EQ(again.Get(u"audio"), u"<No Audio>");
  EXPECT_EQ(again.Get(u"ext_audio"), u"<None>");
  // A description naming a line that is not there is refused and changes nothing.
  std::u16string gone = Text(saved);
  const size_t at = gone.find(lines[3]);
  ASSERT_NE(at, std::u16string::npos);
  gone.replace(at, lines[3].size(), u"Loop In 9");
  Live third;
  ASSERT_EQ(third.Set(u"video", lines[0]), S_OK);
  CComQIPtr<IKPersist> p3(third.device);
  EXPECT_EQ(p3->PersistLoad(nullptr, CComBSTR(gone.c_str()), nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(third.Get(u"video"), lines[0]);
}

// Lines switched while the live input runs and its readers take, then a
// close from another thread while frames arrive, and a start again.
TEST(Live, LinesSwitchedAndClosedWhileFramesFlow) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  Player a(0), b(3);
  Live live;
  ASSERT_EQ(live.Set(u"video", lines[0]), S_OK);
  live.Read();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  for (int round = 0; round < 6; ++round) {
    const int before = live.taken.Get();
    ASSERT_EQ(live.Set(u"video", lines[round % 2 ? 0 : 3]), S_OK) << round;
    ASSERT_TRUE(live.taken.WaitFor(before + 3, 30)) << round;
    EXPECT_EQ(live.State(), eKS_Running);
  }
  std::thread closer([&] { EXPECT_EQ(live.object->ObjectClose(), S_OK); });
  closer.join();
  EXPECT_EQ(live.State(), eKS_Closed);
  // Started again on the last line chosen: frames flow again.
  const int after = live.taken.Get();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  ASSERT_TRUE(live.taken.WaitFor(after + 3, 30));
  live.Stop();
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_EQ(live.Get(u"video"), lines[0]);
}

}  // namespace
