// Devices and formats: the device choice of an object, its format lists and
// chosen formats per format slot, and the device and format interfaces of the
// device plug-ins. (Deck control, IKDeckControl, is with the playlist item
// interfaces that forward it.)
#pragma once

#include <unknwn.h>
#include <oaidl.h>

#include "typelib/types.h"

// ---------------------------------------------------------------------------
// IKDevice: the device choice of an object. Devices are listed by kind
// ("video", "video::line-in", "audio", "audio::line-in", "ext_audio" ...);
// nTypesEnum 0 lists the entries of the kind, not the kinds.
// ---------------------------------------------------------------------------
struct IKDevice : public IUnknown {
  STDMETHOD(DeviceGetCount)(INT nTypesEnum, BSTR bsKind, INT* pnCount) = 0;
  STDMETHOD(DeviceGetByIndex)(INT nTypesEnum, BSTR bsKind, INT nIndex, BSTR* pbsName, BSTR* pbsXMLDescription) = 0;
  STDMETHOD(DeviceSet)(BSTR bsKind, BSTR bsName, BSTR bsParams) = 0;
  STDMETHOD(DeviceGet)(BSTR bsKind, BSTR* pbsName, BSTR* pbsXMLDescription) = 0;
  // Shows the device's own settings dialog over a parent window.
  STDMETHOD(DeviceShowProps)(BSTR bsKind, BSTR bsPropsType, LONGLONG llParentWindow) = 0;

 protected:
  ~IKDevice() = default;
};
CALDRE_DEFINE_UUID(IKDevice, 0xAF870657, 0x362E, 0x4A70, 0x9A, 0x01, 0xE9, 0xBA, 0x83, 0xCE, 0xB7, 0xE4);  // {AF870657-362E-4A70-9A01-E9BA83CEB7E4}

// ---------------------------------------------------------------------------
// IKFormat: format lists and chosen formats of an object per format slot
// (eKFT_Input, eKFT_Convert, eKFT_Override, eKFT_Output). Formats are
// numbered from 0; each has a name. A slot outside 0-3 answers E_INVALIDARG.
// ---------------------------------------------------------------------------
struct IKFormat : public IUnknown {
  STDMETHOD(FormatVideoGetCount)(eKFormatType eType, INT* pnCount) = 0;
  STDMETHOD(FormatVideoGetByIndex)(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) = 0;
  STDMETHOD(FormatVideoSet)(eKFormatType eType, const K_VID_PROPS* pVidProps) = 0;
  // pnIndex receives the position of the format in the list, -1 when it is
  // none of the listed ones.
  STDMETHOD(FormatVideoGet)(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) = 0;
  STDMETHOD(FormatAudioGetCount)(eKFormatType eType, INT* pnCount) = 0;
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) = 0;
  STDMETHOD(FormatAudioSet)(eKFormatType eType, const K_AUD_PROPS* pAudProps) = 0;
  STDMETHOD(FormatAudioGet)(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) = 0;

 protected:
  ~IKFormat() = default;
};
CALDRE_DEFINE_UUID(IKFormat, 0x005C3261, 0xEE29, 0x4D5D, 0xA8, 0x0D, 0x29, 0xDE, 0xB7, 0x9E, 0xBF, 0x01);  // {005C3261-EE29-4D5D-A80D-29DEB79EBF01}

// ---------------------------------------------------------------------------
// IKXFormat: the format interface of frame-level objects (device plug-ins);
// the same methods in the same slots as IKFormat.
// ---------------------------------------------------------------------------
struct IKXFormat : public IUnknown {
  STDMETHOD(FormatVideoGetCount)(eKFormatType eType, INT* pnCount) = 0;
  STDMETHOD(FormatVideoGetByIndex)(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) = 0;
  STDMETHOD(FormatVideoSet)(eKFormatType eType, const K_VID_PROPS* pVidProps) = 0;
  STDMETHOD(FormatVideoGet)(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) = 0;
  STDMETHOD(FormatAudioGetCount)(eKFormatType eType, INT* pnCount) = 0;
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) = 0;
  STDMETHOD(FormatAudioSet)(eKFormatType eType, const K_AUD_PROPS* pAudProps) = 0;
  STDMETHOD(FormatAudioGet)(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) = 0;

 protected:
  ~IKXFormat() = default;
};
CALDRE_DEFINE_UUID(IKXFormat, 0x02554199, 0xCCA4, 0x4A5B, 0x8A, 0xFD, 0x14, 0x55, 0x76, 0x99, 0x52, 0x3E);  // {02554199-CCA4-4A5B-8AFD-14557699523E}

// ---------------------------------------------------------------------------
// IKXDevice: the device interface of capture and playout plug-ins. nType 0
// the video lines (outputs), 1 the audio choice, 19 (DeviceGet only) an XML
// description of the whole choice.
// ---------------------------------------------------------------------------
struct IKXDevice : public IUnknown {
  STDMETHOD(DeviceGetCount)(INT nType, INT* pnCount) = 0;
  // pnBusy: -1 for the selected line, else non-zero when the line is in use.
  STDMETHOD(DeviceGetByIndex)(INT nType, INT nIndex, BSTR* pbsName, INT* pnBusy) = 0;
  // bsParams: attribute list stored in the object's properties first.
  STDMETHOD(DeviceSet)(INT nType, INT nIndex, BSTR bsParams) = 0;
  STDMETHOD(DeviceGet)(INT nType, INT* pnIndex, BSTR* pbsName) = 0;
  STDMETHOD(DeviceShowProps)(LONGLONG llParentWindow) = 0;
  // Starts the selected (or the configuration's "video") line.
  STDMETHOD(DeviceOpen)(BSTR bsConfig, BSTR bsParams) = 0;
  STDMETHOD(DeviceClose)() = 0;
  STDMETHOD(DeviceGetInternal)(BSTR bsType, IUnknown** ppObject) = 0;

 protected:
  ~IKXDevice() = default;
};
CALDRE_DEFINE_UUID(IKXDevice, 0x42F49D55, 0xB930, 0x4606, 0xBE, 0xDF, 0xCC, 0x70, 0x10, 0xBA, 0x3C, 0xA9);  // {42F49D55-B930-4606-BEDF-CC7010BA3CA9}
