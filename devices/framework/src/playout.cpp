// The non-template helpers of the playout object.
#include "devices/playout.h"

#include <cmath>

bool PlayoutAudioAccepted(const K_AUD_PROPS& a) {
  if (a.nChannels < 0) return true;
  if (a.nChannels == 0 && a.nSamplesPerSec == 0 && a.nBitsPerSample == 0 && a.nTrackSplitBits == 0) return true;
  return a.nSamplesPerSec == 48000 && (a.nBitsPerSample == 16 || a.nBitsPerSample == 32) &&
         (a.nChannels == 2 || a.nChannels == 8 || a.nChannels == 16);
}

DWORD PlayoutRetryWaitMs(IKXFrame* frame) {
  K_AV_PROPS props{};
  double rate = 0;
  if (frame && SUCCEEDED(frame->KXAVPropsGet(&props, nullptr))) rate = props.vidProps.dblRate;
  if (!(rate > 0) || !std::isfinite(rate)) return 40;
  const double ms = 1000.0 / rate;
  return ms < 1 ? 1 : ms > 1000 ? 1000 : static_cast<DWORD>(std::lround(ms));
}
