// The frame as a COM object: IKFrame (through IKFrame_I), IKXFrame,
// IKXSideData, IKXFrameGPU and IKXBuffer over the frame core.
#pragma once

#include <unknwn.h>

#include <typelib/frames.h>
#include <typelib/internal.h>

#include "frame.h"

// Asked of an object, this identifier gives the frame core itself (with one
// reference) when the object is a frame of this module.
struct KXFrameCoreTag;
CALDRE_DEFINE_UUID(KXFrameCoreTag, 0xEDD68CC4, 0x461A, 0x4CB6, 0xBB, 0x47, 0x59, 0x04, 0x08, 0x82, 0x11, 0x7A);

namespace kxrt {

class CKXFrame final : public Frame,
                       public IKFrame_I,
                       public IKXFrame,
                       public IKXSideData,
                       public IKXFrameGPU,
                       public IKXBuffer {
 public:
  // Makes every frame of the core a COM frame.
  static void Install();

  // The frame core of an object of this module, with one reference; null
  // for other objects.
  static FrameRef CoreOf(IUnknown* object);
  // The picture of any frame object: frames of this module directly, other
  // frames through IKXFrame (format and system-memory bytes). `keep` holds
  // the picture's memory (or the foreign frame) while the view is used.
  static HRESULT PictureOf(IUnknown* object, PictureView* view, BlockRef* keep, IKXFrame** keepForeign);
  // A frame of this module made from any frame object (a copy of format,
  // time, buffers and side data; objects only when `objects`).
  static HRESULT CopyOf(IUnknown* object, bool objects, FrameRef* out);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return Ref(); }
  STDMETHODIMP_(ULONG) Release() override { return Unref(); }

  // IKFrame
  STDMETHODIMP FrameAVPropsGet(K_AV_PROPS* pAVProps) override;
  STDMETHODIMP FrameAVPropsSet(const K_AV_PROPS* pAVProps) override;
  STDMETHODIMP FrameTimeGet(K_TIME* pTime) override;
  STDMETHODIMP FrameTimeSet(const K_TIME* pTime) override;
  STDMETHODIMP FrameAudioGetBytes(INT* pcbAudio, BYTE** ppbAudio) override;
  STDMETHODIMP FrameVideoGetBytes(INT* pcbVideo, BYTE** ppbVideo) override;
  STDMETHODIMP FrameVideoGetHbitmap(HBITMAP* phBitmap) override;
  STDMETHODIMP FrameVideoSaveToFile(BSTR bsFileName) override;
  STDMETHODIMP FrameAudioSaveToFile(BSTR bsFileName) override;
  STDMETHODIMP FrameDataGetByIndex(INT nIndex, DWORD* pdwFourcc, INT* pcbData, LONGLONG* pllData) override;
  STDMETHODIMP FrameDataGet(DWORD dwFourcc, INT* pcbData, LONGLONG* pllData) override;
  STDMETHODIMP FrameDataSet(DWORD dwFourcc, INT cbData, const BYTE* pbData) override;
  STDMETHODIMP FrameClone(IKFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) override;
  STDMETHODIMP FrameCut(INT nField, const RECT* pRect, IKFrame** ppResult) override;
  STDMETHODIMP FrameConvert(const K_AV_PROPS* pTarget, IKFrame** ppResult, INT* pnFramesRest,
                            BSTR bsPropsList) override;
  STDMETHODIMP FrameOverlay(IUnknown* pOverlay, IUnknown* pMask, INT nPosX, INT nPosY, double dblAlpha,
                            BSTR bsPropsList) override;
  STDMETHODIMP FrameRelease() override;
  // IKFrame_I
  STDMETHODIMP FrameVideoPointerGet(BYTE** ppbVideo) override;
  STDMETHODIMP FrameAudioBytesSet(INT cbAudio, const BYTE* pbAudio) override;
  STDMETHODIMP FrameAllGet(K_TIME* pTime, K_AV_PROPS* pAVProps, INT* pcbAudio, BYTE** ppbAudio, INT* pcbVideo,
                           BYTE** ppbVideo) override;
  STDMETHODIMP FrameAudioReplace(INT cbAudio, const BYTE* pbAudio) override;

  // IKXFrame
  STDMETHODIMP KXGetProcessID(DWORD* pdwProcessID) override;
  STDMETHODIMP KXAVPropsGet(K_AV_PROPS* pAVProps, INT* pnAudioSamples) override;
  STDMETHODIMP KXAVPropsSet(const K_AV_PROPS* pAVProps, BSTR bsRemap) override;
  STDMETHODIMP KXTimeGet(K_TIME* pTime) override;
  STDMETHODIMP KXTimeSet(const K_TIME* pTime) override;
  STDMETHODIMP KXWaitAsync() override { return S_OK; }
  STDMETHODIMP KXAllGet(KX_FRAME_INFO* pInfo) override;
  STDMETHODIMP KXAudioGetBytes(INT* pcbAudio, BYTE** ppbAudio) override;
  STDMETHODIMP KXAudioSet(const K_AUD_PROPS* pAudProps, INT cbAudio, const BYTE* pbAudio) override;
  STDMETHODIMP KXAudioAlloc(const K_AUD_PROPS* pAudProps, INT nSamples) override;
  STDMETHODIMP KXAudioChannelGetBytes(INT nChannel, BOOL bCreate, INT* pcbChannel, BYTE** ppbChannel) override;
  STDMETHODIMP KXAudioChannelsUpdate() override;
  STDMETHODIMP KXAudioGain(BSTR bsChannels, double dblStartDb, double dblEndDb) override;
  STDMETHODIMP KXVideoGetBytes(INT* pcbVideo, BYTE** ppbVideo) override;
  STDMETHODIMP KXClone(IKXFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) override;
  STDMETHODIMP KXCut(INT nField, const RECT* pRect, IKXFrame** ppResult) override;
  STDMETHODIMP KXConvert(const K_AV_PROPS* pTarget, IKXFrame** ppResult, INT* pnFramesRest, BSTR bsPropsList,
                         BSTR bsConverterID) override;
  STDMETHODIMP KXOverlay(IUnknown* pOverlay, IUnknown* pMask, INT nPosX, INT nPosY, double dblAlpha, BSTR bsPropsList,
                         BSTR bsAudioBufferID) override;
  STDMETHODIMP KXOverlayRect(IUnknown* pOverlay, IUnknown* pMask, const KX_RECT* pRect, eKXOverlayFlags eFlags,
                             double dblAlpha, BSTR bsPropsList, BSTR bsAudioBufferID) override;
  STDMETHODIMP KXPrint(BSTR bsText, double dblTextSize, const KX_RECT* pRect, eKXTextFlags eFlags,
                       BSTR bsExtraParams) override;
  STDMETHODIMP KXSave(eKFrameClone eType, INT* pcbBlock, BYTE** ppbBlock) override;
  STDMETHODIMP KXLoad(eKFrameClone eType, INT cbBlock, const BYTE* pbBlock) override;
  STDMETHODIMP KXReserved25() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved26() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved27() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved28() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved29() override { return E_NOTIMPL; }
  // IKXFrame side data and IKXSideData
  STDMETHODIMP KXDataGetByIndex(INT nIndex, BSTR* pbsName, INT* pcbData, LONGLONG* pllData) override;
  STDMETHODIMP KXDataGet(BSTR bsName, INT* pcbData, LONGLONG* pllData) override;
  STDMETHODIMP KXDataSet(BSTR bsName, INT cbData, LONGLONG llData) override;
  STDMETHODIMP KXObjGetByIndex(INT nIndex, BSTR* pbsName, IUnknown** ppObject, BOOL bMakeLocal) override;
  STDMETHODIMP KXObjGet(BSTR bsName, IUnknown** ppObject, BOOL bMakeLocal) override;
  STDMETHODIMP KXObjSet(BSTR bsName, IUnknown* pObject) override;
  STDMETHODIMP KXStrGetByIndex(INT nIndex, BSTR* pbsName, BSTR* pbsValue) override;
  STDMETHODIMP KXStrGet(BSTR bsName, BSTR* pbsValue) override;
  STDMETHODIMP KXStrSet(BSTR bsName, BSTR bsValue) override;
  STDMETHODIMP KXReserved39() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved40() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved41() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved42() override { return E_NOTIMPL; }
  STDMETHODIMP KXReserved43() override { return E_NOTIMPL; }
  STDMETHODIMP KXVideoGetBytesEx(KX_VID_PTR* pVideoPtr) override;

  // IKXFrameGPU: a GPU frame's picture is its texture's own memory.
  STDMETHODIMP KXVideoGetTexture(INT nField, IUnknown** ppTexture, BSTR bsHints) override;
  STDMETHODIMP KXVideoLock(eKXLockType eLockType, eKXCC eFourcc, K_VID_PROPS* pVidProps, KX_VID_PTR* pVideoPtr,
                           BSTR bsHints) override;
  STDMETHODIMP KXVideoUnlock() override;
  STDMETHODIMP KXVideoWaitExecution(BSTR bsHints) override;

  // IKXBuffer
  STDMETHODIMP BufferSharedIdGet(LONGLONG* pllSharedID, DWORD* pdwProcessID, DWORD* pdwFlags) override;

 protected:
  ~CKXFrame() override;

 public:
  CKXFrame();

 private:
  HRESULT OverlayCommon(IUnknown* overlay, IUnknown* mask, int x, int y, int w, int h, double alpha,
                        BSTR propsList, BSTR audioBufferId);
};

}  // namespace kxrt
