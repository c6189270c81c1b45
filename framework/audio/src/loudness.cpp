// EBU R128 loudness and the output audio step.
#include "audio/loudness.h"

#include <atlbase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audioformat.h"
#include "audio/converter.h"
#include "proptree/nodepath.h"
#include "proptree/valueparse.h"
#include "runtime/frameaccess.h"
#include "typelib/frames.h"

using XMLParse::CoXMLNode;

namespace {

constexpr double kSilencePower = 1e-12;
constexpr double kAbsoluteGate = -70.0;

// The BS.1770 K-weighting for a sample rate: a high shelf and a high pass,
// each from its analogue prototype by the bilinear transform (at 48 kHz the
// published coefficients to 1e-14).
void KWeighting(int rate, double* b, double* a, double* c) {
  const double fs = rate;
  {
    const double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(std::numbers::pi * f0 / fs);
    const double vh = std::pow(10.0, gain / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    b[0] = (vh + vb * k / q + k * k) / a0;
    b[1] = 2.0 * (k * k - vh) / a0;
    b[2] = (vh - vb * k / q + k * k) / a0;
    a[0] = 2.0 * (k * k - 1.0) / a0;
    a[1] = (1.0 - k / q + k * k) / a0;
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(std::numbers::pi * f0 / fs);
    const double a0 = 1.0 + k / q + k * k;
    c[0] = 2.0 * (k * k - 1.0) / a0;
    c[1] = (1.0 - k / q + k * k) / a0;
  }
}

double Flush(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }

std::u16string Text(CoXMLNode* node, const OLECHAR* name) {
  return node ? XMLParse::NodeAttributeStringGet(node, name, u"") : std::u16string();
}

}  // namespace

double LoudnessFromPower(double power) { return 10.0 * std::log10(power) - 0.691; }
double PowerFromLoudness(double loudness) { return std::pow(10.0, (loudness + 0.691) / 10.0); }

int LoudnessBin(double loudness) {
  const double v = (loudness + 70.0) * 100.0;
  if (!(v > 0)) return 0;  // also NaN and minus infinity
  if (v >= GatingHistogram::kBins - 1) return GatingHistogram::kBins - 1;
  return static_cast<int>(v);
}

void HistogramInit(GatingHistogram* h) {
  h->threshold = 0;
  h->powerSum = 0;
  h->blocks = 0;
  for (int i = 0; i < GatingHistogram::kBins; ++i) {
    h->bins[i].count = 0;
    h->bins[i].loudness = -70.0 + i / 100.0;
    h->bins[i].power = PowerFromLoudness(h->bins[i].loudness);
  }
}

KEbur128::KEbur128() { Reset(); }
KEbur128::~KEbur128() = default;

HRESULT EbuR128Create(KEbur128** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) KEbur128;
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

void KEbur128::Reset() {
  buffer_.AutoObjRelease();
  std::memset(state_, 0, sizeof state_);
  blockEnergy_ = 0;
  blockSamples_ = 0;
  stepAccum_ = 0;
  std::fill(std::begin(ringEnergy_), std::end(ringEnergy_), 0.0);
  std::fill(std::begin(ringSamples_), std::end(ringSamples_), 0);
  ringCount_ = 0;
  ringPos_ = 0;
  HistogramInit(&integratedGate_);
  HistogramInit(&rangeGate_);
  momentary = shortTerm = 0;  // no reading yet
  integrated = -70.0;
  range = rangeLow = rangeHigh = 0;
  std::fill(std::begin(peaks), std::end(peaks), 0.0);
  clearPeaks = true;
  last = LUFS_METERS{};
  channels = 0;
  rate = 48000;
  Configure(0, 48000);
}

void KEbur128::PeaksClear() {
  std::fill(std::begin(peaks), std::end(peaks), 0.0);
  clearPeaks = false;
}

void KEbur128::Configure(int channelCount, int sampleRate) {
  if (sampleRate != rate || k_.b0 == 0.0) {
    double b[3], a[2], c[2];
    KWeighting(sampleRate, b, a, c);
    k_ = {b[0], b[1], b[2], a[0], a[1], c[0], c[1]};
    if (sampleRate != rate) std::memset(state_, 0, sizeof state_);
  }
  // A new layout starts its windows over; the gates and results stay.
  if (channelCount != channels || sampleRate != rate) {
    blockEnergy_ = 0;
    blockSamples_ = 0;
    stepAccum_ = 0;
    ringCount_ = 0;
    ringPos_ = 0;
  }
  for (int c = 0; c < kMaxChannels; ++c) weights_[c] = 1.0;
  if (channelCount == 5) weights_[3] = weights_[4] = 1.41;
  if (channelCount == 6) weights_[3] = 0.0, weights_[4] = weights_[5] = 1.41;
  channels = channelCount;
  rate = sampleRate;
}

int KEbur128::GateHistogramAdd(GatingHistogram& h, double power, double loudness, int offset) {
  ++h.bins[LoudnessBin(loudness)].count;
  h.powerSum += power;
  ++h.blocks;
  double mean = h.powerSum / h.blocks;
  if (mean == 0) mean = kSilencePower;
  h.threshold = LoudnessFromPower(mean) + offset;
  return LoudnessBin(h.threshold);
}

void KEbur128::UpdateIntegrated(double power, double loudness) {
  const int g = GateHistogramAdd(integratedGate_, power, loudness, -10);
  int64_t count = 0;
  double sum = 0;
  for (int i = g; i < GatingHistogram::kBins; ++i) {
    const auto& bin = integratedGate_.bins[i];
    count += bin.count;
    sum += bin.count * bin.power;
  }
  if (count != 0) integrated = LoudnessFromPower(sum / static_cast<double>(count));
}

void KEbur128::UpdateRange(double power, double loudness) {
  const int g = GateHistogramAdd(rangeGate_, power, loudness, -20);
  int64_t count = 0;
  for (int i = g; i < GatingHistogram::kBins; ++i) count += rangeGate_.bins[i].count;
  if (count == 0) return;
  const int64_t lowMark = static_cast<int64_t>(static_cast<double>(count * 10) / 100.0 + 0.5);
  const int64_t highMark = static_cast<int64_t>(static_cast<double>(count * 95) / 100.0 + 0.5);
  int64_t run = 0;
  for (int i = g; i < GatingHistogram::kBins; ++i) {
    run += rangeGate_.bins[i].count;
    if (run >= lowMark) {
      rangeLow = rangeGate_.bins[i].loudness;
      break;
    }
  }
  run = count;
  for (int i = GatingHistogram::kBins - 1; i >= 0; --i) {
    run -= rangeGate_.bins[i].count;
    if (run < highMark) {
      rangeHigh = rangeGate_.bins[i].loudness;
      break;
    }
  }
  range = rangeHigh - rangeLow;
}

void KEbur128::Step() {
  ringEnergy_[ringPos_] = blockEnergy_;
  ringSamples_[ringPos_] = blockSamples_;
  ringPos_ = (ringPos_ + 1) % kShortBlocks;
  ringCount_ = std::min(ringCount_ + 1, kShortBlocks);
  blockEnergy_ = 0;
  blockSamples_ = 0;
  // The windows: the last 4 and 30 blocks, summed afresh.
  auto window = [&](int blocks) {
    if (ringCount_ < blocks) return kSilencePower;
    double energy = 0;
    int64_t samples = 0;
    for (int k = 1; k <= blocks; ++k) {
      const int at = (ringPos_ - k + kShortBlocks) % kShortBlocks;
      energy += ringEnergy_[at];
      samples += ringSamples_[at];
    }
    return kSilencePower + (samples > 0 ? energy / static_cast<double>(samples) : 0.0);
  };
  const double p = window(kMomentaryBlocks);
  const double m = LoudnessFromPower(p);
  if (m >= kAbsoluteGate) UpdateIntegrated(p, m);
  const double s = window(kShortBlocks);
  const double st = LoudnessFromPower(s);
  if (st >= kAbsoluteGate) UpdateRange(s, st);
  momentary = static_cast<float>(m);
  shortTerm = static_cast<float>(st);
}

HRESULT KEbur128::CalculateMeters(const float* samples, int channelCount, int frames, int sampleRate) {
  if (!samples || frames < 0 || channelCount <= 0 || channelCount > kMaxChannels || sampleRate <= 0) {
    return E_INVALIDARG;
  }
  if (channelCount != channels || sampleRate != rate) Configure(channelCount, sampleRate);
  if (clearPeaks) PeaksClear();
  const Biquads k = k_;
  const int64_t stride = channelCount;
  int64_t done = 0;
  while (done < frames) {
    const int64_t need = (rate - stepAccum_ + 9) / 10;
    const int64_t seg = std::min<int64_t>(frames - done, std::max<int64_t>(need, 1));
    for (int c = 0; c < channelCount; ++c) {
      ChannelState s = state_[c];
      const float* x = samples + done * stride + c;
      double energy = 0, peak = peaks[c];
      for (int64_t i = 0; i < seg; ++i, x += stride) {
        const double x0 = *x;
        const double y0 = k.b0 * x0 + k.b1 * s.x1 + k.b2 * s.x2 - k.a1 * s.y1 - k.a2 * s.y2;
        const double z0 = y0 - 2.0 * s.y1 + s.y2 - k.c1 * s.z1 - k.c2 * s.z2;
        s.x2 = s.x1, s.x1 = x0;
        s.y2 = s.y1, s.y1 = y0;
        s.z2 = s.z1, s.z1 = z0;
        energy += z0 * z0;
        const double a = std::fabs(x0);
        peak = a > peak ? a : peak;
      }
      s.x1 = Flush(s.x1), s.x2 = Flush(s.x2), s.y1 = Flush(s.y1), s.y2 = Flush(s.y2), s.z1 = Flush(s.z1),
      s.z2 = Flush(s.z2);
      state_[c] = s;
      peaks[c] = peak;
      blockEnergy_ += weights_[c] * energy;
    }
    blockSamples_ += seg;
    stepAccum_ += 10 * seg;
    done += seg;
    if (stepAccum_ >= rate) {
      stepAccum_ -= rate;
      Step();
    }
  }
  return S_OK;
}

HRESULT KEbur128::CalculateAudioLUFS(const K_AUD_PROPS* format, int frames, const void* audio) {
  if (frames <= 0 || !audio || !format) return E_INVALIDARG;
  if (!AudPropsCheck(format, true)) return kAudioFormatNotSupported;
  if (format->nBitsPerSample == -32) {
    return CalculateMeters(static_cast<const float*>(audio), format->nChannels, frames, format->nSamplesPerSec);
  }
  if (buffer_.AutoObjIsNull()) {
    KAudioBuffer2* made = nullptr;
    if (FAILED(AudioBufferCreate(&made))) return E_OUTOFMEMORY;
    buffer_.AutoObjAssign(made);
    made->Release();
  }
  KAudioBuffer2* b = buffer_.AutoObjPtr();
  K_AUD_PROPS asFloat = *format;
  asFloat.nBitsPerSample = -32;
  AudioBufferFormatChange(b, &asFloat);
  HRESULT hr = AudioBufferPut(b, format, audio, AudioSamplesToBytes(format, frames));
  if (FAILED(hr)) return hr;
  void* floats = nullptr;
  const int64_t got = AudioBufferRead(b, nullptr, &floats, -1);
  if (!floats || got <= 0) return E_UNEXPECTED;
  hr = CalculateMeters(static_cast<const float*>(floats), format->nChannels, static_cast<int>(got),
                       format->nSamplesPerSec);
  AudioBufferDiscard(b, got);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT KEbur128::MeasureFrame(IUnknown* frame, const OLECHAR* channelList) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return E_INVALIDARG;
  if (channelList && *channelList) {
    CComPtr<IKXFrame> clone;
    if (FAILED(f->KXClone(&clone, eKFC_Audio, eKXCC(0))) || !clone) return E_INVALIDARG;
    CComBSTR remap(channelList);
    clone->KXAVPropsSet(nullptr, remap);
    f = clone;
  }
  INT samples = 0;
  BYTE* audio = nullptr;
  const K_AV_PROPS props = KXFrameAVPropsGet(f, &samples, nullptr, &audio);
  if (samples > 0 && audio && AudPropsCheck(&props.audProps, true)) {
    return CalculateAudioLUFS(&props.audProps, samples, audio);
  }
  return kAudioFormatNotSupported;
}

void KEbur128::MetersGet(LUFS_METERS* out) const {
  if (!out) return;
  out->fM = static_cast<float>(momentary);
  out->fS = static_cast<float>(shortTerm);
  out->fI = static_cast<float>(integrated);
  out->fLRA = static_cast<float>(range);
  out->fLRALow = static_cast<float>(rangeLow);
  out->fLRAHigh = static_cast<float>(rangeHigh);
  out->fMaxTPL = static_cast<float>(AmplitudeToDb(peaks[0]));
  for (int c = 0; c < channels && c < kMaxChannels; ++c) {
    out->arrTPL[c] = static_cast<float>(AmplitudeToDb(peaks[c]));
    out->fMaxTPL = std::max(out->fMaxTPL, out->arrTPL[c]);
  }
}

HRESULT KEbur128::MetersToFrame(IUnknown* frame) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return E_INVALIDARG;
  MetersGet(&last);
  const HRESULT hr = FrameLoudnessSet(f, last);
  return FAILED(hr) ? hr : S_OK;
}

void KEbur128::ProcessFrame(IUnknown* frame, CoXMLNode* node) {
  const std::u16string state = Text(node, u"audio.lufs_state");
  if (state == u"reset") {
    Reset();
    if (node) XMLParse::NodeAttributeStringSet(node, u"audio.lufs_state", u"");
  }
  if (state != u"pause") MeasureFrame(frame, Text(node, u"audio.lufs_channels").c_str());
  MetersToFrame(frame);
}

// ---------------------------------------------------------------------------
// The output audio step
// ---------------------------------------------------------------------------

int AudioChannelsGainApply(IUnknown* frame, CoXMLNode* node, const OLECHAR* prefix) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return -1;
  auto chosen = [&](const OLECHAR* name) {
    if (prefix && *prefix) {
      const std::u16string value = Text(node, (std::u16string(prefix) + name).c_str());
      if (!value.empty()) return value;
    }
    return Text(node, name);
  };
  int flags = 0;
  const std::u16string map = chosen(u"audio_channels");
  if (!map.empty()) {
    CComBSTR remap(map.c_str());
    f->KXAVPropsSet(nullptr, remap);
    flags |= 1;
  }
  const std::u16string gains = chosen(u"audio_gain");
  if (!gains.empty()) {
    std::vector<double> values;
    DoubleListParse(gains.c_str(), values);
    if (values.size() == 1) {
      f->KXAudioGain(nullptr, values[0], values[0]);
    } else {
      for (size_t i = 0; i < values.size(); ++i) {
        const std::string digits = std::to_string(i);
        CComBSTR channel(std::u16string(digits.begin(), digits.end()).c_str());
        f->KXAudioGain(channel, values[i], values[i]);
      }
    }
    flags |= 2;
  }
  return flags;
}

void AudioGainNormalize(IUnknown* frame, CoXMLNode* node) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f || !node) return;
  const K_AV_PROPS props = KXFrameAVPropsGet(f);
  const int target = std::min(0, XMLParse::NodeAttributeIntGet(node, u"gain_normalization.target_i", -23));
  static const OLECHAR* const kTypes[] = {u"rms", u"m", u"s", u"i", nullptr};
  double level;
  INT size = 0;
  const LONGLONG stored = StoreValueGet(f, u"_lufs_data__", &size, 0);
  if (size == static_cast<INT>(sizeof(LUFS_METERS)) && stored) {
    LUFS_METERS meters;
    std::memcpy(&meters, reinterpret_cast<const void*>(static_cast<uintptr_t>(stored)), sizeof meters);
    level = meters.fI;
  } else {
    int type = 0;
    if (!XMLParse::NodeAttributeEnumIndexGet(node, u"gain_normalization.loudness_type", kTypes, &type)) type = 0;
    const LUFS_METERS& lufs = props.ancData.audOutput.lufs;
    if (type == 1) level = lufs.fM;
    else if (type == 2) level = lufs.fS;
    else if (type == 3) level = lufs.fI;
    else {
      level = kAbsoluteGate;
      for (float rms : props.ancData.audOriginal.arrRMS)
        if (rms != 0 && rms > level) level = rms;
    }
  }
  // Nothing above the absolute gate, or no reading yet: no gain is known.
  const int gating = XMLParse::NodeAttributeIntGet(node, u"gain_normalization.gating", -100);
  if (!(level > kAbsoluteGate) || level == 0 || level <= gating || level <= -100) return;
  const double gain = target - level;
  K_TIME time{};
  f->KXTimeGet(&time);
  if (time.eFFlags & eKFF_Break) XMLParse::NodeAttributeRemove(node, u"gain_normalization.loud_offset");
  bool found = false;
  double start = XMLParse::NodeAttributeDoubleGet(node, u"gain_normalization.loud_offset", gain, &found);
  if (!found) start = gain;
  start = std::min(start, static_cast<double>(-static_cast<float>(level)));
  f->KXAudioGain(nullptr, start, gain);
  XMLParse::NodeAttributeDoubleSet(node, u"gain_normalization.loud_offset", gain);
}

void FrameLoudnessApply(AudioLoudnessState& state, IUnknown* frame, CoXMLNode* node, int objectState) {
  if (!node || !XMLParse::NodeAttributeBoolGet(node, u"audio.lufs", false)) return;
  if (state.meter.AutoObjIsNull()) {
    KEbur128* made = nullptr;
    if (SUCCEEDED(EbuR128Create(&made))) {
      state.meter.AutoObjAssign(made);
      made->Release();
    }
  }
  KEbur128* meter = state.meter.AutoObjPtr();
  if (!meter) return;
  if (objectState == eKS_Running) meter->ProcessFrame(frame, node);
  if (XMLParse::NodeAttributeBoolGet(node, u"audio.gain_normalization", false)) AudioGainNormalize(frame, node);
}

int AudioOutputProcess(IUnknown* frame, CoXMLNode* node, AudioLoudnessState& state, int objectState) {
  const int r = AudioChannelsGainApply(frame, node, nullptr);
  FrameLoudnessApply(state, frame, node, objectState);
  return r;
}
