// The framework's internal interfaces (the "_I" interfaces): contracts between
// the framework's templates, the modules that implement them and the runtime
// module. They have no entry in the registered type library, but they are
// contracts between layers all the same, so they live here beside the public
// ones: every "_I" interface a framework template uses or implements is
// declared in this header (docs/typelib.md, "Internal interfaces").
//
// Identifiers were chosen once (random, version 4) and never change.
// Interfaces whose methods are not yet declared carry only their identifier:
// the work that builds their template adds the methods in their slot order.
#pragma once

#include <unknwn.h>
#include <oaidl.h>

#include "typelib/frames.h"
#include "typelib/transport.h"
#include "typelib/types.h"

// ---------------------------------------------------------------------------
// IKFrame_I: the frame's internal interface. Its first seventeen methods are
// those of IKFrame in the same slots; the internal operations follow.
// ---------------------------------------------------------------------------
struct IKFrame_I : public IKFrame {
  // The address of the frame's video buffer (null without one).
  STDMETHOD(FrameVideoPointerGet)(BYTE** ppbVideo) = 0;  // 20
  // Hands the frame a block of interleaved audio bytes; null data gives
  // cbAudio bytes of silence, 0 bytes remove the audio. The bytes are read
  // in the frame's audio format, and in the audio format of the next
  // FrameAVPropsSet/KXAVPropsSet when that comes first: a caller may hand
  // the bytes first and their format after.
  STDMETHOD(FrameAudioBytesSet)(INT cbAudio, const BYTE* pbAudio) = 0;  // 21
  // Everything of the frame in one call; each out-parameter may be null.
  // The audio comes as a byte count (the sample count is the byte count
  // divided by channels times bytes per sample, or KXAllGet's
  // lAudioSamples). The addresses stay valid while the frame lives and its
  // buffers are not replaced.
  STDMETHOD(FrameAllGet)(K_TIME* pTime, K_AV_PROPS* pAVProps, INT* pcbAudio, BYTE** ppbAudio, INT* pcbVideo,
                         BYTE** ppbVideo) = 0;  // 22
  // The same as FrameAudioBytesSet, under the name the transport uses.
  STDMETHOD(FrameAudioReplace)(INT cbAudio, const BYTE* pbAudio) = 0;  // 23

 protected:
  ~IKFrame_I() = default;
};
CALDRE_DEFINE_UUID(IKFrame_I, 0x9BF19A19, 0x77AD, 0x47E1, 0x98, 0x95, 0x6F, 0x28, 0x9C, 0x8F, 0xFC, 0x7C);  // {9BF19A19-77AD-47E1-9895-6F289C8FFC7C}

// ---------------------------------------------------------------------------
// IKXFrameService_I: the runtime object's frame service. The frame-creation
// method sits in the seventh slot after IUnknown (slot 9); the six slots in
// front of it are reserved and answer E_NOTIMPL.
// ---------------------------------------------------------------------------
struct IKXFrameService_I : public IUnknown {
  STDMETHOD(FrameServiceReserved3)() = 0;
  STDMETHOD(FrameServiceReserved4)() = 0;
  STDMETHOD(FrameServiceReserved5)() = 0;
  STDMETHOD(FrameServiceReserved6)() = 0;
  STDMETHOD(FrameServiceReserved7)() = 0;
  STDMETHOD(FrameServiceReserved8)() = 0;
  // A frame with a plain data buffer of cbBuffer bytes (none for 0, not
  // cleared); the two further arguments must be 0. The frame comes back with
  // one reference for the caller; it answers IKFrame_I and IKXFrame too.
  STDMETHOD(FrameServiceCreate)(UINT cbBuffer, INT nReserved1, INT nReserved2, IKFrame** ppFrame) = 0;  // 9
  // A frame holding a picture loaded from an image file.
  STDMETHOD(FrameServiceLoad)(BSTR bsFileName, IKFrame** ppFrame, BSTR bsOptions) = 0;  // 10

 protected:
  ~IKXFrameService_I() = default;
};
CALDRE_DEFINE_UUID(IKXFrameService_I, 0x9222D713, 0x9BB7, 0x4399, 0xA0, 0x05, 0x4F, 0xAA, 0xB2, 0xD6, 0xB7, 0x90);  // {9222D713-9BB7-4399-A005-4FAAB2D6B790}

// ---------------------------------------------------------------------------
// IKObject_I: the internal object interface. It adds no method of its own;
// interfaces built on it (the packer's) continue its table, and an object
// answers it with the table of the interface that derives from it.
// ---------------------------------------------------------------------------
struct IKObject_I : public IUnknown {
 protected:
  ~IKObject_I() = default;
};
CALDRE_DEFINE_UUID(IKObject_I, 0xAC2A31B8, 0x1E20, 0x44AB, 0xA6, 0xF6, 0xC5, 0x5E, 0x99, 0xA2, 0x2C, 0x0E);  // {AC2A31B8-1E20-44AB-A6F6-C55E99A22C0E}

// ---------------------------------------------------------------------------
// IKDevice_I: the internal device interface. Identifier only; its methods
// come with the device work.
// ---------------------------------------------------------------------------
struct IKDevice_I : public IUnknown {
 protected:
  ~IKDevice_I() = default;
};
CALDRE_DEFINE_UUID(IKDevice_I, 0x742E75BE, 0xC2C4, 0x404D, 0x87, 0x86, 0x0E, 0x26, 0x74, 0x49, 0x4D, 0x77);  // {742E75BE-C2C4-404D-8786-0E2674494D77}

// ---------------------------------------------------------------------------
// IKReceiver_I: the push entry of a receiving object (a packer's input, the
// composer's receiver). Channel ids are BSTRs compared case-sensitively
// (null equals empty); the sender names the object that pushes.
// ---------------------------------------------------------------------------
struct IKReceiver_I : public IUnknown {
  // One frame on a channel. A receiver that cannot take it yet may answer
  // VFW_E_ENUM_OUT_OF_SYNC (0x80040203); the caller then retries.
  STDMETHOD(MediaReceive)(BSTR bsChannelID, IUnknown* pSender, IKFrame_I* pFrame) = 0;  // 3
  // End of stream on a channel; nFlags is passed on unchanged.
  STDMETHOD(MediaEnd)(BSTR bsChannelID, IUnknown* pSender, INT nFlags) = 0;  // 4
  // Start (non-zero) or end (zero) of a flush on a channel.
  STDMETHOD(MediaFlush)(BSTR bsChannelID, IUnknown* pSender, BOOL bBegin) = 0;  // 5

 protected:
  ~IKReceiver_I() = default;
};
CALDRE_DEFINE_UUID(IKReceiver_I, 0x3AC3E500, 0x73AF, 0x4C77, 0x90, 0x49, 0x69, 0xD8, 0xFA, 0x75, 0x31, 0x07);  // {3AC3E500-73AF-4C77-9049-69D8FA753107}

// ---------------------------------------------------------------------------
// IKSender_I: the sender part of a sending object (its output channels,
// name, plug-ins). Slots 8 and 11-13 belong to the object's proxy part; a
// plain sender part answers E_NOTIMPL there.
// ---------------------------------------------------------------------------
struct IKSender_I : public IUnknown {
  // Connects the receiver (it must answer IKReceiver_I) under the channel
  // id, or replaces the receiver and parameters of that channel. bsParams:
  // attribute list ("rate_control", "disconnect-type", "video", "audio").
  // *pbFrameSent (optional): 1 once a frame was sent since the last end.
  STDMETHOD(SenderChannelAdd)(IUnknown* pReceiver, BSTR bsChannelID, BSTR bsParams, INT* pbFrameSent) = 0;  // 3
  STDMETHOD(SenderChannelRemove)(BSTR bsChannelID) = 0;  // 4
  STDMETHOD(SenderChannelGetCount)(INT* pnCount) = 0;  // 5
  STDMETHOD(SenderChannelGetByIndex)(INT nIndex, BSTR* pbsChannelID, BSTR* pbsParams) = 0;  // 6
  STDMETHOD(SenderNameGet)(BSTR* pbsName) = 0;  // 7
  // The object's output format (48 + 16 bytes); each record may be null.
  STDMETHOD(SenderFormatGet)(K_VID_PROPS* pVidProps, K_AUD_PROPS* pAudProps) = 0;  // 8
  STDMETHOD(SenderPluginSet)(IUnknown* pPlugin, LONGLONG llUserData) = 0;  // 9
  STDMETHOD(SenderPluginRemove)(IUnknown* pPlugin) = 0;  // 10
  STDMETHOD(SenderIsProxy)() = 0;  // 11
  // Claims the name (bExact: that name or nothing, else numbered when
  // taken); the final name comes back in *pbsName.
  STDMETHOD(SenderNameSet)(BSTR* pbsName, INT bExact) = 0;  // 12
  STDMETHOD(SenderExternalAccessSet)(INT bEnable) = 0;  // 13

 protected:
  ~IKSender_I() = default;
};
CALDRE_DEFINE_UUID(IKSender_I, 0x405A06D5, 0xEC0F, 0x4891, 0xBC, 0x43, 0x72, 0x54, 0xA2, 0xC8, 0xAE, 0xCA);  // {405A06D5-EC0F-4891-BC43-7254A2C8AECA}

// ---------------------------------------------------------------------------
// IKPacker_I: the life cycle of an object's packer part (its input), built on
// IKObject_I. AddRef, Release and QueryInterface are the owning object's.
// ---------------------------------------------------------------------------
struct IKPacker_I : public IKObject_I {
  // Leaves the stopped state; a non-null receiver becomes the output
  // receiver (as PackerReceiverSet(receiver, FALSE)).
  STDMETHOD(PackerStart)(IUnknown* pReceiver) = 0;  // 3
  // Stops, ends and drops the output receiver, waits a short while for
  // deliveries in flight and drops every audio input.
  STDMETHOD(PackerStop)() = 0;  // 4
  // Replaces the output receiver (S_FALSE when it is the same object); the
  // old one gets MediaEnd unless bKeepOldRunning, the new one a flush end.
  STDMETHOD(PackerReceiverSet)(IUnknown* pReceiver, BOOL bKeepOldRunning) = 0;  // 5
  // The output format; either pointer may be null.
  STDMETHOD(PackerFormatGet)(K_VID_PROPS* pVidProps, K_AUD_PROPS* pAudProps) = 0;  // 6
  // eKS_Stopped or eKS_Running and the output receiver (either pointer may
  // be null); S_FALSE without a receiver.
  STDMETHOD(PackerStateGet)(eKState* peState, IUnknown** ppReceiver) = 0;  // 7
  // E_NOTIMPL.
  STDMETHOD(PackerReserved)(void* pReserved1, void* pReserved2) = 0;  // 8
  // The sender named towards the output receiver (null: the object), the
  // only sender accepted for non-live frames (null: any), the channel id
  // used towards the output receiver, and whether one audio input together
  // with a video channel counts as mixing.
  STDMETHOD(PackerSourceSet)(BOOL bMixWithVideo, IUnknown* pSenderOverride, IUnknown* pSource, BSTR bsName) = 0;  // 9
  // Announces a channel's format (the sender is not used).
  STDMETHOD(PackerFormatCheck)(BSTR bsChannelID, IUnknown* pSender, K_AV_PROPS* pAVProps) = 0;  // 10

 protected:
  ~IKPacker_I() = default;
};
CALDRE_DEFINE_UUID(IKPacker_I, 0x9AD7D3B6, 0x7016, 0x4C5C, 0xBC, 0xF0, 0x89, 0xB4, 0x74, 0x7B, 0x46, 0xEC);  // {9AD7D3B6-7016-4C5C-BCF0-89B4747B46EC}

// ---------------------------------------------------------------------------
// IKSource_I: the internal source interface of a pull source. Its table
// starts with IKSource's; callers reach it through the IKSource pointer.
// Slots 7-9 are the object's external-client operations (IKXExternal's,
// same arguments and results), so one implementation serves both tables.
// ---------------------------------------------------------------------------
struct IKSource_I : public IKSource {
  // Creates the reader when *pllReaderID is 0 (its id comes back) and keeps
  // it; E_POINTER for a null pointer; S_FALSE.
  STDMETHOD(SourceReaderKeep)(LONGLONG* pllReaderID) = 0;  // 5
  // 0: the default reader. HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an
  // unknown id; S_FALSE.
  STDMETHOD(SourceReaderRemove)(LONGLONG llReaderID) = 0;  // 6
  STDMETHOD(ExternalClientAdd)(DWORD dwProcessId) = 0;         // 7
  STDMETHOD(ExternalClientRemove)(DWORD dwProcessId) = 0;      // 8
  STDMETHOD(ExternalClientsCheck)(HANDLE* phNoClients) = 0;    // 9

 protected:
  ~IKSource_I() = default;
};
CALDRE_DEFINE_UUID(IKSource_I, 0xF0C68866, 0x1BEA, 0x4DDE, 0xB0, 0xFA, 0x11, 0xA3, 0xFB, 0x89, 0xFD, 0xFA);  // {F0C68866-1BEA-4DDE-B0FA-11A3FB89FDFA}

// ---------------------------------------------------------------------------
// IKXSource_I: the frame-level internal source interface (the capture
// objects of the device plug-ins answer it). Reader flags come as a text:
// "remove_reader", or any of "sync_reader", "flush_reader", "get_events"
// and "buffers=<n>". Slots 5-9 are IKSource_I's 5-9.
// ---------------------------------------------------------------------------
struct IKXSource_I : public IUnknown {
  // The default reader's next frame.
  STDMETHOD(SourceFrameGetDefault)(IKXFrame** ppFrame, LONGLONG llMaxWait, BSTR bsFlags) = 0;  // 3
  STDMETHOD(SourceFrameGetByFlags)(LONGLONG* pllReaderID, IKXFrame** ppFrame, LONGLONG llMaxWait,
                                   BSTR bsFlags) = 0;  // 4
  STDMETHOD(SourceReaderKeep)(LONGLONG* pllReaderID) = 0;    // 5
  STDMETHOD(SourceReaderRemove)(LONGLONG llReaderID) = 0;    // 6
  STDMETHOD(ExternalClientAdd)(DWORD dwProcessId) = 0;       // 7
  STDMETHOD(ExternalClientRemove)(DWORD dwProcessId) = 0;    // 8
  STDMETHOD(ExternalClientsCheck)(HANDLE* phNoClients) = 0;  // 9
  // The format of the last frame; HRESULT_FROM_WIN32(ERROR_EMPTY) when none.
  STDMETHOD(SourceFormatGet)(K_AV_PROPS* pAVProps) = 0;  // 10
  // Wakes every waiting reader.
  STDMETHOD(SourceReadersWake)() = 0;  // 11

 protected:
  ~IKXSource_I() = default;
};
CALDRE_DEFINE_UUID(IKXSource_I, 0x29FBF862, 0x22FA, 0x4262, 0x99, 0x27, 0xCF, 0x54, 0x77, 0xE0, 0xF1, 0x2E);  // {29FBF862-22FA-4262-9927-CF5477E0F12E}

// ---------------------------------------------------------------------------
// IKAudio_I: an object's audio part as its tracks see it. A track calls it
// without holding its own lock, naming itself by its IUnknown (the pointer
// its owner compares, not a reference); every operation holds the owner's
// track-list lock exclusively. Not in the registered type library: tracks
// and their owner meet in one process.
// ---------------------------------------------------------------------------
struct IKAudio_I : public IUnknown {
  // The track's mode; in the two add-to modes also the track (list
  // position) its audio is added to and the gain of that addition in dB.
  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) for a track not listed.
  STDMETHOD(TrackModeSet_I)(IUnknown* pTrack, eKAudioTrackMode eMode, INT nAddToTrack, DOUBLE dblAddGainDb) = 0;  // 3
  // The track's output channel count (0 or less: its input count).
  STDMETHOD(TrackChannelsSet_I)(IUnknown* pTrack, INT nOutputChannels) = 0;  // 4
  // Moves the track to a list position (clamped into the list).
  STDMETHOD(TrackOrderSet_I)(IUnknown* pTrack, INT nOrder) = 0;  // 5
  STDMETHOD(TrackOrderGet_I)(IUnknown* pTrack, INT* pnOrder) = 0;  // 6

 protected:
  ~IKAudio_I() = default;
};
CALDRE_DEFINE_UUID(IKAudio_I, 0xF15FC181, 0x7D30, 0x4850, 0x9B, 0xBD, 0x88, 0x2A, 0x52, 0x58, 0x22, 0x09);  // {F15FC181-7D30-4850-9BBD-882A52582209}

// ---------------------------------------------------------------------------
// IKXDecoder_I: the one-packet decode of a decoder object (the decoder
// module's KXDecoderFFM, which the sink input calls for MJPEG samples).
// ---------------------------------------------------------------------------
struct IKXDecoder_I : public IUnknown {
  // Decodes one packet (an object answering IKXPacket, its stream
  // description giving the codec by name and the picture size). nStream -1:
  // the packet's own stream; pReserved must be null. *ppFrame receives the
  // decoded picture (times: the packet's, in its stream time base; a time
  // base of 0/0 takes them as 100-ns units), or null with S_FALSE when the
  // packet gave none. bsProps: attribute list ("attach_packets=true").
  STDMETHOD(DecodePacket)(IUnknown* pPacket, INT nStream, IUnknown* pReserved, IKXFrame** ppFrame,
                          BSTR bsProps) = 0;  // 3

 protected:
  ~IKXDecoder_I() = default;
};
CALDRE_DEFINE_UUID(IKXDecoder_I, 0xD1116071, 0x9FF9, 0x4BAA, 0xB3, 0x24, 0x87, 0xBD, 0x91, 0xA3, 0x72, 0x79);  // {D1116071-9FF9-4BAA-B324-87BD91A37279}

// ---------------------------------------------------------------------------
// Direct3D 11 textures of the frame path. The platform's types are declared
// here by name only: the type library needs no Direct3D header.
// ---------------------------------------------------------------------------
struct ID3D11Device;
struct ID3D11Texture2D;
struct D3D11_TEXTURE2D_DESC;

// The base of every private-data key on Direct3D objects: a name's bytes
// (at most 15 with its NUL) are written over its start and the result is
// lower-cased up to the first zero byte. The same in every module that
// reads or writes these private data ("PixelFormat", "_query_",
// "_fqurhaz_gDu8_").
inline constexpr GUID kDX11PrivateDataBaseKey{
    0x101E6451, 0xEDFB, 0x4F1C, {0x92, 0x16, 0x16, 0x99, 0xF9, 0x5C, 0xC9, 0x97}};  // {101E6451-EDFB-4F1C-9216-1699F95CC997}

// IDX11Texture: a frame's picture in a Direct3D 11 texture, with the
// frame's video format and time.
struct IDX11Texture : public IUnknown {
  // The texture with a reference (null when none is held); E_POINTER for no out.
  STDMETHOD(DXTextureGet)(ID3D11Texture2D** ppTexture) = 0;  // 3
  // The allocator the texture carries as "_fqurhaz_gDu8_";
  // HRESULT_FROM_WIN32(ERROR_EMPTY) when none (or no texture).
  STDMETHOD(DXAllocatorGet)(IUnknown** ppAllocator) = 0;  // 4
  // The 48-byte time and video format kept with the texture (null clears).
  STDMETHOD(DXTimeSet)(const K_TIME* pTime) = 0;  // 5
  STDMETHOD(DXTimeGet)(K_TIME* pTime) = 0;        // 6
  STDMETHOD(DXVidPropsSet)(const K_VID_PROPS* pVidProps) = 0;  // 7
  // The format derived from the texture, completed by the kept one;
  // bByTextureFormat reads the texture's own format (not "PixelFormat").
  STDMETHOD(DXVidPropsGet)(K_VID_PROPS* pVidProps, INT bByTextureFormat) = 0;  // 8

 protected:
  ~IDX11Texture() = default;
};
CALDRE_DEFINE_UUID(IDX11Texture, 0x0B00587B, 0xA792, 0x41B5, 0xB7, 0xD5, 0x16, 0x1B, 0x56, 0x83, 0x2E, 0x81);  // {0B00587B-A792-41B5-B7D5-161B56832E81}

// IDX11TextureAllocator: the runtime's pool of textures ("allocator.gpu").
// A texture it hands out carries the allocator as private data
// "_fqurhaz_gDu8_" and goes back to it with TextureFree.
struct IDX11TextureAllocator : public IUnknown {
  STDMETHOD(TextureAlloc)(ID3D11Device* pDevice, const D3D11_TEXTURE2D_DESC* pDesc,
                          ID3D11Texture2D** ppTexture) = 0;  // 3
  STDMETHOD(TextureFree)(ID3D11Texture2D* pTexture) = 0;    // 4

 protected:
  ~IDX11TextureAllocator() = default;
};
CALDRE_DEFINE_UUID(IDX11TextureAllocator, 0xA900917B, 0x5F04, 0x496E, 0xA7, 0xED, 0x03, 0x3A, 0x6F, 0xE8, 0x1E, 0x05);  // {A900917B-5F04-496E-A7ED-033A6FE81E05}

// ---------------------------------------------------------------------------
// IKContainer_I: between a stream item and what holds it (the composer for
// its streams, an item for its breaks). The item asks its container first
// when a client drives it; 0x80040203 means "not handled here: act yourself".
// The first argument of every operation is the item that asks.
// ---------------------------------------------------------------------------
struct IKItem;
struct IKContainer_I : public IUnknown {
  // The item's start time or content changed (its container re-times it).
  STDMETHOD(ContainerItemStartTimeSet)(IKItem* _pItem) = 0;
  // _dblPos: seconds, already corrected by the item for its breaks.
  STDMETHOD(ContainerFilePosSet)(IKItem* _pItem, DOUBLE _dblPos, DOUBLE _dblPreroll) = 0;
  STDMETHOD(ContainerFileRateSet)(IKItem* _pItem, DOUBLE _dblRate) = 0;
  STDMETHOD(ContainerFilePlayStart)(IKItem* _pItem) = 0;
  STDMETHOD(ContainerFilePlayPause)(IKItem* _pItem, DOUBLE _dblTime) = 0;
  STDMETHOD(ContainerFilePlayStop)(IKItem* _pItem, DOUBLE _dblTime) = 0;
  STDMETHOD(ContainerFileStateGet)(IKItem* _pItem, eKState* _peState, DOUBLE* _pdblTime) = 0;
  // _bsParam: "pixel_format=..." (default ARGB32).
  STDMETHOD(ContainerFileFrameGet)(IKItem* _pItem, IKFrame** _ppFrame, BSTR _bsParam) = 0;
  // The container's output frame rate in frames per second (0: unknown).
  STDMETHOD_(DOUBLE, ContainerFrameRateGet)(IKItem* _pItem) = 0;

 protected:
  ~IKContainer_I() = default;
};
CALDRE_DEFINE_UUID(IKContainer_I, 0x8F882172, 0xB37A, 0x40AA, 0x8F, 0x94, 0x57, 0xF6, 0x71, 0x43, 0x19, 0x64);  // {8F882172-B37A-40AA-8F94-57F671431964}

// ---------------------------------------------------------------------------
// IKContainerLink_I: answered by outside source objects (live inputs,
// playlists) that want to know the container of the item around them. The
// item calls it with its container when it attaches the object, and with
// none when it lets the object go.
// ---------------------------------------------------------------------------
struct IKContainerLink_I : public IUnknown {
  // _pContainer: the container's IKContainer_I, or null; _bStream: the item
  // is a composer stream.
  STDMETHOD(ContainerLinkSet)(IUnknown* _pContainer, INT _bStream) = 0;

 protected:
  ~IKContainerLink_I() = default;
};
CALDRE_DEFINE_UUID(IKContainerLink_I, 0x888E762E, 0xD408, 0x4DF7, 0x9B, 0x09, 0x60, 0xCF, 0x78, 0x7C, 0xBF, 0x76);  // {888E762E-D408-4DF7-9B09-60CF787CBF76}

// IKSinkDS: the sink filter at the end of the engine's filter graphs. One
// method: binds a reading object (its IKReceiver_I) as the receiver of the
// filter's frames, the object passed as the sender of each frame (none: the
// filter itself), and whether the filter makes an outside proxy receiver
// when it joins a graph unbound. No receiver and no sender unbinds.
struct IKSinkDS : public IUnknown {
  STDMETHOD(SinkReceiverSet)(IUnknown* pReceiverObject, IUnknown* pSender, INT bCreateProxy) = 0;  // 3

 protected:
  ~IKSinkDS() = default;
};
CALDRE_DEFINE_UUID(IKSinkDS, 0x6E2B8C41, 0x3F7D, 0x4A09, 0x8B, 0x5E, 0x91, 0xC4, 0x2D, 0x7A, 0x06, 0xF3);  // {6E2B8C41-3F7D-4A09-8B5E-91C42D7A06F3}

// ---------------------------------------------------------------------------
// IKSourceFactory_I: what the composer module makes for the outside source
// modules (the playlist, the file class), which cannot make the module's own
// file sources and items (those are never registered). Served by the
// internal class KSourceFactory_I of the composer module.
//
// An anchor stands for a container (its IKContainer_I, held without a
// reference): entries made with it call their container through it, and the
// container lets go of the anchor (its last release) before it goes, after
// which the entries find no container.
// ---------------------------------------------------------------------------
struct IKSourceFactory_I : public IUnknown {
  // A new file source, asked for IUnknown.
  STDMETHOD(FactoryFileSourceCreate)(IUnknown** _ppSource) = 0;                              // 3
  // An anchor for `_pContainer` (its IKContainer_I).
  STDMETHOD(FactoryAnchorCreate)(IUnknown* _pContainer, IUnknown** _ppAnchor) = 0;           // 4
  // An entry item (not a stream) around `_pObject`, else around a new inner
  // object for `_bsPath` by the kind rule: "live" in the parameters makes a
  // live input, "playlist" or a playlist text or file a playlist (its
  // entries added from the path; none is HRESULT_FROM_WIN32(1006)), anything
  // else a file source with "object::auto_start" false given the name and
  // the parameters. `_pAnchor` may be null (no container).
  STDMETHOD(FactoryEntryCreate)(IUnknown* _pObject, BSTR _bsPath, BSTR _bsParams, IUnknown* _pAnchor,
                                IKItem** _ppItem) = 0;                                        // 5
  // A command item (ItemCommandSet(_bsCommand, _bsParams, _pTarget));
  // E_INVALIDARG for an empty command.
  STDMETHOD(FactoryCommandCreate)(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget, IUnknown* _pAnchor,
                                  IKItem** _ppItem) = 0;                                      // 6
  // The entries as one document: a "playlist" element with one entry per
  // item in the given order (items that fail are skipped). `_bsParams`:
  // the save parameters as attributes ("path", "short_xml",
  // "export_playlist", "relative_path"), may be null.
  STDMETHOD(FactoryEntriesSave)(INT _nCount, IKItem** _ppItems, BSTR _bsParams, BSTR* _pbsText) = 0;  // 7
  // The entries of a document ("file", "live", "playlist", "command"
  // elements: the top-level ones, or the children of a single element that
  // holds entries, such as a saved list). With `_ppItems` null only the count is told;
  // otherwise at most `_nMax` items are made, each with one reference.
  // Entries with one written "ref_id" share their inner object. Entries
  // that fail are skipped. E_INVALIDARG for text that does not parse.
  STDMETHOD(FactoryEntriesLoad)(BSTR _bsText, BSTR _bsParams, IUnknown* _pAnchor, INT _nMax, IKItem** _ppItems,
                                INT* _pnCount) = 0;                                           // 8
  // Whether `_bsSource` is playlist text or names a playlist file; with
  // `_pbsText` the text (a file's content) is handed out. S_OK or S_FALSE.
  STDMETHOD(PlaylistTextDetect)(BSTR _bsSource, BSTR* _pbsText) = 0;                          // 9

 protected:
  ~IKSourceFactory_I() = default;
};
CALDRE_DEFINE_UUID(IKSourceFactory_I, 0x3D36863E, 0x22F0, 0x40F2, 0x9C, 0x88, 0x1F, 0x67, 0xC1, 0x8D, 0x37, 0x97);  // {3D36863E-22F0-40F2-9C88-1F67C18D3797}
