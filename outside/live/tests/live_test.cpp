// The live input through its interfaces, activated through the manifest
// with the device framework's test module beside it (four loopback lines:
// what output line n plays arrives on capture line n): the kinds and their
// choices by name, the states, the input formats of the line, every frame
// of an output line arriving in order through the live input's output with
// the live flag, crop, track gains and levels, a persisted choice reloaded,
// and lines switched and closed while frames flow.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <caldreaudio.h>

#include <runtime/mediaformat.h>

#include "livetest.h"

namespace {

using namespace livetest;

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
  // The test lines have no "line-in" schema; no source is chosen, so there
  // are no ports.
  EXPECT_TRUE(live.List(u"video::line-in").empty());
  EXPECT_TRUE(live.List(u"audio::line-in").empty());
  EXPECT_EQ(live.props->PropsSet(CComBSTR(u"line-in"), CComBSTR(u"sdi")), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(live.Set(u"video::line-in", u""), S_FALSE) << "the empty name chooses nothing";
  EXPECT_EQ(live.Set(u"video::line-in", u"<None>"), S_FALSE);
  EXPECT_EQ(live.Get(u"video::line-in"), u"");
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

// "audio::line-in" lists the input ports of the external-audio source
// chosen (the audio layer's scripted endpoints), chosen on the endpoint by
// a name of that list; other sources list none.
TEST(Live, AudioLineInIsThePortOfTheChosenSource) {
  ComEnter();
  caldre::audio::FakeAudio fake;
  fake.EndpointAdd(eRender, "spk", u"Speakers");
  fake.EndpointAdd(eCapture, "card", u"Sound Card");
  fake.EndpointAdd(eCapture, "usb", u"USB Microphone");
  fake.DefaultSet(eRender, "spk");
  fake.PortsSet("card", {{"analog-input-mic", u"Microphone"}, {"analog-input-linein", u"Line In", false}},
                "analog-input-mic");
  Live live;
  EXPECT_TRUE(live.List(u"audio::line-in").empty()) << "no source chosen";
  EXPECT_EQ(live.Get(u"audio::line-in"), u"");
  EXPECT_EQ(live.Set(u"audio::line-in", u"Line In"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(live.Set(u"ext_audio", u"Sound Card"), S_OK);
  EXPECT_EQ(live.List(u"audio::line-in"), (std::vector<std::u16string>{u"Microphone", u"Line In"}));
  EXPECT_EQ(live.Get(u"audio::line-in"), u"Microphone");
  struct Case {
    std::u16string name;
    HRESULT hr;
    std::string active;  // the endpoint's port afterwards
  } cases[] = {
      {u"Line In", S_OK, "analog-input-linein"},
      {u"line in", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "analog-input-linein"},
      {u"analog-input-mic", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "analog-input-linein"},  // the server's name
      {std::u16string(u"Microphone\0", 11), HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "analog-input-linein"},
      {u"", S_FALSE, "analog-input-linein"},  // chooses nothing
      {u"<None>", S_FALSE, "analog-input-linein"},
      {u"Microphone", S_OK, "analog-input-mic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live.Set(u"audio::line-in", c.name), c.hr) << Ascii(c.name.c_str());
    EXPECT_EQ(fake.PortActive("card"), c.active) << Ascii(c.name.c_str());
  }
  EXPECT_EQ(live.Get(u"audio::line-in"), u"Microphone");
  // A source without ports, and the loopback entry, list none.
  ASSERT_EQ(live.Set(u"ext_audio", u"USB Microphone"), S_OK);
  EXPECT_TRUE(live.List(u"audio::line-in").empty());
  ASSERT_EQ(live.Set(u"ext_audio", u"PC Sounds (Loopback)"), S_OK);
  EXPECT_TRUE(live.List(u"audio::line-in").empty());
  EXPECT_EQ(live.Set(u"audio::line-in", u"Microphone"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The source removed: nothing to list or choose.
  ASSERT_EQ(live.Set(u"ext_audio", u"Sound Card"), S_OK);
  fake.EndpointRemove("card");
  EXPECT_TRUE(live.List(u"audio::line-in").empty());
  EXPECT_EQ(live.Set(u"audio::line-in", u"Microphone"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(live.Set(u"ext_audio", u"<None>"), S_OK);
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
// input's output on capture line n, marked live, with its audio measured,
// the line played at its rate.
TEST(Live, EveryFrameOfTheOutputLineArrivesInOrder) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  constexpr int kLine = 2, kFrames = 50;
  Player player(kLine, 0, true);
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
  // The latest frame is the input's current frame, with the levels of its
  // output audio, at once (no wait).
  CComPtr<IKFrame> current;
  ASSERT_EQ(live.object->ObjectFrameGet(&current, CComBSTR(u"max_wait=0")), S_OK);
  ASSERT_TRUE(current);
  K_AV_PROPS props{};
  ASSERT_EQ(current->FrameAVPropsGet(&props), S_OK);
  EXPECT_EQ(props.ancData.audOutput.nValidChannels, 2);
  EXPECT_GT(props.ancData.audOutput.arrRMS[0], -100.0f);
  EXPECT_EQ(live.State(), eKS_Running);
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_EQ(live.State(), eKS_Closed);
}

// The preview commands reach the input's preview object (headless here):
// its settings and attenuations go there, it is fed through the sender's
// "_preview_" channel while the input runs, or pulls with "preview.pull".
TEST(Live, ThePreviewFollowsTheInput) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  Player player(0);
  Live live;
  CComQIPtr<IKPreview> preview(live.device);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->PreviewIsEnabled(nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(preview->PreviewAudioVolumeSet(nullptr, -1, -6.0), S_OK);
  double attenuation = 0;
  EXPECT_EQ(preview->PreviewAudioVolumeGet(nullptr, 1, &attenuation), S_OK);
  EXPECT_DOUBLE_EQ(attenuation, -6.0);
  EXPECT_EQ(preview->PreviewEnable(CComBSTR(u"other"), 1, 1), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The preview's own settings: its answer is the answer.
  EXPECT_EQ(live.props->PropsSet(CComBSTR(u"preview.crop"), CComBSTR(u"5,5")), S_OK);
  EXPECT_EQ(live.props->PropsSet(CComBSTR(u"preview.crop"), CComBSTR(u"five")), E_INVALIDARG);
  EXPECT_EQ(live.props->PropsSet(CComBSTR(u"audio_renderer"), CComBSTR(u"No Such Speaker")),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  CComQIPtr<IKSender_I> sender(live.device);
  auto channels = [&] {
    std::vector<std::u16string> out;
    INT n = 0;
    sender->SenderChannelGetCount(&n);
    for (INT i = 0; i < n; ++i) {
      CComBSTR id, params;
      if (SUCCEEDED(sender->SenderChannelGetByIndex(i, &id, &params))) out.push_back(Text(id) + u":" + Text(params));
    }
    return out;
  };
  ASSERT_EQ(live.Set(u"video", lines[0]), S_OK);
  live.Read();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(channels(), (std::vector<std::u16string>{u"_preview_: rate_control='0'"}));
  ASSERT_TRUE(live.taken.WaitFor(10, 30)) << "the preview's channel holds up the input";
  live.Stop();
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
  EXPECT_TRUE(channels().empty());
  // Pulling: no channel of the input's sender.
  ASSERT_EQ(live.props->PropsSet(CComBSTR(u"preview.pull"), CComBSTR(u"true")), S_OK);
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  EXPECT_TRUE(channels().empty());
  EXPECT_EQ(live.object->ObjectClose(), S_OK);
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

// The receiver step of the live input: without "internal.convert_frame"
// every frame takes the direct pass (a crop keeps the cut's size, the
// converter never runs); with it, a frame whose format differs from the
// conversion format goes through the active converter (scaled to that
// format, still live), and one that needs nothing passes directly.
TEST(Live, TheActiveConverterTakesOnlyTheFramesThatNeedAConversion) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  struct Case {
    const char* what;
    const OLECHAR* crop;
    bool convertFrame;
    int convertWidth;  // 0: no conversion format
    int width;         // the frames' width on the output
    bool converter;    // the converter's statistic written
  };
  const Case cases[] = {
      {"crop, direct pass", u"50%,0,0,0", false, 0, 360, false},
      {"a conversion format without the switch", u"", false, 640, 720, false},
      {"the switch with nothing to convert", u"", true, 0, 720, false},
      {"the switch and a smaller format", u"", true, 640, 640, true},
  };
  constexpr int kLine = 2;
  Player player(kLine);
  for (const Case& c : cases) {
    Live live;
    ASSERT_EQ(live.Set(u"video", lines[kLine]), S_OK) << c.what;
    if (c.crop[0]) ASSERT_EQ(live.props->PropsSet(CComBSTR(u"object::crop"), CComBSTR(c.crop)), S_OK);
    if (c.convertFrame) ASSERT_EQ(live.props->PropsSet(CComBSTR(u"internal.convert_frame"), CComBSTR(u"true")), S_OK);
    if (c.convertWidth) {
      // The line's pictures (PAL UYVY) at another size.
      K_VID_PROPS v{};
      v.eVideoFormat = eKVF_Custom;
      v.fccType = eKXCC_UYVY;
      v.nWidth = c.convertWidth;
      v.nHeight = 576 * c.convertWidth / 720;
      v.dblRate = 25.0;
      v.eInterlace = static_cast<decltype(v.eInterlace)>(3);  // progressive
      v.nRowBytes = VidPropsRowBytesGet(&v);
      ASSERT_EQ(live.format->FormatVideoSet(eKFT_Convert, &v), S_OK) << c.what;
    }
    live.Read();
    ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK) << c.what;
    ASSERT_TRUE(live.taken.WaitFor(5, 30)) << c.what;
    live.Stop();
    const std::vector<Seen> seen = live.Snapshot();
    for (const Seen& s : seen) {
      EXPECT_EQ(s.width, c.width) << c.what;
      EXPECT_TRUE(s.live) << c.what;
    }
    EXPECT_EQ(!live.Prop(u"stat::active_frc").empty(), c.converter) << c.what << ": " << Ascii(live.Prop(u"stat::active_frc"));
    EXPECT_EQ(live.object->ObjectClose(), S_OK) << c.what;
  }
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
