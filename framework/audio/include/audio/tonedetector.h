// The tone detector of the debug statistics: how strongly one frequency is
// present in one channel of a stream of frames.
//
// The channel is collected as mono 16-bit audio at 48 kHz (other rates are
// resampled by the timed buffer) and analysed in windows that overlap by
// half; samples after the last whole window wait for the next frame, so
// windows run across frame boundaries. A window's magnitude is that of the
// frequency's DFT bin scaled by 2^-15 (ToneBinMagnitude): a tone of
// amplitude A over a window of N samples reads A N / 2 / 32768.
//
// The window is counted at 48 kHz, the rate of the samples it covers (50
// ms are 2,400 samples whatever the frame's own rate).
//
// No lock: the statistics call it for each frame on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

#include <runtime/autoobj.h>
#include <runtime/average.h>
#include <runtime/holders.h>

#include "audio/audiobuffer.h"

// The magnitude of the DFT bin at `frequency` (Hz) of a block of 16-bit
// mono samples at `rate`: sqrt(re^2 + im^2) of the Goertzel transform
// scaled by 2^-15 (each part saturated to 16 bits), truncated. 0 for a
// negative frequency, a relative frequency outside [0, 1), no block or an
// empty one.
int32_t ToneBinMagnitude(int32_t rate, int32_t length, const int16_t* block, double frequency);

class KToneDetector : public AutoObjBase<KToneDetector, IUnknown> {
 public:
  static constexpr int kRate = 48000;

  KToneDetector();
  ~KToneDetector() override;

  // Analyses the frame's channel at `frequency` in windows of `windowMs`
  // milliseconds and appends one magnitude per window to `results`.
  // E_NOINTERFACE for no frame; E_INVALIDARG for a frequency not above 0 or
  // above 48,000, no result list, a window below one sample, or a frame
  // without bytes for the channel (an index above the channel count
  // selects channel 0); S_FALSE while no more than one window is held;
  // S_OK when windows were analysed.
  HRESULT ToneDetect(IUnknown* frame, double frequency, std::vector<int16_t>* results, int channel, int windowMs);

  // Samples waiting (tests).
  int64_t HeldGet();

 private:
  CAutoObj<KAudioBuffer2> buffer_;
};

// A new detector with one reference for the caller.
HRESULT ToneDetectorCreate(KToneDetector** out);

// The same measure with the magnitudes pushed into a level average (the
// output statistics' form): 0 when windows were analysed, 1 when too little
// audio is held, the detector's error otherwise.
HRESULT ToneMeasure(KToneDetector* detector, IUnknown* frame, double frequency, KAverageCalc* levels, int channel,
                    int windowMs);
