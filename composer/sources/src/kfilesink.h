// CCoKFileSink_I: the reader of the file object fed by another running
// object ("ondaxis://name", "od://name"). It finds the sender by name,
// connects one input channel of its receiver to it (push, or pull when
// "pull_mode" is set: "rate_control" off), and passes every frame into its
// packer re-stamped onto a continuous time line and marked against
// "duration". The receiver is also reachable as IKReceiver, so a client can
// push frames, flushes and ends into the reader directly. It works on the
// file object's own property tree.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <object/propsimpl.h>
#include <runtime/average.h>
#include <runtime/synchro.h>
#include <transport/packer.h>
#include <transport/receiver.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

class ATL_NO_VTABLE CCoKFileSink_I : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IKPropsImpl<CCoKFileSink_I, IKPropsDual>,
                                     public IKPackerImpl<CCoKFileSink_I>,
                                     public IKReceiverImpl<CCoKFileSink_I>,
                                     public IKFile {
  using Packer = IKPackerImpl<CCoKFileSink_I>;
  using Receiver = IKReceiverImpl<CCoKFileSink_I>;

 public:
  CCoKFileSink_I() { m_bPassThrough = 1; }

  BEGIN_COM_MAP(CCoKFileSink_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY2(IKReceiver_I, Receiver)  // senders push into the receiver part
  COM_INTERFACE_ENTRY(IKReceiver)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  void FinalRelease();
  XMLParse::XMLNodePtr PropsNodeGet() const { return PropsRootGet(); }

  // --- IKPacker_I --------------------------------------------------------------
  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override;
  STDMETHOD(PackerStop)() override;
  STDMETHOD(PackerReceiverSet)(IUnknown* _pReceiver, BOOL _bKeepOldRunning) override;
  STDMETHOD(PackerFormatGet)(K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) override;

  // --- the receiver part's owner hooks -------------------------------------------
  HRESULT ReceiverFrameIntake(BSTR, IKFrame_I* frame) { return SinkFramePut(frame); }
  HRESULT ReceiverPackerEnd();
  HRESULT ReceiverPackerFlush();

  // --- IKFile -----------------------------------------------------------------------
  STDMETHOD(FileNameSet)(BSTR _bsFileName, BSTR _bsParams) override;
  STDMETHOD(FileNameGet)(BSTR* _pbsFileName) override;
  STDMETHOD(FileInOutSet)(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGet)(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) override;
  STDMETHOD(FilePosSet)(DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(FilePosGet)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePlayStart)() override { return S_OK; }
  STDMETHOD(FilePlayPause)(DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(FilePlayStop)(DOUBLE) override { return S_OK; }
  STDMETHOD(FileStateGet)(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(FileRateSet)(DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(FileRateGet)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGet)(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) override;
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  // --- the reader's operations ----------------------------------------------------
  HRESULT SinkConnect();
  void SinkDisconnect();
  HRESULT SinkFramePut(IKFrame_I* frame);

 private:
  CComBSTR NameCopy();
  CRWSynchroLiteRW m_readerLock;
  CAutoCritSec m_nameLock;
  CComBSTR m_fileName;
  CAutoCritSec m_senderLock;
  CComPtr<IKSender_I> m_sender;
  CComBSTR m_channelId;
  CAutoCritSec m_timeLock;
  KTimeCorrector m_corrector;
  KAverageTime m_makeLocalTime{30};  // frames taken over from another process
};

// The reader of the table: made on the file object's property root.
HRESULT FileSinkReaderCreate(IUnknown* settings, IUnknown** reader);
// The sender name of an "ondaxis://" or "od://" source (any case), without
// a trailing "/" or "\"; false for any other name.
bool ObjectSourceName(const OLECHAR* name, CComBSTR& sender);
