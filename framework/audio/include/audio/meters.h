// Level meters: RMS, VU and peak of one block of one channel in dB relative
// to full scale, optionally after a constant or ramped gain applied in
// place. IPPMeter16s measures 16-bit samples (full scale 32,767),
// IPPMeter32f floats (full scale 1.0); the meter slot picks one by the
// format and every user goes through it.
//
// One formula for every level in the system (tracks, snapshots, frames):
//   RMS  = 10 log10(2 S / (n F^2)), S the sum of squares: a full-scale sine
//          reads 0 dB, a full-scale square wave +3 dB;
//   VU   = the same on the block filtered by a 5-tap low-pass (rectangular
//          window, cut-off 1 / (2 pi r 0.3), unit gain at DC) run without
//          a delay line, so each block is measured as if silence preceded
//          it and no state passes between blocks;
//   peak = 20 log10(m / F), m the largest magnitude of the filtered block
//          (a sample peak; no oversampling), the same for both meters.
// Silence gives minus infinity; snapshots and frames store -100 for it
// (LevelClampDb). The filter taps are made once per sample rate and the
// levels come from one pass over the block (the filtered block is not
// stored), so a meter allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <windows.h>

#include "typelib/types.h"

// Status of the meter calls: 0, or this for missing samples.
inline constexpr int kMeterStatusNullPointer = -8;

class IPPMeterBase {
 public:
  virtual ~IPPMeterBase() = default;
  // Levels of `count` samples at `rate` Hz; each out pointer may be null
  // (no filter is run when neither VU nor peak is asked).
  virtual int Measure(const void* samples, int count, int rate, float* rms, float* vu, float* peak) = 0;
  // ApplyGain, then Measure on the gained block.
  virtual int GainAndMeasure(void* samples, int count, int rate, double* gain, double step, float* rms, float* vu,
                             float* peak) = 0;
  // In place: no gain pointer, or gain exactly 1.0 with step 0: nothing.
  // Step 0: a constant gain (16-bit: gain x 256 rounded half away from zero
  // as the factor, product / 256 rounded, saturated). Step not 0: a ramp,
  // sample k multiplied by gain + k x step (16-bit in 1/256 units), and
  // *gain advanced by step x count.
  virtual int ApplyGain(void* samples, int count, double* gain, double step) = 0;
  // Forgets the filter.
  virtual void Reset() = 0;
};

template <class T>
class IPPMeter final : public IPPMeterBase {
 public:
  int Measure(const void* samples, int count, int rate, float* rms, float* vu, float* peak) override;
  int GainAndMeasure(void* samples, int count, int rate, double* gain, double step, float* rms, float* vu,
                     float* peak) override;
  int ApplyGain(void* samples, int count, double* gain, double step) override;
  void Reset() override;

 private:
  float taps_[5] = {};
  int rate_ = 0;
};
using IPPMeter16s = IPPMeter<int16_t>;
using IPPMeter32f = IPPMeter<float>;

// A meter made on first use: IPPMeter16s for 16-bit props, IPPMeter32f for
// any other size (a meter of the other kind is replaced).
struct MeterSlot {
  std::unique_ptr<IPPMeterBase> meter;
  bool isFloat = false;
};
// Gains (when `gain` is given) and measures with the props' sample rate;
// the meter's status.
int MeterSlotMeasure(MeterSlot& slot, const K_AUD_PROPS* props, void* samples, int count, double* gain, double step,
                     float* rms, float* vu, float* peak);

// The levels of a frame's interleaved audio into a loudness record: RMS,
// VU and peak of every channel by the formula above, -100 for silence and
// for channels the audio does not have, and nValidChannels; lufs and the
// track fields are left as they are. Samples in any stream format (16, 20,
// 24, 32, -32 bits).
void AudioLevelsMeasure(const BYTE* interleaved, const K_AUD_PROPS& props, int64_t samples, K_AUDIO_LOUDNESS* out);

// Asks a frame to recalculate the level meters it carries (KXAudioGain with
// the channel list "recalc_vu_meters" when `recalc` is set, none otherwise,
// both gains 0 dB): its result; S_FALSE when the object is no frame.
HRESULT FrameLevelsRecalc(IUnknown* frame, bool recalc = true);
inline HRESULT FrameMetersRecalc(IUnknown* frame, bool recalc = true) { return FrameLevelsRecalc(frame, recalc); }
