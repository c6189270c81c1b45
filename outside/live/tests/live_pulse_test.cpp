// The live input's external audio against a private PulseAudio daemon: the
// sources as the external-audio part names them after "<None>", a choice by
// name kept in the saved description, and the chosen source's audio in the
// frames of a test line while it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "livetest.h"
#include "pulsetest.h"

namespace {

using namespace livetest;

const char* kScript = CALDRE_PULSE_TEST_ENDPOINTS;

class LivePulse : public caldre::test::PulseSuiteTest {
 protected:
  static void SetUpTestSuite() { SuiteServerStart(kScript); }
};

TEST_F(LivePulse, ExternalAudioComesFromTheChosenSource) {
  ComEnter();
  const std::vector<std::u16string> lines = TestLines();
  ASSERT_EQ(lines.size(), 4u);
  Player player(1);
  Live live;
  EXPECT_EQ(live.List(u"ext_audio"), (std::vector<std::u16string>{u"<None>", u"Microphone", u"PC Sounds (Loopback)"}));
  EXPECT_EQ(live.Set(u"ext_audio", u"Speakers"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << "a sink is no source";
  ASSERT_EQ(live.Set(u"ext_audio", u"Microphone"), S_OK);
  EXPECT_EQ(live.Get(u"ext_audio"), u"Microphone");
  ASSERT_EQ(live.Set(u"video", lines[1]), S_OK);
  CComQIPtr<IKPersist> persist(live.device);
  CComBSTR saved;
  ASSERT_EQ(persist->PersistSaveToString(nullptr, &saved, nullptr), S_OK);
  Live again;
  CComQIPtr<IKPersist> load(again.device);
  ASSERT_EQ(load->PersistLoad(nullptr, saved, nullptr), S_OK);
  EXPECT_EQ(again.Get(u"ext_audio"), u"Microphone");

  // The line's audio is a constant 8000; the microphone's (a constant 1000
  // played into its feed) joins it in the frames.
  live.Read();
  ASSERT_EQ(live.object->ObjectStart(nullptr), S_OK);
  caldre::test::PulsePlayer tone(*SuiteServer(), "ci_mic_feed", std::vector<int16_t>(48000 * 2 * 4, 1000));
  // The source's two channels follow the line's; the tone shows in them.
  bool heard = false;
  for (int want = 10; want <= 200 && !heard; want += 10) {
    ASSERT_TRUE(live.taken.WaitFor(want, 30));
    for (const Seen& s : live.Snapshot()) heard = heard || s.third != 0;
  }
  EXPECT_TRUE(heard) << "no frame carried the external audio";
  for (const Seen& s : live.Snapshot()) {
    EXPECT_EQ(s.channels, 4) << s.number;
    EXPECT_EQ(s.sample, 8000) << s.number;
  }
  EXPECT_EQ(tone.Result(), 0);
  live.Stop();
  EXPECT_EQ(live.Set(u"ext_audio", u"<None>"), S_OK);
  EXPECT_EQ(live.Get(u"ext_audio"), u"<None>");
}

}  // namespace
