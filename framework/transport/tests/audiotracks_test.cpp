// The object's output audio into its named audio tracks: the wait of each
// track by its ".master" property, the channel lists, tracks that fail.
#include <gtest/gtest.h>

#include <proptree/services.h>
#include <runtime/autoobj.h>

#include "transport/audiotracks.h"
#include "transporttest.h"

using namespace ttest;

namespace {

// A track that records what it was given.
class FakeTrack : public AutoObjBase<FakeTrack, IUnknown> {
 public:
  struct Call {
    std::u16string channels;  // "<none>" without a list
    LONGLONG wait;
  };
  std::vector<Call> calls;
  HRESULT answer = S_OK;
};
HRESULT AudioTrackFrameAudioPut(FakeTrack* track, IUnknown*, bool insert, const OLECHAR* channels, LONGLONG wait) {
  EXPECT_TRUE(insert);
  track->calls.push_back({channels ? channels : u"<none>", wait});
  return track->answer;
}

TEST(TracksAudioInsert, WaitsAndChannelLists) {
  ComEnter();
  AudioTrackMap<FakeTrack> map;
  XMLParse::XMLNodePtr node;
  XMLParse::XMLNodeCreate(&node);
  K_AV_PROPS p{};
  p.vidProps = Video(64, 8, 25.0);
  p.audProps = Audio(2);
  CComPtr<IKFrame_I> frame = MakeFrame(p, 0, 400000, eKFF_Break, 1, 1920);
  // Without tracks nothing happens.
  EXPECT_EQ(TracksAudioInsert(map, node.Get(), frame), S_FALSE);

  for (const char16_t* name : {u"a", u"b", u"c"}) {
    map.tracks[name].track = CComPtr<FakeTrack>(new FakeTrack());
  }
  XMLParse::NodeAttributeStringSet(node.Get(), u"a.master", u"true");
  XMLParse::NodeAttributeStringSet(node.Get(), u"b.master", u"false");
  XMLParse::NodeAttributeStringSet(node.Get(), u"b.insert_to_channels", u"3,4");
  map.tracks[u"a"].track->answer = E_FAIL;  // a failing track keeps no one else from the frame
  EXPECT_EQ(TracksAudioInsert(map, node.Get(), frame), S_OK);
  struct Want {
    const char16_t* name;
    LONGLONG wait;
    const char16_t* channels;
  };
  // 25 frames per second: 400000 units a frame, a quarter of it 100000.
  const Want wants[] = {{u"a", -1, u"<none>"}, {u"b", 100000, u"3,4"}, {u"c", 100000, u"<none>"}};
  for (const Want& w : wants) {
    const auto& calls = map.tracks[w.name].track->calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].wait, w.wait);
    EXPECT_EQ(calls[0].channels, w.channels);
  }
  // A frame without the frame interface.
  XMLParse::XMLNodePtr notFrame;
  XMLParse::XMLNodeCreate(&notFrame);
  CComPtr<IUnknown> other;
  notFrame->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&other));
  EXPECT_EQ(TracksAudioInsert(map, node.Get(), other), E_NOINTERFACE);
}

}  // namespace
