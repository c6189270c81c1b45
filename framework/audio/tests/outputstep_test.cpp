// The output audio step on frames: channel map and fixed gains, the
// meter's states through "audio.lufs_state", measured clones for
// "audio.lufs_channels", and gain normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/loudness.h"
#include "fakeframe.h"
#include "proptree/nodepath.h"
#include "proptree/xmlnode.h"

namespace {

using caldre::test::FakeFrame;

// A frame with interleaved audio that records its gain calls and applies
// channel maps.
class ATL_NO_VTABLE AudioFrame : public FakeFrame {
 public:
  static AudioFrame* Make() { return MakeOf<AudioFrame>(); }
  struct Gain {
    std::u16string list;
    double start, end;
  };
  std::vector<Gain> gains;

  STDMETHODIMP KXAVPropsSet(const K_AV_PROPS* p, BSTR remap) override {
    if (p) props = *p;
    lastRemap = Key(remap);
    if (p || lastRemap.empty() || lastRemap == u"override") return S_OK;
    // Output channel i takes input channel map[i].
    std::vector<int> map;
    for (char16_t ch : lastRemap) {
      if (ch >= u'0' && ch <= u'9') map.push_back(ch - u'0');
    }
    const int in = props.audProps.nChannels, out = static_cast<int>(map.size());
    std::vector<BYTE> next(static_cast<size_t>(samples) * out * 4);
    for (int i = 0; i < samples; ++i)
      for (int c = 0; c < out; ++c)
        std::memcpy(next.data() + (i * out + c) * 4, audio.data() + (i * in + map[c]) * 4, 4);
    audio = next;
    props.audProps.nChannels = out;
    return S_OK;
  }
  STDMETHODIMP KXAudioGain(BSTR list, double start, double end) override {
    gains.push_back({Key(list), start, end});
    return S_OK;
  }
  STDMETHODIMP KXClone(IKXFrame** out, eKFrameClone, eKXCC) override {
    AudioFrame* c = Make();
    c->props = props;
    c->time = time;
    c->audio = audio;
    c->samples = samples;
    *out = c;
    return S_OK;
  }
};

// A frame of n float samples: channel c a 1 kHz sine at dbfs[c].
AudioFrame* SineFrame(const std::vector<double>& dbfs, int n, int64_t start) {
  AudioFrame* f = AudioFrame::Make();
  const int channels = static_cast<int>(dbfs.size());
  f->props.audProps = {channels, 48000, -32, 0};
  f->samples = n;
  f->audio.resize(static_cast<size_t>(n) * channels * 4);
  auto* s = reinterpret_cast<float*>(f->audio.data());
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      s[i * channels + c] = static_cast<float>(std::pow(10.0, dbfs[c] / 20) *
                                               std::sin(2 * std::numbers::pi * 1000.0 * (start + i) / 48000));
  f->time.rtStartTime = start * 10000000 / 48000;
  f->time.rtEndTime = (start + n) * 10000000 / 48000;
  return f;
}

XMLParse::XMLNodePtr Props() { return XMLParse::XMLNodePtrCreate(u"props"); }
void Set(XMLParse::CoXMLNode* node, const char16_t* name, const char16_t* value) {
  XMLParse::NodeAttributeStringSet(node, name, value);
}

TEST(OutputStep, ChannelMapAndFixedGains) {
  struct Case {
    const char16_t* channels;
    const char16_t* gain;
    int flags;
    std::vector<std::u16string> lists;  // gain calls, "*" for all channels
    std::vector<double> db;
  } cases[] = {
      {u"", u"-6", 2, {u"*"}, {-6}},
      {u"", u"0, -6", 2, {u"0", u"1"}, {0, -6}},
      {u"", u"no numbers", 2, {}, {}},  // reported, nothing applied
      {u"1,0", u"", 1, {}, {}},
      {u"1,0", u"-3", 3, {u"*"}, {-3}},
  };
  for (const Case& c : cases) {
    auto node = Props();
    Set(node.Get(), u"audio_channels", c.channels);
    Set(node.Get(), u"audio_gain", c.gain);
    AudioFrame* f = SineFrame({-20, -30}, 10, 0);
    EXPECT_EQ(AudioChannelsGainApply(static_cast<IKXFrame*>(f), node.Get()), c.flags);
    ASSERT_EQ(f->gains.size(), c.lists.size());
    for (size_t i = 0; i < c.lists.size(); ++i) {
      EXPECT_EQ(f->gains[i].list, c.lists[i] == u"*" ? u"" : c.lists[i]);
      EXPECT_EQ(f->gains[i].start, c.db[i]);
      EXPECT_EQ(f->gains[i].end, c.db[i]);
    }
    EXPECT_EQ(f->lastRemap, c.channels);
    f->Release();
  }
  // A prefix names its own properties; an empty prefixed one falls back.
  auto node = Props();
  Set(node.Get(), u"audio_gain", u"-1");
  Set(node.Get(), u"track.audio_gain", u"-9");
  Set(node.Get(), u"track.audio_channels", u"");
  Set(node.Get(), u"audio_channels", u"0");
  AudioFrame* f = SineFrame({-20, -30}, 10, 0);
  EXPECT_EQ(AudioChannelsGainApply(static_cast<IKXFrame*>(f), node.Get(), u"track."), 3);
  EXPECT_EQ(f->gains.at(0).start, -9);
  EXPECT_EQ(f->lastRemap, u"0");
  f->Release();
  EXPECT_EQ(AudioChannelsGainApply(nullptr, node.Get()), -1);
}

TEST(OutputStep, MeterStatesThroughTheProperties) {
  auto node = Props();
  Set(node.Get(), u"audio.lufs", u"true");
  AudioLoudnessState state;
  int64_t t = 0;
  auto frame = [&](std::vector<double> dbfs) {
    AudioFrame* f = SineFrame(dbfs, 2400, t);
    t += 2400;
    AudioOutputProcess(static_cast<IKXFrame*>(f), node.Get(), state, eKS_Running);
    return f;
  };
  for (int i = 0; i < 100; ++i) frame({-23, -23})->Release();
  ASSERT_FALSE(state.meter.AutoObjIsNull());
  KEbur128* meter = state.meter.AutoObjPtr();
  EXPECT_NEAR(meter->integrated, -23.0, 0.1);
  // Every frame carries the meters in both loudness records.
  AudioFrame* f = frame({-23, -23});
  EXPECT_NEAR(f->props.ancData.audOutput.lufs.fI, -23.0, 0.1);
  EXPECT_EQ(f->props.ancData.audOriginal.lufs.fM, f->props.ancData.audOutput.lufs.fM);
  f->Release();
  struct Step {
    const char16_t* state;
    double level;           // of the frames that follow
    bool measures;          // the momentary reading follows the new level
    bool resets;            // the integrated loudness starts anew
    const char16_t* after;  // the property afterwards
  } steps[] = {
      {u"pause", -40, false, false, u"pause"},
      {u"Reset", -40, true, false, u"Reset"},  // only "reset" resets
      {u"reset", -30, true, true, u""},
  };
  for (const Step& s : steps) {
    Set(node.Get(), u"audio.lufs_state", s.state);
    const double before = meter->momentary;
    f = frame({s.level, s.level});
    for (int i = 0; i < 9; ++i) frame({s.level, s.level})->Release();
    EXPECT_EQ(std::abs(meter->momentary - before) > 5, s.measures) << &s - steps;
    if (!s.measures) {
      EXPECT_EQ(f->props.ancData.audOutput.lufs.fM, static_cast<float>(before));  // frozen meters still reach the frame
    }
    if (s.resets) {
      EXPECT_NEAR(meter->integrated, -30, 0.1);  // only the frames since the reset
    }
    EXPECT_EQ(XMLParse::NodeAttributeStringGet(node.Get(), u"audio.lufs_state", u"?"), s.after);
    f->Release();
  }
  // A channel map measures a remapped clone; the frame keeps its channels.
  Set(node.Get(), u"audio.lufs_channels", u"0");
  f = frame({-20, -30});
  EXPECT_EQ(meter->channels, 1);
  EXPECT_EQ(f->props.audProps.nChannels, 2);
  f->Release();
  // Outside the running state nothing is measured.
  const double frozen = meter->momentary;
  AudioFrame* paused = SineFrame({-10}, 2400, t);
  AudioOutputProcess(static_cast<IKXFrame*>(paused), node.Get(), state, eKS_Paused);
  EXPECT_EQ(meter->momentary, frozen);
  paused->Release();
  // "audio.lufs" off: no meter is made.
  AudioLoudnessState none;
  auto off = Props();
  AudioFrame* g = SineFrame({-10}, 100, 0);
  AudioOutputProcess(static_cast<IKXFrame*>(g), off.Get(), none, eKS_Running);
  EXPECT_TRUE(none.meter.AutoObjIsNull());
  g->Release();
}

TEST(OutputStep, GainNormalisation) {
  struct Case {
    const char* name;
    const char16_t* type;
    const char16_t* target;
    const char16_t* gating;
    float rms0, rms1;  // the frame's original RMS levels
    float m, s, i;     // its output loudness
    bool applied;
    double gain;
  } cases[] = {
      {"rms: the loudest channel", u"rms", u"-23", u"", -30, -40, 0, 0, 0, true, 7},
      {"m", u"M", u"-23", u"", -100, -100, -33, -25, -20, true, 10},
      {"s", u"s", u"-20", u"", -100, -100, -33, -25, -20, true, 5},
      {"i", u"i", u"-23", u"", -100, -100, -33, -25, -20, true, -3},
      {"a target above 0 counts as 0", u"i", u"3", u"", -100, -100, 0, 0, -20, true, 20},
      {"below the gating level", u"rms", u"-23", u"-35", -40, -50, 0, 0, 0, false, 0},
      {"silence is not raised (+47 dB)", u"rms", u"-23", u"", -100, -100, 0, 0, 0, false, 0},
      {"no integrated reading yet (-70) is not cut", u"i", u"-23", u"", -10, -10, -20, -20, -70, false, 0},
      {"no momentary reading yet (0)", u"m", u"-23", u"", -10, -10, 0, -20, -20, false, 0},
  };
  for (const Case& c : cases) {
    auto node = Props();
    Set(node.Get(), u"gain_normalization.loudness_type", c.type);
    Set(node.Get(), u"gain_normalization.target_i", c.target);
    if (*c.gating) Set(node.Get(), u"gain_normalization.gating", c.gating);
    AudioFrame* f = SineFrame({-20, -20}, 100, 0);
    for (float& r : f->props.ancData.audOriginal.arrRMS) r = -100;
    f->props.ancData.audOriginal.arrRMS[0] = c.rms0;
    f->props.ancData.audOriginal.arrRMS[1] = c.rms1;
    f->props.ancData.audOutput.lufs.fM = c.m;
    f->props.ancData.audOutput.lufs.fS = c.s;
    f->props.ancData.audOutput.lufs.fI = c.i;
    AudioGainNormalize(static_cast<IKXFrame*>(f), node.Get());
    ASSERT_EQ(f->gains.size(), c.applied ? 1u : 0u) << c.name;
    if (c.applied) {
      EXPECT_NEAR(f->gains[0].end, c.gain, 1e-4) << c.name;
      EXPECT_NEAR(XMLParse::NodeAttributeDoubleGet(node.Get(), u"gain_normalization.loud_offset", 99), c.gain, 1e-4);
    }
    f->Release();
  }
  // The ramp starts at the previous frame's gain (limited to -L); a break
  // starts at the new gain.
  auto node = Props();
  AudioFrame* a = SineFrame({-20, -20}, 100, 0);
  a->props.ancData.audOriginal.arrRMS[0] = -33;  // +10 dB
  AudioGainNormalize(static_cast<IKXFrame*>(a), node.Get());
  AudioFrame* b = SineFrame({-20, -20}, 100, 100);
  b->props.ancData.audOriginal.arrRMS[0] = -20;  // -3 dB, ramped from +10
  AudioGainNormalize(static_cast<IKXFrame*>(b), node.Get());
  ASSERT_EQ(b->gains.size(), 1u);
  EXPECT_NEAR(b->gains[0].start, 10, 1e-4);
  EXPECT_NEAR(b->gains[0].end, -3, 1e-4);
  AudioFrame* c = SineFrame({-20, -20}, 100, 200);
  c->props.ancData.audOriginal.arrRMS[0] = -30;
  c->time.eFFlags = eKFF_Break;
  AudioGainNormalize(static_cast<IKXFrame*>(c), node.Get());
  EXPECT_NEAR(c->gains.at(0).start, 7, 1e-4);
  // A level record attached to the frame wins.
  AudioFrame* d = SineFrame({-20, -20}, 100, 300);
  LUFS_METERS record{};
  record.fI = -33;
  d->data[u"_lufs_data__"] = {static_cast<INT>(sizeof record), static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(&record))};
  d->props.ancData.audOriginal.arrRMS[0] = -10;
  AudioGainNormalize(static_cast<IKXFrame*>(d), node.Get());
  EXPECT_NEAR(d->gains.at(0).end, 10, 1e-4);
  for (AudioFrame* f : {a, b, c, d}) f->Release();
}

}  // namespace
