// The filter graph manager (CLSID_FilterGraph, CLSID_FilterGraphNoThread).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include "internal.h"

namespace caldre::dshow {

class ATL_NO_VTABLE CFilterGraphCore : public CComObjectRootEx<CComMultiThreadModel>,
                                       public IFilterGraph2,
                                       public IMediaControl,
                                       public IMediaEventEx,
                                       public IMediaEventSink,
                                       public IMediaFilter,
                                       public IMediaSeeking,
                                       public IPersistStream {
 public:
  // Automatic connection and rendering insert at most this many filters in a row.
  static constexpr int kMaxDepth = 6;

  HRESULT FinalConstruct();
  void FinalRelease();

  // IPersist (IMediaFilter, IPersistStream): the class the graph was created as.
  virtual const CLSID& GraphClassId() const = 0;
  STDMETHODIMP GetClassID(CLSID* clsid) override;

  // IFilterGraph
  STDMETHODIMP AddFilter(IBaseFilter* filter, LPCWSTR name) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* filter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** out) override;
  STDMETHODIMP FindFilterByName(LPCWSTR name, IBaseFilter** out) override;
  STDMETHODIMP ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override;
  STDMETHODIMP Reconnect(IPin* pin) override;
  STDMETHODIMP Disconnect(IPin* pin) override;
  STDMETHODIMP SetDefaultSyncSource() override;
  // IGraphBuilder
  STDMETHODIMP Connect(IPin* out, IPin* in) override;
  STDMETHODIMP Render(IPin* out) override;
  STDMETHODIMP RenderFile(LPCWSTR file, LPCWSTR playlist) override;
  STDMETHODIMP AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** out) override;
  STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
  STDMETHODIMP Abort() override;
  STDMETHODIMP ShouldOperationContinue() override;
  // IFilterGraph2
  STDMETHODIMP AddSourceFilterForMoniker(IMoniker* moniker, IBindCtx* ctx, LPCWSTR name, IBaseFilter** out) override;
  STDMETHODIMP ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* mt) override;
  STDMETHODIMP RenderEx(IPin* out, DWORD flags, DWORD* context) override;

  // IDispatch (IMediaControl, IMediaEventEx): no type information.
  STDMETHODIMP GetTypeInfoCount(UINT* n) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // IMediaControl (Stop and Pause serve IMediaFilter too)
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG ms, OAFilterState* state) override;
  STDMETHODIMP RenderFile(BSTR file) override;
  STDMETHODIMP AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP StopWhenReady() override;
  // IMediaEvent(Ex)
  STDMETHODIMP GetEventHandle(OAEVENT* handle) override;
  STDMETHODIMP GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG ms) override;
  STDMETHODIMP WaitForCompletion(LONG ms, LONG* code) override;
  STDMETHODIMP CancelDefaultHandling(LONG code) override;
  STDMETHODIMP RestoreDefaultHandling(LONG code) override;
  STDMETHODIMP FreeEventParams(LONG code, LONG_PTR p1, LONG_PTR p2) override;
  STDMETHODIMP SetNotifyWindow(OAHWND hwnd, LONG msg, LONG_PTR instance) override;
  STDMETHODIMP SetNotifyFlags(LONG flags) override;
  STDMETHODIMP GetNotifyFlags(LONG* flags) override;
  // IMediaEventSink
  STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override;
  // IMediaFilter
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD ms, FILTER_STATE* state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;
  // IMediaSeeking
  STDMETHODIMP GetCapabilities(DWORD* caps) override;
  STDMETHODIMP CheckCapabilities(DWORD* caps) override;
  STDMETHODIMP IsFormatSupported(const GUID* format) override;
  STDMETHODIMP QueryPreferredFormat(GUID* format) override;
  STDMETHODIMP GetTimeFormat(GUID* format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* format) override;
  STDMETHODIMP SetTimeFormat(const GUID* format) override;
  STDMETHODIMP GetDuration(LONGLONG* duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                 const GUID* sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override;
  STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double* rate) override;
  STDMETHODIMP GetPreroll(LONGLONG* preroll) override;
  // IPersistStream (graph files)
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(IStream* stream) override;
  STDMETHODIMP Save(IStream* stream, BOOL clearDirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;

 private:
  struct Member {
    CComPtr<IBaseFilter> filter;
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR p1, p2;
  };

  size_t Find(IBaseFilter* filter) const;  // index, or npos
  bool InGraph(IPin* pin);
  std::vector<CComPtr<IBaseFilter>> RendererFirst();
  std::vector<CComPtr<IBaseFilter>> Snapshot();
  HRESULT ChangeState(FILTER_STATE to, REFERENCE_TIME start);
  HRESULT RunLocked();
  void CompletionReset();
  bool IsRenderer(IBaseFilter* filter);
  std::vector<CComPtr<IMediaSeeking>> SeekingRenderers();
  HRESULT SeekingFirst(const std::function<HRESULT(IMediaSeeking*)>& call);
  HRESULT ConnectDepth(IPin* out, IPin* in, int depth);
  HRESULT RenderDepth(IPin* out, int depth);
  HRESULT TryFilter(REFCLSID clsid, const WCHAR* name, IPin* out, IBaseFilter** added);
  std::vector<std::pair<CLSID, std::u16string>> Candidates(IPin* out);
  void RemoveWithDownstream(IBaseFilter* filter);
  void Queue(LONG code, LONG_PTR p1, LONG_PTR p2);
  std::u16string UniqueName(const std::u16string& name);

  std::recursive_mutex m_lock;  // graph building and state changes
  std::vector<Member> m_members;
  uint32_t m_version = 0;  // changes with the set of filters (enumerators fall out of sync)
  std::atomic<FILTER_STATE> m_state{State_Stopped};
  CComPtr<IReferenceClock> m_clock;
  bool m_clockChosen = false;
  REFERENCE_TIME m_start = 0, m_pausedAt = 0;
  bool m_abort = false;
  bool m_dirty = false;
  GUID m_timeFormat = TIME_FORMAT_MEDIA_TIME;

  // Events.
  std::mutex m_eventLock;
  std::deque<Event> m_events;
  HANDLE m_eventHandle = nullptr;  // set while events wait
  OAHWND m_notifyWindow = 0;
  LONG m_notifyMessage = 0;
  LONG_PTR m_notifyInstance = 0;
  LONG m_notifyFlags = 0;
  bool m_completeDefault = true;
  // EC_COMPLETE: the renderers counted at Run, those that completed.
  int m_renderers = 0;
  std::set<LONG_PTR> m_completed;
  bool m_completeSent = false;
};

template <const CLSID* Clsid>
class ATL_NO_VTABLE CFilterGraphT : public CFilterGraphCore, public CComCoClass<CFilterGraphT<Clsid>, Clsid> {
 public:
  BEGIN_COM_MAP(CFilterGraphT)
  COM_INTERFACE_ENTRY(IGraphBuilder)
  COM_INTERFACE_ENTRY(IFilterGraph)
  COM_INTERFACE_ENTRY(IFilterGraph2)
  COM_INTERFACE_ENTRY(IMediaControl)
  COM_INTERFACE_ENTRY2(IDispatch, IMediaControl)
  COM_INTERFACE_ENTRY(IMediaEvent)
  COM_INTERFACE_ENTRY(IMediaEventEx)
  COM_INTERFACE_ENTRY(IMediaEventSink)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY2(IPersist, IMediaFilter)
  COM_INTERFACE_ENTRY(IMediaSeeking)
  COM_INTERFACE_ENTRY(IPersistStream)
  END_COM_MAP()
  const CLSID& GraphClassId() const override { return *Clsid; }
};

class CFilterGraph : public CFilterGraphT<&CLSID_FilterGraph> {
 public:
  DECLARE_REGISTRY_CLASS(u"Filter Graph", nullptr, nullptr, u"Both")
};
class CFilterGraphNoThread : public CFilterGraphT<&CLSID_FilterGraphNoThread> {
 public:
  DECLARE_REGISTRY_CLASS(u"Filter Graph no thread", nullptr, nullptr, u"Both")
};

}  // namespace caldre::dshow
