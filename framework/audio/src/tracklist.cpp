// The owner's audio part: the track list, the split into tracks, the
// layout of the output channels, the frame run and the saved settings.
#include <algorithm>
#include <cmath>
#include <string>

#include <win32/text.h>

#include <proptree/mediaprops.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/valueparse.h>
#include <runtime/mediaformat.h>
#include <runtime/mediahelpers.h>
#include <runtime/trace.h>

#include "audio/audioformat.h"
#include "audio/effects.h"
#include "audio/tracks.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

CComPtr<IUnknown> IdentityOf(IUnknown* object) {
  CComPtr<IUnknown> id;
  if (object) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
  return id;
}

}  // namespace

KAudioTracks::KAudioTracks(IKAudio_I* self) : self_(self), lock_(kSynchroSpinCount) {}

KAudioTracks::~KAudioTracks() {
  // Nothing reaches the part any more but calls of tracks that clients
  // hold: the tracks are detached under the lock (a call passing meanwhile
  // may still change the list), then each is waited for outside it.
  std::vector<TrackHolder> held;
  {
    SynchroGuard g(lock_, true);
    for (TrackHolder& t : tracks_) t.AutoObjPtr()->TrackOwnerClear();
    held = tracks_;
    held.insert(held.end(), retired_.begin(), retired_.end());
  }
  for (TrackHolder& t : held) t.AutoObjPtr()->TrackOwnerDetach();
  SynchroGuard g(lock_, true);
  tracks_.clear();
}

// ---------------------------------------------------------------------------
// Inside the part
// ---------------------------------------------------------------------------

int KAudioTracks::TrackIndexGet(IUnknown* identity) {
  CComPtr<IUnknown> id = IdentityOf(identity);
  if (!id) return -1;
  for (size_t p = 0; p < tracks_.size(); ++p) {
    CCoKTrackObject* track = tracks_[p].AutoObjPtr();
    if (track && track->GetUnknown() == id.p) return static_cast<int>(p);
  }
  return -1;
}

void KAudioTracks::TrackRetire(size_t position) {
  CCoKTrackObject* track = tracks_[position].AutoObjPtr();
  track->TrackOwnerClear();
  // Retired tracks whose calls have all returned can no longer reach the
  // part (they are detached): they are let go.
  std::erase_if(retired_, [](const TrackHolder& t) { return t.AutoObjPtr()->TrackOwnerCallsGet() == 0; });
  if (track->TrackOwnerCallsGet() != 0) retired_.push_back(tracks_[position]);
  tracks_.erase(tracks_.begin() + static_cast<ptrdiff_t>(position));
}

int KAudioTracks::TrackFindBySource(int number) {
  for (size_t p = 0; p < tracks_.size(); ++p) {
    CCoKTrackObject* track = tracks_[p].AutoObjPtr();
    if (track && track->TrackSourceRead() == number) return static_cast<int>(p);
  }
  return -1;
}

HRESULT KAudioTracks::TrackCreate(bool isVirtual, int source, const OLECHAR* channelSet, const OLECHAR* description,
                                  CCoKTrackObject** out) {
  if (out) *out = nullptr;
  int first = 0, count = input_.nChannels;
  if (source >= 0) {
    const int p = TrackFindBySource(source);
    if (p < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    CCoKTrackObject* from = tracks_[static_cast<size_t>(p)].AutoObjPtr();
    if (from->TrackVirtualRead(nullptr, nullptr)) return E_INVALIDARG;
    first = from->TrackFirstInputChannel();
    count = from->TrackInputCount();
  }
  CComPtr<CCoKTrackObject> track;
  HRESULT hr = ::TrackCreate(self_, &track);
  if (FAILED(hr)) return hr;
  track->TrackOwnerSet(self_, this);
  std::vector<int> set;
  if (channelSet && *channelSet) IntListParse(channelSet, set, nullptr, false);
  if (!set.empty() && static_cast<int64_t>(set.size()) + channelsUsed_ >= kAudioOutputChannelsMax) {
    track->TrackOwnerClear();
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  // A virtual track starts switched off; the rebuild switches its own on.
  track->TrackVirtualWrite(isVirtual, isVirtual ? source : -1, set);
  track->TrackSourceWrite(static_cast<int>(tracks_.size()));
  track->TrackDescriptionWrite(description ? description : u"");
  track->TrackModeWrite(eKAT_Disabled);
  track->TrackInputChannelsSet(first, count, &set);
  track->TrackOutputIndexSet(-1);
  track->TrackOutputCountSet(channelsPerTrack_);
  tracks_.emplace_back(track.p);
  if (out) *out = track.p;
  return S_OK;
}

HRESULT KAudioTracks::UpdateTracks_I() {
  FunctionTrace trace;
  FunctionTraceEnter(trace, u"Audio_Process(UpdateTracks_I)");
  const int bits = splitOverride_ ? splitOverride_ : input_.nTrackSplitBits;
  std::vector<int> groups;
  const int total = TrackSplitToGroups(bits, input_.nChannels, groups);
  std::vector<int> first(groups.size(), 0);
  for (size_t i = 1; i < groups.size(); ++i) first[i] = first[i - 1] + groups[i - 1];
  const int groupCount = static_cast<int>(groups.size());
  const int wanted = std::max(groupCount, minimumTracks_);
  auto inputsOf = [&](CCoKTrackObject* t, int index) {
    if (index >= 0 && index < groupCount)
      t->TrackInputChannelsSet(first[static_cast<size_t>(index)], groups[static_cast<size_t>(index)], nullptr);
    else t->TrackInputChannelsSet(total, 0, nullptr);
  };

  // Tracks made from the split: those numbered past the wanted count go,
  // the others take the group of their number. (Taken by list position, a
  // reordered track, or one behind a virtual track, would carry another
  // group's audio after the next rebuild or a reload of the settings.)
  int highest = -1;
  for (size_t p = tracks_.size(); p-- > 0;) {
    CCoKTrackObject* t = tracks_[p].AutoObjPtr();
    if (t->TrackVirtualRead(nullptr, nullptr)) continue;
    const int source = t->TrackSourceRead();
    if (source >= wanted) {
      TrackRetire(p);
      continue;
    }
    inputsOf(t, source);
    highest = std::max(highest, source);
  }
  for (int k = highest + 1; k < wanted; ++k) {
    CCoKTrackObject* t = nullptr;
    const HRESULT hr = TrackCreate(false, -1, nullptr, TrackDescriptionDefault(k).c_str(), &t);
    if (FAILED(hr)) return hr;
    if (!t) return E_UNEXPECTED;
    t->TrackSourceWrite(k);
    t->TrackModeWrite(eKAT_Enabled);
    inputsOf(t, k);
  }

  // Virtual tracks are numbered from the wanted count on, in their order.
  int lowest = INT32_MAX;
  bool anyVirtual = false;
  for (TrackHolder& h : tracks_) {
    CCoKTrackObject* t = h.AutoObjPtr();
    if (!t->TrackVirtualRead(nullptr, nullptr)) continue;
    anyVirtual = true;
    lowest = std::min(lowest, t->TrackSourceRead());
  }
  if (anyVirtual && lowest != wanted) {
    const int64_t shift = int64_t{wanted} - lowest;
    for (TrackHolder& h : tracks_) {
      CCoKTrackObject* t = h.AutoObjPtr();
      int virtualSource = -1;
      std::vector<int> set;
      if (!t->TrackVirtualRead(&virtualSource, &set)) continue;
      t->TrackSourceWrite(static_cast<int>(std::clamp<int64_t>(t->TrackSourceRead() + shift, INT32_MIN, INT32_MAX)));
      if (set.empty()) continue;
      if (virtualSource < 0) t->TrackInputChannelsSet(0, total, &set);
      else if (virtualSource < groupCount)
        t->TrackInputChannelsSet(first[static_cast<size_t>(virtualSource)], groups[static_cast<size_t>(virtualSource)],
                                 &set);
      else t->TrackInputChannelsSet(0, 0, nullptr);
    }
  }
  TracksLayout(true);
  return S_OK;
}

int KAudioTracks::TracksLayout(bool resetOutputs) {
  // The exclusive index names the track that is in an exclusive mode, found
  // again at every layout: a track that left the list (or the exclusive
  // mode) leaves no index behind. A second exclusive track (a hand-edited
  // settings file) is switched to enabled.
  exclusive_ = -1;
  for (size_t p = 0; p < tracks_.size(); ++p) {
    CCoKTrackObject* t = tracks_[p].AutoObjPtr();
    if (!TrackModeIsExclusive(t->TrackModeRead())) continue;
    if (exclusive_ < 0) exclusive_ = static_cast<int>(p);
    else t->TrackModeWrite(eKAT_Enabled);
  }
  int used = 0;
  for (size_t p = 0; p < tracks_.size(); ++p) {
    CCoKTrackObject* t = tracks_[p].AutoObjPtr();
    if (resetOutputs) t->TrackOutputCountSet(channelsPerTrack_);
    const eKAudioTrackMode mode = t->TrackModeRead();
    if (TrackModeIsExclusive(mode)) {
      t->TrackOutputIndexSet(0);
      used = t->TrackOutputChannelsGet();
    } else if (TrackModeIsDisabled(mode) || exclusive_ >= 0) {
      t->TrackOutputIndexSet(-1);
    } else {
      const int n = t->TrackOutputChannelsGet();
      // 32 channels in all are valid audio; only a track beyond them is
      // switched off.
      if (n + used > kAudioOutputChannelsMax) {
        t->TrackOutputIndexSet(-1);
        t->TrackModeWrite(eKAT_Disabled);
      } else {
        t->TrackOutputIndexSet(used);
        used += n;
      }
    }
  }
  channelsUsed_ = used;
  return used;
}

// ---------------------------------------------------------------------------
// IKAudio
// ---------------------------------------------------------------------------

HRESULT KAudioTracks::AudioSplitStringGet(BSTR* split, INT* channels) {
  SynchroGuard g(lock_, false);
  if (channels) *channels = input_.nChannels;
  if (split && input_.nChannels > 0) TrackSplitToString(input_.nTrackSplitBits, input_.nChannels, split);
  return S_OK;
}

HRESULT KAudioTracks::AudioSplitStringSet(BSTR split) {
  std::vector<int> sizes;
  if (split && *split) IntListParse(split, sizes, nullptr, false);
  return AudioSplitBitsSet(static_cast<int>(TrackGroupsToSplit(sizes)));
}

HRESULT KAudioTracks::AudioTracksSetCount(INT tracks) {
  // More tracks than the output has channels would only be empty tracks;
  // a count beyond that is refused before it can exhaust memory.
  if (tracks > kAudioTracksMax) return E_INVALIDARG;
  SynchroGuard g(lock_, true);
  minimumTracks_ = tracks;
  return UpdateTracks_I();
}

HRESULT KAudioTracks::AudioTracksGetCount(INT* tracks) {
  if (!tracks) return E_POINTER;
  SynchroGuard g(lock_, false);
  *tracks = static_cast<INT>(tracks_.size());
  return S_OK;
}

HRESULT KAudioTracks::AudioTrackGetByIndex(INT index, BSTR* description, IKAudioTrack** track) {
  SynchroGuard g(lock_, false);
  const int p = TrackFindBySource(index);
  if (p < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  const TrackHolder& holder = tracks_[static_cast<size_t>(p)];
  if (description) holder.AutoObjPtr()->TrackDescriptionCopy(description);
  if (!track) return E_POINTER;
  return TrackInterfaceQuery(holder, track);
}

HRESULT KAudioTracks::AudioChannelsPerTrackSet(INT channels) {
  SynchroGuard g(lock_, true);
  if (static_cast<int64_t>(tracks_.size()) * channelsPerTrack_ >= kAudioOutputChannelsMax)
    return HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
  if (channels != 0) channelsPerTrack_ = channels;
  TracksLayout(true);
  return S_OK;
}

HRESULT KAudioTracks::AudioChannelsPerTrackGet(INT* channels) {
  SynchroGuard g(lock_, false);
  if (channels) *channels = channelsPerTrack_;
  return S_OK;
}

HRESULT KAudioTracks::AudioTrackAdd(INT sourceTrack, BSTR useChannels, BSTR description, IKAudioTrack** track) {
  SynchroGuard g(lock_, true);
  CCoKTrackObject* made = nullptr;
  const HRESULT hr = TrackCreate(true, sourceTrack, useChannels, description, &made);
  if (FAILED(hr)) return hr;
  TracksLayout(false);
  if (track) made->QueryInterface(__uuidof(IKAudioTrack), reinterpret_cast<void**>(track));
  return S_OK;
}

HRESULT KAudioTracks::AudioTrackRemove(IKAudioTrack* track) {
  SynchroGuard g(lock_, true);
  const int p = TrackIndexGet(track);
  if (p < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  CCoKTrackObject* t = tracks_[static_cast<size_t>(p)].AutoObjPtr();
  if (!t->TrackVirtualRead(nullptr, nullptr)) return HRESULT_FROM_WIN32(ERROR_NOT_OWNER);
  TrackRetire(static_cast<size_t>(p));
  TracksLayout(false);
  return S_OK;
}

HRESULT KAudioTracks::AudioSplitBitsSet(INT bits) {
  SynchroGuard g(lock_, true);
  splitOverride_ = bits ? bits : input_.nTrackSplitBits;
  UpdateTracks_I();
  return S_OK;
}

// ---------------------------------------------------------------------------
// IKAudio_I
// ---------------------------------------------------------------------------

HRESULT KAudioTracks::TrackModeSet_I(IUnknown* track, eKAudioTrackMode mode, INT addTo, DOUBLE addGainDb) {
  // Modes outside the six would be stored and saved past the names.
  if (mode < eKAT_Disabled || mode > eKAT_Disabled_AddTo) return E_INVALIDARG;
  SynchroGuard g(lock_, true);
  const int p = TrackIndexGet(track);
  if (p < 0) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  CCoKTrackObject* t = tracks_[static_cast<size_t>(p)].AutoObjPtr();
  if (mode == eKAT_Enabled_AddTo || mode == eKAT_Disabled_AddTo) {
    if (std::isnan(addGainDb) || addGainDb == HUGE_VAL) return E_INVALIDARG;
  }
  if (TrackModeIsExclusive(mode)) {
    if (exclusive_ >= 0 && exclusive_ < static_cast<int>(tracks_.size()) && exclusive_ != p) {
      tracks_[static_cast<size_t>(exclusive_)].AutoObjPtr()->TrackModeWrite(eKAT_Enabled);
    }
    exclusive_ = p;
  } else if (TrackModeIsExclusive(t->TrackModeRead())) {
    exclusive_ = -1;
  }
  t->TrackModeWrite(mode);
  if (mode == eKAT_Enabled_AddTo || mode == eKAT_Disabled_AddTo) t->TrackAddToWrite(addTo, DbToGain(addGainDb));
  TracksLayout(false);
  return S_OK;
}

HRESULT KAudioTracks::TrackChannelsSet_I(IUnknown* track, INT outputChannels) {
  SynchroGuard g(lock_, true);
  if (channelsPerTrack_ > 0) return HRESULT_FROM_WIN32(ERROR_ALREADY_ASSIGNED);
  const int p = TrackIndexGet(track);
  if (p < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  CCoKTrackObject* t = tracks_[static_cast<size_t>(p)].AutoObjPtr();
  const int m = outputChannels > 0 ? outputChannels : t->TrackInputCount();
  if (int64_t{channelsUsed_} + m - t->TrackOutputChannelsGet() > kAudioOutputChannelsMax)
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  t->TrackOutputCountSet(m);
  TracksLayout(false);
  return S_OK;
}

HRESULT KAudioTracks::TrackOrderSet_I(IUnknown* track, INT order) {
  SynchroGuard g(lock_, true);
  const int last = static_cast<int>(tracks_.size()) - 1;
  order = std::clamp(order, 0, std::max(last, 0));
  const int p = TrackIndexGet(track);
  if (p < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (order == p) return S_FALSE;
  TrackHolder moved(tracks_[static_cast<size_t>(p)]);
  tracks_.erase(tracks_.begin() + p);
  tracks_.insert(tracks_.begin() + order, moved);
  TracksLayout(false);
  return S_OK;
}

HRESULT KAudioTracks::TrackOrderGet_I(IUnknown* track, INT* order) {
  if (!order) return E_POINTER;
  SynchroGuard g(lock_, true);
  const int p = TrackIndexGet(track);
  if (p < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *order = p;
  return S_OK;
}

// ---------------------------------------------------------------------------
// The owner's other calls
// ---------------------------------------------------------------------------

bool KAudioTracks::TracksReady() {
  SynchroGuard g(lock_, false);
  for (TrackHolder& h : tracks_) {
    if (!h.AutoObjPtr()->TrackReady()) return false;
  }
  return true;
}

HRESULT KAudioTracks::AudioInputFormatSet(const K_AUD_PROPS* format) {
  if (!format) return E_POINTER;
  SynchroGuard g(lock_, true);
  const bool rebuild = format->nChannels != input_.nChannels ||
                       (splitOverride_ == 0 && format->nTrackSplitBits != input_.nTrackSplitBits);
  input_ = *format;
  return rebuild ? UpdateTracks_I() : S_FALSE;
}

void KAudioTracks::TracksBuffersReset() {
  SynchroGuard g(lock_, true);
  for (TrackHolder& h : tracks_) h.AutoObjPtr()->TrackBufferReset();
}

int KAudioTracks::ExclusiveIndexGet() {
  SynchroGuard g(lock_, false);
  return exclusive_;
}

int KAudioTracks::ChannelsUsedGet() {
  SynchroGuard g(lock_, false);
  return channelsUsed_;
}

K_AUD_PROPS KAudioTracks::InputFormatGet() {
  SynchroGuard g(lock_, false);
  return input_;
}

// ---------------------------------------------------------------------------
// The frame run
// ---------------------------------------------------------------------------

HRESULT KAudioTracks::Audio_Process(IUnknown* frame, bool outputOff, CoXMLNode* audioNode, K_AV_PROPS* format,
                                    LONGLONG* audio, INT* bytes) {
  FunctionTrace trace;
  FunctionTraceEnter(trace, u"Audio_Process(All)");
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return E_NOINTERFACE;
  std::lock_guard<std::mutex> run(run_);
  KX_FRAME_INFO info{};
  f->KXAllGet(&info);
  const LUFS_METERS loudness = info.avProps.ancData.audOriginal.lufs;
  const K_AUD_PROPS& in = info.avProps.audProps;
  {
    SynchroGuard g(lock_, true, "Audio_Process");
    const bool rebuild =
        in.nChannels != input_.nChannels || (splitOverride_ == 0 && in.nTrackSplitBits != input_.nTrackSplitBits);
    input_ = in;
    if (rebuild) UpdateTracks_I();
  }
  SynchroGuard g(lock_, false, "Audio_Process");
  auto describe = [&](const K_AV_PROPS& props, LONGLONG address, INT count) {
    if (format) *format = props;
    if (audio) *audio = address;
    if (bytes) *bytes = count;
  };
  const BYTE* source = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(info.lpAudio));
  if (info.cbAudio <= 4 || !source || !AudPropsCheck(&in, true)) {
    describe(info.avProps, info.lpAudio, info.cbAudio);
    return S_FALSE;
  }

  {
    FunctionTrace put;
    FunctionTraceEnter(put, u"Audio_Process(Track_PutAudio)");
    for (TrackHolder& h : tracks_) h.AutoObjPtr()->Track_PutAudio(&in, source, info.cbAudio, outputOff);
  }

  // The output channels, pointers into the tracks' buffers in list order
  // (at most 32), and the tracks' audio added into others in place.
  void* outputs[kAudioOutputChannelsMax] = {};
  int n = 0;
  uint32_t split = 0;
  const int count = static_cast<int>(tracks_.size());
  auto collect = [&](CCoKTrackObject* t) {
    const int channels = t->TrackOutputChannelsGet();
    for (int k = 0; k < channels && n < kAudioOutputChannelsMax; ++k) {
      if (BYTE* p = t->TrackChannelPtrGet(k)) outputs[n++] = p;
    }
  };
  for (int j = 0; j < count; ++j) {
    CCoKTrackObject* t = tracks_[static_cast<size_t>(j)].AutoObjPtr();
    const eKAudioTrackMode mode = t->TrackModeRead();
    double addGain = 1.0;
    const int addTo = t->TrackAddToRead(&addGain);
    const bool addToValid = addTo >= 0 && addTo < count && addTo != j;
    if (TrackModeIsExclusive(mode)) {
      collect(t);
      if (mode == eKAT_Mix_Exclusive) {
        for (int l = 0; l < count; ++l) {
          if (l == j) continue;
          CCoKTrackObject* other = tracks_[static_cast<size_t>(l)].AutoObjPtr();
          if (TrackModeIsDisabled(other->TrackModeRead())) continue;
          t->TrackMixAdd(other->TrackBufferGet(), 1.0);
        }
        t->TrackOutputRemeasure(outputOff);
      }
      split |= 1u << ((n - 1) & 31);
    } else if (TrackModeIsDisabled(mode) || exclusive_ >= 0) {
      if (exclusive_ < 0 && mode == eKAT_Disabled_AddTo && addToValid) {
        tracks_[static_cast<size_t>(addTo)].AutoObjPtr()->TrackMixAdd(t->TrackBufferGet(), addGain);
      }
    } else {
      collect(t);
      if (mode == eKAT_Enabled_AddTo && addToValid) {
        CCoKTrackObject* target = tracks_[static_cast<size_t>(addTo)].AutoObjPtr();
        target->TrackMixAdd(t->TrackBufferGet(), addGain);
        target->TrackOutputRemeasure(outputOff);
      }
      split |= 1u << ((n - 1) & 31);
    }
  }

  const int sampleBytes = (std::abs(in.nBitsPerSample) + 7) / 8;
  const int64_t samples = static_cast<int64_t>(static_cast<uint32_t>(info.cbAudio)) / in.nChannels / sampleBytes;
  K_AUD_PROPS outFormat = in;
  outFormat.nChannels = n;
  outFormat.nTrackSplitBits = static_cast<INT32>(split);
  HRESULT hr;
  BYTE* block = nullptr;
  INT blockBytes = 0;
  if (n == 0) {
    // Every track off: the frame carries no audio.
    hr = f->KXAudioSet(nullptr, 0, nullptr);
  } else {
    hr = f->KXAudioAlloc(&outFormat, static_cast<INT>(samples));
    if (SUCCEEDED(hr)) hr = f->KXAudioGetBytes(&blockBytes, &block);
    if (SUCCEEDED(hr) && (!block || blockBytes < samples * sampleBytes * n)) hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return hr;
  if (n > 0) {
    AudioEffectsApply(&outFormat, outputs, static_cast<int>(samples), audioNode, &info.mTime);
    AudioChannelsJoin(outFormat.nBitsPerSample, n, outputs, static_cast<size_t>(samples), block);
    f->KXAudioGain(nullptr, 0.0, 0.0);
  }
  K_AV_PROPS record{};
  f->KXAVPropsGet(&record, nullptr);
  record.ancData.audOriginal.lufs = loudness;
  record.ancData.audOutput.lufs = loudness;
  f->KXAVPropsSet(&record, override_);
  const int64_t outBytes = n > 0 ? samples * sampleBytes * n : 0;
  describe(record, reinterpret_cast<LONGLONG>(block), static_cast<INT>(outBytes));
  return S_OK;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void KAudioTracks::TracksSave(CoXMLNode* element) {
  if (!element) return;
  SynchroGuard g(lock_, false);
  XMLParse::AudioFormatToNode(element, &input_);
  if (channelsPerTrack_ > 0) XMLParse::NodeAttributeIntSet(element, u"channels_per_track", channelsPerTrack_);
  else XMLParse::NodeAttributeRemove(element, u"channels_per_track");
  CComBSTR split;
  TrackSplitToString(input_.nTrackSplitBits, input_.nChannels, &split);
  XMLParse::NodeAttributeStringSet(element, u"track_split", split.m_str ? split.m_str : u"");
  for (TrackHolder& h : tracks_) {
    XMLNodePtr child = XMLParse::NodeChildCreate(element, u"track");
    if (child) h.AutoObjPtr()->TrackSave(child.Get());
  }
}

void KAudioTracks::TracksLoad(CoXMLNode* element) {
  if (!element) return;
  SynchroGuard g(lock_, true);
  XMLParse::AudioFormatFromNode(element, &input_);
  while (!tracks_.empty()) TrackRetire(tracks_.size() - 1);
  channelsPerTrack_ = XMLParse::NodeAttributeIntGet(element, u"channels_per_track", 0);
  const std::u16string split = XMLParse::NodeAttributeStringGet(element, u"track_split", u"");
  std::vector<int> sizes;
  if (!split.empty()) IntListParse(split.c_str(), sizes, nullptr, false);
  input_.nTrackSplitBits = static_cast<INT32>(TrackGroupsToSplit(sizes));
  const int children = element->NodeChildCountGet(u"track");
  for (int i = 0; i < children; ++i) {
    XMLNodePtr child = element->NodeChildByName(u"track", -1, i);
    CComPtr<CCoKTrackObject> track;
    if (!child || FAILED(::TrackCreate(self_, &track))) continue;
    track->TrackOwnerSet(self_, this);
    track->TrackLoad(child.Get(), i);
    tracks_.emplace_back(track.p);
  }
  UpdateTracks_I();
}
