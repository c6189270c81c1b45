// The audio effects of the composer's and the file source's output audio:
// a feed-forward compressor with a 2 ms RMS detector and a dynamic
// amplifier that raises quiet audio block by block and drops its gain at
// once when a block would clip.
//
// Each effect lives in its settings node ("compressor", "dyn_amplify"
// under the object's "audio" node) as a named object, made the first time
// the node is enabled and a block passes, and keeps its state while the
// node lives. Its settings are the node's attributes, read again on every
// block; a value that is refused (see the setters' notes) leaves the last
// one in force. The channels of one frame pass one after another through
// the same effect object: one detector, gain and hold state for all of
// them, as one stream.
//
// Only 16-bit and 32-bit integer samples and floats (bits -32) change;
// blocks of other sample sizes (the float channels of 20 and 24-bit
// audio included) pass as they are. No locks: the object's frame thread
// runs them one frame at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

#include <proptree/xmlnode.h>
#include <runtime/autoobj.h>
#include <typelib/types.h>

namespace KAudioProcessor {

class AudioEffectBase {
 public:
  // One channel's samples in place (`format`'s sample kind); 1.
  virtual int Process(void* context, const K_AUD_PROPS* format, void* samples, int count,
                      XMLParse::XMLNodePtr settings) = 0;

 protected:
  virtual ~AudioEffectBase() = default;
};

// Settings: "attack_time" and "decay_time" (seconds to 90 % of a gain
// change; negative or non-finite values and a decay of 0 are refused),
// "threshold_db" (non-finite refused), "gain_db" (make-up; refused when its
// amplitude is not finite), "ratio" (below 1, or non-finite, refused: a
// ratio below 1 expands). A gain or detector sum that is not finite after
// a block (a NaN or infinite sample) starts afresh: gain 1, empty window.
class CCompressor : public AudioEffectBase, public AutoObjBase<CCompressor, IUnknown> {
 public:
  static constexpr double kWindowMs = 2.0;
  static constexpr double kSettle = 0.9;

  CCompressor();
  ~CCompressor() override;

  int Process(void* context, const K_AUD_PROPS* format, void* samples, int count,
              XMLParse::XMLNodePtr settings) override;

  // Takes the settings present in the node that are acceptable (Process
  // does it first on every block): E_INVALIDARG when one was refused (the
  // others are taken), else S_OK.
  HRESULT SettingsRead(XMLParse::CoXMLNode* node);
  // What the last Process call's SettingsRead answered.
  HRESULT SettingsResultGet() const { return settingsResult_; }

  // The state, for tests and benchmarks: the gain applied now (before
  // make-up) and the detector window in samples.
  double GainGet() const { return gain_; }
  int WindowGet() const { return window_; }

 private:
  void CoefficientsUpdate(int rate);
  template <class Sample>
  void Run(Sample* samples, int count, double toUnit, double fromUnit, double low, double high);

  double attack_ = 0.05;
  double decay_ = 0.5;
  double threshold_ = -12.0;
  double ratio_ = 2.0;
  double makeup_ = 0.0;
  // Derived per call.
  double thresholdAmp_ = 0.0;
  double makeupAmp_ = 1.0;
  double attackCoef_ = 0.0;
  double decayCoef_ = 0.0;
  double exponent_ = 0.5;
  // The detector: a ring of squares, their sum and the position.
  int window_ = 2;
  std::vector<double> ring_;
  double sum_ = 0.0;
  int pos_ = 0;
  double gain_ = 1.0;
  HRESULT settingsResult_ = S_OK;
};

// Settings: "attack_time" (rise per second of audio in thousandths),
// "release_time" (milliseconds of holding after a drop before the gain may
// rise), "max_amplification" (thousandths, truncated to a whole factor);
// each taken as a whole number when positive, else refused.
class CDynamicAmplify : public AudioEffectBase, public AutoObjBase<CDynamicAmplify, IUnknown> {
 public:
  CDynamicAmplify() = default;
  ~CDynamicAmplify() override = default;

  int Process(void* context, const K_AUD_PROPS* format, void* samples, int count,
              XMLParse::XMLNodePtr settings) override;

  float GainGet() const { return gain_; }
  int64_t HoldGet() const { return hold_; }

 private:
  float gain_ = 1.0f;
  int64_t attack_ = 1000;
  int64_t release_ = 3000;
  int64_t maximum_ = 10000;
  int64_t holdThreshold_ = 0;  // bytes
  int64_t hold_ = 0;           // bytes of channel blocks since the last drop
};

}  // namespace KAudioProcessor

// The effect of class Effect kept under `name` in the settings node (made
// when absent), run on channels 0 .. format channels - 1 in order. S_OK, or
// for an effect that reports its settings (the compressor) what its
// settings step answered on the last channel processed.
template <class Effect>
HRESULT AudioEffectChannelsApply(const OLECHAR* name, void* context, const K_AUD_PROPS* format, void* const* channels,
                                 int samples, XMLParse::XMLNodePtr settings) {
  if (!settings || !format) return S_OK;
  CAutoObj<Effect> effect = settings->ObjectsMapValueGetOrCreate<CAutoObj<Effect>>(
      name, nullptr, [] { return CAutoObj<Effect>(new (std::nothrow) Effect()); });
  Effect* e = effect.AutoObjPtr();
  if (!e) return S_OK;
  HRESULT result = S_OK;
  for (int c = 0; c < format->nChannels; ++c) {
    if (!channels || !channels[c]) continue;
    e->Process(context, format, channels[c], samples, settings);
    if constexpr (requires { e->SettingsResultGet(); }) result = e->SettingsResultGet();
  }
  return result;
}

// The compressor, then the dynamic amplifier, each when its node under
// `audioNode` has "enabled" 1, on the channel blocks (format channels of
// them). Missing settings get their defaults first. S_OK, or E_INVALIDARG
// when the compressor refused a setting (the block is still processed,
// with the values in force).
HRESULT AudioEffectsApply(const K_AUD_PROPS* format, void* const* channels, int samples, XMLParse::CoXMLNode* audioNode,
                          const K_TIME* time = nullptr);
// Fills in the settings missing under "audio": "compressor" ("enabled"
// false, "attack_time" 0.05, "decay_time" 0.5, "threshold_db" -12, "ratio"
// 2, "gain_db" 0) and "dyn_amplify" ("enabled" false, "attack_time" 1000,
// "release_time" 3000, "max_amplification" 10000); settings present stay.
// Nothing without a node. S_OK.
HRESULT AudioEffectsDefaultsSet(XMLParse::CoXMLNode* audioNode);
inline HRESULT AudioProcessorDefaults(XMLParse::CoXMLNode* audioNode) { return AudioEffectsDefaultsSet(audioNode); }
