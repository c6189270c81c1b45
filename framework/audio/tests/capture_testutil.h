// Helpers of the capture and inserter tests: a frame whose audio behaves as
// the runtime module's frames do for the inserter (channel-wise writes, new
// channel counts, channel maps with silent entries), frame and packet
// makers, and the apartment of a test thread.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <caldreaudio.h>

#include "audio/audioformat.h"
#include "fakeframe.h"
#include "proptree/nodepath.h"
#include "runtime/mediaformat.h"

namespace capturetest {

// The apartment of the test's thread.
class ComScope {
 public:
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// The scripted endpoints of the inserter and manager tests: the
// microphone "Microphone" (48 kHz stereo, the default capture endpoint),
// "Line In" (stereo at `lineRate`) and the default render endpoint
// "Speakers".
inline void EndpointsAdd(caldre::audio::FakeAudio& fake, DWORD lineRate = 48000) {
  fake.EndpointAdd(eCapture, "mic", u"Microphone", 48000, 2);
  fake.EndpointAdd(eCapture, "line", u"Line In", lineRate, 2);
  fake.EndpointAdd(eRender, "spk", u"Speakers", 48000, 2);
  fake.DefaultSet(eCapture, "mic");
  fake.DefaultSet(eRender, "spk");
}

// An object's property node as the capture writes into it: "object" with
// its statistics child "stat".
inline XMLParse::XMLNodePtr ObjectNode() {
  XMLParse::XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
  XMLParse::NodeByPathGet(node.Get(), u"stat", nullptr, true);
  return node;
}

// A frame with interleaved audio in its own format. Channel-wise writes go
// to a planar copy that KXAudioChannelsUpdate interleaves back (with the
// channels it created); a new channel count keeps the channels both have
// (new ones silent); a channel map "r0, r1, ..." makes output channel i a
// copy of input channel r[i], silence for a negative or missing one.
class ATL_NO_VTABLE AudioFrame : public caldre::test::FakeFrame {
 public:
  static AudioFrame* Make() { return MakeOf<AudioFrame>(); }

  std::vector<std::vector<BYTE>> planar;

  int SampleBytes() const { return AudioStreamSampleBytes(&props.audProps); }
  int Channels() const { return props.audProps.nChannels; }

  // Sample i of channel c as an integer of 16-bit full scale (floats and
  // wider integers scaled), 0 outside the audio.
  int Sample16(int c, int i) const {
    if (c < 0 || c >= Channels() || i < 0 || i >= samples) return 0;
    const BYTE* p = audio.data() + (static_cast<size_t>(i) * Channels() + c) * SampleBytes();
    switch (props.audProps.nBitsPerSample) {
      case 16: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case 24: return static_cast<int16_t>(p[1] | (p[2] << 8));
      case 32: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v >> 16;
      }
      default: {
        float v;
        std::memcpy(&v, p, 4);
        return static_cast<int>(std::lrint(v * 32768.0f));
      }
    }
  }
  std::vector<int> Channel16(int c) const {
    std::vector<int> out;
    for (int i = 0; i < samples; ++i) out.push_back(Sample16(c, i));
    return out;
  }

  STDMETHODIMP KXAVPropsSet(const K_AV_PROPS* p, BSTR remap) override {
    lastRemap = Key(remap);
    if (!lastRemap.empty()) remaps.push_back(lastRemap);
    if (p) {
      const K_AUD_PROPS before = props.audProps;
      props = *p;
      if (samples > 0 && p->audProps.nChannels != before.nChannels) {
        std::vector<int> keep;
        for (int c = 0; c < p->audProps.nChannels; ++c) keep.push_back(c < before.nChannels ? c : -1);
        Map(before, keep);
      }
    }
    if (lastRemap.empty() || lastRemap == u"override") return S_OK;
    std::vector<int> map;
    std::string n;
    for (char16_t ch : lastRemap + u",") {
      if ((ch >= u'0' && ch <= u'9') || ch == u'-') {
        n += static_cast<char>(ch);
      } else if (!n.empty()) {
        map.push_back(std::stoi(n));
        n.clear();
      }
    }
    Map(props.audProps, map);
    props.audProps.nChannels = static_cast<INT32>(map.size());
    return S_OK;
  }
  STDMETHODIMP KXAudioSet(const K_AUD_PROPS* p, INT cb, const BYTE* data) override {
    planar.clear();
    if (!p && cb == 0) {
      audio.clear();
      samples = 0;
      props.audProps = K_AUD_PROPS{};
      return S_OK;
    }
    const K_AUD_PROPS a = p ? *p : props.audProps;
    if (cb < 0 || !AudPropsCheck(&a, true)) return E_INVALIDARG;
    props.audProps = a;
    samples = static_cast<INT>(cb / (SampleBytes() * a.nChannels));
    audio.assign(static_cast<size_t>(samples) * SampleBytes() * a.nChannels, 0);
    if (data) std::memcpy(audio.data(), data, audio.size());
    return S_OK;
  }
  STDMETHODIMP KXAudioChannelGetBytes(INT c, BOOL create, INT* cb, BYTE** out) override {
    if (cb) *cb = 0;
    if (out) *out = nullptr;
    if (c < 0 || samples <= 0) return c < 0 ? E_INVALIDARG : S_FALSE;
    const size_t bytes = static_cast<size_t>(samples) * SampleBytes();
    if (planar.empty()) {
      for (int k = 0; k < Channels(); ++k) {
        planar.emplace_back(bytes);
        for (int i = 0; i < samples; ++i)
          std::memcpy(planar[k].data() + i * SampleBytes(), audio.data() + (i * Channels() + k) * SampleBytes(),
                      SampleBytes());
      }
    }
    if (c >= static_cast<int>(planar.size())) {
      if (!create) return S_FALSE;
      if (c >= 32) return E_INVALIDARG;
      while (static_cast<int>(planar.size()) <= c) planar.emplace_back(bytes);
    }
    if (cb) *cb = static_cast<INT>(bytes);
    if (out) *out = planar[c].data();
    return S_OK;
  }
  STDMETHODIMP KXAudioChannelsUpdate() override {
    if (planar.empty()) return S_FALSE;
    props.audProps.nChannels = static_cast<INT32>(planar.size());
    audio.assign(static_cast<size_t>(samples) * SampleBytes() * Channels(), 0);
    for (int k = 0; k < Channels(); ++k)
      for (int i = 0; i < samples; ++i)
        std::memcpy(audio.data() + (i * Channels() + k) * SampleBytes(), planar[k].data() + i * SampleBytes(),
                    SampleBytes());
    planar.clear();
    ++channelUpdates;
    return S_OK;
  }

  int channelUpdates = 0;
  std::vector<std::u16string> remaps;  // every channel map handed in

 private:
  // Output channel i takes input channel map[i] of the audio in `from`.
  void Map(const K_AUD_PROPS& from, const std::vector<int>& map) {
    const int bytes = AudioStreamSampleBytes(&from);
    const int in = from.nChannels, out = static_cast<int>(map.size());
    std::vector<BYTE> next(static_cast<size_t>(samples) * out * bytes, 0);
    for (int i = 0; i < samples; ++i)
      for (int c = 0; c < out; ++c)
        if (map[c] >= 0 && map[c] < in)
          std::memcpy(next.data() + (i * out + c) * bytes, audio.data() + (i * in + map[c]) * bytes, bytes);
    audio = std::move(next);
    planar.clear();
  }
};

// Holds a frame's reference for a scope; hands it out as the IUnknown the
// inserter takes.
struct FrameRef {
  AudioFrame* f;
  explicit FrameRef(AudioFrame* frame) : f(frame) {}
  ~FrameRef() { f->Release(); }
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
  AudioFrame* operator->() { return f; }
  operator IUnknown*() { return static_cast<IKXFrame*>(f); }
};

// A frame of video only: 25 frames per second unless given, the span of
// one frame from `start`.
inline AudioFrame* VideoFrame(LONGLONG start, double rate = 25.0) {
  AudioFrame* f = AudioFrame::Make();
  f->props.vidProps.nWidth = 16;
  f->props.vidProps.nHeight = 16;
  f->props.vidProps.fccType = eKXCC_UYVY;
  f->props.vidProps.dblRate = rate;
  f->time.rtStartTime = start;
  f->time.rtEndTime = start + static_cast<LONGLONG>(std::llround(1e7 / rate));
  return f;
}

// A frame with n samples of 16-bit audio at 48 kHz: channel c counts from
// base[c] (base 0: silence).
inline AudioFrame* AudioFrameOf(int n, const std::vector<int>& base, LONGLONG start = 0) {
  AudioFrame* f = VideoFrame(start);
  f->props.audProps = {static_cast<INT32>(base.size()), 48000, 16, 0};
  f->samples = n;
  f->audio.resize(static_cast<size_t>(n) * base.size() * 2);
  auto* s = reinterpret_cast<int16_t*>(f->audio.data());
  for (int i = 0; i < n; ++i)
    for (size_t c = 0; c < base.size(); ++c) s[i * base.size() + c] = static_cast<int16_t>(base[c] ? base[c] + i : 0);
  return f;
}

// The value of sample k of the test's tones: a counter of 16-bit values
// that is never 0 (so that silence is told apart), for channel 0; channel 1
// carries its negative.
inline int ToneValue(int64_t k) { return static_cast<int>(k % 30000) + 1; }

// Interleaved float stereo packet of the tone from sample `first`.
inline std::vector<float> TonePacket(int64_t first, int frames) {
  std::vector<float> p;
  for (int i = 0; i < frames; ++i) {
    const float v = static_cast<float>(ToneValue(first + i)) / 32768.0f;
    p.push_back(v);
    p.push_back(-v);
  }
  return p;
}

}  // namespace capturetest
