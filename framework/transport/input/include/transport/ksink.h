// The sink filter at the end of the engine's filter graphs: a renderer whose
// input pins (the sink input) turn decoded samples into frames for one bound
// receiver (IKReceiver_I), with the sender the filter names; it forwards
// seeking to the filters upstream of it. Joined to a graph with no receiver
// bound (and the proxy flag set), it makes an outside proxy object its
// receiver.
//
// Pins: "Video" (stream 1) and "Audio 1".."Audio 16" (stream n+1); one free
// audio pin is kept while fewer than 16 exist. The pins are made by the
// sink input (SinkInputPartsSet); this library owns the filter, its binding,
// its states and seeking.
//
// Locks: the state lock (IBaseFilter calls); the pin lock (pin lists, taken
// inside the state lock); the binding lock (readers: every delivery path,
// which copies receiver and sender out and calls outside it); the seeking
// lock (SetPositions).
#pragma once

#include <atomic>
#include <shared_mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <dshow.h>
#include <dshow/filter.h>

#include <object/propsimpl.h>
#include <typelib/internal.h>
#include <typelib/objects.h>

class CCoKSink;

// What the sink needs of an input pin; the sink input derives its pins
// from it. The pin shares the filter's reference count.
class CKSinkPin : public CBaseInputPin {
 public:
  CKSinkPin(CCoKSink* sink, const WCHAR* name, int stream);
  int Stream() const { return m_stream; }
  // The filter lets go of the pin (it may live on while the graph holds it):
  // from then on it names no filter and accepts no type.
  virtual void PinDetach() { m_detached.store(true, std::memory_order_release); }
  bool Detached() const { return m_detached.load(std::memory_order_acquire); }
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* type) override;
  // An audio pin asks the filter to trim the free audio pins before its
  // connection is broken (it still counts as connected meanwhile).
  STDMETHODIMP Disconnect() override;
  // The connection format as an empty frame, for the format announcement.
  virtual HRESULT PinFormatFrame(IKFrame_I** frame) {
    (void)frame;
    return E_NOTIMPL;
  }

 protected:
  CCoKSink* m_sink;
  int m_stream;
  std::atomic<bool> m_detached{false};
};

// The sink input's parts, set once by the library that builds the pins.
struct SinkInputParts {
  // Makes a pin of the sink (video or audio).
  HRESULT (*pinCreate)(CCoKSink* sink, const WCHAR* name, int stream, bool video, CKSinkPin** pin);
  // The input side of a change out of Stopped (time-rate estimator, audio
  // rings, packer; `packerStarted` true when frames go through the packer)
  // and into Stopped (packer reset). May be null.
  HRESULT (*stateChange)(CCoKSink* sink, FILTER_STATE from, FILTER_STATE to, bool* packerStarted);
};
void SinkInputPartsSet(const SinkInputParts* parts);

// The holder takes a sink filter: the new one (when not null) referenced,
// then the old one (when not null) released; the same filter again leaves
// its count as it was.
void SinkFilterRefAssign(CComPtr<IBaseFilter>& holder, IBaseFilter* filter);

// {3C0F1B7E-6A2D-4E8B-9D1F-5A7C2E0B4D63}
inline constexpr CLSID CLSID_KSinkDS = {0x3C0F1B7E, 0x6A2D, 0x4E8B, {0x9D, 0x1F, 0x5A, 0x7C, 0x2E, 0x0B, 0x4D, 0x63}};

class ATL_NO_VTABLE CCoKSink : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CCoKSink, &CLSID_KSinkDS>,
                               public CBaseFilter<CCoKSink>,
                               public IBaseFilterImpl<CCoKSink>,
                               public IAMFilterMiscFlags,
                               public IKPropsImpl<CCoKSink, IKPropsDual>,
                               public IKSinkDS,
                               public IMediaSeeking {
 public:
  static constexpr int kMaxAudioPins = 16;

  CCoKSink();
  ~CCoKSink() override;

  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_NO_REGISTRY()

  BEGIN_COM_MAP(CCoKSink)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IAMFilterMiscFlags)
  COM_INTERFACE_ENTRY(IMediaSeeking)
  COM_INTERFACE_ENTRY(IKSinkDS)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // The chain builder's creation: the filter with the given property tree
  // (when one is given), as IBaseFilter with one reference.
  static HRESULT Create(IBaseFilter** out, const XMLParse::XMLNodePtr& props);

  // Filter hooks (IBaseFilterImpl).
  const WCHAR* DiagPrefix() const override { return m_prefix; }
  HRESULT PinAt(LONG index, IPin** pin);
  HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME start);
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;

  // IAMFilterMiscFlags: a renderer.
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  // IKSinkDS
  STDMETHODIMP SinkReceiverSet(IUnknown* receiver, IUnknown* sender, INT createProxy) override;

  // IMediaSeeking: forwarded upstream.
  STDMETHODIMP GetCapabilities(DWORD* p) override;
  STDMETHODIMP CheckCapabilities(DWORD* p) override;
  STDMETHODIMP IsFormatSupported(const GUID* p) override;
  STDMETHODIMP QueryPreferredFormat(GUID* p) override;
  STDMETHODIMP GetTimeFormat(GUID* p) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* p) override;
  STDMETHODIMP SetTimeFormat(const GUID* p) override;
  STDMETHODIMP GetDuration(LONGLONG* p) override;
  STDMETHODIMP GetStopPosition(LONGLONG* p) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* p) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                 const GUID* sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override;
  STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double* rate) override;
  STDMETHODIMP GetPreroll(LONGLONG* preroll) override;

  // ---- for the sink input (the pins' sample path) ----
  // The receiver and sender as bound (the sender defaults to the filter).
  void BindingGet(CComPtr<IKReceiver_I>& receiver, CComPtr<IUnknown>& sender);
  // An audio pin accepted a connection: when it is the last one, another is
  // added (16 at most).
  void AudioPinConnected();
  // A pin is about to lose its connection: for an audio pin the free pins
  // at the end are trimmed (SinkAudioPinsTrim).
  void SinkPinDisconnected(CKSinkPin* pin);
  // When at least two audio pins exist and neither the last nor the one
  // before it is connected, the last one is detached and leaves the list
  // (kept with the filter while the graph may still hold it). One per call.
  void SinkAudioPinsTrim();
  // Manual-reset event, reset while paused: the sample path waits on it.
  HANDLE RunEvent() const { return m_runEvent; }
  CComAutoCriticalSection& PinLock() { return m_pinLock; }
  CKSinkPin* VideoPin() { return m_video; }
  std::vector<CKSinkPin*> AudioPins();
  // Releases every pin (detached first).
  void SinkInputPinsRelease();

 private:
  HRESULT AudioPinAdd();
  HRESULT JoinHook();
  HRESULT LeaveHook();
  CComPtr<IMediaSeeking> UpstreamSeeking(CKSinkPin* pin);
  CComPtr<IMediaSeeking> Upstream();
  template <class Call>
  HRESULT Forward(Call&& call);
  static CComBSTR Channel(CKSinkPin* pin);
  bool PropBool(const OLECHAR* name, bool fallback);

  WCHAR m_prefix[64];
  CComAutoCriticalSection m_pinLock;
  CComAutoCriticalSection m_seekLock;
  CKSinkPin* m_video = nullptr;
  std::vector<CKSinkPin*> m_audio;
  std::vector<CKSinkPin*> m_retired;  // trimmed pins: they share the filter's count, so they go with it
  std::shared_mutex m_bindLock;
  CComPtr<IKReceiver_I> m_receiver;
  CComPtr<IUnknown> m_receiverIdentity;
  CComPtr<IUnknown> m_sender;
  bool m_proxy = true;
  bool m_proxyCreated = false;
  CComPtr<IKObject> m_proxyObject;
  HANDLE m_runEvent = nullptr;
};
