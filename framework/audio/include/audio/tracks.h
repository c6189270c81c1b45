// Audio tracks: the composer's and the file source's audio as a list of
// tracks that clients route, reorder, gain, mute, solo and add into each
// other (IKAudio, IKAudioTrack), run once per frame (Audio_Process).
//
// Pieces:
// - CCoKTrack: one track (IKAudioTrack). Made only by its owner (no class
//   identifier); it names its owner through IKAudio_I without a reference.
// - KAudioTracks: the owner's audio part as plain C++: the list, the split
//   of the incoming audio into tracks, the layout of the output channels,
//   the per-frame processing and the saved settings. One implementation for
//   every owner class.
// - IKAudioImpl<T>: the COM shell over it (IKAudio with slot 12, IKAudio_I)
//   for a class T that supplies
//     bool AudioOutputFormatGet(K_AUD_PROPS* out);     // its output audio format
//     XMLParse::XMLNodePtr AudioPropsNodeGet();        // its "audio" node, created when missing
//   (both optional: without them the output audio counts as on and the
//   effects do not run). T's own COM map lists IKAudio (and IKAudio_I).
// - IKAudioItemImpl<T>: an item's IKAudio, slots 3 to 11 forwarded to the
//   inner object (T::ItemInnerGet(), as object/itemimpl.h), E_NOINTERFACE
//   without one.
//
// Locks, always in this order: the owner's list lock (CRWSynchroLiteRW),
// a track's lock, the track's level lock. A track never holds its own lock
// while it calls its owner. The frame run holds the list lock exclusively
// for the format check and shared for the rest; frame runs of one owner
// follow each other (a run waits for the one before).
//
// Split bits: bit i set ends a track at channel i; 0 is one track of all
// channels. Text form: the track sizes, ", " between them ("2, 4, 2").
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <proptree/xmlnode.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>
#include <typelib/types.h>

#include "audio/trackbuffer.h"

// ---------------------------------------------------------------------------
// Split bits and track sizes
// ---------------------------------------------------------------------------

// Track sizes of split bits over `channels` (at most 32): a track ends at
// every set bit and at the last channel. The channels covered (0 for
// channels <= 0).
int TrackSplitToGroups(int bits, int channels, std::vector<int>& groups);
inline int TrackLayoutFromSplitBits(int bits, int channels, std::vector<int>& groups) {
  return TrackSplitToGroups(bits, channels, groups);
}
// The sizes as text; nothing written (S_FALSE) when there are none.
HRESULT TrackSplitToString(int bits, int channels, BSTR* out);
// Split bits of track sizes (TrackGroupsToSplit of the property tree) into
// the format's nTrackSplitBits; the bits.
int TrackSplitBitsFromLayout(const std::vector<int>& sizes, K_AUD_PROPS* format);

// The saved names of the modes, in enumeration order, null-terminated.
extern const OLECHAR* const kTrackModeNames[];
inline bool TrackModeIsExclusive(int mode) { return mode == eKAT_Exclusive || mode == eKAT_Mix_Exclusive; }
inline bool TrackModeIsDisabled(int mode) { return mode == eKAT_Disabled || mode == eKAT_Disabled_AddTo; }

// Most tracks an owner makes from its split (AudioTracksSetCount), and most
// channels of the output audio (and of one track).
inline constexpr int kAudioTracksMax = 32;
inline constexpr int kAudioOutputChannelsMax = 32;
// "Track <number>", the description of a track made from the split.
std::u16string TrackDescriptionDefault(int number);

// ---------------------------------------------------------------------------
// CCoKTrack
// ---------------------------------------------------------------------------

class ATL_NO_VTABLE CCoKTrack : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CCoKTrack>,
                                public IKAudioTrack {
 public:
  static constexpr int kChannels = 32;

  CCoKTrack();
  ~CCoKTrack();

  BEGIN_COM_MAP(CCoKTrack)
  COM_INTERFACE_ENTRY(IKAudioTrack)
  END_COM_MAP()

  // --- IKAudioTrack (gains and ramp times: dB and seconds) ---------------
  STDMETHOD(TrackLoudnessGet)(K_AUDIO_TRACK_LOUDNESS* _pBefore, K_AUDIO_TRACK_LOUDNESS* _pAfter) override;
  STDMETHOD(TrackModeSet)(eKAudioTrackMode _eMode, INT _nAddToTrack, DOUBLE _dblAddGain) override;
  STDMETHOD(TrackModeGet)(eKAudioTrackMode* _peMode, INT* _pnAddToTrack, DOUBLE* _pdblAddGain) override;
  STDMETHOD(TrackIsVirtual)(INT* _pbVirtual, INT* _pnSourceTrack, BSTR* _pbsChannels) override;
  STDMETHOD(TrackChannelsGet)(INT* _pnInputChannels, INT* _pnOutputIndex, INT* _pnOutputChannels) override;
  STDMETHOD(TrackChannelsSet)(INT _nOutputChannels) override;
  STDMETHOD(TrackOrderSet)(INT _nOrder) override;
  STDMETHOD(TrackOrderGet)(INT* _pnOrder) override;
  STDMETHOD(TrackChannelOrderSet)(INT _bInput, INT _nChannel, INT _nOrder) override;
  STDMETHOD(TrackChannelOrderGet)(INT _bInput, INT _nChannel, INT* _pnOrder) override;
  STDMETHOD(TrackGainSet)(INT _nChannel, DOUBLE _dblGain, DOUBLE _dblTimeForChange) override;
  STDMETHOD(TrackGainGet)(INT _nChannel, DOUBLE* _pdblGain) override;
  STDMETHOD(TrackMuteSet)(INT _nChannel, INT _bMute, DOUBLE _dblTimeForChange) override;
  STDMETHOD(TrackMuteGet)(INT _nChannel, INT* _pbMute) override;

  // The pointer by which the owner recognises the track.
  virtual IUnknown* TrackIdentity() { return GetUnknown(); }

  // --- the owner's side ----------------------------------------------------
  // Owner set at creation (no reference). Clear: detached at once;
  // Detach: also waits until calls that were passing to the owner have
  // returned (the owner's teardown). A track made by a KAudioTracks calls
  // that part directly rather than through the owner's table, so that no
  // call dispatches through an object whose destructors have begun.
  void TrackOwnerSet(IKAudio_I* owner, class KAudioTracks* part = nullptr) {
    m_part = part;
    m_owner.store(owner);
  }
  // The owner pointer and the count of passing calls use sequentially
  // consistent order: a clear followed by a look at the count, against a
  // count followed by a look at the owner.
  void TrackOwnerClear() { m_owner.store(nullptr); }
  void TrackOwnerDetach();
  bool TrackIsAttached() const { return m_owner.load() != nullptr; }
  // Calls of this track passing to its owner at this moment.
  int TrackOwnerCallsGet() const { return m_ownerCalls.load(); }

  // Every channel at 1.0 (0 dB), nothing muted, levels cleared, mode
  // enabled, no add-to track (gain 1.0), not virtual, no source, output
  // index 0, output count 0, lists empty, no description.
  void TrackDefaultsSet();
  void TrackStateReset() { TrackDefaultsSet(); }

  // Input list: first + set[i] for a non-empty set, else first .. first +
  // count - 1 (at most 32 entries); then, with no output count set, the
  // output order follows the input count.
  void TrackInputChannelsSet(int first, int count, const std::vector<int>* set);
  // Output count n (0 or less: the input count; at most 32): entries of the
  // output order not below the count go, missing ones are appended.
  void TrackOutputCountSet(int n);
  void TrackOutputChannelsSet(int n) { TrackOutputCountSet(n); }
  void TrackOutputIndexSet(int index);
  int TrackOutputIndexGet() const;
  int TrackInputCount() const;
  // The smallest input channel (at most 32), -1 without inputs.
  int TrackFirstInputChannel() const;
  // 0 without inputs, else the output count (or the input count).
  int TrackOutputChannelsGet() const;

  // Fields the owner reads and sets under its own exclusive lock.
  eKAudioTrackMode TrackModeRead() const;
  void TrackModeWrite(eKAudioTrackMode mode);
  // Add-to track and its gain (linear), set with the add-to modes.
  void TrackAddToWrite(int addTo, double gain);
  int TrackAddToRead(double* gain) const;
  bool TrackVirtualRead(int* virtualSource, std::vector<int>* set) const;
  void TrackVirtualWrite(bool isVirtual, int virtualSource, std::vector<int> set);
  int TrackSourceRead() const;
  void TrackSourceWrite(int source);
  void TrackDescriptionWrite(const OLECHAR* text);
  HRESULT TrackDescriptionCopy(BSTR* out) const;

  // --- the frame run (on the owner's frame thread) ---------------------------
  // Channel i of the buffer, null without valid audio; no lock.
  BYTE* TrackChannelPtrGet(int i, int* samples = nullptr);
  // The buffer when the track has inputs and valid audio, else null.
  KAudioBuffer* TrackBufferGet();
  // Picks the track's channels from interleaved audio, applies its output
  // count, order, gains and ramps and measures before and after the gain
  // (`off`: the after levels read -100). S_FALSE when disabled or without
  // inputs (buffer and levels unchanged).
  HRESULT Track_PutAudio(const K_AUD_PROPS* format, const void* audio, int64_t bytes, bool off);
  // Adds a buffer into this track's from channel 0 on, at a linear gain.
  HRESULT TrackMixAdd(KAudioBuffer* source, double gain);
  // Measures the after-gain levels again (gain 1), -100 when `off`.
  HRESULT TrackOutputRemeasure(bool off = false);
  // Empties the buffer and frees its storage.
  void TrackBufferReset();
  bool TrackReady() const { return true; }

  // --- settings ("track" elements) ------------------------------------------
  void TrackSave(XMLParse::CoXMLNode* element) const;
  void TrackLoad(XMLParse::CoXMLNode* element, int position);

  // Test access: the linear gain the next frame starts from.
  double TrackCurrentGainGet(int channel) const;

 private:
  // Calls into the owner while it is attached, counted so that its
  // teardown can wait for them; E_NOINTERFACE when detached.
  template <class Call>
  HRESULT OwnerCall(Call&& call);
  // Ramp length in samples of a time for change (0: at once).
  double RampSamples(double seconds) const;

  std::atomic<IKAudio_I*> m_owner{nullptr};
  class KAudioTracks* m_part = nullptr;
  std::atomic<int> m_ownerCalls{0};
  double m_nominal[kChannels];
  double m_target[kChannels];
  double m_step[kChannels];
  double m_current[kChannels];
  uint8_t m_mute[kChannels];
  std::vector<int> m_input;
  std::vector<int> m_outputOrder;
  mutable CRWSynchroLiteCS m_trackLock;
  int m_outputIndex = 0;
  int m_outputCount = 0;
  KAudioBuffer m_buffer;
  mutable CRWSynchroLiteCS m_levelLock;
  K_AUDIO_TRACK_LOUDNESS m_before{};
  K_AUDIO_TRACK_LOUDNESS m_after{};
  eKAudioTrackMode m_mode = eKAT_Enabled;
  int m_addTo = -1;
  double m_addGain = 1.0;
  bool m_virtual = false;
  int m_virtualSource = -1;
  std::vector<int> m_virtualSet;
  int m_source = -1;
  CComBSTR m_description;
};

using CCoKTrackObject = CComObject<CCoKTrack>;
using TrackHolder = CAutoObj<CCoKTrackObject>;

// A new track with one reference for the caller and its owner set;
// E_POINTER without `out`, the creation's error with a null track.
HRESULT TrackCreate(IKAudio_I* owner, CCoKTrackObject** out);
// The held track's IKAudioTrack; E_NOINTERFACE for an empty holder.
HRESULT TrackInterfaceQuery(const TrackHolder& holder, IKAudioTrack** out);

// ---------------------------------------------------------------------------
// KAudioTracks: the owner's audio part
// ---------------------------------------------------------------------------

class KAudioTracks {
 public:
  // `self` is the owner's IKAudio_I, given to the tracks it makes.
  explicit KAudioTracks(IKAudio_I* self);
  // Detaches every track (clients' tracks answer E_NOINTERFACE from then
  // on), then lets the list go.
  ~KAudioTracks();
  KAudioTracks(const KAudioTracks&) = delete;
  KAudioTracks& operator=(const KAudioTracks&) = delete;

  // --- IKAudio (slots 3 to 12) ------------------------------------------
  HRESULT AudioSplitStringGet(BSTR* split, INT* channels);
  HRESULT AudioSplitStringSet(BSTR split);
  HRESULT AudioTracksSetCount(INT tracks);
  HRESULT AudioTracksGetCount(INT* tracks);
  HRESULT AudioTrackGetByIndex(INT index, BSTR* description, IKAudioTrack** track);
  HRESULT AudioChannelsPerTrackSet(INT channels);
  HRESULT AudioChannelsPerTrackGet(INT* channels);
  HRESULT AudioTrackAdd(INT sourceTrack, BSTR useChannels, BSTR description, IKAudioTrack** track);
  HRESULT AudioTrackRemove(IKAudioTrack* track);
  HRESULT AudioSplitBitsSet(INT bits);

  // --- IKAudio_I ------------------------------------------------------------
  HRESULT TrackModeSet_I(IUnknown* track, eKAudioTrackMode mode, INT addTo, DOUBLE addGainDb);
  HRESULT TrackChannelsSet_I(IUnknown* track, INT outputChannels);
  HRESULT TrackOrderSet_I(IUnknown* track, INT order);
  HRESULT TrackOrderGet_I(IUnknown* track, INT* order);

  // --- the frame run ------------------------------------------------------
  // The frame's audio through the tracks and the effects into its new
  // audio. `outputOff`: the owner's output audio is switched off (the after
  // levels read -100). `audioNode`: the owner's "audio" node (the effects'
  // settings; none: no effects). E_NOINTERFACE for no frame; S_FALSE for a
  // frame without usable audio (more than 4 bytes, a strictly valid format
  // that is on), the outputs then describe it as it is; a failed audio
  // block of the frame is returned with the frame's audio left as it was.
  HRESULT Audio_Process(IUnknown* frame, bool outputOff, XMLParse::CoXMLNode* audioNode, K_AV_PROPS* format,
                        LONGLONG* audio, INT* bytes);
  // True: every track is ready.
  bool TracksReady();
  // The file object's reader format: a change of channels (or of split bits
  // without an override) rebuilds the tracks (its result), else S_FALSE.
  HRESULT AudioInputFormatSet(const K_AUD_PROPS* format);
  // Empties every track's buffer (the owner's close).
  void TracksBuffersReset();

  // --- settings ----------------------------------------------------------------
  // Writes the input format, "channels_per_track", "track_split" and one
  // "track" child per track into the "audio" element.
  void TracksSave(XMLParse::CoXMLNode* element);
  inline void AudioSettingsWrite(XMLParse::CoXMLNode* element) { TracksSave(element); }
  // Replaces the tracks by those of the element (nothing without one).
  void TracksLoad(XMLParse::CoXMLNode* element);
  inline void AudioSettingsRead(XMLParse::CoXMLNode* element) { TracksLoad(element); }

  // --- inside the part (the caller holds the list lock as stated) ----------------
  CRWSynchroLiteRW& ListLock() { return lock_; }
  // Rebuilds the tracks from the split (exclusive).
  HRESULT UpdateTracks_I();
  // Output positions of the tracks; the channels used (exclusive).
  int TracksLayout(bool resetOutputs);
  inline int TrackLayoutApply(bool resetOutputs) { return TracksLayout(resetOutputs); }
  // A new track appended to the list (exclusive); `out` (optional) gets
  // the track without a reference.
  HRESULT TrackCreate(bool isVirtual, int source, const OLECHAR* channelSet, const OLECHAR* description,
                      CCoKTrackObject** out = nullptr);
  int TrackIndexGet(IUnknown* identity);
  int TrackFindBySource(int number);
  // Detaches the track at a list position and takes it out (exclusive).
  void TrackRetire(size_t position);

  // Snapshot for tests and statistics (shared).
  int ExclusiveIndexGet();
  int ChannelsUsedGet();
  K_AUD_PROPS InputFormatGet();

 private:
  IKAudio_I* self_;
  CRWSynchroLiteRW lock_;
  std::vector<TrackHolder> tracks_;
  // Tracks taken out of the list while a call of theirs may still be
  // passing to the part; the teardown waits for them too.
  std::vector<TrackHolder> retired_;
  int exclusive_ = -1;
  int channelsUsed_ = 0;
  int splitOverride_ = 0;
  int channelsPerTrack_ = 0;
  K_AUD_PROPS input_{};
  int minimumTracks_ = 0;
  std::mutex run_;  // one frame run at a time
  CComBSTR override_{u"override"};
};

// ---------------------------------------------------------------------------
// IKAudioImpl<T>
// ---------------------------------------------------------------------------

template <class T>
class ATL_NO_VTABLE IKAudioImpl : public IKAudio, public IKAudio_I {
 public:
  IKAudioImpl() : m_audioTracks(static_cast<IKAudio_I*>(this)) {}

  // --- IKAudio ---------------------------------------------------------------
  STDMETHOD(AudioSplitStringGet)(BSTR* _pbsSplit, INT* _pnChannels) override {
    return m_audioTracks.AudioSplitStringGet(_pbsSplit, _pnChannels);
  }
  STDMETHOD(AudioSplitStringSet)(BSTR _bsSplit) override { return m_audioTracks.AudioSplitStringSet(_bsSplit); }
  STDMETHOD(AudioTracksSetCount)(INT _nTracks) override { return m_audioTracks.AudioTracksSetCount(_nTracks); }
  STDMETHOD(AudioTracksGetCount)(INT* _pnTracks) override { return m_audioTracks.AudioTracksGetCount(_pnTracks); }
  STDMETHOD(AudioTrackGetByIndex)(INT _nIndex, BSTR* _pbsDescription, IKAudioTrack** _ppTrack) override {
    return m_audioTracks.AudioTrackGetByIndex(_nIndex, _pbsDescription, _ppTrack);
  }
  STDMETHOD(AudioChannelsPerTrackSet)(INT _nChannels) override {
    return m_audioTracks.AudioChannelsPerTrackSet(_nChannels);
  }
  STDMETHOD(AudioChannelsPerTrackGet)(INT* _pnChannels) override {
    return m_audioTracks.AudioChannelsPerTrackGet(_pnChannels);
  }
  STDMETHOD(AudioTrackAdd)(INT _nSourceTrack, BSTR _bsUseChannels, BSTR _bsDescription,
                           IKAudioTrack** _ppTrack) override {
    return m_audioTracks.AudioTrackAdd(_nSourceTrack, _bsUseChannels, _bsDescription, _ppTrack);
  }
  STDMETHOD(AudioTrackRemove)(IKAudioTrack* _pTrack) override { return m_audioTracks.AudioTrackRemove(_pTrack); }
  // Slot 12 of the IKAudio table (not in the type library): the split bits
  // that replace the incoming audio's; 0 keeps the incoming split as it is
  // now.
  virtual HRESULT STDMETHODCALLTYPE AudioSplitBitsSet(INT _nBits) { return m_audioTracks.AudioSplitBitsSet(_nBits); }

  // --- IKAudio_I -----------------------------------------------------------------
  STDMETHOD(TrackModeSet_I)(IUnknown* pTrack, eKAudioTrackMode eMode, INT nAddToTrack, DOUBLE dblAddGainDb) override {
    return m_audioTracks.TrackModeSet_I(pTrack, eMode, nAddToTrack, dblAddGainDb);
  }
  STDMETHOD(TrackChannelsSet_I)(IUnknown* pTrack, INT nOutputChannels) override {
    return m_audioTracks.TrackChannelsSet_I(pTrack, nOutputChannels);
  }
  STDMETHOD(TrackOrderSet_I)(IUnknown* pTrack, INT nOrder) override {
    return m_audioTracks.TrackOrderSet_I(pTrack, nOrder);
  }
  STDMETHOD(TrackOrderGet_I)(IUnknown* pTrack, INT* pnOrder) override {
    return m_audioTracks.TrackOrderGet_I(pTrack, pnOrder);
  }

  // --- the owner's calls ------------------------------------------------------
  // The frame's audio through the tracks (KAudioTracks::Audio_Process) with
  // the owner's output format and "audio" node.
  HRESULT Audio_Process(IUnknown* frame, K_AV_PROPS* format, LONGLONG* audio, INT* bytes) {
    bool off = false;
    if constexpr (requires(T* t, K_AUD_PROPS* p) { t->AudioOutputFormatGet(p); }) {
      K_AUD_PROPS output{};
      if (Owner()->AudioOutputFormatGet(&output)) off = output.nChannels < 0;
    }
    XMLParse::XMLNodePtr node;
    if constexpr (requires(T* t) { t->AudioPropsNodeGet(); }) node = Owner()->AudioPropsNodeGet();
    return m_audioTracks.Audio_Process(frame, off, node.Get(), format, audio, bytes);
  }
  bool TracksReady() { return m_audioTracks.TracksReady(); }
  HRESULT AudioInputFormatSet(const K_AUD_PROPS* format) { return m_audioTracks.AudioInputFormatSet(format); }
  void TracksBuffersReset() { m_audioTracks.TracksBuffersReset(); }
  void TracksSave(XMLParse::CoXMLNode* element) { m_audioTracks.TracksSave(element); }
  void TracksLoad(XMLParse::CoXMLNode* element) { m_audioTracks.TracksLoad(element); }
  KAudioTracks& AudioTracks() { return m_audioTracks; }

 protected:
  KAudioTracks m_audioTracks;

 private:
  T* Owner() { return static_cast<T*>(this); }
};

// ---------------------------------------------------------------------------
// IKAudioItemImpl<T>: an item's IKAudio
// ---------------------------------------------------------------------------

template <class T>
class ATL_NO_VTABLE IKAudioItemImpl : public IKAudio {
 public:
  STDMETHOD(AudioSplitStringGet)(BSTR* _pbsSplit, INT* _pnChannels) override {
    return Forward([&](IKAudio* a) { return a->AudioSplitStringGet(_pbsSplit, _pnChannels); });
  }
  STDMETHOD(AudioSplitStringSet)(BSTR _bsSplit) override {
    return Forward([&](IKAudio* a) { return a->AudioSplitStringSet(_bsSplit); });
  }
  STDMETHOD(AudioTracksSetCount)(INT _nTracks) override {
    return Forward([&](IKAudio* a) { return a->AudioTracksSetCount(_nTracks); });
  }
  STDMETHOD(AudioTracksGetCount)(INT* _pnTracks) override {
    return Forward([&](IKAudio* a) { return a->AudioTracksGetCount(_pnTracks); });
  }
  STDMETHOD(AudioTrackGetByIndex)(INT _nIndex, BSTR* _pbsDescription, IKAudioTrack** _ppTrack) override {
    return Forward([&](IKAudio* a) { return a->AudioTrackGetByIndex(_nIndex, _pbsDescription, _ppTrack); });
  }
  STDMETHOD(AudioChannelsPerTrackSet)(INT _nChannels) override {
    return Forward([&](IKAudio* a) { return a->AudioChannelsPerTrackSet(_nChannels); });
  }
  STDMETHOD(AudioChannelsPerTrackGet)(INT* _pnChannels) override {
    return Forward([&](IKAudio* a) { return a->AudioChannelsPerTrackGet(_pnChannels); });
  }
  STDMETHOD(AudioTrackAdd)(INT _nSourceTrack, BSTR _bsUseChannels, BSTR _bsDescription,
                           IKAudioTrack** _ppTrack) override {
    return Forward(
        [&](IKAudio* a) { return a->AudioTrackAdd(_nSourceTrack, _bsUseChannels, _bsDescription, _ppTrack); });
  }
  STDMETHOD(AudioTrackRemove)(IKAudioTrack* _pTrack) override {
    return Forward([&](IKAudio* a) { return a->AudioTrackRemove(_pTrack); });
  }

 private:
  template <class Call>
  HRESULT Forward(Call&& call) {
    CComPtr<IUnknown> inner;
    inner.Attach(static_cast<T*>(this)->ItemInnerGet());
    CComQIPtr<IKAudio> audio(inner);
    if (!audio) return E_NOINTERFACE;
    return call(audio.p);
  }
};
