// The Preview and Renderer commands in process over loopback, against
// recording stand-ins (media_fixture.h). Each table gives a request, the
// calls the host makes in order (waits as "wait <ms>") and the reply.
#include <gtest/gtest.h>

#include <cstdio>

#include "media_fixture.h"

namespace caldre::host {

CommandFamily PreviewFamily();
CommandFamily RendererFamily();

namespace {

using test::Join;
using test::Media;
using test::Repeat;
using test::MediaCase;

class PreviewRendererTest : public test::MediaServerTest {};

std::string FccHex(eKXCC fcc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(fcc));
  return text;
}

TEST_F(PreviewRendererTest, PreviewLifeAndStart) {
  Run('V', {
      {"a third preview", nullptr, "PreviewCreate", {"wait 100"}, "600 2"},
      {"close that closes", nullptr, "PreviewClose ID=0", {"V0.ObjectClose", "V0.ObjectStateGet", "wait 500"}, "600"},
      {"close that never closes", [](Media& m) { m.states = {eKS_Running}; }, "PreviewClose ID=0",
       Join({{"V0.ObjectClose"}, Repeat({"V0.ObjectStateGet", "wait 200"}, 20)}), "600 -1"},
      {"close of a preview that does not exist", nullptr, "PreviewClose ID=9", {}, "500 No Preview with that ID"},
      {"exists", nullptr, "PreviewExists ID=1", {}, "600 -1"},
      {"does not exist", nullptr, "PreviewExists ID=3", {}, "600 0"},
      {"property pair: set", nullptr, "PreviewPropSet ID=0 Key=maintain_ar Value=true",
       {"V0.PropsSet(maintain_ar,true)"}, "600"},
      {"property pair: get of an unknown key", nullptr, "PreviewPropGet ID=0 Key=x", {"V0.PropsGet(x)"}, "600"},
      {"start on a playlist answers at once, no state test", nullptr, "PreviewStartPlaylist ID=0 TargetID=0",
       {"V0.ObjectStart(P0)"}, "600"},
      {"start on a mixer", nullptr, "PreviewStartMixer ID=0 TargetID=0", {"V0.ObjectStart(KMixer)"}, "600"},
      {"start on a live input", nullptr, "PreviewStartLive ID=0 TargetID=0", {"V0.ObjectStart(L0)"}, "600"},
      {"start on a playlist that does not exist: nothing started", nullptr, "PreviewStartPlaylist ID=0 TargetID=1",
       {}, "500 No Playlist with that TargetID"},
      {"start without a TargetID", nullptr, "PreviewStartLive ID=0", {}, "500 No Live with that TargetID"},
      {"the second preview", nullptr, "PreviewStartMixer ID=1 TargetID=0", {"V1.ObjectStart(KMixer)"}, "600"},
  });
  world_.answers["V0.ObjectStart"] = E_FAIL;
  EXPECT_EQ(Ask("PreviewStartPlaylist ID=0 TargetID=0"), "500 ObjectStart failed: Unspecified error (0x80004005)");
  world_.answers.clear();
  world_.answers["V0.ObjectClose"] = E_FAIL;
  EXPECT_EQ(Ask("PreviewClose ID=0"), "500 ObjectClose failed: Unspecified error (0x80004005)");
  EXPECT_NE(Log().find("PreviewStartPlaylist ID=0 TargetID=0"), std::string::npos);
}

TEST_F(PreviewRendererTest, PreviewWindowsSwitchesAndDevices) {
  Run('V', {
      {"an X window id passes as it is", nullptr, "PreviewWindowSet ID=0 Window=77594625",
       {"V0.PreviewWindowSet(,77594625)"}, "600"},
      {"absent: -1 widened with its sign", nullptr, "PreviewWindowSet ID=0", {"V0.PreviewWindowSet(,-1)"}, "600"},
      {"$FFFFFFFF is -1 too", nullptr, "PreviewWindowSet ID=0 Window=$FFFFFFFF", {"V0.PreviewWindowSet(,-1)"},
       "600"},
      {"a 32-bit pattern with the top bit keeps its sign", nullptr, "PreviewWindowSet ID=0 Window=$80000000",
       {"V0.PreviewWindowSet(,-2147483648)"}, "600"},
      {"a window that is not a number reads -1", nullptr, "PreviewWindowSet ID=0 Window=not-a-number",
       {"V0.PreviewWindowSet(,-1)"}, "600"},
      {"enable without switches passes -1 for both (both on)", nullptr, "PreviewEnable ID=0",
       {"V0.PreviewEnable(,-1,-1)"}, "600"},
      {"enable passes the integers unchanged", nullptr, "PreviewEnable ID=0 Audio=0 Video=5",
       {"V0.PreviewEnable(,0,5)"}, "600"},
      {"full screen on display 1", nullptr, "PreviewFullscreen ID=0 TargetID=1 Active=true",
       {"V0.PreviewFullScreen(,1,1)"}, "600"},
      {"full screen off by default", nullptr, "PreviewFullscreen ID=0", {"V0.PreviewFullScreen(,0,-1)"}, "600"},
      {"cursor shown", nullptr, "PreviewCursor ID=0 Active=1", {"V0.PreviewSetCursor(,32512)"}, "600"},
      {"cursor without Active is hidden", nullptr, "PreviewCursor ID=0", {"V0.PreviewSetCursor(,0)"}, "600"},
      {"crop: the decimal comma becomes a point, absent values stay empty", nullptr, "PreviewCropSet ID=0 Left=5,5",
       {"V0.PropsSet(preview.crop,5.5%,%,%,%)"}, "600"},
      {"crop of four", nullptr, "PreviewCropSet ID=0 Left=1 Top=2.5 Right=3 Bottom=4",
       {"V0.PropsSet(preview.crop,1%,2.5%,3%,4%)"}, "600"},
      {"device list", [](Media& m) { m.props["audio_renderer.list"] = "Speakers, HDMI 1 ,Line;Out"; },
       "PreviewAudioDeviceGetList ID=0", {"V0.PropsGet(audio_renderer.list)"},
       "600-3|600-Speakers|600-HDMI 1|600 Line;Out"},
      {"device list of an empty text: one empty name", [](Media& m) { m.props["audio_renderer.list"] = ""; },
       "PreviewAudioDeviceGetList ID=0", {"V0.PropsGet(audio_renderer.list)"}, "600-1|600 "},
      {"device list absent: one empty name", nullptr, "PreviewAudioDeviceGetListCount ID=0",
       {"V0.PropsGet(audio_renderer.list)"}, "600 1"},
      {"device count", [](Media& m) { m.props["audio_renderer.list"] = "a,b"; }, "PreviewAudioDeviceGetListCount ID=0",
       {"V0.PropsGet(audio_renderer.list)"}, "600 2"},
      {"device set by name", nullptr, "PreviewAudioDeviceSet ID=0 TargetIdent=HDMI%201",
       {"V0.PropsSet(audio_renderer,HDMI 1)"}, "600"},
      {"device get", [](Media& m) { m.props["audio_renderer"] = "Speakers"; }, "PreviewAudioDeviceGet ID=0",
       {"V0.PropsGet(audio_renderer)"}, "600 Speakers"},
      {"a preview that does not exist", nullptr, "PreviewCursor ID=-1", {}, "500 No Preview with that ID"},
  });
  world_.answers["PreviewWindowSet"] = E_HANDLE;
  EXPECT_EQ(Ask("PreviewWindowSet ID=0 Window=12").rfind("500 PreviewWindowSet failed: ", 0), 0u);
  world_.answers.clear();
  world_.answers["PropsSet"] = E_INVALIDARG;
  EXPECT_EQ(Ask("PreviewAudioDeviceSet ID=0 TargetIdent=nope").rfind("500 PropsSet failed: ", 0), 0u);
}

TEST_F(PreviewRendererTest, RendererLifeAndStart) {
  const auto neverRuns = Join({{"R0.ObjectStart(P0)"}, Repeat({"R0.ObjectStateGet", "wait 200"}, 20)});
  Run('R', {
      {"a second renderer", nullptr, "RendererCreate", {"wait 100"}, "600 1"},
      {"close", nullptr, "RendererClose ID=0", {"R0.ObjectClose", "R0.ObjectStateGet", "wait 500"}, "600"},
      {"exists", nullptr, "RendererExists ID=0", {}, "600 -1"},
      {"property pair", nullptr, "RendererPropSet ID=0 Key=a Value=b", {"R0.PropsSet(a,b)"}, "600"},
      {"start on a playlist that runs at the third test", [](Media& m) {
         m.states = {eKS_Closed, eKS_Closed, eKS_Running};
       }, "RendererStartPlaylist ID=0 TargetID=0",
       {"R0.ObjectStart(P0)", "R0.ObjectStateGet", "wait 200", "R0.ObjectStateGet", "wait 200", "R0.ObjectStateGet"},
       "600"},
      {"a renderer that accepts the start and never runs: 600 -1 after 20 tests", nullptr,
       "RendererStartPlaylist ID=0 TargetID=0", neverRuns, "600 -1"},
      {"the error state answers -1 at once", [](Media& m) { m.states = {eKS_Error}; },
       "RendererStartMixer ID=0 TargetID=0", {"R0.ObjectStart(KMixer)", "R0.ObjectStateGet"}, "600 -1"},
      {"start on a live input", [](Media& m) { m.states = {eKS_Running}; }, "RendererStartLive ID=0 TargetID=0",
       {"R0.ObjectStart(L0)", "R0.ObjectStateGet"}, "600"},
      {"start on a preview", [](Media& m) { m.states = {eKS_Running}; }, "RendererStartPreview ID=0 TargetID=1",
       {"R0.ObjectStart(V1)", "R0.ObjectStateGet"}, "600"},
      {"a preview that does not exist: nothing started", nullptr, "RendererStartPreview ID=0 TargetID=2", {},
       "500 No Preview with that TargetID"},
      {"is started while running", [](Media& m) { m.states = {eKS_Running}; }, "RendererIsStarted ID=0",
       {"R0.ObjectStateGet"}, "600 -1"},
      {"is started in the error state", [](Media& m) { m.states = {eKS_Error}; }, "RendererIsStarted ID=0",
       {"R0.ObjectStateGet"}, "600 -1"},
      {"is not started when closed", nullptr, "RendererIsStarted ID=0", {"R0.ObjectStateGet"}, "600 0"},
  });
  // A start the renderer refuses (no line chosen) is a 500, not a 600 "-1"
  // after 4 s.
  world_.answers["R0.ObjectStart"] = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
  world_.TakeLog();
  EXPECT_EQ(Ask("RendererStartPlaylist ID=0 TargetID=0").rfind("500 ObjectStart failed: ", 0), 0u);
  EXPECT_EQ(world_.TakeLog(), std::vector<std::string>{"R0.ObjectStart(P0)"});
}

TEST_F(PreviewRendererTest, RendererDevicesLinesAndKeying) {
  auto cards = [](Media& m) {
    m.devices["renderer"] = {"Card 0 Out 1", "Card 0 Out 2"};
    m.devices["renderer::line-out"] = {"SDI", "HDMI"};
    m.devices["renderer::keying"] = {"none", "internal", "external"};
  };
  Run('R', {
      {"device list", cards, "RendererDeviceGetList ID=0",
       {"R0.DeviceGetCount(0,renderer)", "R0.DeviceGetByIndex(0,renderer,0)", "R0.DeviceGetByIndex(0,renderer,1)"},
       "600-2|600-Card 0 Out 1|600 Card 0 Out 2"},
      {"no devices: 600 0 and nothing more", nullptr, "RendererDeviceGetList ID=0",
       {"R0.DeviceGetCount(0,renderer)"}, "600 0"},
      {"device count", cards, "RendererDeviceGetListCount ID=0", {"R0.DeviceGetCount(0,renderer)"}, "600 2"},
      {"device set by index: the listed name", cards, "RendererDeviceSet ID=0 TargetID=1",
       {"R0.DeviceGetByIndex(0,renderer,1)", "R0.DeviceSet(renderer,Card 0 Out 2,)"}, "600"},
      {"an index outside the list passes the empty name", cards, "RendererDeviceSet ID=0 TargetID=2",
       {"R0.DeviceGetByIndex(0,renderer,2)", "R0.DeviceSet(renderer,,)"}, "600"},
      {"an absent index passes the empty name", cards, "RendererDeviceSetLine ID=0",
       {"R0.DeviceGetByIndex(0,renderer::line-out,-1)", "R0.DeviceSet(renderer::line-out,,)"}, "600"},
      {"line list", cards, "RendererDeviceGetLineList ID=0",
       {"R0.DeviceGetCount(0,renderer::line-out)", "R0.DeviceGetByIndex(0,renderer::line-out,0)",
        "R0.DeviceGetByIndex(0,renderer::line-out,1)"},
       "600-2|600-SDI|600 HDMI"},
      {"line by index", cards, "RendererDeviceSetLine ID=0 TargetID=0",
       {"R0.DeviceGetByIndex(0,renderer::line-out,0)", "R0.DeviceSet(renderer::line-out,SDI,)"}, "600"},
      {"line by name, unchanged", nullptr, "RendererDeviceSetLineName ID=0 TargetName=SDI%202",
       {"R0.DeviceSet(renderer::line-out,SDI 2,)"}, "600"},
      {"keying list", cards, "RendererDeviceGetKeyingList ID=0",
       {"R0.DeviceGetCount(0,renderer::keying)", "R0.DeviceGetByIndex(0,renderer::keying,0)",
        "R0.DeviceGetByIndex(0,renderer::keying,1)", "R0.DeviceGetByIndex(0,renderer::keying,2)"},
       "600-3|600-none|600-internal|600 external"},
      {"keying by index", cards, "RendererDeviceSetKeying ID=0 TargetID=2",
       {"R0.DeviceGetByIndex(0,renderer::keying,2)", "R0.DeviceSet(renderer::keying,external,)"}, "600"},
      {"crop: four texts, unchanged", nullptr, "RendererCropSet ID=0 Left=10 Top=5%25 Right=10",
       {"R0.PropsSet(crop,10,5%,10,)"}, "600"},
      {"crop of nothing", nullptr, "RendererCropSet ID=0", {"R0.PropsSet(crop,,,,)"}, "600"},
  });
  // A failing read of one entry passes the empty name; a refused choice is a 500.
  world_.answers["DeviceGetByIndex"] = E_FAIL;
  world_.TakeLog();
  EXPECT_EQ(Ask("RendererDeviceSet ID=0 TargetID=0"), "600");
  EXPECT_EQ(world_.TakeLog(),
            (std::vector<std::string>{"R0.DeviceGetByIndex(0,renderer,0)", "R0.DeviceSet(renderer,,)"}));
  world_.answers.clear();
  world_.answers["DeviceSet"] = E_INVALIDARG;
  EXPECT_EQ(Ask("RendererDeviceSetLineName ID=0 TargetName=x").rfind("500 DeviceSet failed: ", 0), 0u);
  world_.answers["DeviceGetCount"] = E_FAIL;
  EXPECT_EQ(Ask("RendererDeviceGetList ID=0"), "500 DeviceGetCount failed: Unspecified error (0x80004005)");
}

TEST_F(PreviewRendererTest, RendererFormatsOneList) {
  auto formats = [](Media& m) {
    m.video = {{Video(1920, 1080, 25), "1080i50"}, {Video(1280, 720, 59.94), "720p5994"},
               {Video(1920, 1080, 29.97, 16, 9, 1), "1080i5994"}, {Video(1920, 1080, 29), "1080p29"}};
    m.audio = {{Audio(2, 48000, 16), "48k stereo"}, {Audio(16, 48000, 32), "48k 16ch"}};
  };
  Run('R', {
      {"video list: the conversion slot", formats, "RendererVideoFormatGetList ID=0",
       {"R0.FormatVideoGetCount(1)", "R0.FormatVideoGetByIndex(1,0)", "R0.FormatVideoGetByIndex(1,1)",
        "R0.FormatVideoGetByIndex(1,2)", "R0.FormatVideoGetByIndex(1,3)"},
       "600-4|600-1080i50|600-720p5994|600-1080i5994|600 1080p29"},
      {"video count", formats, "RendererVideoFormatGetListCount ID=0", {"R0.FormatVideoGetCount(1)"}, "600 4"},
      {"search without filters: the first, 1-based", formats, "RendererVideoFormatGet ID=0",
       {"R0.FormatVideoGetCount(1)", "R0.FormatVideoGetByIndex(1,0)"}, "600 1"},
      {"search of an empty list", nullptr, "RendererVideoFormatGet ID=0", {"R0.FormatVideoGetCount(1)"}, "600 0"},
      {"29.97 matches 29.97 before 29", formats, "RendererVideoFormatGet ID=0 VideoFrameRate=29.97",
       Join({{"R0.FormatVideoGetCount(1)"},
             {"R0.FormatVideoGetByIndex(1,0)", "R0.FormatVideoGetByIndex(1,1)", "R0.FormatVideoGetByIndex(1,2)"}}),
       "600 3"},
      {"the last entry is examined, none past it", formats, "RendererVideoFormatGet ID=0 VideoWidth=1920 VideoInterlace=0 VideoFrameRate=29",
       {"R0.FormatVideoGetCount(1)", "R0.FormatVideoGetByIndex(1,0)", "R0.FormatVideoGetByIndex(1,1)",
        "R0.FormatVideoGetByIndex(1,2)", "R0.FormatVideoGetByIndex(1,3)"},
       "600 4"},
      {"no match", formats, "RendererVideoFormatGet ID=0 VideoHeight=2160",
       {"R0.FormatVideoGetCount(1)", "R0.FormatVideoGetByIndex(1,0)", "R0.FormatVideoGetByIndex(1,1)",
        "R0.FormatVideoGetByIndex(1,2)", "R0.FormatVideoGetByIndex(1,3)"},
       "600 0"},
      {"set by index with a colour space", formats, "RendererVideoFormatSet ID=0 TargetID=1 ColorSpace=RGB32",
       {"R0.FormatVideoGetByIndex(1,1)",
        "R0.FormatVideoSet(1,fcc=" + FccHex(eKXCC_RGB32) + " 1280x720 row=0 il=0 ar=16:9 rate=59.94 scale=0)"},
       "600"},
      {"rgb32 in small letters keeps the format's own", formats, "RendererVideoFormatSet ID=0 TargetID=0 ColorSpace=rgb32",
       {"R0.FormatVideoGetByIndex(1,0)",
        "R0.FormatVideoSet(1,fcc=" + FccHex(eKXCC_UYVY) + " 1920x1080 row=0 il=0 ar=16:9 rate=25 scale=0)"},
       "600"},
      {"r210 is not one of the eleven", formats, "RendererVideoFormatSet ID=0 TargetID=0 ColorSpace=r210",
       {"R0.FormatVideoGetByIndex(1,0)",
        "R0.FormatVideoSet(1,fcc=" + FccHex(eKXCC_UYVY) + " 1920x1080 row=0 il=0 ar=16:9 rate=25 scale=0)"},
       "600"},
      {"set outside the list: nothing set", formats, "RendererVideoFormatSet ID=0 TargetID=4",
       {"R0.FormatVideoGetByIndex(1,4)"}, "500 No format with that TargetID"},
      {"set without TargetID: nothing set", formats, "RendererVideoFormatSet ID=0",
       {"R0.FormatVideoGetByIndex(1,-1)"}, "500 No format with that TargetID"},
      {"width", formats, "RendererVideoFormatWidthGet ID=0 TargetID=1", {"R0.FormatVideoGetByIndex(1,1)"}, "600 1280"},
      {"height", formats, "RendererVideoFormatHeightGet ID=0 TargetID=1", {"R0.FormatVideoGetByIndex(1,1)"},
       "600 720"},
      {"width outside the list", formats, "RendererVideoFormatWidthGet ID=0 TargetID=9",
       {"R0.FormatVideoGetByIndex(1,9)"}, "500 No format with that TargetID"},
      {"properties text", formats, "RendererVideoFormatPropsGet ID=0 TargetID=2", {"R0.FormatVideoGetByIndex(1,2)"},
       "600  VideoWidth=1920 VideoHeight=1080 VideoFrameRate=29.97 VideoAspectX=16 VideoAspectY=9 VideoInterlace=1 "
       "VideoScaleType=0"},
      {"audio list", formats, "RendererAudioFormatGetList ID=0",
       {"R0.FormatAudioGetCount(1)", "R0.FormatAudioGetByIndex(1,0)", "R0.FormatAudioGetByIndex(1,1)"},
       "600-2|600-48k stereo|600 48k 16ch"},
      {"audio count", formats, "RendererAudioFormatGetListCount ID=0", {"R0.FormatAudioGetCount(1)"}, "600 2"},
      {"audio set", formats, "RendererAudioFormatSet ID=0 TargetID=1",
       {"R0.FormatAudioGetByIndex(1,1)", "R0.FormatAudioSet(1,16,48000,32)"}, "600"},
      {"audio set outside the list", formats, "RendererAudioFormatSet ID=0 TargetID=2",
       {"R0.FormatAudioGetByIndex(1,2)"}, "500 No format with that TargetID"},
  });
  // An entry that vanishes while the list is read is left out; the count
  // line is the lines sent.
  formats(M('R'));
  M('R').video.resize(2);
  world_.TakeLog();
  EXPECT_EQ(Ask("RendererVideoFormatGetList ID=0"), "600-2|600-1080i50|600 720p5994");
  world_.answers["FormatVideoSet"] = E_INVALIDARG;
  EXPECT_EQ(Ask("RendererVideoFormatSet ID=0 TargetID=0").rfind("500 FormatVideoSet failed: ", 0), 0u);
}

TEST_F(PreviewRendererTest, EachCommandLogsItsRequestLine) {
  EXPECT_EQ(PreviewFamily().count, 17u);
  EXPECT_EQ(RendererFamily().count, 29u);
  EachCommandLogsAsDesigned(PreviewFamily(), {});
  EachCommandLogsAsDesigned(RendererFamily(), {});
}

// Names and keys reach the objects after URL decoding; a NUL in one would
// cut it short at the framework, so it is refused before anything is
// called.
TEST_F(PreviewRendererTest, NamesWithNulAreRefusedBeforeAnyCall) {
  Run('R', {
      {"a line name with a NUL", nullptr, "RendererDeviceSetLineName ID=0 TargetName=SDI%001", {},
       "500 Parameter \"TargetName\" holds a NUL character"},
      {"a crop part with a NUL", nullptr, "RendererCropSet ID=0 Left=1%002", {},
       "500 Parameter \"Left\" holds a NUL character"},
      {"control characters pass unchanged", nullptr, "RendererDeviceSetLineName ID=0 TargetName=a%09b",
       {"R0.DeviceSet(renderer::line-out,a\tb,)"}, "600"},
  });
  Run('V', {
      {"an audio device with a NUL", nullptr, "PreviewAudioDeviceSet ID=0 TargetIdent=Speakers%00x", {},
       "500 Parameter \"TargetIdent\" holds a NUL character"},
  });
}

}  // namespace
}  // namespace caldre::host
