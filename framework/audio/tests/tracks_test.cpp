// Audio tracks on a small owner with frames of the runtime module: the
// split into tracks and the interfaces' codes, routing, modes, add-to,
// exclusive mixing, order, gains and ramps checked sample by sample on
// channels that each carry their own counter, the saved settings, the
// effects' defaults, the item's forwarder and the teardown.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <proptree/services.h>
#include <proptree/valueparse.h>
#include <runtime/frameaccess.h>

#include "audio/effects.h"
#include "audio/tracks.h"
#include "runtimeframes.h"

namespace {

using audiotest::Channels;
using audiotest::MakeFrame;
using audiotest::Owner;
using audiotest::Track;

constexpr HRESULT kInvalidIndex = static_cast<HRESULT>(0x80070585);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070027);
constexpr HRESULT kAssigned = static_cast<HRESULT>(0x80070055);
constexpr HRESULT kInsufficient = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT kNotOwner = static_cast<HRESULT>(0x80070120);

// Channel c's counter: its own offset, a ramp that repeats every 97 samples.
double Counter(int c, int i) { return (c + 1) * 1000 + i % 97; }

std::u16string Text(BSTR b) { return b ? std::u16string(b) : u""; }

struct Split {
  std::u16string text;
  int channels;
};
Split SplitOf(IKAudio* a) {
  CComBSTR text;
  int channels = -1;
  EXPECT_EQ(a->AudioSplitStringGet(&text, &channels), S_OK);
  return {Text(text), channels};
}

int TrackCount(IKAudio* a) {
  int n = -1;
  EXPECT_EQ(a->AudioTracksGetCount(&n), S_OK);
  return n;
}

// Sends one frame of `channels` counters through the owner.
HRESULT Process(Owner* owner, int channels, int split, int samples = 960, int bits = 16) {
  CComPtr<IKXFrame> f = MakeFrame(channels, samples, bits, 48000, split, Counter);
  return owner->Audio_Process(f, nullptr, nullptr, nullptr);
}
// The same, answering the processed frame.
CComPtr<IKXFrame> Processed(Owner* owner, int channels, int split, int samples = 960, int bits = 16) {
  CComPtr<IKXFrame> f = MakeFrame(channels, samples, bits, 48000, split, Counter);
  EXPECT_EQ(owner->Audio_Process(f, nullptr, nullptr, nullptr), S_OK);
  return f;
}

TEST(AudioTracks, SplitIntoTracksAndTheCodesOfTheInterfaces) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  // 8 channels split 0b100010: tracks 0, 1, 2 of 2, 4 and 2 channels.
  ASSERT_EQ(Process(owner, 8, 0b100010), S_OK);
  EXPECT_EQ(TrackCount(a), 3);
  const int inputs[] = {2, 4, 2}, outputIndex[] = {0, 2, 6};
  for (int n = 0; n < 3; ++n) {
    CComBSTR desc;
    CComPtr<IKAudioTrack> t;
    ASSERT_EQ(a->AudioTrackGetByIndex(n, &desc, &t), S_OK);
    EXPECT_EQ(Text(desc), u"Track " + std::u16string(1, static_cast<char16_t>(u'0' + n)));
    int in = -1, index = -2, out = -1;
    EXPECT_EQ(t->TrackChannelsGet(&in, &index, &out), S_OK);
    EXPECT_EQ(in, inputs[n]);
    EXPECT_EQ(index, outputIndex[n]);
    EXPECT_EQ(out, inputs[n]);
  }
  EXPECT_EQ(SplitOf(a).text, u"2, 4, 2");
  EXPECT_EQ(SplitOf(a).channels, 8);

  // "4, 4" overrides the split: track 2 goes (detached), the string still
  // shows the incoming split.
  CComPtr<IKAudioTrack> third = Track(a, 2);
  EXPECT_EQ(a->AudioSplitStringSet(CComBSTR(u"4, 4")), S_OK);
  EXPECT_EQ(TrackCount(a), 2);
  double db = 0;
  EXPECT_EQ(third->TrackGainGet(0, &db), E_NOINTERFACE);
  EXPECT_EQ(SplitOf(a).text, u"2, 4, 2");
  int in = 0;
  EXPECT_EQ(Track(a, 0)->TrackChannelsGet(&in, nullptr, nullptr), S_OK);
  EXPECT_EQ(in, 4);

  // A count above the groups adds tracks without channels.
  EXPECT_EQ(a->AudioTracksSetCount(4), S_OK);
  EXPECT_EQ(TrackCount(a), 4);
  int out = -1;
  EXPECT_EQ(Track(a, 3)->TrackChannelsGet(&in, nullptr, &out), S_OK);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(a->AudioTracksSetCount(100000), E_INVALIDARG);
  EXPECT_EQ(TrackCount(a), 4);

  CComPtr<IKAudioTrack> t;
  EXPECT_EQ(a->AudioTrackGetByIndex(7, nullptr, &t), kInvalidIndex);
  EXPECT_EQ(a->AudioTrackGetByIndex(0, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(a->AudioTracksGetCount(nullptr), E_POINTER);

  // Removal: a split track is not the client's; an unknown one is not found.
  EXPECT_EQ(a->AudioTrackRemove(Track(a, 0)), kNotOwner);
  EXPECT_EQ(a->AudioTrackRemove(third), kNotFound);
  EXPECT_EQ(a->AudioTrackRemove(nullptr), kNotFound);
}

TEST(AudioTracks, VirtualTracksChannelCountsAndOrder) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  ASSERT_EQ(Process(owner, 4, 0b10), S_OK);  // two stereo tracks
  // A virtual track of incoming channel 1 of track 0: number 2, off, no output.
  CComPtr<IKAudioTrack> v;
  ASSERT_EQ(a->AudioTrackAdd(0, CComBSTR(u"1"), CComBSTR(u"extra"), &v), S_OK);
  EXPECT_EQ(TrackCount(a), 3);
  int isVirtual = 0, source = -5;
  CComBSTR set;
  EXPECT_EQ(v->TrackIsVirtual(&isVirtual, &source, &set), S_OK);
  EXPECT_EQ(isVirtual, 1);
  EXPECT_EQ(source, 0);
  EXPECT_EQ(Text(set), u"1");
  eKAudioTrackMode mode = eKAT_Enabled;
  EXPECT_EQ(v->TrackModeGet(&mode, nullptr, nullptr), S_OK);
  EXPECT_EQ(mode, eKAT_Disabled);
  int in = 0, index = 0;
  EXPECT_EQ(v->TrackChannelsGet(&in, &index, nullptr), S_OK);
  EXPECT_EQ(in, 1);
  EXPECT_EQ(index, -1);
  CComPtr<IKAudioTrack> same;
  ASSERT_EQ(a->AudioTrackGetByIndex(2, nullptr, &same), S_OK);
  EXPECT_TRUE(same.IsEqualObject(v));
  // A split track is not virtual.
  isVirtual = 7, source = 7;
  EXPECT_EQ(Track(a, 0)->TrackIsVirtual(&isVirtual, &source, nullptr), S_FALSE);
  EXPECT_EQ(isVirtual, 0);
  EXPECT_EQ(source, -1);
  // Virtual tracks cannot be made from a virtual track or an unknown one.
  EXPECT_EQ(a->AudioTrackAdd(2, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(a->AudioTrackAdd(9, nullptr, nullptr, nullptr), kInvalidIndex);
  EXPECT_EQ(a->AudioTrackRemove(v), S_OK);
  EXPECT_EQ(v->TrackModeSet(eKAT_Enabled, 0, 0), E_NOINTERFACE);
  EXPECT_EQ(TrackCount(a), 2);

  // Three stereo tracks; the first moved to the end.
  ASSERT_EQ(Process(owner, 6, 0b1010), S_OK);
  CComPtr<IKAudioTrack> first = Track(a, 0);
  EXPECT_EQ(first->TrackOrderSet(2), S_OK);
  int order = -1;
  EXPECT_EQ(first->TrackOrderGet(&order), S_OK);
  EXPECT_EQ(order, 2);
  EXPECT_EQ(first->TrackOrderSet(99), S_FALSE);  // clamped to 2: where it is
  EXPECT_EQ(first->TrackOrderGet(nullptr), E_POINTER);

  // Channels per track 0 keeps the value and lays the tracks out again.
  EXPECT_EQ(a->AudioChannelsPerTrackSet(0), S_OK);
  int at = -1;
  EXPECT_EQ(first->TrackChannelsGet(nullptr, &at, nullptr), S_OK);
  EXPECT_EQ(at, 4);  // last of three stereo tracks

  // Channels per track: refused while the tracks already use 32 or more.
  ASSERT_EQ(Process(owner, 8, 0), S_OK);
  EXPECT_EQ(a->AudioTracksSetCount(4), S_OK);
  EXPECT_EQ(a->AudioChannelsPerTrackSet(8), S_OK);  // 4 x 0 before
  EXPECT_EQ(a->AudioChannelsPerTrackSet(2), kDiskFull);
  int perTrack = 0;
  EXPECT_EQ(a->AudioChannelsPerTrackGet(&perTrack), S_OK);
  EXPECT_EQ(perTrack, 8);
  EXPECT_EQ(Track(a, 0)->TrackChannelsSet(2), kAssigned);
}

TEST(AudioTracks, ExclusiveModesAndTheThirtyTwoChannelLayout) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  ASSERT_EQ(Process(owner, 6, 0b1010), S_OK);
  EXPECT_EQ(Track(a, 0)->TrackModeSet(eKAT_Exclusive, 0, 0), S_OK);
  EXPECT_EQ(Track(a, 1)->TrackModeSet(eKAT_Exclusive, 0, 0), S_OK);
  eKAudioTrackMode mode{};
  Track(a, 0)->TrackModeGet(&mode, nullptr, nullptr);
  EXPECT_EQ(mode, eKAT_Enabled);  // only one exclusive track
  for (int n = 0; n < 3; ++n) {
    int index = 0;
    Track(a, n)->TrackChannelsGet(nullptr, &index, nullptr);
    EXPECT_EQ(index, n == 1 ? 0 : -1) << n;
  }
  EXPECT_EQ(owner->AudioTracks().ExclusiveIndexGet(), 1);
  // Modes outside the six change nothing.
  EXPECT_EQ(Track(a, 2)->TrackModeSet(static_cast<eKAudioTrackMode>(6), 0, 0), E_INVALIDARG);
  EXPECT_EQ(Track(a, 2)->TrackModeSet(static_cast<eKAudioTrackMode>(-1), 0, 0), E_INVALIDARG);
  Track(a, 2)->TrackModeGet(&mode, nullptr, nullptr);
  EXPECT_EQ(mode, eKAT_Enabled);
  // An add gain that is no number is refused; the mode stays.
  EXPECT_EQ(Track(a, 2)->TrackModeSet(eKAT_Enabled_AddTo, 0, std::nan("")), E_INVALIDARG);

  // An exclusive virtual track that leaves the list takes its index along.
  CComPtr<IKAudioTrack> v;
  ASSERT_EQ(a->AudioTrackAdd(-1, CComBSTR(u"0, 1"), nullptr, &v), S_OK);
  EXPECT_EQ(v->TrackModeSet(eKAT_Mix_Exclusive, 0, 0), S_OK);
  EXPECT_EQ(owner->AudioTracks().ExclusiveIndexGet(), 3);
  EXPECT_EQ(a->AudioTrackRemove(v), S_OK);
  EXPECT_EQ(owner->AudioTracks().ExclusiveIndexGet(), -1);
  CComPtr<IKXFrame> f = Processed(owner, 6, 0b1010);
  EXPECT_EQ(Channels(f).size(), 6u);  // every track gives its channels again

  // 16 + 16 channels are 32 (one valid layout); a 17th channel is beyond it.
  ASSERT_EQ(Process(owner, 32, 1 << 15), S_OK);
  EXPECT_EQ(TrackCount(a), 2);
  int index = -2;
  Track(a, 1)->TrackChannelsGet(nullptr, &index, nullptr);
  EXPECT_EQ(index, 16);
  f = Processed(owner, 32, 0);  // 32 channels in one track
  EXPECT_EQ(Channels(f).size(), 32u);
  EXPECT_DOUBLE_EQ(Channels(f)[31][5], Counter(31, 5));
  ASSERT_EQ(Process(owner, 32, 1 << 15), S_OK);
  EXPECT_EQ(Track(a, 0)->TrackChannelsSet(17), kInsufficient);

  // An exclusive track asked for more outputs than the audio holds gives 32.
  ASSERT_EQ(Process(owner, 4, 0b10), S_OK);
  EXPECT_EQ(a->AudioChannelsPerTrackSet(40), S_OK);
  EXPECT_EQ(Track(a, 1)->TrackModeSet(eKAT_Exclusive, 0, 0), S_OK);
  f = Processed(owner, 4, 0b10);
  const auto out = Channels(f);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_DOUBLE_EQ(out[0][3], Counter(2, 3));
  EXPECT_DOUBLE_EQ(out[1][3], Counter(3, 3));
  EXPECT_DOUBLE_EQ(out[31][3], 0.0);
}

// One routing case: the owner's frame is `channels` counters split by
// `split`; `setup` shapes the tracks; `expect` lists each output channel as
// the input channels summed into it.
struct Route {
  const char* what;
  int channels;
  int split;
  std::function<void(IKAudio*)> setup;
  std::vector<std::vector<int>> expect;
  int outSplit;
};

TEST(AudioTracks, RoutingModesAndOrderSampleBySample) {
  auto mode = [](int n, eKAudioTrackMode m, int addTo = -1) {
    return [=](IKAudio* a) { EXPECT_EQ(Track(a, n)->TrackModeSet(m, addTo, 0.0), S_OK); };
  };
  const Route routes[] = {
      {"stereo, one track: as it came", 2, 0, [](IKAudio*) {}, {{0}, {1}}, 0b10},
      {"two stereo tracks, the second off", 4, 0b10, mode(1, eKAT_Disabled), {{0}, {1}}, 0b10},
      {"B added into A and its own", 4, 0b10, mode(1, eKAT_Enabled_AddTo, 0), {{0, 2}, {1, 3}, {2}, {3}}, 0b1010},
      {"B added into A only", 4, 0b10, mode(1, eKAT_Disabled_AddTo, 0), {{0, 2}, {1, 3}}, 0b10},
      {"A added into B, which comes after it",
       4,
       0b10,
       mode(0, eKAT_Enabled_AddTo, 1),
       {{0}, {1}, {2, 0}, {3, 1}},
       0b1010},
      {"an add-to of the track itself adds nothing",
       4,
       0b10,
       mode(0, eKAT_Enabled_AddTo, 0),
       {{0}, {1}, {2}, {3}},
       0b1010},
      {"an add-to outside the list adds nothing", 4, 0b10, mode(0, eKAT_Disabled_AddTo, 9), {{2}, {3}}, 0b10},
      {"A mix-exclusive: B mixed in, C (off) not",
       6,
       0b1010,
       [=](IKAudio* a) {
         mode(2, eKAT_Disabled)(a);
         mode(0, eKAT_Mix_Exclusive)(a);
       },
       {{0, 2}, {1, 3}},
       0b10},
      {"B exclusive: the others give nothing", 6, 0b1010, mode(1, eKAT_Exclusive), {{2}, {3}}, 0b10},
      {"a disabled-add track adds nothing while one is exclusive",
       6,
       0b1010,
       [=](IKAudio* a) {
         mode(2, eKAT_Disabled_AddTo, 0)(a);
         mode(0, eKAT_Exclusive)(a);
       },
       {{0}, {1}},
       0b10},
      {"the first track moved to the end",
       6,
       0b1010,
       [](IKAudio* a) { EXPECT_EQ(Track(a, 0)->TrackOrderSet(2), S_OK); },
       {{2}, {3}, {4}, {5}, {0}, {1}},
       0b101010},
      {"reordered tracks keep their channels through a rebuild",
       6,
       0b1010,
       [](IKAudio* a) {
         EXPECT_EQ(Track(a, 0)->TrackOrderSet(2), S_OK);
         CComPtr<IKAudioTrack> v;
         ASSERT_EQ(a->AudioTrackAdd(1, CComBSTR(u"0"), nullptr, &v), S_OK);
         EXPECT_EQ(v->TrackModeSet(eKAT_Enabled, 0, 0), S_OK);
         EXPECT_EQ(v->TrackOrderSet(0), S_OK);
         EXPECT_EQ(a->AudioSplitStringSet(CComBSTR(u"2, 2, 2")), S_OK);  // rebuilds
       },
       {{2}, {2}, {3}, {4}, {5}, {0}, {1}},
       0b1010101},
      {"channel order of track 0 swapped",
       4,
       0b10,
       [](IKAudio* a) { EXPECT_EQ(Track(a, 0)->TrackChannelOrderSet(0, 1, 0), S_OK); },
       {{1}, {0}, {2}, {3}},
       0b1010},
      {"track 0 mixed down to one channel",
       4,
       0b10,
       [](IKAudio* a) { EXPECT_EQ(Track(a, 0)->TrackChannelsSet(1), S_OK); },
       {{0, 1}, {2}, {3}},
       0b101},
      {"track 1 given three channels: the third silent",
       4,
       0b10,
       [](IKAudio* a) { EXPECT_EQ(Track(a, 1)->TrackChannelsSet(3), S_OK); },
       {{0}, {1}, {2}, {3}, {}},
       0b10010},
      {"a virtual track of incoming channel 1",
       2,
       0,
       [](IKAudio* a) {
         CComPtr<IKAudioTrack> v;
         ASSERT_EQ(a->AudioTrackAdd(0, CComBSTR(u"1"), nullptr, &v), S_OK);
         EXPECT_EQ(v->TrackModeSet(eKAT_Enabled, 0, 0), S_OK);
       },
       {{0}, {1}, {1}},
       0b110},
      {"a virtual track of channels the frame does not have: silence",
       2,
       0,
       [](IKAudio* a) {
         CComPtr<IKAudioTrack> v;
         ASSERT_EQ(a->AudioTrackAdd(0, CComBSTR(u"5, 1"), nullptr, &v), S_OK);
         EXPECT_EQ(v->TrackModeSet(eKAT_Enabled, 0, 0), S_OK);
       },
       {{0}, {1}, {}, {1}},
       0b1010},
      {"every track off: no audio",
       4,
       0b10,
       [=](IKAudio* a) {
         mode(0, eKAT_Disabled)(a);
         mode(1, eKAT_Disabled)(a);
       },
       {},
       0},
  };
  for (const Route& r : routes) {
    for (int bits : {16, 24, 32, -32}) {
      SCOPED_TRACE(std::string(r.what) + ", bits " + std::to_string(bits));
      Owner* owner = nullptr;
      CComPtr<IKAudio> a = Owner::Make(&owner);
      ASSERT_EQ(Process(owner, r.channels, r.split, 64, bits), S_OK);  // the tracks come with the first frame
      r.setup(a);
      CComPtr<IKXFrame> f;
      K_AV_PROPS format{};
      LONGLONG address = 0;
      INT bytes = -1;
      f = MakeFrame(r.channels, 960, bits, 48000, r.split, Counter);
      ASSERT_EQ(owner->Audio_Process(f, &format, &address, &bytes), S_OK);
      K_AUD_PROPS props{};
      const auto out = Channels(f, &props);
      ASSERT_EQ(out.size(), r.expect.size());
      EXPECT_EQ(format.audProps.nChannels, static_cast<int>(r.expect.size()));
      const int size = (std::abs(bits) + 7) / 8;
      EXPECT_EQ(bytes, static_cast<int>(960 * size * r.expect.size()));
      if (r.expect.empty()) continue;
      EXPECT_EQ(props.nTrackSplitBits, r.outSplit);
      INT frameBytes = 0;
      BYTE* frameAudio = nullptr;
      f->KXAudioGetBytes(&frameBytes, &frameAudio);
      EXPECT_EQ(address, reinterpret_cast<LONGLONG>(frameAudio));
      for (size_t c = 0; c < out.size(); ++c) {
        ASSERT_EQ(out[c].size(), 960u);
        for (int i = 0; i < 960; ++i) {
          double want = 0;
          for (int from : r.expect[c]) want += Counter(from, i);
          ASSERT_DOUBLE_EQ(out[c][static_cast<size_t>(i)], want) << "channel " << c << " sample " << i;
        }
      }
    }
  }
}

TEST(AudioTracks, GainsMutesAndRampsOnTheSamples) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  // Float audio: gains apply as plain float products (16-bit samples take
  // them as 1/256 steps, the meters' fixed-point factor; checked below).
  const auto flat = [](int, int) { return 16000.0; };
  auto run = [&] {
    CComPtr<IKXFrame> f = MakeFrame(2, 960, -32, 48000, 0, flat);
    EXPECT_EQ(owner->Audio_Process(f, nullptr, nullptr, nullptr), S_OK);
    return Channels(f);
  };
  run();
  CComPtr<IKAudioTrack> t = Track(a, 0);
  // -6 dB at once: 0.501 from the first sample.
  EXPECT_EQ(t->TrackGainSet(1, -6.0, 0.0), S_OK);
  double db = 0;
  EXPECT_EQ(t->TrackGainGet(1, &db), S_OK);
  EXPECT_NEAR(db, -6.0, 1e-9);
  auto out = run();
  EXPECT_NEAR(out[1][0], 16000 * 0.501187, 0.01);
  EXPECT_NEAR(out[1][959], 16000 * 0.501187, 0.01);
  EXPECT_DOUBLE_EQ(out[0][0], 16000);
  K_AUDIO_TRACK_LOUDNESS before{}, after{};
  EXPECT_EQ(t->TrackLoudnessGet(&before, &after), S_OK);
  EXPECT_EQ(after.nValidChannels, 2);
  EXPECT_NEAR(before.arrRMS[1] - after.arrRMS[1], 6.0, 0.01);

  // A ramp of 50 ms (2,400 samples) in 960-sample frames: two frames of the
  // step, then the rest of the way across the third, ending on the target.
  EXPECT_EQ(t->TrackGainSet(0, -20.0, 0.05), S_OK);
  const double target = std::pow(10.0, -1.0);
  const double step = (target - 1.0) / 2400;
  out = run();
  EXPECT_NEAR(out[0][0], 16000, 0.01);
  EXPECT_NEAR(out[0][500], 16000 * (1.0 + step * 500), 0.02);
  out = run();
  EXPECT_NEAR(out[0][0], 16000 * (1.0 + step * 960), 0.02);
  out = run();
  const double third = 1.0 + step * 1920;
  EXPECT_NEAR(out[0][480], 16000 * (third + (target - third) * 480 / 960), 0.02);
  EXPECT_NEAR(static_cast<CCoKTrack*>(t.p)->TrackCurrentGainGet(0), target, 1e-12);
  out = run();
  EXPECT_NEAR(out[0][0], 16000 * target, 0.01);

  // Mute over 0.5 s: the target 0, the step -current / 24,000; silent after
  // 24,000 samples; muting again changes nothing.
  EXPECT_EQ(t->TrackGainSet(0, 0.0, 0.0), S_OK);
  EXPECT_EQ(t->TrackMuteSet(0, 1, 0.5), S_OK);
  EXPECT_EQ(t->TrackMuteSet(0, 1, 0.5), S_FALSE);
  int muted = 0;
  EXPECT_EQ(t->TrackMuteGet(0, &muted), S_OK);
  EXPECT_EQ(muted, 1);
  for (int k = 0; k < 25; ++k) out = run();  // 24,000 samples
  EXPECT_NEAR(out[0][0], 16000 * 0.04, 0.01);
  EXPECT_NEAR(out[0][959], 16000 * 0.04 / 960, 0.01);
  out = run();
  EXPECT_DOUBLE_EQ(out[0][0], 0.0);
  // A gain set while muted is only reported; unmuting ramps to it.
  EXPECT_EQ(t->TrackGainSet(0, -6.0, 0.0), S_OK);
  out = run();
  EXPECT_DOUBLE_EQ(out[0][500], 0.0);
  EXPECT_EQ(t->TrackMuteSet(0, 0, 0.0), S_OK);
  out = run();
  EXPECT_NEAR(out[0][0], 16000 * 0.501187, 0.01);

  // Bad values: NaN and +infinity dB and NaN times are refused; -infinity dB
  // is silence; a time that rounds to no sample is an immediate change.
  EXPECT_EQ(t->TrackGainSet(1, std::nan(""), 0.0), E_INVALIDARG);
  EXPECT_EQ(t->TrackGainSet(1, HUGE_VAL, 0.0), E_INVALIDARG);
  EXPECT_EQ(t->TrackGainSet(1, 0.0, std::nan("")), E_INVALIDARG);
  EXPECT_EQ(t->TrackMuteSet(1, 1, std::nan("")), E_INVALIDARG);
  EXPECT_EQ(t->TrackGainSet(1, -HUGE_VAL, 0.0), S_OK);
  out = run();
  EXPECT_DOUBLE_EQ(out[1][0], 0.0);
  EXPECT_EQ(t->TrackGainSet(1, 0.0, 1e-6), S_OK);  // 0.048 samples
  out = run();
  EXPECT_DOUBLE_EQ(out[1][0], 16000);
  // 16-bit samples: -6 dB is the factor 128 / 256.
  CComPtr<IKXFrame> f16 = MakeFrame(2, 960, 16, 48000, 0, flat);
  EXPECT_EQ(t->TrackGainSet(1, -6.0, 0.0), S_OK);
  ASSERT_EQ(owner->Audio_Process(f16, nullptr, nullptr, nullptr), S_OK);
  EXPECT_DOUBLE_EQ(Channels(f16)[1][7], 8000);
  // Channel indexes.
  EXPECT_EQ(t->TrackGainGet(32, &db), kInvalidIndex);
  EXPECT_EQ(t->TrackMuteGet(32, &muted), E_INVALIDARG);
  EXPECT_EQ(t->TrackGainSet(32, 0, 0), kInvalidIndex);
  EXPECT_EQ(t->TrackGainGet(0, nullptr), E_POINTER);
  EXPECT_EQ(t->TrackChannelOrderSet(1, 0, 0), E_NOTIMPL);
  EXPECT_EQ(t->TrackChannelOrderSet(0, 5, 0), kInvalidIndex);
  EXPECT_EQ(t->TrackChannelOrderSet(0, 0, 2), E_INVALIDARG);
  // All channels at once.
  EXPECT_EQ(t->TrackGainSet(-1, -3.0, 0.0), S_OK);
  EXPECT_EQ(t->TrackGainGet(31, &db), S_OK);
  EXPECT_NEAR(db, -3.0, 1e-9);
  EXPECT_EQ(t->TrackMuteSet(-1, 1, 0.0), S_OK);
  EXPECT_EQ(t->TrackMuteGet(31, &muted), S_OK);
  EXPECT_EQ(muted, 1);
  // The add-to outputs are left alone in the other modes.
  eKAudioTrackMode mode{};
  int addTo = 77;
  double addDb = 77;
  EXPECT_EQ(t->TrackModeGet(&mode, &addTo, &addDb), S_OK);
  EXPECT_EQ(addTo, 77);
  EXPECT_EQ(addDb, 77);
}

TEST(AudioTracks, FramesWithoutUsableAudioAndTheOutputSwitchedOff) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  // Four bytes (one stereo 16-bit sample): S_FALSE, the frame as it was,
  // and the tracks still follow its format.
  CComPtr<IKXFrame> tiny = MakeFrame(2, 1, 16, 48000, 0, Counter);
  K_AV_PROPS format{};
  INT bytes = 0;
  LONGLONG address = 0;
  EXPECT_EQ(owner->Audio_Process(tiny, &format, &address, &bytes), S_FALSE);
  EXPECT_EQ(bytes, 4);
  EXPECT_EQ(format.audProps.nChannels, 2);
  EXPECT_EQ(Channels(tiny)[1][0], Counter(1, 0));
  EXPECT_EQ(TrackCount(a), 1);
  EXPECT_EQ(owner->Audio_Process(nullptr, nullptr, nullptr, nullptr), E_NOINTERFACE);
  EXPECT_EQ(owner->Audio_Process(a, nullptr, nullptr, nullptr), E_NOINTERFACE);

  // The loudness the frame came with is written back into both records.
  CComPtr<IKXFrame> f = MakeFrame(2, 960, 16, 48000, 0, Counter);
  LUFS_METERS lufs{};
  lufs.fI = -23.5f;
  lufs.arrTPL[1] = -3.25f;
  ASSERT_EQ(FrameLoudnessSet(f, lufs), S_OK);
  ASSERT_EQ(owner->Audio_Process(f, &format, nullptr, nullptr), S_OK);
  K_AV_PROPS now{};
  f->KXAVPropsGet(&now, nullptr);
  EXPECT_EQ(now.ancData.audOutput.lufs.fI, -23.5f);
  EXPECT_EQ(now.ancData.audOriginal.lufs.arrTPL[1], -3.25f);
  EXPECT_EQ(format.ancData.audOriginal.lufs.fI, -23.5f);
  EXPECT_EQ(now.ancData.audOutput.nValidChannels, 2);  // measured again

  // The owner's output audio switched off: the after-gain levels read -100
  // while the audio is still processed.
  owner->output.nChannels = -1;
  f = MakeFrame(2, 960, 16, 48000, 0, Counter);
  ASSERT_EQ(owner->Audio_Process(f, nullptr, nullptr, nullptr), S_OK);
  K_AUDIO_TRACK_LOUDNESS before{}, after{};
  Track(a, 0)->TrackLoudnessGet(&before, &after);
  EXPECT_EQ(after.arrRMS[0], -100.0f);
  EXPECT_EQ(after.arrVUMeter[1], -100.0f);
  EXPECT_GT(before.arrRMS[0], -40.0f);
  EXPECT_DOUBLE_EQ(Channels(f)[0][3], Counter(0, 3));

  // The owner's close empties every track's buffer; the reader's format
  // rebuilds the tracks only when channels or split change.
  EXPECT_TRUE(owner->TracksReady());
  CCoKTrack* track = static_cast<CCoKTrack*>(Track(a, 0).p);
  EXPECT_NE(track->TrackBufferGet(), nullptr);
  owner->TracksBuffersReset();
  EXPECT_EQ(track->TrackBufferGet(), nullptr);
  K_AUD_PROPS reader{2, 44100, 24, 0};
  EXPECT_EQ(owner->AudioInputFormatSet(&reader), S_FALSE);
  EXPECT_EQ(owner->AudioTracks().InputFormatGet().nSamplesPerSec, 44100);
  reader.nTrackSplitBits = 0b1;
  EXPECT_EQ(owner->AudioInputFormatSet(&reader), S_OK);
  EXPECT_EQ(TrackCount(a), 2);
}

// The saved settings: save, load into a fresh owner, save again gives the
// same XML, and the loaded tracks work as the saved ones did.
TEST(AudioTracks, SaveLoadAndSaveAgain) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  ASSERT_EQ(Process(owner, 6, 0b1010), S_OK);
  CComPtr<IKAudioTrack> v;
  ASSERT_EQ(a->AudioTrackAdd(1, CComBSTR(u"1, 0"), CComBSTR(u"swap"), &v), S_OK);
  EXPECT_EQ(v->TrackModeSet(eKAT_Enabled_AddTo, 0, -6.0), S_OK);
  EXPECT_EQ(Track(a, 0)->TrackGainSet(1, 20 * std::log10(0.5), 0.0), S_OK);
  EXPECT_EQ(Track(a, 0)->TrackGainSet(0, -HUGE_VAL, 0.0), S_OK);
  EXPECT_EQ(Track(a, 1)->TrackMuteSet(0, 1, 0.0), S_OK);
  EXPECT_EQ(Track(a, 2)->TrackChannelOrderSet(0, 1, 0), S_OK);
  EXPECT_EQ(Track(a, 2)->TrackOrderSet(0), S_OK);
  EXPECT_EQ(Track(a, 1)->TrackModeSet(eKAT_Disabled_AddTo, 0, 0.0), S_OK);

  XMLParse::XMLNodePtr saved = XMLParse::XMLNodePtrCreate(u"audio");
  owner->TracksSave(saved.Get());
  CComBSTR first;
  ASSERT_EQ(saved->NodeSave(&first), S_OK);
  const std::u16string xml = Text(first);
  EXPECT_NE(xml.find(u"track_split='2, 2, 2'"), std::u16string::npos);
  EXPECT_NE(xml.find(u"gain='-inf, -6.021'"), std::u16string::npos);
  EXPECT_NE(xml.find(u"virtual_track_channels='1, 0'"), std::u16string::npos);
  EXPECT_NE(xml.find(u"mode='disabled-add'"), std::u16string::npos);
  EXPECT_EQ(xml.find(u"channels_per_track"), std::u16string::npos);

  Owner* loadedOwner = nullptr;
  CComPtr<IKAudio> b = Owner::Make(&loadedOwner);
  loadedOwner->TracksLoad(saved.Get());
  XMLParse::XMLNodePtr again = XMLParse::XMLNodePtrCreate(u"audio");
  loadedOwner->TracksSave(again.Get());
  CComBSTR second;
  ASSERT_EQ(again->NodeSave(&second), S_OK);
  EXPECT_EQ(Text(second), xml);

  // Both owners give the same audio.
  CComPtr<IKXFrame> f1 = MakeFrame(6, 960, 16, 48000, 0b1010, Counter);
  CComPtr<IKXFrame> f2 = MakeFrame(6, 960, 16, 48000, 0b1010, Counter);
  ASSERT_EQ(owner->Audio_Process(f1, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(loadedOwner->Audio_Process(f2, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Channels(f1), Channels(f2));
  EXPECT_EQ(Channels(f1).size(), 6u);  // track 2 (moved first), track 0, the virtual track
}

TEST(AudioTracks, LoadingHandWrittenSettings) {
  struct Case {
    const char* what;
    const char16_t* xml;
    std::function<void(IKAudio*)> check;
  };
  const Case cases[] = {
      {"a mode in capitals; an unknown mode is enabled",
       u"<audio channels='4' rate='48000' bits='16' track_split='2, 2'>"
       u"<track source_index='0' mode='MIX-EXCLUSIVE'/><track source_index='1' mode='loud'/></audio>",
       [](IKAudio* a) {
         eKAudioTrackMode m{};
         Track(a, 0)->TrackModeGet(&m, nullptr, nullptr);
         EXPECT_EQ(m, eKAT_Mix_Exclusive);
         Track(a, 1)->TrackModeGet(&m, nullptr, nullptr);
         EXPECT_EQ(m, eKAT_Enabled);
       }},
      {"gain and mute lists shorter than the inputs: 0 dB, unmuted",
       u"<audio channels='4' rate='48000' bits='16' track_split='4'>"
       u"<track source_index='0' input_channels='0, 1, 2, 3' gain='-6' mute='1'/></audio>",
       [](IKAudio* a) {
         double db = 1;
         int mute = 1;
         Track(a, 0)->TrackGainGet(0, &db);
         EXPECT_NEAR(db, -6, 1e-9);
         Track(a, 0)->TrackGainGet(3, &db);
         EXPECT_EQ(db, 0);
         Track(a, 0)->TrackMuteGet(0, &mute);
         EXPECT_EQ(mute, 1);
         Track(a, 0)->TrackMuteGet(2, &mute);
         EXPECT_EQ(mute, 0);
       }},
      {"lists beyond 32 channels are read only as far as 32",
       u"<audio channels='2' rate='48000' bits='16'>"
       u"<track source_index='0' virtual_track_source='-1' virtual_track_channels='"
       u"0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1' "
       u"gain='1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35'/>"
       u"</audio>",
       [](IKAudio* a) {
         int in = 0;
         CComPtr<IKAudioTrack> t = Track(a, 1);  // the virtual track follows the split's one
         t->TrackChannelsGet(&in, nullptr, nullptr);
         EXPECT_EQ(in, 32);
         double db = 0;
         EXPECT_EQ(t->TrackGainGet(31, &db), S_OK);
       }},
      {"a description defaults to its position; a second exclusive track is enabled",
       u"<audio channels='4' rate='48000' bits='16' track_split='2, 2'>"
       u"<track source_index='0' mode='enabled-exclusive'/><track source_index='1' mode='enabled-exclusive'/></audio>",
       [](IKAudio* a) {
         CComBSTR desc;
         CComPtr<IKAudioTrack> t;
         a->AudioTrackGetByIndex(1, &desc, &t);
         EXPECT_EQ(Text(desc), u"Track 1");
         eKAudioTrackMode m{};
         t->TrackModeGet(&m, nullptr, nullptr);
         EXPECT_EQ(m, eKAT_Enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLParse::XMLNodePtr element = XMLParse::XMLNodePtrCreate(u"audio");
    ASSERT_EQ(element->NodeParse(CComBSTR(c.xml), TRUE), S_OK);
    Owner* owner = nullptr;
    CComPtr<IKAudio> a = Owner::Make(&owner);
    owner->TracksLoad(element.Get());
    c.check(a);
    CComPtr<IKXFrame> f = MakeFrame(4, 960, 16, 48000, 0b10, Counter);
    EXPECT_TRUE(SUCCEEDED(owner->Audio_Process(f, nullptr, nullptr, nullptr)));
  }
  // No element: nothing changes.
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  owner->TracksLoad(nullptr);
  EXPECT_EQ(TrackCount(a), 0);
}

TEST(AudioTracks, EffectsRunOnTheCollectedChannels) {
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  ASSERT_EQ(Process(owner, 2, 0), S_OK);
  XMLParse::XMLNodePtr audio = owner->AudioPropsNodeGet();
  // The frame run filled in the defaults.
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(audio.Get(), u"compressor::ratio", u""), u"2");
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(audio.Get(), u"dyn_amplify::max_amplification", u""), u"10000");
  // A full-scale sine through a compressor of ratio 1000 at -6 dB comes out
  // near -6 dB once settled.
  XMLParse::NodeAttributeStringSet(audio.Get(), u"compressor::enabled", u"true");
  XMLParse::NodeAttributeStringSet(audio.Get(), u"compressor::threshold_db", u"-6");
  XMLParse::NodeAttributeStringSet(audio.Get(), u"compressor::ratio", u"1000");
  std::vector<std::vector<double>> out;
  for (int k = 0; k < 10; ++k) {
    CComPtr<IKXFrame> f = MakeFrame(2, 960, 16, 48000, 0, [k](int, int i) {
      return 32767.0 * std::sin(2 * 3.141592653589793 * 1000.0 * (k * 960 + i) / 48000);
    });
    ASSERT_EQ(owner->Audio_Process(f, nullptr, nullptr, nullptr), S_OK);
    out = Channels(f);
  }
  double peak = 0;
  for (size_t i = 912; i < 960; ++i) peak = std::max(peak, std::fabs(out[1][i]));
  EXPECT_NEAR(20 * std::log10(peak / 32768), -6.0, 0.1);
}

TEST(AudioTracks, EffectDefaultsKeepWhatIsSet) {
  XMLParse::XMLNodePtr audio = XMLParse::XMLNodePtrCreate(u"audio");
  XMLParse::NodeAttributeStringSet(audio.Get(), u"compressor::ratio", u"4");
  EXPECT_EQ(AudioEffectsDefaultsSet(audio.Get()), S_OK);
  XMLParse::XMLNodePtr compressor = XMLParse::NodeByPathFind(audio.Get(), u"compressor");
  ASSERT_TRUE(compressor);
  EXPECT_EQ(compressor->AttributeCount(), 6);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(compressor.Get(), u"ratio", u""), u"4");
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(compressor.Get(), u"attack_time", u""), u"0.05");
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(audio.Get(), u"dyn_amplify::release_time", u""), u"3000");
  EXPECT_EQ(AudioProcessorDefaults(nullptr), S_OK);
}

// An item forwards slots 3 to 11 to its inner object's IKAudio.
class ATL_NO_VTABLE Item : public CComObjectRootEx<CComMultiThreadModel>, public IKAudioItemImpl<Item> {
 public:
  BEGIN_COM_MAP(Item)
  COM_INTERFACE_ENTRY(IKAudio)
  END_COM_MAP()
  CComPtr<IUnknown> inner;
  IUnknown* ItemInnerGet() { return inner ? CComPtr<IUnknown>(inner).Detach() : nullptr; }
};

TEST(AudioTracks, TheItemForwardsAndTheTeardownDetaches) {
  CComObject<Item>* item = nullptr;
  ASSERT_EQ(CComObject<Item>::CreateInstance(&item), S_OK);
  CComPtr<IKAudio> forwarded(item);
  int channels = 0;
  EXPECT_EQ(forwarded->AudioChannelsPerTrackSet(2), E_NOINTERFACE);
  EXPECT_EQ(forwarded->AudioChannelsPerTrackGet(&channels), E_NOINTERFACE);
  Owner* owner = nullptr;
  CComPtr<IKAudio> a = Owner::Make(&owner);
  item->inner = a;
  EXPECT_EQ(forwarded->AudioChannelsPerTrackSet(2), S_OK);
  EXPECT_EQ(forwarded->AudioChannelsPerTrackGet(&channels), S_OK);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(forwarded->AudioTracksSetCount(3), S_OK);
  EXPECT_EQ(TrackCount(forwarded), 3);
  CComPtr<IKAudioTrack> t;
  EXPECT_EQ(forwarded->AudioTrackGetByIndex(9, nullptr, &t), kInvalidIndex);

  // Slot 12 of the owner's IKAudio table is the split bits.
  ASSERT_EQ(Process(owner, 4, 0), S_OK);
  using SplitBitsSet = HRESULT(STDMETHODCALLTYPE*)(IKAudio*, INT);
  auto** table = *reinterpret_cast<void***>(a.p);
  EXPECT_EQ(reinterpret_cast<SplitBitsSet>(table[12])(a.p, 0b10), S_OK);
  EXPECT_EQ(TrackCount(a), 3);  // two groups of two, and the third of the count
  EXPECT_EQ(SplitOf(a).text, u"4");

  // The holder form of the track query.
  TrackHolder empty;
  EXPECT_EQ(TrackInterfaceQuery(empty, &t), E_NOINTERFACE);

  // Tracks a client still holds answer E_NOINTERFACE once the owner is gone,
  // except TrackIsVirtual.
  CComPtr<IKAudioTrack> held = Track(a, 0);
  item->inner.Release();
  forwarded.Release();
  a.Release();
  EXPECT_EQ(held->TrackGainSet(0, -6, 0), E_NOINTERFACE);
  EXPECT_EQ(held->TrackModeSet(eKAT_Disabled, 0, 0), E_NOINTERFACE);
  EXPECT_EQ(held->TrackOrderGet(&channels), E_NOINTERFACE);
  K_AUDIO_TRACK_LOUDNESS l{};
  EXPECT_EQ(held->TrackLoudnessGet(&l, nullptr), E_NOINTERFACE);
  EXPECT_EQ(held->TrackIsVirtual(nullptr, nullptr, nullptr), S_FALSE);
}

TEST(AudioTracks, SplitTexts) {
  struct Case {
    int bits, channels;
    std::vector<int> groups;
    int covered;
  };
  const Case cases[] = {
      {0b100010, 8, {2, 4, 2}, 8}, {0, 6, {6}, 6},          {0b1, 1, {1}, 1},  {-1, 4, {1, 1, 1, 1}, 4}, {0, 0, {}, 0},
      {0b10, -1, {}, 0},           {1 << 31, 32, {32}, 32}, {0, 40, {32}, 32},
  };
  for (const Case& c : cases) {
    std::vector<int> groups{99};
    EXPECT_EQ(TrackSplitToGroups(c.bits, c.channels, groups), c.covered) << c.bits << "/" << c.channels;
    EXPECT_EQ(groups, c.groups) << c.bits << "/" << c.channels;
    K_AUD_PROPS p{};
    // Back to split bits: the bits of the group ends.
    if (!groups.empty()) {
      uint32_t ends = 0;
      int sum = 0;
      for (int g : groups) ends |= 1u << ((sum += g) - 1);
      EXPECT_EQ(static_cast<uint32_t>(TrackSplitBitsFromLayout(groups, &p)), ends);
      EXPECT_EQ(static_cast<uint32_t>(p.nTrackSplitBits), ends);
    }
  }
  CComBSTR text;
  EXPECT_EQ(TrackSplitToString(0b1010, 6, &text), S_OK);
  EXPECT_EQ(Text(text), u"2, 2, 2");
  int total = 0;
  EXPECT_EQ(TrackGroupsToSplit({2, 4, 2}, &total), 0b10100010u);
  EXPECT_EQ(total, 8);
}

}  // namespace
