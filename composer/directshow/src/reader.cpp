// The graph reader.
#include "directshow/reader.h"

#include <atomic>
#include <cmath>
#include <shared_mutex>
#include <thread>

#include <atlbase.h>
#include <atlcom.h>

#include <object/propsimpl.h>
#include <object/usage.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <transport/ksink.h>
#include <transport/packer.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

#include "directshow/filechain.h"

using XMLParse::XMLNodePtr;

namespace {

constexpr DWORD kStopWait = 500;

// The extension of a name's file part, from its last "." ("" when none).
std::u16string ExtensionOf(const std::u16string& name) {
  for (size_t i = name.size(); i-- > 0;) {
    const char16_t c = name[i];
    if (c == u'/' || c == u'\\' || c == u':') break;
    if (c == u'.') return name.substr(i);
  }
  return {};
}

class ATL_NO_VTABLE CCoKFileDS_I : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CThreadEventReceiver,
                                   public IKFile,
                                   public IKPropsImpl<CCoKFileDS_I, IKPropsDual>,
                                   public IKPackerImpl<CCoKFileDS_I> {
 public:
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_NO_REGISTRY()

  BEGIN_COM_MAP(CCoKFileDS_I)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    XMLNodePtr root = PropsRootGet();
    m_chain.DecodeNodeSet(root);
    XMLParse::NodeAttributeStringSet(root.Get(), u"Decode", u"Dshow");
    XMLParse::NodeAttributeBoolSet(root.Get(), u"register-graph", true);
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return m_wake ? S_OK : E_OUTOFMEMORY;
  }
  void FinalRelease() {
    PackerStop();
    if (m_wake) CloseHandle(m_wake);
  }

  // The graph thread's notifications: nothing to do with them here.
  void OnGraphEventFreed(LONG, LONG_PTR, LONG_PTR) override {}

  // ---- IKPacker_I ----
  STDMETHOD(PackerStart)(IUnknown* receiver) override {
    std::unique_lock lock(m_lock);
    if (m_chain.FileName().empty()) return VFW_E_WRONG_STATE;
    if (m_chain.Control().Attached()) return S_FALSE;
    const std::u16string extension = ExtensionOf(m_chain.FileName());
    UsageEventPost(u"DShow_KFile", nullptr, u"Feature", extension.c_str(), nullptr, false);
    HRESULT hr = m_chain.Open(this);
    if (FAILED(hr)) {
      UsageEventPost(u"DShow_KFile_FAILED", nullptr, u"Feature", extension.c_str(), nullptr, false);
      return hr;
    }
    SeekThreadStart();
    if (CComQIPtr<IKSinkDS> sink = m_chain.Sink())
      sink->SinkReceiverSet(static_cast<IKReceiver_I*>(this), nullptr, FALSE);
    lock.unlock();
    double in = 0, out = 0, duration = 0;
    FileInOutGet(&in, &out, &duration);
    lock.lock();
    m_duration = duration;
    hr = IKPackerImpl<CCoKFileDS_I>::PackerStart(receiver);
    if (FAILED(hr)) return hr;
    m_receiver = receiver;
    return S_OK;
  }

  STDMETHOD(PackerStop)() override {
    {
      std::unique_lock lock(m_lock);
      MediaFlush(nullptr, nullptr, TRUE);
      IKPackerImpl<CCoKFileDS_I>::PackerStop();
      m_chain.StopGraph(kStopWait, true);
      m_chain.GraphChainClose();
      m_receiver.Release();
    }
    SeekThreadStop();
    return S_OK;
  }

  STDMETHOD(PackerFormatGet)(K_VID_PROPS* video, K_AUD_PROPS* audio) override {
    std::shared_lock lock(m_lock);
    if (!m_chain.Sink()) return VFW_E_WRONG_STATE;
    return IKPackerImpl<CCoKFileDS_I>::PackerFormatGet(video, audio);
  }

  // ---- IKFile ----
  STDMETHOD(FileNameSet)(BSTR name, BSTR params) override {
    if (!name || !*name) return E_INVALIDARG;
    const UINT length = SysStringLen(name);
    for (UINT i = 0; i < length; ++i)
      if (name[i] == 0) return E_INVALIDARG;
    std::unique_lock lock(m_lock);
    if (m_chain.Control().Attached()) return VFW_E_WRONG_STATE;
    m_chain.FileNameSet(std::u16string(name, length));
    XMLNodePtr root = PropsRootGet();
    if (params && *params) XMLParse::NodeAttributesParse(root.Get(), params, nullptr, false, eKUT_Update, true);
    return S_OK;
  }
  STDMETHOD(FileNameGet)(BSTR* name) override {
    if (!name) return E_POINTER;
    std::shared_lock lock(m_lock);
    const std::u16string& file = m_chain.FileName();
    *name = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHOD(FileInOutSet)(DOUBLE in, DOUBLE out) override {
    if (!std::isfinite(in) || !std::isfinite(out)) return E_INVALIDARG;
    XMLNodePtr root = PropsRootGet();
    XMLParse::NodeAttributeDoubleSet(root.Get(), u"in", std::max(0.0, in));
    XMLParse::NodeAttributeDoubleSet(root.Get(), u"out", out);
    return S_OK;
  }
  STDMETHOD(FileInOutGet)(DOUBLE* in, DOUBLE* out, DOUBLE* duration) override {
    XMLNodePtr root = PropsRootGet();
    double length = 0;
    {
      std::shared_lock lock(m_lock);
      if (CComQIPtr<IMediaSeeking> seeking = m_chain.Sink()) {
        LONGLONG d = 0;
        if (SUCCEEDED(seeking->GetDuration(&d))) length = d / 1e7;
      }
    }
    if (in) *in = XMLParse::NodeAttributeDoubleGet(root.Get(), u"in", 0.0);
    if (out) *out = XMLParse::NodeAttributeDoubleGet(root.Get(), u"out", 0.0);
    if (duration) *duration = length;
    return S_OK;
  }
  STDMETHOD(FilePosSet)(DOUBLE position, DOUBLE) override {
    if (!std::isfinite(position)) return E_INVALIDARG;
    const LONGLONG at = std::max<LONGLONG>(0, std::llround(position * 1e7));
    m_pending.store(at);
    if (m_wake) SetEvent(m_wake);
    return S_OK;
  }
  STDMETHOD(FilePosGet)(DOUBLE* position) override {
    if (!position) return E_POINTER;
    std::shared_lock lock(m_lock);
    CComQIPtr<IMediaSeeking> seeking = m_chain.Sink();
    LONGLONG at = 0;
    if (!seeking || FAILED(seeking->GetCurrentPosition(&at))) return VFW_E_WRONG_STATE;
    *position = at / 1e7;
    return S_OK;
  }
  STDMETHOD(FilePlayStart)() override { return PlayState(State_Running); }
  STDMETHOD(FilePlayPause)(DOUBLE) override { return PlayState(State_Paused); }
  STDMETHOD(FilePlayStop)(DOUBLE) override { return PlayState(State_Stopped); }
  STDMETHOD(FileStateGet)(eKState* state, DOUBLE* remaining) override {
    if (!state) return E_POINTER;
    if (remaining) *remaining = 0;
    std::shared_lock lock(m_lock);
    if (!m_chain.Control().Attached()) {
      *state = eKS_Closed;
      return S_OK;
    }
    OAFilterState s = State_Stopped;
    const HRESULT hr = m_chain.Control().GetState(&s, 0, false);
    if (FAILED(hr)) return hr;
    *state = s == State_Running ? eKS_Running : s == State_Paused ? eKS_Paused : eKS_Stopped;
    return S_OK;
  }
  STDMETHOD(FileRateSet)(DOUBLE rate) override {
    if (!std::isfinite(rate)) return E_INVALIDARG;
    m_rate = rate;
    return S_OK;
  }
  STDMETHOD(FileRateGet)(DOUBLE* rate) override {
    if (!rate) return E_POINTER;
    *rate = m_rate;
    return S_OK;
  }
  STDMETHOD(FileFrameGet)(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

 private:
  HRESULT PlayState(OAFilterState state) {
    std::shared_lock lock(m_lock);
    if (!m_chain.Control().Attached()) return VFW_E_WRONG_STATE;
    return m_chain.Control().StateSet(state, kStopWait, false);
  }

  void SeekThreadStart() {
    if (m_seekThread.joinable()) return;
    m_seekRun.store(true);
    m_seekThread = std::thread([this] { SeekLoop(); });
  }
  void SeekThreadStop() {
    m_seekRun.store(false);
    if (m_wake) SetEvent(m_wake);
    if (m_seekThread.joinable()) m_seekThread.join();
  }
  void SeekLoop() {
    for (;;) {
      WaitForSingleObject(m_wake, INFINITE);
      if (!m_seekRun.load()) return;
      const LONGLONG at = m_pending.exchange(-1);
      if (at < 0) continue;
      CComPtr<IMediaSeeking> seeking;
      {
        std::shared_lock lock(m_lock);
        if (IBaseFilter* sink = m_chain.Sink())
          sink->QueryInterface(__uuidof(IMediaSeeking), reinterpret_cast<void**>(&seeking));
      }
      if (seeking) {
        LONGLONG current = at;
        seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      }
      SetEvent(m_wake);  // a position stored meanwhile is taken next
    }
  }

  CKFileChain m_chain;
  std::shared_mutex m_lock;
  HANDLE m_wake = nullptr;
  std::thread m_seekThread;
  std::atomic<bool> m_seekRun{false};
  std::atomic<LONGLONG> m_pending{-1};
  CComPtr<IUnknown> m_receiver;
  double m_duration = 0;
  double m_rate = 1.0;
};

}  // namespace

HRESULT FileReaderDSCreate(IUnknown** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  CComObject<CCoKFileDS_I>* object = nullptr;
  const HRESULT hr = CComObject<CCoKFileDS_I>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  return object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(reader));
}
