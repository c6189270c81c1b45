// The tone detector.
#include "audio/tonedetector.h"

#include <algorithm>
#include <cmath>

#include <atlbase.h>

#include <ipp/signal.h>
#include <runtime/mediaformat.h>
#include <typelib/frames.h>

int32_t ToneBinMagnitude(int32_t rate, int32_t length, const int16_t* block, double frequency) {
  if (!(frequency >= 0.0) || rate <= 0 || length < 1 || !block) return 0;
  const float relative = static_cast<float>(frequency / rate);
  ipps::Complex16s bin{};
  if (!ipps::Goertz16s_Sfs(block, static_cast<size_t>(length), &bin, relative, 15)) return 0;
  const double re = bin.re, im = bin.im;
  return static_cast<int32_t>(std::sqrt(re * re + im * im));
}

KToneDetector::KToneDetector() {
  KAudioBuffer2* b = nullptr;
  if (SUCCEEDED(AudioBufferCreate(&b)) && b) {
    buffer_ = b;
    b->Release();
  }
}

KToneDetector::~KToneDetector() = default;

int64_t KToneDetector::HeldGet() {
  KAudioBuffer2* b = buffer_.AutoObjPtr();
  return b ? AudioBufferSamplesGet(b) : 0;
}

HRESULT KToneDetector::ToneDetect(IUnknown* frame, double frequency, std::vector<int16_t>* results, int channel,
                                  int windowMs) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return E_NOINTERFACE;
  if (!(frequency > 0.0 && frequency <= kRate) || !results) return E_INVALIDARG;
  K_AUD_PROPS mono{1, kRate, 16, 0};
  const int64_t window = AudioTimeToSamples(&mono, int64_t{windowMs} * 10000);
  if (window < 1) return E_INVALIDARG;
  K_AV_PROPS props{};
  INT frameSamples = 0;
  if (FAILED(f->KXAVPropsGet(&props, &frameSamples))) return E_NOINTERFACE;
  if (channel > props.audProps.nChannels) channel = 0;
  INT size = 0;
  BYTE* bytes = nullptr;
  f->KXAudioChannelGetBytes(channel, FALSE, &size, &bytes);
  if (size <= 0 || !bytes) return E_INVALIDARG;
  KAudioBuffer2* b = buffer_.AutoObjPtr();
  if (!b) return E_OUTOFMEMORY;
  AudioBufferFormatChange(b, &mono);
  K_AUD_PROPS one = props.audProps;
  one.nChannels = 1;
  one.nTrackSplitBits = 0;
  const HRESULT hr = AudioBufferPut(b, &one, bytes, size);
  if (FAILED(hr)) return hr;
  if (AudioBufferSamplesGet(b) <= window) return S_FALSE;
  const int64_t step = std::max<int64_t>(window / 2, 1);
  while (AudioBufferSamplesGet(b) > window) {
    const auto* samples = reinterpret_cast<const int16_t*>(AudioBufferChannelData(b, 0, 0));
    const int32_t magnitude = ToneBinMagnitude(kRate, static_cast<int32_t>(window), samples, frequency);
    results->push_back(static_cast<int16_t>(std::min<int32_t>(magnitude, INT16_MAX)));
    AudioBufferDiscard(b, step);
  }
  return S_OK;
}

HRESULT ToneDetectorCreate(KToneDetector** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) KToneDetector();
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

HRESULT ToneMeasure(KToneDetector* detector, IUnknown* frame, double frequency, KAverageCalc* levels, int channel,
                    int windowMs) {
  if (!detector) return E_INVALIDARG;
  std::vector<int16_t> magnitudes;
  const HRESULT hr = detector->ToneDetect(frame, frequency, &magnitudes, channel, windowMs);
  if (FAILED(hr)) return hr;
  if (levels) {
    for (int16_t m : magnitudes) levels->AverageWindowPush(m);
  }
  return hr == S_OK ? 0 : 1;
}
