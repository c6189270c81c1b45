// Playback, playlist, audio-track, preview, writer and deck interfaces: what
// clients call on file sources, items, playlists, mixers, live inputs,
// previews and writers.
//
// Times, positions, in and out points and durations are seconds as doubles;
// rates are multiples of normal speed (negative plays backwards); gains are
// dB. Every method returns an HRESULT.
#pragma once

#include <oaidl.h>

#include "typelib/frames.h"
#include "typelib/nodes.h"
#include "typelib/types.h"

// Playback of a file-like object (file source, item, playlist, composer).
struct IKFile : public IUnknown {
  // _bsParams: name=value list, may be empty.
  STDMETHOD(FileNameSet)(BSTR _bsFileName, BSTR _bsParams) = 0;
  STDMETHOD(FileNameGet)(BSTR* _pbsFileName) = 0;
  STDMETHOD(FileInOutSet)(DOUBLE _dblIn, DOUBLE _dblOut) = 0;
  // Each pointer may be null.
  STDMETHOD(FileInOutGet)(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) = 0;
  STDMETHOD(FilePosSet)(DOUBLE _dblPos, DOUBLE _dblPreroll) = 0;
  STDMETHOD(FilePosGet)(DOUBLE* _pdblPos) = 0;
  STDMETHOD(FilePlayStart)() = 0;
  // A pause time of 0 pauses until the next start; a positive one resumes
  // play after that many seconds.
  STDMETHOD(FilePlayPause)(DOUBLE _dblTime) = 0;
  STDMETHOD(FilePlayStop)(DOUBLE _dblTime) = 0;
  STDMETHOD(FileStateGet)(eKState* _peState, DOUBLE* _pdblTimeRemaining) = 0;
  STDMETHOD(FileRateSet)(DOUBLE _dblRate) = 0;
  STDMETHOD(FileRateGet)(DOUBLE* _pdblRate) = 0;
  // One frame at a position, without touching playback.
  STDMETHOD(FileFrameGet)(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) = 0;
  // Timecode forms; a timecode whose flags are negative counts as absent.
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) = 0;
  STDMETHOD(FileInOutGetTC)(K_TIMECODE* _pIn, K_TIMECODE* _pOut, INT* _pbOutGiven) = 0;
  STDMETHOD(FilePosSetTC)(const K_TIMECODE* _pPos) = 0;
  STDMETHOD(FilePosGetTC)(K_TIMECODE* _pPos) = 0;
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE* _pPos, IKFrame** _ppFrame) = 0;

 protected:
  ~IKFile() = default;
};
CALDRE_DEFINE_UUID(IKFile, 0x0518B2BB, 0x401F, 0x49EA, 0xA2, 0x80, 0x97, 0xA8, 0x9D, 0x22, 0xAB, 0xD3);

// A frame reader of the decoder module. Objects are asked for it (as for the
// other reader interfaces) only to tell what they are; no method is called.
struct IKXReader : public IUnknown {
 protected:
  ~IKXReader() = default;
};
CALDRE_DEFINE_UUID(IKXReader, 0xA6DCF1C1, 0x4E2E, 0x4FD9, 0xA0, 0x85, 0x19, 0x57, 0x6D, 0xAF, 0xDB, 0x01);

// One entry of a playlist, a composer stream or a break: a wrapper of an inner
// object (file, live input, playlist) or a command. Its first eighteen methods
// are those of IKFile.
struct IKItem : public IKFile {
  STDMETHOD(ItemTypeGet)(eKItemType* _peType) = 0;
  // _pStart may be null.
  STDMETHOD(ItemStartTimeSet)(const K_DATETIME* _pStart, eKStartType _eStartType) = 0;
  STDMETHOD(ItemTimesGet)(K_DATETIME* _pStart, K_DATETIME* _pStop, eKStartType* _peStartType) = 0;
  STDMETHOD(ItemPlayTimeGet)(DOUBLE* _pdblPlayTime) = 0;
  STDMETHOD(ItemCommandSet)(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget) = 0;
  STDMETHOD(ItemCommandGet)(BSTR* _pbsCommand, BSTR* _pbsParams, IUnknown** _ppTarget) = 0;
  STDMETHOD(ItemInnerGet)(IUnknown** _ppInner) = 0;
  STDMETHOD(ItemCommandExecute)(IUnknown* _pSource) = 0;
  STDMETHOD(ItemPosGet)(DOUBLE* _pdblPos, INT* _pnIndex) = 0;

 protected:
  ~IKItem() = default;
};
CALDRE_DEFINE_UUID(IKItem, 0xFB3E848C, 0x5337, 0x4C01, 0x89, 0x29, 0x12, 0x28, 0x52, 0x42, 0xA1, 0x13);

// Breaks: items that play inside another item at given positions. A negative
// index counts from the end.
struct IKBreaks : public IUnknown {
  STDMETHOD(BreaksGetCount)(INT* _pnCount, DOUBLE* _pdblTotalDuration) = 0;
  STDMETHOD(BreaksGetByIndex)(INT _nIndex, DOUBLE* _pdblBreakTime, BSTR* _pbsPath, IKItem** _ppBreak) = 0;
  STDMETHOD(BreaksAdd)(DOUBLE _dblTime, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams,
                       IKItem** _ppBreak) = 0;
  STDMETHOD(BreaksCommandAdd)(DOUBLE _dblTime, BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget,
                              IKItem** _ppBreak) = 0;
  STDMETHOD(BreaksRemove)(IKItem* _pBreak) = 0;
  // Removes the breaks from _nIndex to _nIndex + _nExtra.
  STDMETHOD(BreaksRemoveByIndex)(INT _nIndex, INT _nExtra) = 0;
  STDMETHOD(BreaksTimeSet)(INT _nIndex, DOUBLE _dblTime) = 0;

 protected:
  ~IKBreaks() = default;
};
CALDRE_DEFINE_UUID(IKBreaks, 0xB40A085D, 0x2EC4, 0x4970, 0xBF, 0x43, 0x07, 0x24, 0xDC, 0x80, 0x8E, 0x90);

// A playlist's item list. Index -1 names the current item, -2 the next one.
struct IKPlaylist : public IUnknown {
  STDMETHOD(PlaylistGetCount)(INT* _pnCount, DOUBLE* _pdblTotalDuration) = 0;
  STDMETHOD(PlaylistGetByIndex)(INT _nIndex, DOUBLE* _pdblFileOffset, BSTR* _pbsPath, IKItem** _ppItem) = 0;
  // _pnIndex is in/out: the wanted position in, the position taken out.
  STDMETHOD(PlaylistAdd)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams, INT* _pnIndex,
                         IKItem** _ppItem) = 0;
  STDMETHOD(PlaylistCommandAdd)(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget, INT* _pnIndex,
                                IKItem** _ppItem) = 0;
  STDMETHOD(PlaylistRemove)(IKItem* _pItem) = 0;
  // Removes the items from _nIndex to _nIndex + _nExtra.
  STDMETHOD(PlaylistRemoveByIndex)(INT _nIndex, INT _nExtra) = 0;
  STDMETHOD(PlaylistReorder)(INT _nIndex, INT _nMoveBy) = 0;
  // _dblTime is a time in the item, or a list time with a negative index.
  STDMETHOD(PlaylistPosSet)(INT _nIndex, DOUBLE _dblTime, DOUBLE _dblPreroll) = 0;
  STDMETHOD(PlaylistPosGet)(INT* _pnIndex, INT* _pnNextIndex, DOUBLE* _pdblFileTime, DOUBLE* _pdblListTime) = 0;
  STDMETHOD(PlaylistGetByOffset)(DOUBLE _dblListTime, INT* _pnIndex, DOUBLE* _pdblFileOffset, IKItem** _ppItem) = 0;
  STDMETHOD(PlaylistBackgroundSet)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams, IKItem** _ppItem) = 0;
  STDMETHOD(PlaylistBackgroundGet)(BSTR* _pbsPath, IKItem** _ppItem) = 0;

 protected:
  ~IKPlaylist() = default;
};
CALDRE_DEFINE_UUID(IKPlaylist, 0xA421A35E, 0x3969, 0x4411, 0x99, 0x55, 0x79, 0xD7, 0x7D, 0x6A, 0x77, 0x18);

// One audio track of an object. Channels are 0 to 31; channel -1 means all.
struct IKAudioTrack : public IUnknown {
  // Levels before and after the track's gain; either pointer may be null.
  STDMETHOD(TrackLoudnessGet)(K_AUDIO_TRACK_LOUDNESS* _pBefore, K_AUDIO_TRACK_LOUDNESS* _pAfter) = 0;
  STDMETHOD(TrackModeSet)(eKAudioTrackMode _eMode, INT _nAddToTrack, DOUBLE _dblAddGain) = 0;
  STDMETHOD(TrackModeGet)(eKAudioTrackMode* _peMode, INT* _pnAddToTrack, DOUBLE* _pdblAddGain) = 0;
  STDMETHOD(TrackIsVirtual)(INT* _pbVirtual, INT* _pnSourceTrack, BSTR* _pbsChannels) = 0;
  STDMETHOD(TrackChannelsGet)(INT* _pnInputChannels, INT* _pnOutputIndex, INT* _pnOutputChannels) = 0;
  STDMETHOD(TrackChannelsSet)(INT _nOutputChannels) = 0;
  STDMETHOD(TrackOrderSet)(INT _nOrder) = 0;
  STDMETHOD(TrackOrderGet)(INT* _pnOrder) = 0;
  STDMETHOD(TrackChannelOrderSet)(INT _bInput, INT _nChannel, INT _nOrder) = 0;
  STDMETHOD(TrackChannelOrderGet)(INT _bInput, INT _nChannel, INT* _pnOrder) = 0;
  STDMETHOD(TrackGainSet)(INT _nChannel, DOUBLE _dblGain, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(TrackGainGet)(INT _nChannel, DOUBLE* _pdblGain) = 0;
  STDMETHOD(TrackMuteSet)(INT _nChannel, INT _bMute, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(TrackMuteGet)(INT _nChannel, INT* _pbMute) = 0;

 protected:
  ~IKAudioTrack() = default;
};
CALDRE_DEFINE_UUID(IKAudioTrack, 0xBA08EF5A, 0x534B, 0x42BC, 0x87, 0xB5, 0x17, 0x2D, 0x9B, 0x9F, 0x27, 0xE4);

// An object's audio as a list of tracks. Tracks are found by their track
// number, not by list position.
struct IKAudio : public IUnknown {
  STDMETHOD(AudioSplitStringGet)(BSTR* _pbsSplit, INT* _pnChannels) = 0;
  STDMETHOD(AudioSplitStringSet)(BSTR _bsSplit) = 0;
  STDMETHOD(AudioTracksSetCount)(INT _nTracks) = 0;
  STDMETHOD(AudioTracksGetCount)(INT* _pnTracks) = 0;
  STDMETHOD(AudioTrackGetByIndex)(INT _nIndex, BSTR* _pbsDescription, IKAudioTrack** _ppTrack) = 0;
  STDMETHOD(AudioChannelsPerTrackSet)(INT _nChannels) = 0;
  STDMETHOD(AudioChannelsPerTrackGet)(INT* _pnChannels) = 0;
  STDMETHOD(AudioTrackAdd)(INT _nSourceTrack, BSTR _bsUseChannels, BSTR _bsDescription,
                           IKAudioTrack** _ppTrack) = 0;
  STDMETHOD(AudioTrackRemove)(IKAudioTrack* _pTrack) = 0;

 protected:
  ~IKAudio() = default;
};
CALDRE_DEFINE_UUID(IKAudio, 0x2D349C02, 0xB596, 0x4C63, 0x97, 0xC6, 0x4B, 0xC7, 0x9A, 0xEC, 0x9C, 0x20);

// Preview of an object's output in a window. An empty channel identifier
// names the main channel.
struct IKPreview : public IUnknown {
  STDMETHOD(PreviewEnable)(BSTR _bsChannelID, INT _bAudio, INT _bVideo) = 0;
  // The parent window handle as a 64-bit value.
  STDMETHOD(PreviewWindowSet)(BSTR _bsChannelID, LONGLONG _llParentWindow) = 0;
  STDMETHOD(PreviewFullScreen)(BSTR _bsChannelID, INT _bFullScreen, INT _nDisplay) = 0;
  STDMETHOD(PreviewIsFullScreen)(BSTR _bsChannelID, INT* _pbFullScreen, INT* _pnDisplay) = 0;
  // _nChannel: audio channel, -1 for all; the attenuation is in dB.
  STDMETHOD(PreviewAudioVolumeSet)(BSTR _bsChannelID, INT _nChannel, DOUBLE _dblAttenuation) = 0;
  STDMETHOD(PreviewAudioVolumeGet)(BSTR _bsChannelID, INT _nChannel, DOUBLE* _pdblAttenuation) = 0;
  STDMETHOD(PreviewSetCursor)(BSTR _bsChannelID, eKCursorType _eCursor) = 0;
  STDMETHOD(PreviewIsEnabled)(BSTR _bsChannelID, INT* _pbAudio, INT* _pbVideo) = 0;
  // The parent window handle as a 32-bit value, widened with its sign.
  STDMETHOD(PreviewWindowSetVB6)(BSTR _bsChannelID, LONG _lParentWindow) = 0;

 protected:
  ~IKPreview() = default;
};
CALDRE_DEFINE_UUID(IKPreview, 0x0FB83ADA, 0xDAD7, 0x4527, 0x81, 0x55, 0x86, 0x58, 0x87, 0x44, 0x91, 0xB2);

// A writer's output file. An empty name means that no file is set.
struct IKWriter : public IUnknown {
  // _bsProps: the writer's properties as a name=value list.
  STDMETHOD(WriterNameSet)(BSTR _bsFileName, BSTR _bsProps) = 0;
  STDMETHOD(WriterNameGet)(BSTR* _pbsFileName) = 0;
  STDMETHOD(WriterSkip)(DOUBLE _dblTime) = 0;

 protected:
  ~IKWriter() = default;
};
CALDRE_DEFINE_UUID(IKWriter, 0x041D5370, 0xE4D9, 0x4B33, 0xB5, 0x7C, 0xCF, 0x8A, 0x07, 0x4C, 0x84, 0x86);

// Named configuration choices of an object (a writer's container and codecs:
// types "format", "format::video", "format::audio"), each with its settings
// as attributes.
struct IKConfig : public IKAttributes {
  STDMETHOD(ConfigGetCount)(BSTR _bsType, INT* _pnCount) = 0;
  STDMETHOD(ConfigGetByIndex)(BSTR _bsType, INT _nIndex, BSTR* _pbsName) = 0;
  STDMETHOD(ConfigSet)(BSTR _bsType, BSTR _bsName, IKAttributes** _ppAttributes) = 0;
  STDMETHOD(ConfigGet)(BSTR _bsType, BSTR* _pbsName, IKAttributes** _ppAttributes) = 0;
  // With _bAttributesLine the whole configuration as one name=value line.
  STDMETHOD(ConfigGetAll)(LONG _bAttributesLine, BSTR* _pbsConfig) = 0;

 protected:
  ~IKConfig() = default;
};
CALDRE_DEFINE_UUID(IKConfig, 0x7D43A3F6, 0x13DB, 0x4A97, 0xBB, 0x53, 0x06, 0xAE, 0x55, 0x53, 0x81, 0xDF);

// Tape-deck control of a live input with a controllable deck. Offsets and
// preroll are frame counts.
struct IKDeckControl : public IUnknown {
  STDMETHOD(DeckOpen)(BSTR _bsParams) = 0;
  STDMETHOD(DeckClose)() = 0;
  STDMETHOD(DeckGetCurrentState)(LONG* _plState) = 0;
  STDMETHOD(DeckSetStandby)(LONG _bStandby) = 0;
  STDMETHOD(DeckSendCommand)(BSTR _bsCommand, BSTR* _pbsReply) = 0;
  STDMETHOD(DeckSendCommand_I)(BYTE* _pCommand, LONG _lCommandSize, BYTE* _pReply, LONG* _plReplySize) = 0;
  STDMETHOD(DeckPlay)() = 0;
  STDMETHOD(DeckStop)() = 0;
  STDMETHOD(DeckTogglePlayStop)() = 0;
  STDMETHOD(DeckEject)() = 0;
  STDMETHOD(DeckGoToTimecode)(const K_TIMECODE* _pTimecode) = 0;
  STDMETHOD(DeckFastForward)() = 0;
  STDMETHOD(DeckRewind)() = 0;
  STDMETHOD(DeckStepForward)() = 0;
  STDMETHOD(DeckStepBack)() = 0;
  STDMETHOD(DeckJog)(DOUBLE _dblRate) = 0;
  STDMETHOD(DeckShuttle)(DOUBLE _dblRate) = 0;
  STDMETHOD(DeckGetTimecodeString)(BSTR* _pbsTimecode) = 0;
  STDMETHOD(DeckGetTimecode)(K_TIMECODE* _pTimecode) = 0;
  STDMETHOD(DeckSetPreroll)(LONG _lFrames) = 0;
  STDMETHOD(DeckGetPreroll)(LONG* _plFrames) = 0;
  STDMETHOD(DeckSetCaptureOffset)(LONG _lFrames) = 0;
  STDMETHOD(DeckGetCaptureOffset)(LONG* _plFrames) = 0;
  STDMETHOD(DeckSetExportOffset)(LONG _lFrames) = 0;
  STDMETHOD(DeckGetExportOffset)(LONG* _plFrames) = 0;
  STDMETHOD(DeckGetManualExportOffset)(LONG* _plFrames) = 0;
  STDMETHOD(DeckStartExport)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) = 0;
  STDMETHOD(DeckStartCapture)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) = 0;
  STDMETHOD(DeckGetDeviceID)(BSTR* _pbsDeviceID) = 0;
  STDMETHOD(DeckAbort)() = 0;
  STDMETHOD(DeckCrashRecordStart)() = 0;
  STDMETHOD(DeckCrashRecordStop)() = 0;

 protected:
  ~IKDeckControl() = default;
};
CALDRE_DEFINE_UUID(IKDeckControl, 0x49CBE60F, 0xE2D5, 0x4239, 0x80, 0xD5, 0x58, 0x40, 0x27, 0x10, 0xF0, 0x59);
