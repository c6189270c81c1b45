// Audio tracks: the track object, the owner's list and layout, the frame
// run and the saved settings.
#include "audio/tracks.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include <win32/text.h>

#include <proptree/mediaprops.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/valueparse.h>
#include <runtime/mediaformat.h>
#include <runtime/mediahelpers.h>
#include <runtime/trace.h>

#include "audio/audioformat.h"

using XMLParse::CoXMLNode;
using XMLParse::IntListToText;
using XMLParse::XMLNodePtr;

namespace {

std::u16string ListText(const std::vector<int>& values) {
  std::u16string text;
  IntListText(values.data(), static_cast<int>(values.size()), &text, u", ");
  return values.empty() ? std::u16string() : text;
}

std::vector<int> ListParse(const OLECHAR* text) {
  std::vector<int> values;
  if (text && *text) IntListParse(text, values, nullptr, false);
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// Split bits
// ---------------------------------------------------------------------------

std::u16string TrackDescriptionDefault(int number) { return u"Track " + caldre::Utf8ToUtf16(std::to_string(number)); }

const OLECHAR* const kTrackModeNames[] = {
    u"disabled", u"enabled", u"enabled-exclusive", u"mix-exclusive", u"enabled-add", u"disabled-add", nullptr};

int TrackSplitToGroups(int bits, int channels, std::vector<int>& groups) {
  groups.clear();
  channels = std::min(channels, kAudioOutputChannelsMax);
  uint32_t rest = static_cast<uint32_t>(bits);
  int run = 1, total = 0;
  for (int i = 0; i < channels; ++i) {
    if ((rest & 1u) || i == channels - 1) {
      groups.push_back(run);
      total += run;
      run = 0;
    }
    ++run;
    rest >>= 1;
  }
  if (groups.empty() && channels > 0) groups.push_back(channels);
  return total;
}

HRESULT TrackSplitToString(int bits, int channels, BSTR* out) {
  if (!out) return E_POINTER;
  std::vector<int> groups;
  TrackSplitToGroups(bits, channels, groups);
  return IntListToText(groups, out);
}

int TrackSplitBitsFromLayout(const std::vector<int>& sizes, K_AUD_PROPS* format) {
  const int bits = static_cast<int>(TrackGroupsToSplit(sizes));
  if (format) format->nTrackSplitBits = bits;
  return bits;
}

// ---------------------------------------------------------------------------
// CCoKTrack
// ---------------------------------------------------------------------------

CCoKTrack::CCoKTrack() { TrackDefaultsSet(); }

CCoKTrack::~CCoKTrack() { TrackDefaultsSet(); }

void CCoKTrack::TrackDefaultsSet() {
  SynchroGuard g(m_trackLock, true);
  for (int i = 0; i < kChannels; ++i) {
    m_nominal[i] = m_target[i] = m_current[i] = 1.0;
    m_step[i] = 0.0;
    m_mute[i] = 0;
  }
  {
    SynchroGuard l(m_levelLock, true);
    m_before = K_AUDIO_TRACK_LOUDNESS{};
    m_after = K_AUDIO_TRACK_LOUDNESS{};
  }
  m_mode = eKAT_Enabled;
  m_addTo = -1;
  m_addGain = 1.0;
  m_virtual = false;
  m_virtualSource = -1;
  m_virtualSet.clear();
  m_source = -1;
  m_outputIndex = 0;
  m_outputCount = 0;
  m_input.clear();
  m_outputOrder.clear();
  m_description.Empty();
}

void CCoKTrack::TrackOwnerDetach() {
  TrackOwnerClear();
  while (m_ownerCalls.load() != 0) std::this_thread::yield();
}

template <class Call>
HRESULT CCoKTrack::OwnerCall(Call&& call) {
  m_ownerCalls.fetch_add(1);
  IKAudio_I* owner = m_owner.load();
  const HRESULT hr = owner ? call(owner, m_part) : E_NOINTERFACE;
  m_ownerCalls.fetch_sub(1);
  return hr;
}

// --- IKAudioTrack ----------------------------------------------------------------

STDMETHODIMP CCoKTrack::TrackLoudnessGet(K_AUDIO_TRACK_LOUDNESS* before, K_AUDIO_TRACK_LOUDNESS* after) {
  if (!TrackIsAttached()) return E_NOINTERFACE;
  SynchroGuard g(m_trackLock, false);
  const int outputs = static_cast<int>(std::min<size_t>(m_outputOrder.size(), kChannels));
  SynchroGuard l(m_levelLock, false);
  auto give = [outputs](const K_AUDIO_TRACK_LOUDNESS& from, K_AUDIO_TRACK_LOUDNESS* to) {
    if (!to) return;
    *to = from;
    to->nValidChannels = std::clamp(to->nValidChannels, 0, outputs);
  };
  give(m_before, before);
  give(m_after, after);
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackModeSet(eKAudioTrackMode mode, INT addTo, DOUBLE addGainDb) {
  return OwnerCall([&](IKAudio_I* o, KAudioTracks* part) {
    return part ? part->TrackModeSet_I(TrackIdentity(), mode, addTo, addGainDb)
                : o->TrackModeSet_I(TrackIdentity(), mode, addTo, addGainDb);
  });
}

STDMETHODIMP CCoKTrack::TrackModeGet(eKAudioTrackMode* mode, INT* addTo, DOUBLE* addGainDb) {
  if (!TrackIsAttached()) return E_NOINTERFACE;
  SynchroGuard g(m_trackLock, false);
  if (mode) *mode = m_mode;
  if (m_mode == eKAT_Enabled_AddTo || m_mode == eKAT_Disabled_AddTo) {
    if (addTo) *addTo = m_addTo;
    if (addGainDb) *addGainDb = GainToDb(m_addGain);
  }
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackIsVirtual(INT* isVirtual, INT* source, BSTR* channels) {
  // Answered also when detached (the design's one exception).
  SynchroGuard g(m_trackLock, false);
  if (isVirtual) *isVirtual = m_virtual ? 1 : 0;
  if (source) *source = m_virtualSource;
  if (channels && !m_virtualSet.empty()) IntListToText(m_virtualSet, channels);
  return m_virtual ? S_OK : S_FALSE;
}

STDMETHODIMP CCoKTrack::TrackChannelsGet(INT* inputs, INT* outputIndex, INT* outputs) {
  if (!TrackIsAttached()) return E_NOINTERFACE;
  SynchroGuard g(m_trackLock, false);
  if (inputs) *inputs = static_cast<INT>(m_input.size());
  if (outputIndex) *outputIndex = m_outputIndex;
  if (outputs) *outputs = TrackOutputChannelsGet();
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackChannelsSet(INT outputs) {
  return OwnerCall([&](IKAudio_I* o, KAudioTracks* part) {
    return part ? part->TrackChannelsSet_I(TrackIdentity(), outputs) : o->TrackChannelsSet_I(TrackIdentity(), outputs);
  });
}

STDMETHODIMP CCoKTrack::TrackOrderSet(INT order) {
  return OwnerCall([&](IKAudio_I* o, KAudioTracks* part) {
    return part ? part->TrackOrderSet_I(TrackIdentity(), order) : o->TrackOrderSet_I(TrackIdentity(), order);
  });
}

STDMETHODIMP CCoKTrack::TrackOrderGet(INT* order) {
  return OwnerCall([&](IKAudio_I* o, KAudioTracks* part) {
    return part ? part->TrackOrderGet_I(TrackIdentity(), order) : o->TrackOrderGet_I(TrackIdentity(), order);
  });
}

STDMETHODIMP CCoKTrack::TrackChannelOrderSet(INT input, INT channel, INT order) {
  if (!TrackIsAttached()) return E_NOINTERFACE;
  SynchroGuard g(m_trackLock, true);
  if (input) return E_NOTIMPL;
  const int size = static_cast<int>(m_outputOrder.size());
  if (channel < 0 || order < 0 || order >= size) return E_INVALIDARG;
  const auto it = std::find(m_outputOrder.begin(), m_outputOrder.end(), channel);
  if (it == m_outputOrder.end()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  m_outputOrder.erase(it);
  m_outputOrder.insert(m_outputOrder.begin() + order, channel);
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackChannelOrderGet(INT input, INT channel, INT* order) {
  if (!order) return E_POINTER;
  if (!TrackIsAttached()) return E_NOINTERFACE;
  if (channel < 0) return E_INVALIDARG;
  if (input) return E_NOTIMPL;
  SynchroGuard g(m_trackLock, true);
  const auto it = std::find(m_outputOrder.begin(), m_outputOrder.end(), channel);
  if (it == m_outputOrder.end()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  *order = static_cast<INT>(it - m_outputOrder.begin());
  return S_OK;
}

double CCoKTrack::RampSamples(double seconds) const {
  if (!(seconds > 0.0)) return 0.0;
  const double rate = m_buffer.format.nSamplesPerSec > 0 ? m_buffer.format.nSamplesPerSec : 48000.0;
  return std::floor(rate * seconds + 0.5);
}

STDMETHODIMP CCoKTrack::TrackGainSet(INT channel, DOUBLE db, DOUBLE seconds) {
  if (!TrackIsAttached()) return E_NOINTERFACE;
  // NaN and +infinity are no gains (a gain of -infinity dB is silence); a
  // NaN time is no time.
  if (std::isnan(db) || db == HUGE_VAL || std::isnan(seconds)) return E_INVALIDARG;
  if (channel < 0) {
    for (int c = 0; c < kChannels; ++c) TrackGainSet(c, db, seconds);
    return S_OK;
  }
  SynchroGuard g(m_trackLock, true);
  if (channel >= kChannels) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  const double gain = DbToGain(db);
  m_nominal[channel] = gain;
  if (m_mute[channel]) return S_OK;  // unmuting ramps to the new gain
  const double n = RampSamples(seconds);
  m_target[channel] = gain;
  if (n >= 1.0) {
    m_step[channel] = (gain - m_current[channel]) / n;
  } else {
    // A time that rounds to no sample is an immediate change.
    m_current[channel] = gain;
    m_step[channel] = 0.0;
  }
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackGainGet(INT channel, DOUBLE* db) {
  if (!db) return E_POINTER;
  if (!TrackIsAttached()) return E_NOINTERFACE;
  SynchroGuard g(m_trackLock, false);
  if (channel < 0 || channel >= kChannels) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  *db = GainToDb(m_nominal[channel]);
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackMuteSet(INT channel, INT mute, DOUBLE seconds) {
  if (!TrackIsAttached()) return E_NOINTERFACE;
  if (std::isnan(seconds)) return E_INVALIDARG;
  if (channel < 0) {
    for (int c = 0; c < kChannels; ++c) TrackMuteSet(c, mute, seconds);
    return S_OK;
  }
  SynchroGuard g(m_trackLock, true);
  if (channel >= kChannels) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  const bool on = mute != 0;
  if (on == (m_mute[channel] != 0)) return S_FALSE;
  const double target = on ? 0.0 : m_nominal[channel];
  const double n = RampSamples(seconds);
  m_target[channel] = target;
  if (n >= 1.0) {
    m_step[channel] = (target - m_current[channel]) / n;  // the level glides from where it is
  } else {
    m_current[channel] = target;
    m_step[channel] = 0.0;
  }
  m_mute[channel] = on ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CCoKTrack::TrackMuteGet(INT channel, INT* mute) {
  if (!mute) return E_POINTER;
  if (!TrackIsAttached()) return E_NOINTERFACE;
  SynchroGuard g(m_trackLock, false);
  if (channel < 0 || channel >= kChannels) return E_INVALIDARG;
  *mute = m_mute[channel] ? 1 : 0;
  return S_OK;
}

// --- the owner's side -------------------------------------------------------------

void CCoKTrack::TrackInputChannelsSet(int first, int count, const std::vector<int>* set) {
  SynchroGuard g(m_trackLock, true);
  m_input.clear();
  if (set && !set->empty()) {
    for (size_t i = 0; i < set->size() && i < kChannels; ++i) {
      const int64_t c = int64_t{first} + (*set)[i];
      m_input.push_back(static_cast<int>(std::clamp<int64_t>(c, INT32_MIN, INT32_MAX)));
    }
  } else {
    for (int i = 0; i < count && i < kChannels; ++i) m_input.push_back(first + i);
  }
  if (m_outputCount <= 0) TrackOutputCountSet(0);
}

void CCoKTrack::TrackOutputCountSet(int n) {
  SynchroGuard g(m_trackLock, true);
  m_outputCount = std::min(n, kAudioOutputChannelsMax);
  const int wanted = std::min(n > 0 ? n : static_cast<int>(m_input.size()), kAudioOutputChannelsMax);
  for (size_t i = m_outputOrder.size(); i-- > 0;) {
    if (m_outputOrder[i] >= wanted) m_outputOrder.erase(m_outputOrder.begin() + static_cast<ptrdiff_t>(i));
  }
  while (static_cast<int>(m_outputOrder.size()) < wanted)
    m_outputOrder.push_back(static_cast<int>(m_outputOrder.size()));
}

void CCoKTrack::TrackOutputIndexSet(int index) {
  SynchroGuard g(m_trackLock, true);
  m_outputIndex = index;
}

int CCoKTrack::TrackOutputIndexGet() const {
  SynchroGuard g(m_trackLock, false);
  return m_outputIndex;
}

int CCoKTrack::TrackInputCount() const {
  SynchroGuard g(m_trackLock, false);
  return static_cast<int>(m_input.size());
}

int CCoKTrack::TrackFirstInputChannel() const {
  SynchroGuard g(m_trackLock, false);
  if (m_input.empty()) return -1;
  int first = kChannels;
  for (int c : m_input) first = std::min(first, c);
  return first;
}

int CCoKTrack::TrackOutputChannelsGet() const {
  SynchroGuard g(m_trackLock, false);
  if (m_input.empty()) return 0;
  return std::min(m_outputCount > 0 ? m_outputCount : static_cast<int>(m_input.size()), kAudioOutputChannelsMax);
}

eKAudioTrackMode CCoKTrack::TrackModeRead() const {
  SynchroGuard g(m_trackLock, false);
  return m_mode;
}

void CCoKTrack::TrackModeWrite(eKAudioTrackMode mode) {
  SynchroGuard g(m_trackLock, true);
  m_mode = mode;
}

void CCoKTrack::TrackAddToWrite(int addTo, double gain) {
  SynchroGuard g(m_trackLock, true);
  m_addTo = addTo;
  m_addGain = gain;
}

int CCoKTrack::TrackAddToRead(double* gain) const {
  SynchroGuard g(m_trackLock, false);
  if (gain) *gain = m_addGain;
  return m_addTo;
}

bool CCoKTrack::TrackVirtualRead(int* virtualSource, std::vector<int>* set) const {
  SynchroGuard g(m_trackLock, false);
  if (virtualSource) *virtualSource = m_virtualSource;
  if (set) *set = m_virtualSet;
  return m_virtual;
}

void CCoKTrack::TrackVirtualWrite(bool isVirtual, int virtualSource, std::vector<int> set) {
  SynchroGuard g(m_trackLock, true);
  m_virtual = isVirtual;
  m_virtualSource = virtualSource;
  if (set.size() > kChannels) set.resize(kChannels);
  m_virtualSet = std::move(set);
}

int CCoKTrack::TrackSourceRead() const {
  SynchroGuard g(m_trackLock, false);
  return m_source;
}

void CCoKTrack::TrackSourceWrite(int source) {
  SynchroGuard g(m_trackLock, true);
  m_source = source;
}

void CCoKTrack::TrackDescriptionWrite(const OLECHAR* text) {
  SynchroGuard g(m_trackLock, true);
  m_description = text;
}

HRESULT CCoKTrack::TrackDescriptionCopy(BSTR* out) const {
  if (!out) return S_FALSE;
  SynchroGuard g(m_trackLock, false);
  return m_description.CopyTo(out);
}

double CCoKTrack::TrackCurrentGainGet(int channel) const {
  SynchroGuard g(m_trackLock, false);
  return channel >= 0 && channel < kChannels ? m_current[channel] : 0.0;
}

// --- the frame run ---------------------------------------------------------------

BYTE* CCoKTrack::TrackChannelPtrGet(int i, int* samples) {
  if (samples) *samples = 0;
  if (!m_buffer.HasAudio() || i < 0 || i >= std::min(m_buffer.format.nChannels, kAudioOutputChannelsMax))
    return nullptr;
  if (samples) *samples = static_cast<int>(m_buffer.samples);
  return m_buffer.channels[i];
}

KAudioBuffer* CCoKTrack::TrackBufferGet() {
  SynchroGuard g(m_trackLock, false);
  return (!m_input.empty() && m_buffer.HasAudio()) ? &m_buffer : nullptr;
}

HRESULT CCoKTrack::Track_PutAudio(const K_AUD_PROPS* format, const void* audio, int64_t bytes, bool off) {
  SynchroGuard g(m_trackLock, false);
  if (m_mode == eKAT_Disabled || m_input.empty()) return S_FALSE;
  // Input channels the frame does not have give silence.
  HRESULT hr = AudioBufferChannelsPut(&m_buffer, format, audio, bytes, static_cast<int>(m_input.size()), &m_input);
  if (FAILED(hr)) {
    m_buffer.Clear();
    return hr;
  }
  if (m_outputCount != 0) m_buffer.ChannelsSet(m_outputCount, true);
  AudioBufferChannelsReorder(&m_buffer, m_outputOrder);
  SynchroGuard l(m_levelLock, true);
  m_before.nValidChannels = 0;
  m_after.nValidChannels = 0;
  m_buffer.Process_All(m_current, m_step, m_target, &m_before, &m_after, off);
  return S_OK;
}

HRESULT CCoKTrack::TrackMixAdd(KAudioBuffer* source, double gain) {
  SynchroGuard g(m_trackLock, false);
  if (!source || m_input.empty() || source == &m_buffer || !m_buffer.HasAudio()) return S_FALSE;
  KAudioBuffer::MixAdd(&m_buffer, source, gain);
  return S_OK;
}

HRESULT CCoKTrack::TrackOutputRemeasure(bool off) {
  if (m_input.empty() || !m_buffer.HasAudio()) return S_FALSE;
  SynchroGuard l(m_levelLock, true);
  m_buffer.Process_All(nullptr, nullptr, nullptr, nullptr, &m_after, off);
  return S_OK;
}

void CCoKTrack::TrackBufferReset() {
  SynchroGuard g(m_trackLock, true);
  AudioBufferFree(&m_buffer);
}

// --- settings ----------------------------------------------------------------------

void CCoKTrack::TrackSave(CoXMLNode* element) const {
  if (!element) return;
  SynchroGuard g(m_trackLock, false);
  XMLParse::NodeAttributeIntSet(element, u"source_index", m_source);
  const int mode = std::clamp(static_cast<int>(m_mode), 0, 5);
  XMLParse::NodeAttributeStringSet(element, u"mode", kTrackModeNames[mode]);
  if (m_virtual) {
    XMLParse::NodeAttributeIntSet(element, u"virtual_track_source", m_virtualSource);
    XMLParse::NodeAttributeStringSet(element, u"virtual_track_channels", ListText(m_virtualSet).c_str());
  }
  if (m_mode == eKAT_Enabled_AddTo || m_mode == eKAT_Disabled_AddTo) {
    // The add-to modes keep their target and gain, or a reload would add
    // the track nowhere.
    XMLParse::NodeAttributeIntSet(element, u"add_to_track", m_addTo);
    std::u16string gain;
    DoubleListText({GainToDb(m_addGain)}, &gain);
    XMLParse::NodeAttributeStringSet(element, u"add_gain", gain.c_str());
  }
  XMLParse::NodeAttributeStringSet(element, u"input_channels", ListText(m_input).c_str());
  std::vector<double> gains;
  std::vector<int> mutes;
  for (size_t c = 0; c < m_input.size() && c < kChannels; ++c) {
    gains.push_back(GainToDb(m_nominal[c]));
    mutes.push_back(m_mute[c] ? 1 : 0);
  }
  std::u16string text;
  if (!gains.empty()) DoubleListText(gains, &text);
  XMLParse::NodeAttributeStringSet(element, u"gain", text.c_str());
  XMLParse::NodeAttributeStringSet(element, u"mute", ListText(mutes).c_str());
  XMLParse::NodeAttributeStringSet(element, u"output_channels", ListText(m_outputOrder).c_str());
  XMLParse::NodeAttributeBstrSet(element, u"desc", m_description.m_str ? m_description.m_str : u"");
}

void CCoKTrack::TrackLoad(CoXMLNode* element, int position) {
  if (!element) return;
  SynchroGuard g(m_trackLock, true);
  const std::u16string fallback = TrackDescriptionDefault(position);
  m_description = XMLParse::NodeAttributeStringGet(element, u"desc", fallback.c_str()).c_str();
  m_source = XMLParse::NodeAttributeIntGet(element, u"source_index", 0);
  int mode = eKAT_Enabled;
  if (!XMLParse::NodeAttributeEnumGet(element, u"mode", kTrackModeNames, &mode)) mode = eKAT_Enabled;
  m_mode = static_cast<eKAudioTrackMode>(mode);
  m_addTo = XMLParse::NodeAttributeIntGet(element, u"add_to_track", -1);
  const double addDb = XMLParse::NodeAttributeDoubleGet(element, u"add_gain", 0.0);
  m_addGain = std::isnan(addDb) || addDb == HUGE_VAL ? 1.0 : DbToGain(addDb);
  bool found = false;
  const std::u16string set = XMLParse::NodeAttributeStringGet(element, u"virtual_track_channels", u"", &found);
  m_virtual = found;
  m_virtualSet.clear();
  m_virtualSource = -1;
  if (found) {
    m_virtualSet = ListParse(set.c_str());
    if (m_virtualSet.size() > kChannels) m_virtualSet.resize(kChannels);
    m_virtualSource = XMLParse::NodeAttributeIntGet(element, u"virtual_track_source", 0);
  }
  // Lists longer than 32 are read only as far as the 32 channels go.
  m_input = ListParse(XMLParse::NodeAttributeStringGet(element, u"input_channels", u"").c_str());
  if (m_input.size() > kChannels) m_input.resize(kChannels);
  m_outputOrder = ListParse(XMLParse::NodeAttributeStringGet(element, u"output_channels", u"").c_str());
  if (m_outputOrder.size() > kAudioOutputChannelsMax) m_outputOrder.resize(kAudioOutputChannelsMax);
  std::vector<double> gains;
  const std::u16string gainText = XMLParse::NodeAttributeStringGet(element, u"gain", u"");
  if (!gainText.empty()) DoubleListParse(gainText.c_str(), gains);
  const std::vector<int> mutes = ListParse(XMLParse::NodeAttributeStringGet(element, u"mute", u"").c_str());
  // A channel without a saved gain is at 0 dB, without a saved flag unmuted.
  for (size_t c = 0; c < m_input.size(); ++c) {
    const double db = c < gains.size() && !std::isnan(gains[c]) && gains[c] != HUGE_VAL ? gains[c] : 0.0;
    const bool muted = c < mutes.size() && mutes[c] > 0;
    m_nominal[c] = DbToGain(db);
    m_mute[c] = muted ? 1 : 0;
    m_current[c] = m_target[c] = muted ? 0.0 : m_nominal[c];
    m_step[c] = 0.0;
  }
}

HRESULT TrackCreate(IKAudio_I* owner, CCoKTrackObject** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CCoKTrackObject* track = nullptr;
  const HRESULT hr = CCoKTrackObject::CreateInstance(&track);
  if (FAILED(hr) || !track) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  track->AddRef();
  track->TrackOwnerSet(owner);
  *out = track;
  return hr;
}

HRESULT TrackInterfaceQuery(const TrackHolder& holder, IKAudioTrack** out) {
  CComPtr<CCoKTrackObject> track;
  track.Attach(holder.AutoObjAddRefGet());
  if (!track) return E_NOINTERFACE;
  if (!out) return E_POINTER;
  return track->QueryInterface(__uuidof(IKAudioTrack), reinterpret_cast<void**>(out));
}
