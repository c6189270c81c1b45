// Every Playlist command against the real program and its real modules
// (the playlist, its file class, the composer module's file source and
// factory, the decoder), over TCP. One host per group of commands; each
// row is a request line, the reply it must get (lines joined by "|"; a
// reply starting with "~" is a regular expression) and, when given, a
// request that reads back the state the command left with its reply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_host.h"
#include "host_test_util.h"
#include "mediacheck.h"
#include "sinewav.h"
#include "testsupport.h"
#include "request.h"

namespace caldre::host {
namespace {

using e2e::SilentHost;
using test::LineClient;

struct Row {
  std::string request;  // after "engine "; $CLIP, $LONG, $SINE, $DIR expanded
  std::string reply;
  std::string check = {};  // a request reading the state the command left
  std::string checked = {};
};

// The fixtures: `odd.mov` (1 s, 25p, 322x182), `h264.mov` (4 s, 25p,
// 320x180, timecode 10:00:00:00), a 1 kHz sine at -6 dBFS (1 s), and a
// folder of the test's own.
class PlaylistOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.Ready());
    dir_ = caldre::test::MakeTempDir("pltcp");
    ASSERT_TRUE(caldre::test::SineWavWrite(dir_ + "/sine.wav"));
  }
  void TearDown() override { EXPECT_EQ(h_.Close(), 0); }

  std::string Expand(std::string text) const {
    const std::pair<const char*, std::string> names[] = {{"$CLIP", caldre::test::MediaFile("odd.mov")},
                                                         {"$LONG", caldre::test::MediaFile("h264.mov")},
                                                         {"$SINE", dir_ + "/sine.wav"},
                                                         {"$MEDIA", caldre::test::MediaDir()},
                                                         {"$DIR", dir_}};
    for (const auto& [name, value] : names)
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, std::strlen(name), value);
    return text;
  }
  std::string Ask(const std::string& request) { return h_.client.Ask("engine " + Expand(request)); }
  static bool Matches(const std::string& got, const std::string& want) {
    if (!want.empty() && want[0] == '~') return std::regex_match(got, std::regex(want.substr(1)));
    return got == want;
  }
  void Run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const std::string got = Ask(r.request);
      // A 500 names the request it refused.
      const std::string want =
          r.reply.rfind("500 ", 0) == 0 ? Expand(r.reply + " on Request: " + r.request) : Expand(r.reply);
      EXPECT_TRUE(Matches(got, want)) << r.request << "\n  answered " << got << "\n  wanted   " << r.reply;
      if (r.check.empty()) continue;
      const std::string state = Ask(r.check);
      EXPECT_TRUE(Matches(state, Expand(r.checked)))
          << r.request << " then " << r.check << "\n  answered " << state << "\n  wanted   " << r.checked;
    }
  }
  // Asks `request` until it answers `want` (a state the list reaches by
  // itself); the last answer.
  std::string AwaitReply(const std::string& request, const std::string& want) {
    const auto until = test::Clock::now() + test::kDeadline;
    std::string got;
    while (test::Clock::now() < until) {
      got = Ask(request);
      if (Matches(got, want)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  // A new playlist with the given files; its ID.
  std::string ListOf(const std::vector<std::string>& items) {
    const std::string created = Ask("PlaylistCreate");
    EXPECT_EQ(created.rfind("600 ", 0), 0u) << created;
    const std::string id = created.substr(4);
    for (const std::string& item : items)
      EXPECT_EQ(Ask("PlaylistItemAddFile ID=" + id + " NoWaitFileUnlock=1 Item=" + item).rfind("600 -1", 0),
                std::string::npos)
          << item;
    return id;
  }

  SilentHost h_;
  std::string dir_;
};

// A playlist's life, loading its items and the transport of the whole list.
TEST_F(PlaylistOverTcp, LifeLoadingAndTransport) {
  Run({
      {"PlaylistCreate Ident=Main", "600 0", "PlaylistExists ID=0", "600 -1"},
      {"PlaylistCreate", "600 1", "PlaylistItemGetListCount ID=1", "600 0"},
      {"PlaylistExists ID=2", "600 0"},
      {"PlaylistExists ID=-1", "600 0"},
      {"PlaylistExists", "600 0"},
      {"PlaylistPropSet ID=0 Key=loop Value=false", "600", "PlaylistPropGet ID=0 Key=loop", "600 false"},
      {"PlaylistPropGet ID=7 Key=loop", "500 No Playlist with that ID"},
      // Adds: at the end, at a position, refused ones add nothing.
      {"PlaylistItemAddFile ID=0 Item=$CLIP", "600 0", "PlaylistItemGetListCount ID=0", "600 1"},
      {"PlaylistItemAddFile ID=0 Item=$LONG Position=0", "600 0", "PlaylistItemGet ID=0 TargetID=1",
       "~600 Type=File Item=.*odd\\.mov CutIn=0 CutOut=0 Duration=1"},
      {"PlaylistItemAddFile ID=0 Item=$DIR/none.mp4 NoWaitFileUnlock=1", "600 -1", "PlaylistItemGetListCount ID=0",
       "600 2"},
      {"PlaylistItemAddFile ID=0 Item=$MEDIA/text.mp4 NoWaitFileUnlock=1", "600 -1", "PlaylistItemGetListCount ID=0",
       "600 2"},
      {"PlaylistItemAddFile ID=0 Item=$MEDIA/empty.mov NoWaitFileUnlock=1", "600 -1", "PlaylistItemGetListCount ID=0",
       "600 2"},
      {"PlaylistItemAddFile ID=0 NoWaitFileUnlock=1", "600 -1", "PlaylistItemGetListCount ID=0", "600 2"},
      {"PlaylistDurationGet ID=0", "600 5"},
      // A nested list and a live input by their IDs.
      {"PlaylistItemAddFile ID=1 Item=$CLIP NoWaitFileUnlock=1", "600 0"},
      {"PlaylistItemAddPlaylist ID=0 TargetID=1", "600 2", "PlaylistItemGet ID=0 TargetID=2", "600"},
      {"PlaylistItemAddPlaylist ID=0 TargetID=9", "500 No Playlist with that TargetID"},
      {"PlaylistItemAddLive ID=0 TargetID=0", "500 No Live with that TargetID"},
      {"PlaylistItemGetListCount ID=0", "600 3"},
      {"PlaylistItemChangeFile ID=0 Position=0 Item=$CLIP NoWaitFileUnlock=1", "600 0", "PlaylistItemGet ID=0 TargetID=0",
       "~600 Type=File Item=.*odd\\.mov CutIn=0 CutOut=0 Duration=1"},
      {"PlaylistItemChangeFile ID=0 Position=5 Item=$CLIP NoWaitFileUnlock=1", "600 -1"},
      {"PlaylistItemChangeFile ID=0 Position=0 Item=$MEDIA/text.mp4 NoWaitFileUnlock=1", "600 -1"},
      {"PlaylistDurationGet ID=0", "600 3"},
      // Positions and rates of a stopped list.
      {"PlaylistPositionSet ID=0 Position=1.5", "600", "PlaylistPositionGet ID=0", "600 0"},
      {"PlaylistPositionSet ID=0 Position=-2", "600"},
      {"PlaylistPositionSet ID=0 Position=1e999", "600"},
      {"PlaylistPlayRateSet ID=0 PlayRate=2", "600", "PlaylistPlayRateGet ID=0", "600 2"},
      {"PlaylistPlayRateSet ID=0 PlayRate=1", "600", "PlaylistPlayRateGet ID=0", "600 1"},
      {"PlaylistStateGet IDs=0", "600  State0=1"},
      // Transport: play, pause, play again, stop.
      {"PlaylistPlay ID=0", "600", "PlaylistStateGet IDs=0", "600  State0=3"},
      {"PlaylistPause ID=0", "600", "PlaylistStateGet IDs=0", "600  State0=2"},
      {"PlaylistPause ID=0", "600", "PlaylistStateGet IDs=0", "600  State0=2"},
      {"PlaylistPositionGet ID=0", "~600 [0-9.]+"},
      {"PlaylistPlay ID=0", "600", "PlaylistStateGet IDs=0", "600  State0=3"},
      {"PlaylistStop ID=0", "600", "PlaylistStateGet IDs=0", "600  State0=1"},
      {"PlaylistPositionGet ID=0", "600 0"},
      {"PlaylistBackgroundSet ID=1 Background=$CLIP Params=in%3D0.5", "600"},
      {"PlaylistBackgroundSet ID=1 Background=$DIR/none.mp4", "600"},
      // Close: every item removed, the object closed, its ID still answers.
      {"PlaylistClose ID=1", "600", "PlaylistItemGetListCount ID=1", "600 0"},
      {"PlaylistExists ID=1", "600 -1"},
      {"PlaylistClose ID=1", "600"},
      {"PlaylistStateGet IDs=1", "600  State1=0"},
  });
  // The background plays while no item does: an empty list runs on it; the
  // first item added takes over, and the list ends with it.
  ASSERT_EQ(Ask("PlaylistCreate"), "600 2");
  Run({
      {"PlaylistBackgroundSet ID=2 Background=$CLIP Params=in%3D0.8", "600"},
      {"PlaylistPlay ID=2", "600", "PlaylistStateGet IDs=2 WithPlaylistPos=1",
       "600  State2=3 PlaylistCount2=0 PlaylistDuration2=0 PlaylistPosition2=0 Current2=-1 Next2=-1"},
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the background's 0.2 s, more than twice
  EXPECT_EQ(Ask("PlaylistStateGet IDs=2"), "600  State2=3");
  EXPECT_EQ(Ask("PlaylistItemAddFile ID=2 Item=$CLIP"), "600 0");
  EXPECT_EQ(AwaitReply("PlaylistStateGet IDs=2", "600  State2=1"), "600  State2=1");
}

// The polls over several playlists: a playing, a paused and a stopped one;
// the levels of a sine at -6 dBFS, and of a list with no frame yet.
TEST_F(PlaylistOverTcp, StatusQueriesOverSeveralPlaylists) {
  const std::string longPath = UrlEncode(caldre::test::MediaFile("h264.mov"));
  ASSERT_EQ(ListOf({"$LONG"}), "0");
  ASSERT_EQ(ListOf({"$SINE"}), "1");
  ASSERT_EQ(ListOf({"$CLIP"}), "2");
  Run({
      {"PlaylistPropSet ID=1 Key=loop Value=true", "600"},
      {"PlaylistAudioOutputGet IDs=1", "600  In1-0=-120 Out1-0=-120 Peak1-0=-120 In1-1=-120 Out1-1=-120 Peak1-1=-120"},
      {"PlaylistPlay ID=0", "600"},
      {"PlaylistPlay ID=1", "600"},
      {"PlaylistStateGet IDs=0-1-2 WithPlayRate=true", "600  State0=3 PlayRate0=1 State1=3 PlayRate1=1 State2=1"},
      {"PlaylistStateGet IDs=2 WithPlaylistPos=1 WithFilePos=1 WithPlayRate=1", "600  State2=1"},
      {"PlaylistStateGet IDs=0 WithPlaylistPos=1 WithFilePos=1",
       "~600  State0=3 PlaylistCount0=1 PlaylistDuration0=4 PlaylistPosition0=[0-9.]+ Current0=0 Next0=-1 Filename0=" +
           std::regex_replace(longPath, std::regex(R"([.+%])"), R"(\$&)") +
           " Position0=[0-9.]+ CutIn0=0 CutOut0=0 Duration0=4"},
      {"PlaylistPause ID=0", "600", "PlaylistStateGet IDs=0 WithPlayRate=1", "600  State0=2 PlayRate0=1"},
      {"PlaylistStateGet IDs=0-0", "600  State0=2 State0=2"},
      {"PlaylistStateGet IDs=0-", "500 \"IDs\" part \"\" is not an ID"},
      {"PlaylistStateGet", "500 \"IDs\" part \"\" is not an ID"},
      {"PlaylistStateGet IDs=0-one", "500 \"IDs\" part \"one\" is not an ID"},
      {"PlaylistStateGet IDs=99999999999", "500 \"IDs\" part \"99999999999\" is not an ID"},
      {"PlaylistStateGet IDs=0-7", "500 No Playlist with that ID"},
      {"PlaylistAudioOutputGet IDs=0-", "500 \"IDs\" part \"\" is not an ID"},
      {"PlaylistAudioOutputGet IDs=2", "600  In2-0=-120 Out2-0=-120 Peak2-0=-120 In2-1=-120 Out2-1=-120 Peak2-1=-120"},
  });
  // The sine's levels, both channels, from the newest frame while it plays.
  const std::string level = R"(-(5\.9|6\.0|6\.1)[0-9]*)";
  const std::string any = R"(-?[0-9.]+)";
  const std::string sine = "~600  In1-0=" + level + " Out1-0=" + any + " Peak1-0=" + any + " In1-1=" + level +
                           " Out1-1=" + any + " Peak1-1=" + any;
  EXPECT_TRUE(Matches(AwaitReply("PlaylistAudioOutputGet IDs=1", sine), sine));
  // The output gain of track 0 lowers them by its decibels.
  EXPECT_EQ(Ask("PlaylistAudioOutputSet ID=1 Out0=-6 Out1=-6"), "600");
  const std::string lowered = R"(-(11\.9|12\.0|12\.1)[0-9]*)";
  const std::string quieter = "~600  In1-0=" + lowered + " Out1-0=" + any + " Peak1-0=" + any + " In1-1=" + lowered +
                              " Out1-1=" + any + " Peak1-1=" + any;
  EXPECT_TRUE(Matches(AwaitReply("PlaylistAudioOutputGet IDs=1", quieter), quieter));
  EXPECT_EQ(Ask("PlaylistStop ID=1"), "600");
}

// The item list: commands added, changed, described, listed, moved and
// deleted; files and a nested list among them.
TEST_F(PlaylistOverTcp, ItemListAndCommandItems) {
  const std::string clip = UrlEncode(caldre::test::MediaFile("odd.mov"));
  ASSERT_EQ(ListOf({}), "0");
  ASSERT_EQ(ListOf({"$CLIP"}), "1");
  Run({
      {"PlaylistItemGetList ID=0", "600 0"},
      {"PlaylistItemAddCommand ID=0 Item=say+hi", "600 0", "PlaylistItemGet ID=0 TargetID=0",
       "600 Type=Command Item=say hi"},
      {"PlaylistItemAddFile ID=0 Item=$CLIP", "600 1"},
      {"PlaylistItemAddCommand ID=0 Item=x Position=1", "600 1", "PlaylistItemGet ID=0 TargetID=2",
       "600 Type=File Item=" + clip + " CutIn=0 CutOut=0 Duration=1"},
      {"PlaylistItemAddCommand ID=0 Params=p", "~500 PlaylistCommandAdd failed: .*"},
      {"PlaylistItemChangeCommand ID=0 TargetID=1 Item=go", "600", "PlaylistItemGet ID=0 TargetID=1",
       "600 Type=Command Item=go"},
      {"PlaylistItemChangeCommand ID=0 TargetID=9 Item=go", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemChangeCommand ID=0 TargetID=-1 Item=go", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemChangeCommand ID=0 TargetID=$FFFFFFFF Item=go", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemAddPlaylist ID=0 TargetID=1", "600 3", "PlaylistItemGet ID=0 TargetID=3", "600"},
      {"PlaylistItemGetList ID=0",
       "600-4|600-Type=Command Item=say hi|600-Type=Command Item=go|600-Type=File Item=" + clip +
           " CutIn=0 CutOut=0 Duration=1|600 Type=Playlist Item=1"},
      {"PlaylistItemGetListCount ID=0", "600 4"},
      {"PlaylistItemGet ID=0 TargetID=2147483647", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemMove ID=0 TargetID=2 MoveBy=-2", "600 -2", "PlaylistItemGet ID=0 TargetID=0",
       "600 Type=File Item=" + clip + " CutIn=0 CutOut=0 Duration=1"},
      // The reply is MoveBy, whatever the list did with it.
      {"PlaylistItemMove ID=0 TargetID=9 MoveBy=1", "600 1", "PlaylistItemGetListCount ID=0", "600 4"},
      {"PlaylistItemDelete ID=0 TargetID=9", "~500 PlaylistRemoveByIndex failed: .*", "PlaylistItemGetListCount ID=0",
       "600 4"},
      {"PlaylistItemDeleteAllCommands ID=0", "600", "PlaylistItemGetList ID=0",
       "600-2|600-Type=File Item=" + clip + " CutIn=0 CutOut=0 Duration=1|600 Type=Playlist Item=1"},
      {"PlaylistItemDelete ID=0 TargetID=1", "600", "PlaylistItemGetListCount ID=0", "600 1"},
      {"PlaylistItemDeleteAll ID=0", "600", "PlaylistItemGetListCount ID=0", "600 0"},
      {"PlaylistItemDeleteAll ID=0", "600"},
      {"PlaylistItemDeleteAllCommands ID=0", "600"},
  });
  // A command text of 16,000 characters passes whole; control characters
  // are written as escapes in the listing, one line each.
  const std::string longCommand(16000, 'c');
  EXPECT_EQ(Ask("PlaylistItemAddCommand ID=0 Item=" + longCommand), "600 0");
  EXPECT_EQ(Ask("PlaylistItemGet ID=0 TargetID=0"), "600 Type=Command Item=" + longCommand);
  EXPECT_EQ(Ask("PlaylistItemChangeCommand ID=0 TargetID=0 Item=two%0D%0Alines%00"),
            "500 Parameter \"Item\" holds a NUL character on Request: PlaylistItemChangeCommand ID=0 TargetID=0 "
            "Item=two%0D%0Alines%00");
  EXPECT_EQ(Ask("PlaylistItemChangeCommand ID=0 TargetID=0 Item=two%0D%0Alines"), "600");
  EXPECT_EQ(Ask("PlaylistItemGetList ID=0"), "600-1|600 Type=Command Item=two\\x0D\\x0Alines");
}

// Items played, cued and faded on a real time line: the states and
// indexes the list reports after each command.
TEST_F(PlaylistOverTcp, ItemPlaybackCueingAndFades) {
  ASSERT_EQ(ListOf({"$LONG", "$CLIP"}), "0");
  Run({
      {"PlaylistItemPlayGet ID=0", "600 -1"},
      // A cue of a stopped list: the item's first frame held (paused).
      {"PlaylistItemCue ID=0 TargetID=1", "600", "PlaylistItemPlayGet ID=0", "600 1"},
  });
  EXPECT_EQ(AwaitReply("PlaylistStateGet IDs=0", "600  State0=2"), "600  State0=2");
  Run({
      {"PlaylistItemPlayNextGet ID=0", "600 -1"},
      // A play waits a while for the list to run the item (it answers 600
      // also when the switch comes later).
      {"PlaylistItemPlay ID=0 TargetID=0 Position=0.2", "600", "PlaylistStateGet IDs=0", "600  State0=3"},
  });
  EXPECT_EQ(AwaitReply("PlaylistItemPlayGet ID=0", "600 0"), "600 0");
  Run({
      {"PlaylistItemPlayNextGet ID=0", "600 1"},
      {"PlaylistItemPlayPause ID=0 TargetID=1 Position=2", "600", "PlaylistStateGet IDs=0", "600  State0=2"},
  });
  EXPECT_EQ(AwaitReply("PlaylistItemPlayGet ID=0", "600 1"), "600 1");
  // A play beyond the item's end starts 0.1 s before it: the last item
  // ends the list at once.
  EXPECT_EQ(Ask("PlaylistItemPlay ID=0 TargetID=1 Position=99"), "600");
  EXPECT_EQ(AwaitReply("PlaylistStateGet IDs=0", "600  State0=1"), "600  State0=1");
  Run({
      {"PlaylistItemCue ID=0 TargetID=2", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemPlay ID=0 TargetID=2147483647", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemPlay ID=0 TargetID=$FFFFFFFF", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemPlayPause ID=0 TargetID=-1", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemPlayLive ID=0 TargetID=5", "500 No Playlist Item with that TargetID"},
      {"PlaylistFadeStart ID=0 TargetID=5 FadeTime=0.2", "500 No Playlist Item with that TargetID"},
      {"PlaylistFadeStart ID=0 TargetID=0 FadeTime=0.2", "600", "PlaylistItemPropGet ID=0 TargetID=0 Key=transition_in::type",
       "600 Fade"},
      {"PlaylistStateGet IDs=0", "600  State0=3"},
  });
  EXPECT_EQ(AwaitReply("PlaylistItemPlayGet ID=0", "600 0"), "600 0");
  // A fade at stop: the list fades out and stops by itself, no "EOL".
  EXPECT_EQ(Ask("PlaylistFadeStop ID=0 FadeTime=0.2"), "600");
  EXPECT_EQ(Ask("PlaylistItemPropGet ID=0 TargetID=0 Key=transition_out::type"), "600 Fade");
  EXPECT_EQ(AwaitReply("PlaylistStateGet IDs=0", "600  State0=1"), "600  State0=1");
  EXPECT_EQ(Ask("PlaylistFadeStop ID=0 FadeTime=0.2"), "600");  // stopped: nothing to fade
  // A live item's play goes to its end: for the last file of the list
  // that is the list's end, and the list stops by itself.
  EXPECT_EQ(Ask("PlaylistItemPlayLive ID=0 TargetID=1"), "600");
  EXPECT_EQ(AwaitReply("PlaylistStateGet IDs=0", "600  State0=1"), "600  State0=1");
}

// An item's times, properties, breaks and frames against what its file
// holds (`h264.mov`: 4 s of 320x180 at 25 frames with 16-bit stereo and a
// timecode of 10:00:00:00).
TEST_F(PlaylistOverTcp, ItemPropertiesTimesBreaksAndFrames) {
  ASSERT_EQ(ListOf({"$LONG", "$CLIP"}), "0");
  ASSERT_EQ(::mkdir((dir_ + "/frames").c_str(), 0700), 0);
  Run({
      {"PlaylistItemDurationGet ID=0 TargetID=0", "600 4"},
      {"PlaylistItemDurationRawGet ID=0 TargetID=0", "600 4"},
      {"PlaylistItemInOutSet ID=0 TargetID=0 CutIn=1 CutOut=3", "600", "PlaylistItemDurationGet ID=0 TargetID=0", "600 2"},
      {"PlaylistItemDurationRawGet ID=0 TargetID=0", "600 4", "PlaylistDurationGet ID=0", "600 3"},
      {"PlaylistItemGet ID=0 TargetID=0", "~600 Type=File Item=.*h264\\.mov CutIn=1 CutOut=3 Duration=2"},
      {"PlaylistItemDurationSet ID=0 TargetID=1 Duration=0.5", "600", "PlaylistItemDurationGet ID=0 TargetID=1",
       "600 0.5"},
      {"PlaylistItemDurationSet ID=0 TargetID=1 Duration=-1", "600", "PlaylistItemDurationGet ID=0 TargetID=1", "600 0.5"},
      {"PlaylistItemDurationSet ID=0 TargetID=1 Duration=nan", "600", "PlaylistItemDurationGet ID=0 TargetID=1",
       "600 0.5"},
      {"PlaylistItemDurationSet ID=0 TargetID=2 Duration=1", "500 No Playlist Item with that TargetID"},
      // The file's duration text as the file class gives it.
      {"PlaylistItemDurationGetExternal ID=0 Item=$LONG", "600 4.000"},
      {"PlaylistItemDurationGetExternal ID=0 Item=$CLIP", "600 1.000"},
      {"PlaylistItemPositionGet ID=0 TargetID=0", "600 0"},
      {"PlaylistItemPositionGet ID=0 TargetID=2", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemPositionSet ID=0 TargetID=1 Position=0.5", "600", "PlaylistItemPositionGet ID=0 TargetID=1",
       "600 0.5"},
      {"PlaylistItemPositionSet ID=0 TargetID=1 Position=-1", "600", "PlaylistItemPositionGet ID=0 TargetID=1",
       "600 0.5"},
      {"PlaylistItemPositionSet ID=0 TargetID=2 Position=1", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemPropSet ID=0 TargetID=0 Key=k Value=v+w", "600", "PlaylistItemPropGet ID=0 TargetID=0 Key=k",
       "600 v w"},
      {"PlaylistItemPropSet ID=0 TargetID=3 Key=k Value=v", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemStartTimeGet ID=0 TargetID=0", "600 10:00:00:00"},
      {"PlaylistItemFrameRateGet ID=0 TargetID=0", "600 25"},
      {"PlaylistItemAudioChannelsGet ID=0 TargetID=0", "600 2"},
      {"PlaylistItemClipPropsGet ID=0 TargetID=0",
       "~600 FormatName=mov%2Cmp4%2Cm4a%2C3gp%2C3g2%2Cmj2 FormatSize=[0-9]+ VideoCodec=h264 VideoWidth=320 "
       "VideoHeight=180 VideoFrameRate=25 VideoAspectX=16 VideoAspectY=9 VideoInterlace=[0-9]+ VideoScaleType=[0-9]+ "
       "AudioCodec=pcm_s16le AudioSamplesPerSec=48000 AudioChannels=2 AudioBitsPerSample=16"},
      {"PlaylistItemGainGet ID=0 TargetID=0", "~600 -?[0-9.]+"},
      {"PlaylistItemGainSet ID=0 TargetID=0 Gain=-6", "600", "PlaylistItemGainGet ID=0 TargetID=0", "600 -6"},
      {"PlaylistItemTimeSet ID=0 TargetID=1 TimeStart=1714593600", "600"},
      {"PlaylistItemTimeSet ID=0 TargetID=1 TimeStart=4102444800", "600"},
      {"PlaylistItemTimeSet ID=0 TargetID=1 TimeStart=253402300800", "500 TimeStart is after the year 9999"},
      {"PlaylistItemTimeSet ID=0 TargetID=1 TimeStart=0", "600"},
      {"PlaylistItemTimeSet ID=0 TargetID=7 TimeStart=0", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemAddBreak ID=0 TargetID=0 Position=0.5 Item=cue+1", "600"},
      {"PlaylistItemAddBreak ID=0 TargetID=4 Position=0.5 Item=cue", "500 No Playlist Item with that TargetID"},
      {"PlaylistItemDeleteFileBreaks ID=0 TargetID=0", "600"},
      {"PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/frames/item.png", "600"},
      {"PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/frames/../item.png", "500 File not written."},
      {"PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=item.png", "500 File not written."},
      {"PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/frames/item.txt", "500 File not written."},
      {"PlaylistItemSaveFrame ID=0 TargetID=0 Position=1.5 Item=$DIR/none/item.png", "500 File not written."},
      {"PlaylistItemSaveFrame ID=0 TargetID=5 Position=1.5 Item=$DIR/frames/x.png",
       "500 No Playlist Item with that TargetID"},
      {"PlaylistSaveFrame ID=0 Item=$DIR/frames/list.png", "600"},
  });
  // The item's frame at 1.5 s was written (a PNG); the list had no frame yet.
  EXPECT_EQ(test::ReadFile(dir_ + "/frames/item.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(std::ifstream(dir_ + "/frames/list.png").good());
  // A file break at the current point of a playing list.
  EXPECT_EQ(Ask("PlaylistBreakAddFileCurrent ID=0 Item=$CLIP"), "500 No Playlist Item with that TargetID on Request: "
                                                                    "PlaylistBreakAddFileCurrent ID=0 Item=" +
                                                                    Expand("$CLIP"));
  EXPECT_EQ(Ask("PlaylistItemCue ID=0 TargetID=0"), "600");
  EXPECT_EQ(Ask("PlaylistBreakAddFileCurrent ID=0 Item=$CLIP"), "600");
  EXPECT_EQ(Ask("PlaylistPlay ID=0"), "600");
  EXPECT_TRUE(Matches(AwaitReply("PlaylistItemPositionGet ID=0 TargetID=0", "~600 [1-9][0-9.]*"), "~600 [1-9][0-9.]*"));
  EXPECT_EQ(Ask("PlaylistSaveFrame ID=0 Item=$DIR/frames/list.png"), "600");
  EXPECT_EQ(test::ReadFile(dir_ + "/frames/list.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(Ask("PlaylistStop ID=0"), "600");
}

// The list's formats: the standard video formats and the audio ones,
// searched, read and chosen.
TEST_F(PlaylistOverTcp, VideoAndAudioFormats) {
  ASSERT_EQ(ListOf({"$CLIP"}), "0");
  const std::string count = Ask("PlaylistVideoFormatGetListCount ID=0");
  ASSERT_TRUE(Matches(count, "~600 [1-9][0-9]*")) << count;
  const int formats = std::stoi(count.substr(4));
  const std::string list = Ask("PlaylistVideoFormatGetList ID=0");
  EXPECT_EQ(list.rfind("600-" + std::to_string(formats) + "|", 0), 0u) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '|'), formats);
  const std::string last = std::to_string(formats - 1), beyond = std::to_string(formats);
  Run({
      {"PlaylistVideoFormatGet ID=0 VideoWidth=1920 VideoHeight=1080 VideoFrameRate=25", "~600 [1-9][0-9]*"},
      {"PlaylistVideoFormatGet ID=0 VideoWidth=12345", "600 0"},
      {"PlaylistVideoFormatNameGet ID=0 TargetID=0", "~600 .+"},
      {"PlaylistVideoFormatWidthGet ID=0 TargetID=" + last, "~600 [0-9]+"},
      {"PlaylistVideoFormatHeightGet ID=0 TargetID=0", "~600 [0-9]+"},
      {"PlaylistVideoFormatFrameRateGet ID=0 TargetID=0", "~600 [0-9.]+"},
      {"PlaylistVideoFormatAspectRatioGet ID=0 TargetID=0", "~600 [0-9.]+"},
      {"PlaylistVideoFormatPropsGet ID=0 TargetID=0", "~600 .+"},
      {"PlaylistVideoFormatWidthGet ID=0 TargetID=" + beyond, "500 No format with that TargetID"},
      {"PlaylistVideoFormatNameGet ID=0 TargetID=-1", "500 No format with that TargetID"},
      {"PlaylistVideoFormatSet ID=0 TargetID=" + beyond + " ColorSpace=v210", "500 No format with that TargetID"},
      {"PlaylistVideoFormatSet ID=0 TargetID=0 ColorSpace=v210", "600"},
      // A colour space of no name (or of another case) keeps the format's own.
      {"PlaylistVideoFormatSet ID=0 TargetID=0 ColorSpace=V210", "600"},
      {"PlaylistVideoFormatCustomSet ID=0 VideoWidth=640 VideoHeight=360 VideoFPS=25 VideoInterlace=0 VideoAspectX=16 "
       "VideoAspectY=9 ColorSpace=UYVY",
       "600"},
      {"PlaylistAudioFormatGetListCount ID=0", "~600 [0-9]+"},
      {"PlaylistAudioFormatGetList ID=0", "~600(-[0-9]+(\\|600-[^|]*)*\\|600 .*| 0)"},
      {"PlaylistAudioFormatGet ID=0 AudioChannels=12345", "600 0"},
      {"PlaylistAudioFormatSet ID=0 TargetID=99999", "500 No format with that TargetID"},
  });
  // The chosen format is the one the list sends out: a played frame of it.
  EXPECT_EQ(Ask("PlaylistPlay ID=0"), "600");
  EXPECT_EQ(AwaitReply("PlaylistStateGet IDs=0", "600  State0=1"), "600  State0=1");
  ASSERT_EQ(::mkdir((dir_ + "/f").c_str(), 0700), 0);
  EXPECT_EQ(Ask("PlaylistSaveFrame ID=0 Item=$DIR/f/out.bmp"), "600");
  const std::string bmp = test::ReadFile(dir_ + "/f/out.bmp");
  ASSERT_GE(bmp.size(), 26u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  int32_t width = 0, height = 0;
  std::memcpy(&width, bmp.data() + 18, 4);
  std::memcpy(&height, bmp.data() + 22, 4);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(std::abs(height), 360);
}

// The preview commands reach the preview object the list made; the audio
// device list is the list's own text.
TEST_F(PlaylistOverTcp, PreviewAndAudioOutput) {
  ASSERT_EQ(ListOf({"$CLIP"}), "0");
  Run({
      {"PlaylistAudioPreviewSet ID=0 Volume=-6", "600", "PlaylistAudioPreviewGet ID=0", "600 -6"},
      // The preview refuses what is no window.
      {"PlaylistPreviewWindowSet ID=0 Window=-2", "~500 PreviewWindowSet failed: .*"},
      {"PlaylistPreviewWindowSet ID=0 Window=0", "600"},
      {"PlaylistPreviewEnable ID=0 Video=1", "600"},
      {"PlaylistPreviewCursor ID=0 Active=true", "600"},
      {"PlaylistPreviewCropSet ID=0 Left=10 Top=0 Right=10 Bottom=0", "600", "PlaylistPropGet ID=0 Key=preview.crop",
       "600 10%,0%,10%,0%"},
      {"PlaylistPropSet ID=0 Key=audio_renderer.list Value=Speakers,HDMI+1", "600",
       "PlaylistPreviewAudioDeviceGetListCount ID=0", "600 2"},
      {"PlaylistPreviewAudioDeviceGetList ID=0", "600-2|600-Speakers|600 HDMI 1"},
      {"PlaylistPreviewAudioDeviceGet ID=0", "600"},
      // The preview takes only a device it has (none here); the list keeps
      // the one before.
      {"PlaylistPreviewAudioDeviceSet ID=0 TargetIdent=HDMI+1", "~500 PropsSet failed: .*",
       "PlaylistPreviewAudioDeviceGet ID=0", "600"},
      {"PlaylistAudioOutputSet ID=0 Out0=-3", "600"},
  });
}

}  // namespace
}  // namespace caldre::host
