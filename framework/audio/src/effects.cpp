// The compressor and the dynamic amplifier.
#include "audio/effects.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <proptree/nodepath.h>
#include <proptree/services.h>

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace KAudioProcessor {

namespace {

// A setting that is present and passes `accept` replaces `value`; false
// when it is present and refused.
template <class Accept>
bool SettingRead(CoXMLNode* node, const OLECHAR* name, double& value, Accept&& accept) {
  bool found = false;
  const double v = XMLParse::NodeAttributeDoubleGet(node, name, 0.0, &found);
  if (!found) return true;
  if (!accept(v)) return false;
  value = v;
  return true;
}

bool IsFinite(double v) { return std::isfinite(v); }

}  // namespace

// ---------------------------------------------------------------------------
// CCompressor
// ---------------------------------------------------------------------------

CCompressor::CCompressor() : ring_(static_cast<size_t>(window_), 0.0) {}

CCompressor::~CCompressor() = default;

HRESULT CCompressor::SettingsRead(CoXMLNode* node) {
  if (!node || node->AttributeCount() == 0) return S_OK;
  // Negative or non-finite times would make the gain diverge (a NaN reaches
  // the samples), a ratio below 1 expands instead of compressing (0.01
  // drove the gain to 1e36), a make-up whose amplitude overflows turns
  // silence into NaN: each is refused and the value in force stays.
  bool ok = SettingRead(node, u"attack_time", attack_, [](double v) { return IsFinite(v) && v >= 0.0; });
  ok &= SettingRead(node, u"decay_time", decay_, [](double v) { return IsFinite(v) && v > 0.0; });
  ok &= SettingRead(node, u"threshold_db", threshold_, IsFinite);
  ok &= SettingRead(node, u"ratio", ratio_, [](double v) { return IsFinite(v) && v >= 1.0; });
  ok &= SettingRead(node, u"gain_db", makeup_,
                    [](double v) { return IsFinite(v) && IsFinite(std::pow(10.0, v / 20.0)); });
  return ok ? S_OK : E_INVALIDARG;
}

void CCompressor::CoefficientsUpdate(int rate) {
  const double period = 1.0 / rate;
  thresholdAmp_ = std::pow(10.0, threshold_ / 20.0);
  makeupAmp_ = std::pow(10.0, makeup_ / 20.0);
  const double settle = -std::log(1.0 - kSettle);  // time constants in the time to 90 %
  attackCoef_ = 1.0 - std::exp(-period / (attack_ / settle));
  decayCoef_ = 1.0 - std::exp(-period / (decay_ / settle));
  exponent_ = 1.0 - 1.0 / ratio_;
}

// One pass per sample: detector, gain, output. The running sum of the ring
// is kept from going below zero by rounding (the level of a sum that
// rounding left a hair below zero is silence, not a NaN).
template <class Sample>
void CCompressor::Run(Sample* samples, int count, double toUnit, double fromUnit, double low, double high) {
  // Locals: the ring's stores could otherwise alias the settings.
  const int n = window_;
  const double toLevel = 2.0 / n, threshold = thresholdAmp_, exponent = exponent_, attack = attackCoef_,
               decay = decayCoef_, makeup = makeupAmp_;
  double* ring = ring_.data();
  double sum = sum_, g = gain_;
  int pos = pos_;
  for (int i = 0; i < count; ++i) {
    double x = static_cast<double>(samples[i]);
    if constexpr (!std::is_floating_point_v<Sample>) x *= toUnit;
    const double sq = x * x;
    sum += sq - ring[pos];
    ring[pos] = sq;
    if (++pos == n) pos = 0;
    const double level = std::sqrt(std::max(sum, 0.0) * toLevel);
    if (level > threshold) {
      g += attack * (std::pow(threshold / level, exponent) - g);
    } else {
      g += decay * (1.0 - g);
    }
    const double y = std::clamp(x * makeup * g, -1.0, 1.0);
    if constexpr (std::is_floating_point_v<Sample>) {
      samples[i] = static_cast<Sample>(y);
    } else {
      samples[i] = static_cast<Sample>(std::clamp(std::floor(y * fromUnit + 0.5), low, high));
    }
  }
  // A sample that is not finite would hold the detector's sum at NaN (no
  // level ever again) and could take the gain with it: both start afresh.
  if (!std::isfinite(sum)) {
    std::fill(ring_.begin(), ring_.end(), 0.0);
    sum = 0.0;
  }
  if (!std::isfinite(g)) g = 1.0;
  sum_ = sum;
  gain_ = g;
  pos_ = pos;
}

int CCompressor::Process(void*, const K_AUD_PROPS* format, void* samples, int count, XMLNodePtr settings) {
  if (!format || !samples || count <= 0 || format->nSamplesPerSec <= 0) return 1;
  const int bits = format->nBitsPerSample;
  if (bits != 16 && bits != 32 && bits != -32) return 1;
  settingsResult_ = SettingsRead(settings.Get());
  const int window = static_cast<int>(format->nSamplesPerSec * kWindowMs / 1000.0 + 0.5);
  if (window != window_ && window >= 1) {
    // A new window starts empty.
    window_ = window;
    ring_.assign(static_cast<size_t>(window_), 0.0);
    sum_ = 0.0;
    pos_ = 0;
  }
  CoefficientsUpdate(format->nSamplesPerSec);
  if (bits == 16) {
    Run(static_cast<int16_t*>(samples), count, 1.0 / 32768.0, 32768.0, -32768.0, 32767.0);
  } else if (bits == 32) {
    Run(static_cast<int32_t*>(samples), count, 1.0 / 2147483648.0, 2147483648.0, -2147483648.0, 2147483647.0);
  } else {
    Run(static_cast<float*>(samples), count, 1.0, 1.0, -1.0, 1.0);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// CDynamicAmplify
// ---------------------------------------------------------------------------

int CDynamicAmplify::Process(void*, const K_AUD_PROPS* format, void* samples, int count, XMLNodePtr settings) {
  if (!format || !samples || count <= 0 || format->nSamplesPerSec <= 0) return 1;
  const int bits = format->nBitsPerSample;
  if (bits != 16 && bits != 32 && bits != -32) return 1;
  CoXMLNode* node = settings.Get();
  if (node && node->AttributeCount() > 0) {
    auto take = [node](const OLECHAR* name, int64_t& value) {
      bool found = false;
      const int64_t v = XMLParse::NodeAttributeInt64Get(node, name, 0, &found);
      if (found && v > 0) value = v;
    };
    take(u"attack_time", attack_);
    take(u"release_time", release_);
    take(u"max_amplification", maximum_);
  }
  const int64_t bytes = std::abs(bits) / 8;
  const int64_t rate = format->nSamplesPerSec;
  const float maximum = static_cast<float>(maximum_ / 1000);
  holdThreshold_ = bytes * rate * release_ / 1000;

  // Headroom of the block: the gain that would bring its peak to full scale.
  double headroom;
  if (bits == -32) {
    const float* x = static_cast<const float*>(samples);
    double p = 1.0;
    for (int i = 0; i < count; ++i) {
      const double a = std::fabs(static_cast<double>(x[i]));
      if (a == a) p = std::max(p, std::floor(a * 32767.0 + 0.5));
    }
    headroom = 32768.0 / p;
  } else if (bits == 16) {
    const int16_t* x = static_cast<const int16_t*>(samples);
    int32_t p = 1;
    for (int i = 0; i < count; ++i) p = std::max(p, std::abs(static_cast<int32_t>(x[i])));
    headroom = 32768.0 / p;
  } else {
    const int32_t* x = static_cast<const int32_t*>(samples);
    int64_t p = 0;
    for (int i = 0; i < count; ++i) p = std::max(p, std::abs(static_cast<int64_t>(x[i])));
    headroom = p > 0 ? 2147483648.0 / static_cast<double>(p) : std::numeric_limits<double>::infinity();
  }
  const float h = static_cast<float>(std::min(headroom, static_cast<double>(maximum)));

  const float g0 = gain_;
  float next = g0;
  if (g0 > h) {
    hold_ = 0;  // the block would clip: drop at once
    next = h;
  } else if (holdThreshold_ < hold_) {
    // The rise stops at the block's headroom too: a gain raised past it
    // would clip the very block it ramps over.
    next = std::min({static_cast<float>(g0 + static_cast<double>(count) * (static_cast<double>(attack_) / 1000.0) /
                                                 static_cast<double>(rate)),
                     maximum, h});
  } else {
    hold_ += count * bytes;
  }

  // The ramp from g0 toward the new gain across the block.
  const double step = (static_cast<double>(g0) - next) / count;
  if (bits == -32) {
    float* x = static_cast<float*>(samples);
    for (int k = 0; k < count; ++k) x[k] = static_cast<float>(x[k] * (g0 - step * k));
  } else if (bits == 16) {
    int16_t* x = static_cast<int16_t*>(samples);
    for (int k = 0; k < count; ++k) {
      const double v = std::trunc(x[k] * (g0 - step * k));
      x[k] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  } else {
    int32_t* x = static_cast<int32_t*>(samples);
    for (int k = 0; k < count; ++k) {
      const double v = std::trunc(x[k] * (g0 - step * k));
      x[k] = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
    }
  }
  gain_ = next;
  return 1;
}

}  // namespace KAudioProcessor

// ---------------------------------------------------------------------------
// The chain
// ---------------------------------------------------------------------------

namespace {

struct Default {
  const OLECHAR* name;
  const OLECHAR* value;
};
constexpr Default kCompressorDefaults[] = {{u"enabled", u"false"},  {u"attack_time", u"0.05"},
                                           {u"decay_time", u"0.5"}, {u"threshold_db", u"-12"},
                                           {u"ratio", u"2"},        {u"gain_db", u"0"}};
constexpr Default kAmplifierDefaults[] = {
    {u"enabled", u"false"}, {u"attack_time", u"1000"}, {u"release_time", u"3000"}, {u"max_amplification", u"10000"}};

template <size_t N>
void DefaultsFill(CoXMLNode* audio, const OLECHAR* child, const Default (&defaults)[N]) {
  XMLNodePtr node = XMLParse::NodeByPathFind(audio, child, true);
  if (!node) return;
  for (const Default& d : defaults) {
    // One look-up under the node's lock: a value a client sets meanwhile is
    // never overwritten.
    node->AttributeUpdate(d.name, -1, true, [&](XMLParse::XMLAttribute& a, bool found) {
      if (!found) a.AttributeTextSet(d.value);
    });
  }
}

}  // namespace

HRESULT AudioEffectsDefaultsSet(CoXMLNode* audioNode) {
  if (!audioNode) return S_OK;
  DefaultsFill(audioNode, u"compressor", kCompressorDefaults);
  DefaultsFill(audioNode, u"dyn_amplify", kAmplifierDefaults);
  return S_OK;
}

HRESULT AudioEffectsApply(const K_AUD_PROPS* format, void* const* channels, int samples, CoXMLNode* audioNode,
                          const K_TIME*) {
  if (!audioNode || !format) return S_OK;
  AudioEffectsDefaultsSet(audioNode);
  HRESULT result = S_OK;
  XMLNodePtr compressor = XMLParse::NodeByPathFind(audioNode, u"compressor", false);
  if (compressor && XMLParse::NodeAttributeBoolGet(compressor.Get(), u"enabled", false)) {
    result = AudioEffectChannelsApply<KAudioProcessor::CCompressor>(u"compressor", nullptr, format, channels, samples,
                                                                    compressor);
  }
  XMLNodePtr amplifier = XMLParse::NodeByPathFind(audioNode, u"dyn_amplify", false);
  if (amplifier && XMLParse::NodeAttributeBoolGet(amplifier.Get(), u"enabled", false)) {
    AudioEffectChannelsApply<KAudioProcessor::CDynamicAmplify>(u"dyn_amplify", nullptr, format, channels, samples,
                                                               amplifier);
  }
  return result;
}
