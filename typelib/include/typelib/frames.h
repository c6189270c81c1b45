// Frame-level interfaces: the frame objects, their named side data, GPU
// pictures, shared buffers and packets, the process-wide runtime object that
// makes frames, and the runtime's converter objects.
//
// Frames, buffers and the runtime object are made by the runtime module;
// every other module reaches them only through these interfaces. Frames are
// free-threaded. Sizes of byte blocks are 32-bit; addresses handed out as
// 64-bit values (side data) are LONGLONG.
#pragma once

#include <unknwn.h>
#include <oaidl.h>

#include "typelib/types.h"

struct IKFrame;
struct IKXFrame;

// ---------------------------------------------------------------------------
// IKFrame: the frame as clients and first-generation code see it. Data items
// are keyed by FOURCC ("IMGT", "SRMT", "C608" ...); a size of -1 without data
// removes an item.
// ---------------------------------------------------------------------------
struct IKFrame : public IUnknown {
  STDMETHOD(FrameAVPropsGet)(K_AV_PROPS* pAVProps) = 0;
  STDMETHOD(FrameAVPropsSet)(const K_AV_PROPS* pAVProps) = 0;
  STDMETHOD(FrameTimeGet)(K_TIME* pTime) = 0;
  STDMETHOD(FrameTimeSet)(const K_TIME* pTime) = 0;
  // Each out-parameter may be null.
  STDMETHOD(FrameAudioGetBytes)(INT* pcbAudio, BYTE** ppbAudio) = 0;
  STDMETHOD(FrameVideoGetBytes)(INT* pcbVideo, BYTE** ppbVideo) = 0;
  STDMETHOD(FrameVideoGetHbitmap)(HBITMAP* phBitmap) = 0;
  STDMETHOD(FrameVideoSaveToFile)(BSTR bsFileName) = 0;
  STDMETHOD(FrameAudioSaveToFile)(BSTR bsFileName) = 0;
  STDMETHOD(FrameDataGetByIndex)(INT nIndex, DWORD* pdwFourcc, INT* pcbData, LONGLONG* pllData) = 0;
  STDMETHOD(FrameDataGet)(DWORD dwFourcc, INT* pcbData, LONGLONG* pllData) = 0;
  STDMETHOD(FrameDataSet)(DWORD dwFourcc, INT cbData, const BYTE* pbData) = 0;
  STDMETHOD(FrameClone)(IKFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) = 0;
  // nField: -1 or 0 the whole frame, 1 or 2 one field; pRect null: all of it.
  STDMETHOD(FrameCut)(INT nField, const RECT* pRect, IKFrame** ppResult) = 0;
  STDMETHOD(FrameConvert)(const K_AV_PROPS* pTarget, IKFrame** ppResult, INT* pnFramesRest, BSTR bsPropsList) = 0;
  STDMETHOD(FrameOverlay)(IUnknown* pOverlay, IUnknown* pMask, INT nPosX, INT nPosY, double dblAlpha,
                          BSTR bsPropsList) = 0;
  // Drops the frame's buffers.
  STDMETHOD(FrameRelease)() = 0;

 protected:
  ~IKFrame() = default;
};
CALDRE_DEFINE_UUID(IKFrame, 0xE7CD6249, 0xB293, 0x43C2, 0x8C, 0xF6, 0x3E, 0x1A, 0x7E, 0x13, 0xFF, 0x38);  // {E7CD6249-B293-43C2-8CF6-3E1A7E13FF38}

// ---------------------------------------------------------------------------
// IKXSideData: named items that a frame, the runtime object or any other
// object keeps. A data item is a name with a 32-bit size and a 64-bit value
// (an address of size bytes, or with size 0 a plain number); a size of -1
// without data removes the item. An object item holds an IUnknown; a string
// item a text. Reads by index run from 0 until the call fails.
// ---------------------------------------------------------------------------
struct IKXSideData : public IUnknown {
  STDMETHOD(KXDataGetByIndex)(INT nIndex, BSTR* pbsName, INT* pcbData, LONGLONG* pllData) = 0;
  // A missing name leaves *pcbData and *pllData as they were.
  STDMETHOD(KXDataGet)(BSTR bsName, INT* pcbData, LONGLONG* pllData) = 0;
  STDMETHOD(KXDataSet)(BSTR bsName, INT cbData, LONGLONG llData) = 0;
  STDMETHOD(KXObjGetByIndex)(INT nIndex, BSTR* pbsName, IUnknown** ppObject, BOOL bMakeLocal) = 0;
  STDMETHOD(KXObjGet)(BSTR bsName, IUnknown** ppObject, BOOL bMakeLocal) = 0;
  STDMETHOD(KXObjSet)(BSTR bsName, IUnknown* pObject) = 0;
  STDMETHOD(KXStrGetByIndex)(INT nIndex, BSTR* pbsName, BSTR* pbsValue) = 0;
  STDMETHOD(KXStrGet)(BSTR bsName, BSTR* pbsValue) = 0;
  STDMETHOD(KXStrSet)(BSTR bsName, BSTR bsValue) = 0;

 protected:
  ~IKXSideData() = default;
};
CALDRE_DEFINE_UUID(IKXSideData, 0x64926A84, 0xC913, 0x434A, 0x99, 0xEA, 0xC1, 0x69, 0xE4, 0xB8, 0xC3, 0x30);  // {64926A84-C913-434A-99EA-C169E4B8C330}

// The named data item (KXDataSet) that marks a BGRA picture whose colours
// are premultiplied by its alpha (the page engine's pictures): any value
// other than 0. Blends read such a picture as premultiplied.
inline constexpr OLECHAR kFrameDataAlphaPremultiplied[] = u"alpha.premultiplied";

// ---------------------------------------------------------------------------
// IKXFrame: the frame-level interface every module uses on frames. Slots 4,
// 5, 6, 9, 10, 31 and 44 are fixed; the unnamed slots are kept so that those
// stay where they are and answer E_NOTIMPL.
// ---------------------------------------------------------------------------
struct IKXFrame : public IUnknown {
  STDMETHOD(KXGetProcessID)(DWORD* pdwProcessID) = 0;                          // 3
  STDMETHOD(KXAVPropsGet)(K_AV_PROPS* pAVProps, INT* pnAudioSamples) = 0;      // 4
  // pAVProps null: only the remap; bsRemap a channel map remaps the audio
  // channels, "override" stores the record as it is.
  STDMETHOD(KXAVPropsSet)(const K_AV_PROPS* pAVProps, BSTR bsRemap) = 0;      // 5
  STDMETHOD(KXTimeGet)(K_TIME* pTime) = 0;                                     // 6
  STDMETHOD(KXTimeSet)(const K_TIME* pTime) = 0;                               // 7
  // Waits until the frame's pending asynchronous work is done.
  STDMETHOD(KXWaitAsync)() = 0;                                                // 8
  STDMETHOD(KXAllGet)(KX_FRAME_INFO* pInfo) = 0;                               // 9
  STDMETHOD(KXAudioGetBytes)(INT* pcbAudio, BYTE** ppbAudio) = 0;              // 10
  // Replaces the audio; pbAudio null allocates cbAudio bytes, a null format
  // with 0 bytes removes the audio.
  STDMETHOD(KXAudioSet)(const K_AUD_PROPS* pAudProps, INT cbAudio, const BYTE* pbAudio) = 0;
  STDMETHOD(KXAudioAlloc)(const K_AUD_PROPS* pAudProps, INT nSamples) = 0;
  // The bytes of one channel; bCreate adds the channel when it is missing.
  STDMETHOD(KXAudioChannelGetBytes)(INT nChannel, BOOL bCreate, INT* pcbChannel, BYTE** ppbChannel) = 0;
  // Makes the channel-wise writes part of the frame's audio.
  STDMETHOD(KXAudioChannelsUpdate)() = 0;
  // A gain ramp across the audio; bsChannels null: all channels;
  // "recalc_vu_meters" only measures the levels again.
  STDMETHOD(KXAudioGain)(BSTR bsChannels, double dblStartDb, double dblEndDb) = 0;
  STDMETHOD(KXVideoGetBytes)(INT* pcbVideo, BYTE** ppbVideo) = 0;
  STDMETHOD(KXClone)(IKXFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) = 0;
  STDMETHOD(KXCut)(INT nField, const RECT* pRect, IKXFrame** ppResult) = 0;
  // bsConverterID keeps conversion state per caller.
  STDMETHOD(KXConvert)(const K_AV_PROPS* pTarget, IKXFrame** ppResult, INT* pnFramesRest, BSTR bsPropsList,
                       BSTR bsConverterID) = 0;
  STDMETHOD(KXOverlay)(IUnknown* pOverlay, IUnknown* pMask, INT nPosX, INT nPosY, double dblAlpha,
                       BSTR bsPropsList, BSTR bsAudioBufferID) = 0;
  // Without an overlay frame the rectangle is filled with the "color" of the
  // property list.
  STDMETHOD(KXOverlayRect)(IUnknown* pOverlay, IUnknown* pMask, const KX_RECT* pRect, eKXOverlayFlags eFlags,
                           double dblAlpha, BSTR bsPropsList, BSTR bsAudioBufferID) = 0;
  STDMETHOD(KXPrint)(BSTR bsText, double dblTextSize, const KX_RECT* pRect, eKXTextFlags eFlags,
                     BSTR bsExtraParams) = 0;
  // All items of the kinds named by eType in one block; the caller frees a
  // saved block with CoTaskMemFree.
  STDMETHOD(KXSave)(eKFrameClone eType, INT* pcbBlock, BYTE** ppbBlock) = 0;
  STDMETHOD(KXLoad)(eKFrameClone eType, INT cbBlock, const BYTE* pbBlock) = 0;  // 24
  STDMETHOD(KXReserved25)() = 0;
  STDMETHOD(KXReserved26)() = 0;
  STDMETHOD(KXReserved27)() = 0;
  STDMETHOD(KXReserved28)() = 0;
  STDMETHOD(KXReserved29)() = 0;
  // The frame's side data, as IKXSideData.
  STDMETHOD(KXDataGetByIndex)(INT nIndex, BSTR* pbsName, INT* pcbData, LONGLONG* pllData) = 0;  // 30
  STDMETHOD(KXDataGet)(BSTR bsName, INT* pcbData, LONGLONG* pllData) = 0;                      // 31
  STDMETHOD(KXDataSet)(BSTR bsName, INT cbData, LONGLONG llData) = 0;
  STDMETHOD(KXObjGetByIndex)(INT nIndex, BSTR* pbsName, IUnknown** ppObject, BOOL bMakeLocal) = 0;
  STDMETHOD(KXObjGet)(BSTR bsName, IUnknown** ppObject, BOOL bMakeLocal) = 0;
  STDMETHOD(KXObjSet)(BSTR bsName, IUnknown* pObject) = 0;
  STDMETHOD(KXStrGetByIndex)(INT nIndex, BSTR* pbsName, BSTR* pbsValue) = 0;
  STDMETHOD(KXStrGet)(BSTR bsName, BSTR* pbsValue) = 0;
  STDMETHOD(KXStrSet)(BSTR bsName, BSTR bsValue) = 0;                                          // 38
  STDMETHOD(KXReserved39)() = 0;
  STDMETHOD(KXReserved40)() = 0;
  STDMETHOD(KXReserved41)() = 0;
  STDMETHOD(KXReserved42)() = 0;
  STDMETHOD(KXReserved43)() = 0;
  // The planes of the picture in system memory.
  STDMETHOD(KXVideoGetBytesEx)(KX_VID_PTR* pVideoPtr) = 0;  // 44

 protected:
  ~IKXFrame() = default;
};
CALDRE_DEFINE_UUID(IKXFrame, 0xBDA15226, 0xAF0C, 0x4865, 0x89, 0x91, 0xB2, 0xE9, 0xB6, 0x77, 0x3E, 0x32);  // {BDA15226-AF0C-4865-8991-B2E9B6773E32}

// ---------------------------------------------------------------------------
// IKXFrameGPU: the picture of a frame that lives in GPU textures.
// ---------------------------------------------------------------------------
struct IKXFrameGPU : public IUnknown {
  // The texture of a field (0 the whole frame or the first field, 1 the
  // second); hints "dx11texture=true" asks for the Direct3D 11 texture.
  STDMETHOD(KXVideoGetTexture)(INT nField, IUnknown** ppTexture, BSTR bsHints) = 0;
  // Makes the picture readable or writable by the processor in the given
  // pixel format (eKXCC_Default: the texture's own) until KXVideoUnlock.
  STDMETHOD(KXVideoLock)(eKXLockType eLockType, eKXCC eFourcc, K_VID_PROPS* pVidProps, KX_VID_PTR* pVideoPtr,
                         BSTR bsHints) = 0;
  STDMETHOD(KXVideoUnlock)() = 0;
  // Waits until the GPU work queued on the picture is done.
  STDMETHOD(KXVideoWaitExecution)(BSTR bsHints) = 0;

 protected:
  ~IKXFrameGPU() = default;
};
CALDRE_DEFINE_UUID(IKXFrameGPU, 0x9251B5B5, 0x87F4, 0x473C, 0x96, 0xDE, 0x93, 0x67, 0x5E, 0x28, 0xE9, 0x63);  // {9251B5B5-87F4-473C-96DE-93675E28E963}

// ---------------------------------------------------------------------------
// IKXBuffer: a frame's buffer as it travels between processes.
// ---------------------------------------------------------------------------
struct IKXBuffer : public IUnknown {
  // Each out-parameter may be null.
  STDMETHOD(BufferSharedIdGet)(LONGLONG* pllSharedID, DWORD* pdwProcessID, DWORD* pdwFlags) = 0;

 protected:
  ~IKXBuffer() = default;
};
CALDRE_DEFINE_UUID(IKXBuffer, 0xF4A1EE2F, 0x678D, 0x42D4, 0x8E, 0xF2, 0x56, 0xD8, 0xE1, 0xEA, 0xF7, 0x5D);  // {F4A1EE2F-678D-42D4-8EF2-56D8E1EAF75D}

// ---------------------------------------------------------------------------
// IKXPacket: a compressed packet of an elementary stream.
// ---------------------------------------------------------------------------
struct IKXPacket : public IUnknown {
  STDMETHOD(PacketInfoGet)(K_PACKET_INFO* pInfo) = 0;
  STDMETHOD(PacketTimeGet)(K_TIME* pTime) = 0;
  STDMETHOD(PacketStreamInfoGet)(K_STREAM_INFO* pStreamInfo) = 0;

 protected:
  ~IKXPacket() = default;
};
CALDRE_DEFINE_UUID(IKXPacket, 0x78D1264C, 0x7F1E, 0x4D6D, 0x9A, 0xFC, 0x5A, 0x0B, 0x51, 0x97, 0x8A, 0x95);  // {78D1264C-7F1E-4D6D-9AFC-5A0B51978A95}

// ---------------------------------------------------------------------------
// IKXBuffersAllocator (runtime object): buffers from other processes made
// local, packets for decoders. Results carry one reference for the caller.
// ---------------------------------------------------------------------------
struct IKXBuffersAllocator : public IUnknown {
  STDMETHOD(KXBufferTransferIPC)(IKXBuffer* pBuffer, IKXBuffer** ppLocal, eKXTransferFlags eFlags) = 0;
  STDMETHOD(KXBufferAllocPacket)(const K_STREAM_INFO* pStreamInfo, const K_PACKET_INFO* pPacketInfo,
                                 IUnknown** ppPacket) = 0;

 protected:
  ~IKXBuffersAllocator() = default;
};
CALDRE_DEFINE_UUID(IKXBuffersAllocator, 0xF15409EC, 0x7ECD, 0x43BB, 0x9E, 0x1C, 0xE5, 0x3C, 0x81, 0xDC, 0x23, 0xC3);  // {F15409EC-7ECD-43BB-9E1C-E53C81DC23C3}

// ---------------------------------------------------------------------------
// IKXFactory: the process-wide runtime object. It also answers IKXConfig,
// IKXSideData, IKXBuffersAllocator, IKSenders and the property interfaces.
// New frames carry one reference for the caller.
// ---------------------------------------------------------------------------
struct IKXFactory : public IUnknown {
  // A frame of another process made usable here (always copied with bForce).
  STDMETHOD(KXFrameMakeLocal)(IUnknown* pFrame, IKXFrame** ppLocal, BOOL bForce) = 0;
  // eFourcc 0 keeps the source's pixel format.
  STDMETHOD(KXFrameClone)(IUnknown* pFrame, IKXFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) = 0;
  // Video laid out as the record says; null memory: the frame's own,
  // allocated (hints "no_fill=true": not cleared).
  STDMETHOD(KXFrameCreateFromMem)(const K_AV_PROPS* pAVProps, const BYTE* pbVideo, INT nAudioSamples,
                                  const BYTE* pbAudio, IKXFrame** ppFrame, BSTR bsHints) = 0;
  STDMETHOD(KXFrameCreateFromFile)(BSTR bsFileName, IKXFrame** ppFrame, BSTR bsHints) = 0;
  // A frame with a plain video buffer of cbVideo bytes.
  STDMETHOD(KXFrameCreatePlain)(INT cbVideo, IKXFrame** ppFrame) = 0;
  // A frame over a texture; a null format takes the texture's.
  STDMETHOD(KXFrameCreateFromTexture)(const K_AV_PROPS* pAVProps, IUnknown* pTexture, INT nAudioSamples,
                                      const BYTE* pbAudio, IKXFrame** ppFrame, BSTR bsHints) = 0;
  // An interlaced frame made of two field textures.
  STDMETHOD(KXFrameCreateFromFields)(const K_AV_PROPS* pAVProps, IUnknown* pField1, IUnknown* pField2,
                                     INT nAudioSamples, const BYTE* pbAudio, IKXFrame** ppFrame, BSTR bsHints) = 0;
  STDMETHOD(KXGetProcessID)(DWORD* pdwProcessID) = 0;

 protected:
  ~IKXFactory() = default;
};
CALDRE_DEFINE_UUID(IKXFactory, 0x69D071E1, 0xACF0, 0x4058, 0xBA, 0xA2, 0xE2, 0x68, 0xEF, 0x3A, 0xC5, 0xAE);  // {69D071E1-ACF0-4058-BAA2-E268EF3AC5AE}

// ---------------------------------------------------------------------------
// IKXConfig (runtime object): saved settings, an attribute list per key.
// LoadSettings answers S_FALSE when nothing is stored for the key.
// ---------------------------------------------------------------------------
struct IKXConfig : public IUnknown {
  STDMETHOD(LoadSettings)(BSTR bsKeyName, BSTR* pbsAttributesList) = 0;
  STDMETHOD(SaveSettings)(BSTR bsKeyName, BSTR bsAttributesList) = 0;

 protected:
  ~IKXConfig() = default;
};
CALDRE_DEFINE_UUID(IKXConfig, 0xDA16766C, 0xF372, 0x46D9, 0xAF, 0xDD, 0xED, 0x3C, 0x09, 0x1C, 0x93, 0x60);  // {DA16766C-F372-46D9-AFDD-ED3C091C9360}

// ---------------------------------------------------------------------------
// IKXConverter: the runtime's format converter. One input frame may give
// several results: while *pnFramesRest is above 0, call again without an
// input frame.
// ---------------------------------------------------------------------------
struct IKXConverter : public IUnknown {
  STDMETHOD(ConverterConvert)(BSTR bsConverterID, IKXFrame* pFrame, const K_AV_PROPS* pTarget, IKXFrame** ppResult,
                              INT* pnFramesRest, BSTR bsSettings) = 0;

 protected:
  ~IKXConverter() = default;
};
CALDRE_DEFINE_UUID(IKXConverter, 0x41509DBD, 0xEEE0, 0x4083, 0xA9, 0x34, 0xE0, 0xA9, 0x70, 0x44, 0x25, 0x25);  // {41509DBD-EEE0-4083-A934-E0A970442525}

// ---------------------------------------------------------------------------
// IKXTransition: the runtime converter's GPU transition between two frames at
// a position from 0.0 to 1.0.
// ---------------------------------------------------------------------------
struct IKXTransition : public IUnknown {
  STDMETHOD(KXTransitionProcess)(INT nFlags, IUnknown* pFrom, IUnknown* pTo, double dblPosition,
                                 IKXFrame** ppResult, BSTR bsType, BSTR bsPropsList) = 0;

 protected:
  ~IKXTransition() = default;
};
CALDRE_DEFINE_UUID(IKXTransition, 0xBF6BFB7F, 0x3892, 0x4E16, 0x9A, 0x91, 0xF3, 0xCF, 0xFF, 0x40, 0x87, 0xDA);  // {BF6BFB7F-3892-4E16-9A91-F3CFFF4087DA}
