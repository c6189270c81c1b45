// Frame transport between objects: the senders of the process, pull sources,
// receivers with input channels, and the frame-level source and receiver of
// device plug-ins and the page overlay. Waits are 64-bit counts of 100 ns;
// channel ids are BSTRs compared case-sensitively (null equals empty).
#pragma once

#include <unknwn.h>
#include <oaidl.h>

#include "typelib/types.h"
#include "typelib/frames.h"

// ---------------------------------------------------------------------------
// IKSenders (runtime object and receivers): the named senders running in the
// process.
// ---------------------------------------------------------------------------
struct IKSenders : public IUnknown {
  // Gathers the list afresh; pnCount may be null.
  STDMETHOD(SendersGetCount)(INT* pnCount) = 0;
  // Each out-parameter may be null.
  STDMETHOD(SendersGetByIndex)(INT nIndex, BSTR* pbsName, K_VID_PROPS* pVidProps, K_AUD_PROPS* pAudProps) = 0;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for an unknown name.
  STDMETHOD(SendersGet)(BSTR bsName, IUnknown** ppSender) = 0;

 protected:
  ~IKSenders() = default;
};
CALDRE_DEFINE_UUID(IKSenders, 0x581EBF25, 0xF61A, 0x4370, 0xA1, 0x57, 0x25, 0xE9, 0xD4, 0x7E, 0x26, 0xBF);  // {581EBF25-F61A-4370-A157-25E9D47E26BF}

// ---------------------------------------------------------------------------
// IKSource: reading an object's frames on the reader's own thread. Each
// reader has a 64-bit id; id 0 creates a reader and returns its id.
// ---------------------------------------------------------------------------
struct IKSource : public IUnknown {
  // The default reader; llMaxWait -1 waits without limit. Any failure
  // answers S_FALSE with the frame untouched. Bits 8-15 of nFlags: the
  // reader's depth.
  STDMETHOD(SourceFrameGet)(LONGLONG llMaxWait, IKFrame** ppFrame, INT nFlags) = 0;
  // ppFrame null registers or looks up the reader only; eFGT_Remove removes it.
  STDMETHOD(SourceFrameGetEx)(LONGLONG* pllReaderID, LONGLONG llMaxWait, IKFrame** ppFrame, eFrameGetFlags eFlags) = 0;

 protected:
  ~IKSource() = default;
};
CALDRE_DEFINE_UUID(IKSource, 0x446A85D3, 0x9C75, 0x42B9, 0xB9, 0x98, 0xD6, 0xA9, 0x82, 0x1B, 0x89, 0x48);  // {446A85D3-9C75-42B9-B998-D6A9821B8948}

// ---------------------------------------------------------------------------
// IKReceiver: connecting senders to a receiving object. A sender that only
// offers IKSource (or any sender with "pull_mode" set) is pulled instead of
// pushing.
// ---------------------------------------------------------------------------
struct IKReceiver : public IUnknown {
  // *pbsChannelID null or empty: an id is made ("auto-ch-000" ...) and
  // returned. bsParams: attribute list of the channel.
  STDMETHOD(ReceiverChannelAdd)(IUnknown* pSender, BSTR* pbsChannelID, BSTR bsParams) = 0;
  // An empty name stands for the first running sender.
  STDMETHOD(ReceiverChannelAddByName)(BSTR bsSenderName, BSTR* pbsChannelID, BSTR bsParams) = 0;
  STDMETHOD(ReceiverChannelRemove)(BSTR bsChannelID) = 0;
  STDMETHOD(ReceiverChannelGetCount)(INT* pnCount) = 0;
  // Each out-parameter may be null: the id, the current sender's name, the
  // name of the sender it replaced, and the channel's parameters.
  STDMETHOD(ReceiverChannelGetByIndex)(INT nIndex, BSTR* pbsChannelID, BSTR* pbsSenderName, BSTR* pbsTransName,
                                       BSTR* pbsParams) = 0;
  STDMETHOD(ReceiverPutFrame)(BSTR bsChannelID, IKFrame* pFrame) = 0;
  STDMETHOD(ReceiverPutFlush)(BSTR bsChannelID) = 0;
  STDMETHOD(ReceiverPutEOS)(BSTR bsChannelID, INT bRemoveChannel) = 0;

 protected:
  ~IKReceiver() = default;
};
CALDRE_DEFINE_UUID(IKReceiver, 0xC3A5C115, 0x439D, 0x4463, 0xB0, 0xA7, 0x14, 0xA6, 0x23, 0x5E, 0xBB, 0xEB);  // {C3A5C115-439D-4463-B0A7-14A6235EBBEB}

// ---------------------------------------------------------------------------
// IKXSource: a frame-level source that converts on request (the overlay's
// page source). bsPropsList: name='value' pairs for the pull.
// ---------------------------------------------------------------------------
struct IKXSource : public IUnknown {
  STDMETHOD(KXSourceFormatGet)(K_AV_PROPS* pAVProps) = 0;
  STDMETHOD(KXSourceFrameGet)(LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) = 0;
  STDMETHOD(KXSourceFrameGetConverted)(const K_AV_PROPS* pAVProps, LONGLONG llMaxWait, IKXFrame** ppFrame,
                                       BSTR bsPropsList) = 0;
  STDMETHOD(KXSourceFrameGetByTime)(double dblTime, LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) = 0;
  STDMETHOD(KXSourceFrameGetByIndex)(INT nIndex, LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) = 0;
  STDMETHOD(KXSourceFrameGetConvertedByTime)(const K_AV_PROPS* pAVProps, double dblTime, LONGLONG llMaxWait,
                                             IKXFrame** ppFrame, BSTR bsPropsList) = 0;
  STDMETHOD(KXSourceFrameGetConvertedByIndex)(const K_AV_PROPS* pAVProps, INT nIndex, LONGLONG llMaxWait,
                                              IKXFrame** ppFrame, BSTR bsPropsList) = 0;

 protected:
  ~IKXSource() = default;
};
CALDRE_DEFINE_UUID(IKXSource, 0xD8992FF1, 0xB305, 0x452B, 0x8A, 0x93, 0xF1, 0x67, 0xB4, 0x98, 0x06, 0x78);  // {D8992FF1-B305-452B-8A93-F167B4980678}

// ---------------------------------------------------------------------------
// IKXReceiver: the frame input of an output (playout) object.
// ---------------------------------------------------------------------------
struct IKXReceiver : public IUnknown {
  STDMETHOD(ReceiverFramePut)(IKXFrame* pFrame, LONGLONG llMaxWait, BSTR bsHints) = 0;

 protected:
  ~IKXReceiver() = default;
};
CALDRE_DEFINE_UUID(IKXReceiver, 0xC3BD7B46, 0x70C4, 0x4BCE, 0xA8, 0x0C, 0xE9, 0x0F, 0x30, 0x69, 0xB3, 0xC9);  // {C3BD7B46-70C4-4BCE-A80C-E90F3069B3C9}
