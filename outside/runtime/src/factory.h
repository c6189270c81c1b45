// The runtime object: the one instance of the class KXFactory in a process.
// It makes frames and packets, keeps the process-wide side data, the saved
// settings, the runtime properties and the usage-event log, and lists the
// senders of the process.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/classes.h>
#include <typelib/frames.h>
#include <transport/names.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "audiorate.h"
#include "sidestore.h"

namespace kxrt {

// One usage event as the runtime object keeps it.
struct UsageEvent {
  std::u16string category, action, label, value;
  bool sync = false;
};

class ATL_NO_VTABLE CKXFactory : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CKXFactory, &CLSID_KXFactory>,
                                 public IKXFactory,
                                 public IKXConfig,
                                 public SideDataItf,
                                 public IKSenders,
                                 public IKProps,
                                 public IKXProps,
                                 public IKXBuffersAllocator,
                                 public IKXFrameService_I {
 public:
  // One object per process: every creation hands out the same one.
  struct SingletonCreator {
    static HRESULT WINAPI CreateInstance(void* outer, REFIID riid, LPVOID* ppv);
  };
  typedef SingletonCreator _CreatorClass;
  DECLARE_REGISTRY_CLASS(u"KXFactory Class", nullptr, nullptr, u"Free")

  BEGIN_COM_MAP(CKXFactory)
  COM_INTERFACE_ENTRY(IKXFactory)
  COM_INTERFACE_ENTRY(IKXConfig)
  COM_INTERFACE_ENTRY(IKXSideData)
  COM_INTERFACE_ENTRY(IKSenders)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXBuffersAllocator)
  COM_INTERFACE_ENTRY(IKXFrameService_I)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // The registry key under HKEY_CURRENT_USER that holds saved settings: one
  // subkey per key path, the attribute list as its default value.
  static constexpr char16_t kSettingsKey[] = u"Software\\Korvane\\Runtime\\Settings";
  // The side-data string that carries usage events, and the log's bound.
  static constexpr char16_t kUsageEventName[] = u"__KV_ANALYTICS_EVENT__";
  static constexpr size_t kUsageLogSize = 256;

  // The usage events kept (oldest first) and how many were posted in all.
  std::vector<UsageEvent> UsageEventsGet(uint64_t* total);

  // IKXFactory
  STDMETHODIMP KXFrameMakeLocal(IUnknown* pFrame, IKXFrame** ppLocal, BOOL bForce) override;
  STDMETHODIMP KXFrameClone(IUnknown* pFrame, IKXFrame** ppClone, eKFrameClone eCloneType, eKXCC eFourcc) override;
  STDMETHODIMP KXFrameCreateFromMem(const K_AV_PROPS* pAVProps, const BYTE* pbVideo, INT nAudioSamples,
                                    const BYTE* pbAudio, IKXFrame** ppFrame, BSTR bsHints) override;
  STDMETHODIMP KXFrameCreateFromFile(BSTR bsFileName, IKXFrame** ppFrame, BSTR bsHints) override;
  STDMETHODIMP KXFrameCreatePlain(INT cbVideo, IKXFrame** ppFrame) override;
  STDMETHODIMP KXFrameCreateFromTexture(const K_AV_PROPS* pAVProps, IUnknown* pTexture, INT nAudioSamples,
                                        const BYTE* pbAudio, IKXFrame** ppFrame, BSTR bsHints) override;
  STDMETHODIMP KXFrameCreateFromFields(const K_AV_PROPS* pAVProps, IUnknown* pField1, IUnknown* pField2,
                                       INT nAudioSamples, const BYTE* pbAudio, IKXFrame** ppFrame,
                                       BSTR bsHints) override;
  STDMETHODIMP KXGetProcessID(DWORD* pdwProcessID) override;

  // IKXConfig
  STDMETHODIMP LoadSettings(BSTR bsKeyName, BSTR* pbsAttributesList) override;
  STDMETHODIMP SaveSettings(BSTR bsKeyName, BSTR bsAttributesList) override;

  // IKXSideData (the rest comes with the store): usage events come in as
  // strings under their own name.
  STDMETHODIMP KXStrSet(BSTR bsName, BSTR bsValue) override;

  // IKSenders
  STDMETHODIMP SendersGetCount(INT* pnCount) override;
  STDMETHODIMP SendersGetByIndex(INT nIndex, BSTR* pbsName, K_VID_PROPS* pVidProps, K_AUD_PROPS* pAudProps) override;
  STDMETHODIMP SendersGet(BSTR bsName, IUnknown** ppSender) override;

  // IKProps and IKXProps (one implementation for both)
  STDMETHODIMP PropsSet(BSTR name, BSTR value) override;
  STDMETHODIMP PropsGet(BSTR name, BSTR* value) override;
  STDMETHODIMP PropsGetCount(BSTR node, INT* count) override;
  STDMETHODIMP PropsGetByIndex(BSTR node, INT index, BSTR* name, BSTR* value, INT* isNode) override;
  STDMETHODIMP PropsRemove(BSTR name) override;
  STDMETHODIMP PropsInfoGet(BSTR name, eKInfoType type, BSTR* info) override;
  STDMETHODIMP PropsOptionGetCount(BSTR name, INT* count) override;
  STDMETHODIMP PropsOptionGetByIndex(BSTR name, INT index, BSTR* value, BSTR* help) override;
  STDMETHODIMP PropsOptionSetByIndex(BSTR name, INT index) override;
  STDMETHODIMP PropsOptionGet(BSTR name, INT* index, BSTR* value, BSTR* help) override;

  // IKXBuffersAllocator
  STDMETHODIMP KXBufferTransferIPC(IKXBuffer* pBuffer, IKXBuffer** ppLocal, eKXTransferFlags eFlags) override;
  STDMETHODIMP KXBufferAllocPacket(const K_STREAM_INFO* pStreamInfo, const K_PACKET_INFO* pPacketInfo,
                                   IUnknown** ppPacket) override;

  // IKXFrameService_I
  STDMETHODIMP FrameServiceReserved3() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved4() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved5() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved6() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved7() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved8() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceCreate(UINT cbBuffer, INT nReserved1, INT nReserved2, IKFrame** ppFrame) override;
  STDMETHODIMP FrameServiceLoad(BSTR bsFileName, IKFrame** ppFrame, BSTR bsOptions) override;

 private:
  struct Prop {
    std::u16string name, value;
    bool readOnly;  // the three names whose values are made when read
  };
  // Property names compared and hashed without regard to ASCII letter case,
  // looked up by view (no copy of the name asked for).
  struct NoCaseHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view name) const noexcept;
  };
  struct NoCaseEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept;
  };
  HRESULT SendersRefreshLocked(INT* count);
  void UsageEventTake(std::u16string_view record);
  // The value of a read-only property, made now.
  std::u16string MadeValue(const std::u16string& name);
  void PropsReindexLocked();

  // The properties in the order they were first set, and where each name is.
  std::mutex propsLock_;
  std::vector<Prop> props_;
  std::unordered_map<std::u16string, size_t, NoCaseHash, NoCaseEqual> propsIndex_;
  std::mutex usageLock_;
  std::deque<UsageEvent> usage_;
  uint64_t usageTotal_ = 0;
  std::mutex sendersLock_;
  std::vector<SenderEntry> senders_;  // the one sender enumeration (transport/names.h)
};

// The converter class: frames converted by the same work as IKXFrame's
// KXConvert; the audio's resampling state is kept per converter identifier
// in the object.
class ATL_NO_VTABLE CKXConverter : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CKXConverter, &CLSID_KXConverter>,
                                   public IKXConverter,
                                   public IKXTransition {
 public:
  DECLARE_NOT_AGGREGATABLE(CKXConverter)
  DECLARE_REGISTRY_CLASS(u"KXConverter Class", nullptr, nullptr, u"Free")
  BEGIN_COM_MAP(CKXConverter)
  COM_INTERFACE_ENTRY(IKXConverter)
  COM_INTERFACE_ENTRY(IKXTransition)
  END_COM_MAP()

  STDMETHODIMP ConverterConvert(BSTR bsConverterID, IKXFrame* pFrame, const K_AV_PROPS* pTarget, IKXFrame** ppResult,
                                INT* pnFramesRest, BSTR bsSettings) override;
  // The mix of two frames at a position (0 the outgoing, 1 the incoming):
  // the type names a wipe of the transform library ("fade" and "mix" the
  // crossfade; "name(a=b ...)" with parameters), the props list adds
  // parameters. The result has the incoming frame's format, time, audio
  // and side data, on the GPU when that frame is. E_INVALIDARG for an
  // unknown type or a frame without a picture.
  STDMETHODIMP KXTransitionProcess(INT nFlags, IUnknown* pFrom, IUnknown* pTo, double dblPosition,
                                   IKXFrame** ppResult, BSTR bsType, BSTR bsPropsList) override;

 private:
  AudioRateStreams streams_;
};

}  // namespace kxrt
