// Loudness after ITU-R BS.1770 / EBU R128 (KEbur128) and the output audio
// step of the composer and the file source: channel map and fixed gains,
// loudness measurement, gain normalisation.
//
// KEbur128 measures a running stream: momentary (400 ms), short-term (3 s),
// integrated loudness with absolute (-70 LUFS) and relative (-10 LU) gates,
// loudness range (blocks gated at -20 LU, 10th to 95th percentile) and
// per-channel sample peaks (no oversampling: LUFS_METERS' "TPL" fields hold
// sample peaks in dBFS). Design decisions:
// - K-weighting: the two biquads of BS.1770 derived for the audio's rate
//   (at 48 kHz the published coefficients); windows and the 100 ms step in
//   samples of that rate (the step alternates by one sample where 100 ms is
//   no whole number of samples).
// - Channel weights: 1.0, except five channels (L R C Ls Rs: 1, 1, 1, 1.41,
//   1.41) and six (L R C LFE Ls Rs: 1, 1, 1, 0, 1.41, 1.41).
// - The windows are sums of whole 100 ms blocks (4 for momentary, 30 for
//   short-term), each summed afresh, so no running sum can drift (or go
//   below zero); memory is fixed whatever the channel count or duration.
// - Gating uses two histograms of 8,001 bins of 0.01 LU from -70 to +10
//   LUFS, so long streams need no list of blocks.
// The meter has no lock: its owner calls it from one output step at a time.
#pragma once

#include <cstdint>

#include <windows.h>

#include "audio/audiobuffer.h"
#include "proptree/xmlnode.h"
#include "runtime/autoobj.h"
#include "runtime/holders.h"
#include "typelib/types.h"

// 10 log10(p) - 0.691, and back; the histogram bin of a loudness
// (trunc((L + 70) x 100), clamped to 0..8000).
double LoudnessFromPower(double power);
double PowerFromLoudness(double loudness);
int LoudnessBin(double loudness);
// The meter's name for it (its gating step takes the clamped index).
inline int LoudnessBinIndex(double loudness) { return LoudnessBin(loudness); }

struct GatingHistogram {
  static constexpr int kBins = 8001;
  struct Bin {
    int32_t count;
    double power;
    double loudness;
  };
  double threshold = 0;  // LUFS, of the last block added
  double powerSum = 0;
  int32_t blocks = 0;
  Bin bins[kBins];
};
// Counts cleared; bin i stands for -70 + i / 100 LUFS and its power.
void HistogramInit(GatingHistogram* h);

class KEbur128 : public AutoObjBase<KEbur128, IUnknown> {
 public:
  static constexpr int kMaxChannels = 32;
  static constexpr int kShortBlocks = 30;  // 3 s of 100 ms blocks
  static constexpr int kMomentaryBlocks = 4;

  KEbur128();
  ~KEbur128() override;

  // Converts a block of any format to float (same channels and rate) and
  // measures it. E_INVALIDARG without frames or audio; E_OUTOFMEMORY
  // without the conversion buffer; E_UNEXPECTED when nothing comes back.
  HRESULT CalculateAudioLUFS(const K_AUD_PROPS* format, int frames, const void* audio);
  // The measurement on interleaved floats at `rate`. E_INVALIDARG without
  // samples or with 0 or more than 32 channels.
  HRESULT CalculateMeters(const float* samples, int channels, int frames, int rate = 48000);
  // Measures one frame's audio (remapped on a clone when a channel list is
  // given). E_INVALIDARG for no frame; 0x80040248 without samples or with a
  // format that fails the strict test.
  HRESULT MeasureFrame(IUnknown* frame, const OLECHAR* channelList);
  // The per-frame step: "audio.lufs_state" "reset" clears the meter (and the
  // property), "pause" skips measuring; then the meters go into the frame.
  void ProcessFrame(IUnknown* frame, XMLParse::CoXMLNode* node);
  // Back to the state at creation.
  void Reset();
  void PeaksClear();
  void MetersGet(LUFS_METERS* out) const;
  inline void LoudnessMetersFill(LUFS_METERS* out) const { MetersGet(out); }
  // MetersGet into the last-meters record, written into both loudness
  // records of the frame. E_INVALIDARG for no frame.
  HRESULT MetersToFrame(IUnknown* frame);
  inline HRESULT LoudnessMetersToFrame(IUnknown* frame) { return MetersToFrame(frame); }

  // One block into a histogram: its bin counted, the power summed; the
  // relative gate (mean power's loudness + offset) stored and its bin
  // returned, the first bin that counts.
  static int GateHistogramAdd(GatingHistogram& h, double power, double loudness, int offset);

  // Results (LUFS / LU) and the last record.
  double momentary = 0, shortTerm = 0, integrated = -70.0, range = 0, rangeLow = 0, rangeHigh = 0;
  double peaks[kMaxChannels] = {};
  bool clearPeaks = true;
  int channels = 0;
  int rate = 48000;
  LUFS_METERS last{};

 private:
  struct Biquads {
    double b0, b1, b2, a1, a2;  // the high shelf
    double c1, c2;              // the high pass (numerator 1, -2, 1)
  };
  struct ChannelState {
    double x1, x2, y1, y2, z1, z2;
  };
  void Configure(int channelCount, int sampleRate);
  void Step();
  void UpdateIntegrated(double power, double loudness);
  void UpdateRange(double power, double loudness);

  Biquads k_{};
  ChannelState state_[kMaxChannels] = {};
  double weights_[kMaxChannels] = {};
  double blockEnergy_ = 0;
  int64_t blockSamples_ = 0;
  int64_t stepAccum_ = 0;  // tenths of samples toward the next 100 ms step
  double ringEnergy_[kShortBlocks] = {};
  int64_t ringSamples_[kShortBlocks] = {};
  int ringCount_ = 0;
  int ringPos_ = 0;
  GatingHistogram integratedGate_;
  GatingHistogram rangeGate_;
  CAutoObj<KAudioBuffer2> buffer_;
};

// A new meter with one reference for the caller.
HRESULT EbuR128Create(KEbur128** out);

// What an object keeps for its output audio step.
struct AudioLoudnessState {
  CAutoObj<KEbur128> meter;
};

// Channel map and fixed gains of an output frame: "audio_channels" (a
// channel map, KXAVPropsSet remap text) and "audio_gain" (dB: one number for
// all channels, or one per channel), each the prefixed name when a prefix
// is given and that property is not empty. -1 for no frame, else flags: 1
// map applied, 2 gains given.
int AudioChannelsGainApply(IUnknown* frame, XMLParse::CoXMLNode* node, const OLECHAR* prefix = nullptr);
// Normalises the frame's gain toward "gain_normalization.target_i" from
// the level "gain_normalization.loudness_type" names ("rms", "m", "s", "i"),
// ramping from the previous frame's gain; frames whose level is at or
// below "gain_normalization.gating", or not above -70 (nothing above the
// absolute gate, or no reading yet), are left alone.
void AudioGainNormalize(IUnknown* frame, XMLParse::CoXMLNode* node);
// Loudness measurement ("audio.lufs", only while the object runs, state 3)
// and gain normalisation ("audio.gain_normalization") of one output frame.
void FrameLoudnessApply(AudioLoudnessState& state, IUnknown* frame, XMLParse::CoXMLNode* node, int objectState);
// The output audio step: AudioChannelsGainApply (its result returned), then
// FrameLoudnessApply.
int AudioOutputProcess(IUnknown* frame, XMLParse::CoXMLNode* node, AudioLoudnessState& state, int objectState);
