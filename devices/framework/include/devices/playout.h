// The playout object of a device plug-in: KXDeviceBase_Render<CoClass,
// Device> turns a vendor output class (Device, derived from KRenderBase)
// into the object an outside renderer pushes frames into. A frame arrives
// through IKXReceiver::ReceiverFramePut, waits in the output queue
// (CDeqActive, transport) and is handed by the queue's delivery thread to
// the current device (RenderFrame); with "input.buffers" 0 it is played on
// the caller's thread. Parts: IKPropsImpl<IKXProps> (unchanged values
// answer S_FALSE; every change reaches Render_OnPropsSet), the format part
// (IKFormatImpl over IKXFormat: the device's lists, no output format, the
// playout audio rule), IKXReceiver and IKXDevice.
//
// The concrete class adds its COM map (IKXProps, IKXFormat, IKXReceiver,
// IKXDevice, IMarshal), its final construction (registry defaults, the
// device table through DeviceListAdd, device 0 current) and its final
// release (RenderObjectDestroy).
//
// A class may give its own frame step (HRESULT RenderFrame(IKXFrame*)): the
// queue's delivery and unqueued puts take it instead of the one below.
//
// Queue rules: a live frame (eKFF_Live) never waits for room; any other
// frame waits at most one second. A refusal counts "buffer_overlow" (so
// spelled) in the node "stat" and answers E_OUTOFMEMORY. A device that
// answers 0x80040203 is offered the same frame again after a frame period
// (counted in "stat::render.retries"); E_ABORT empties the queue.
//
// Locks: the device table and the current device are guarded by the table
// lock; no lock of the object is held while a device is called, so the
// device class serialises its own calls (its line lock).
//
// Hooks found by name, for vendors whose output objects differ (the
// default is the behaviour above):
//   CoClass::kRenderBusyListed (true)   DeviceGetByIndex reports each
//        device's Render_IsBusy as its busy value (else 0)
//   HRESULT CoClass::RenderDeviceSelected(Device*)   runs when DeviceSet
//        made a device current, in place of its Render_Open with an empty
//        holder
//   HRESULT CoClass::RenderDeviceOpen()   is DeviceOpen's body (else S_OK)
//   Device::kRenderStartFailureReturned (true)   a failed Render_Start is
//        the render's result and the frame is not put (else it is ignored)
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <vfwmsgs.h>
#include <windows.h>

#include <object/propsimpl.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/synchro.h>
#include <transport/deq.h>
#include <transport/format.h>
#include <transport/statistics.h>
#include <typelib/devices.h>
#include <typelib/transport.h>

#include "devices/capture.h"
#include "devices/contract.h"

// The audio formats a playout object takes: disabled (negative channels),
// the all-zero record, or 48000 Hz with 16 or 32 bits and 2, 8 or 16
// channels.
bool PlayoutAudioAccepted(const K_AUD_PROPS& audio);
// How long to wait before offering a frame again that the device asked for
// again: one frame period of its format (40 ms without a rate), at least 1 ms.
DWORD PlayoutRetryWaitMs(IKXFrame* frame);

struct FormatTraitsPlayout : FormatTraitsDefault {
  static bool AudioAccept(const K_AUD_PROPS& audio) { return PlayoutAudioAccepted(audio); }
};

template <class CoClass, class Device>
class ATL_NO_VTABLE KXDeviceBase_Render : public IKPropsImpl<CoClass, IKXProps>,
                                          public IKFormatImpl<CoClass, FormatTraitsPlayout, IKXFormat>,
                                          public IKXReceiver,
                                          public IKXDevice {
  using Format = IKFormatImpl<CoClass, FormatTraitsPlayout, IKXFormat>;

 public:
  static constexpr DWORD kCloseWaitMs = 3000;
  static constexpr DWORD kPutWaitMs = 1000;

  // The playout objects' statistics describe the timecode.
  KXDeviceBase_Render() {
    this->m_bPropsSkipUnchanged = true;
    m_stats.TimecodeDescribedSet(true);
  }

  // --- IKXReceiver -----------------------------------------------------------

  STDMETHOD(ReceiverFramePut)(IKXFrame* _pFrame, LONGLONG /*_llMaxWait*/, BSTR _bsHints) override {
    if (!_pFrame) return E_POINTER;
    XMLParse::XMLNodePtr root = this->PropsNodeGet();
    const int buffers = root ? XMLParse::NodeAttributeIntGet(root.Get(), u"input.buffers", 0) : 0;
    Queue().SetLimits(0, buffers, 0);
    _pFrame->KXWaitAsync();
    if (_bsHints && *_bsHints) {
      XMLParse::XMLNodePtr hints(u"hints", nullptr, nullptr);
      if (hints) DeviceAttributesApply(hints.Get(), _bsHints, false);
    }
    K_TIME time{};
    _pFrame->KXTimeGet(&time);
    if (buffers <= 0) return static_cast<CoClass*>(this)->RenderFrame(_pFrame);
    const bool live = (static_cast<INT32>(time.eFFlags) & eKFF_Live) != 0;
    const int put = Queue().Put(CComPtr<IKXFrame>(_pFrame), live ? 0 : kPutWaitMs);
    if (put < 0) {
      if (root) XMLParse::PropsCounterAdd(root.Get(), u"stat::buffer_overlow", int64_t{1});
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // --- IKXDevice -------------------------------------------------------------

  STDMETHOD(DeviceGetCount)(INT, INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    CritSecGuard g(m_tableLock.Section());
    *_pnCount = static_cast<INT>(m_devices.size());
    return S_OK;
  }
  STDMETHOD(DeviceGetByIndex)(INT, INT _nIndex, BSTR* _pbsName, INT* _pnBusy) override {
    CComPtr<Device> entry;
    {
      CritSecGuard g(m_tableLock.Section());
      if (_nIndex < 0 || _nIndex >= static_cast<INT>(m_devices.size())) return kDeviceBadIndex;
      entry = m_devices[_nIndex];
      if (_pbsName && !(*_pbsName = SysAllocString(m_names[_nIndex] ? m_names[_nIndex].m_str : u"")))
        return E_OUTOFMEMORY;
    }
    if constexpr (requires { CoClass::kRenderBusyListed; }) {
      if (_pnBusy) *_pnBusy = CoClass::kRenderBusyListed ? RenderContractOf(entry.p)->Render_IsBusy() : 0;
    }
    return S_OK;
  }
  // Makes the device at the index current and opens it. The queue and the
  // previous device are closed first when it was playing, so no frame of
  // the old device's queue goes to the new one and the old one stops.
  STDMETHOD(DeviceSet)(INT, INT _nIndex, BSTR) override {
    CComPtr<Device> entry;
    const HRESULT hr = DeviceCurrentSet(_nIndex, std::addressof(entry));
    if (FAILED(hr)) return hr;
    if constexpr (requires(CoClass* c, Device* d) { c->RenderDeviceSelected(d); })
      static_cast<CoClass*>(this)->RenderDeviceSelected(entry.p);
    else
      entry->Render_Open(XMLParse::XMLNodePtr());
    return S_OK;
  }
  STDMETHOD(DeviceGet)(INT, INT* _pnIndex, BSTR* _pbsName) override {
    CritSecGuard g(m_tableLock.Section());
    for (size_t i = 0; i < m_devices.size(); ++i) {
      if (!ComObjectsEqual(m_devices[i], m_pCurrent)) continue;
      if (_pnIndex) *_pnIndex = static_cast<INT>(i);
      if (_pbsName && !(*_pbsName = SysAllocString(m_names[i] ? m_names[i].m_str : u""))) return E_OUTOFMEMORY;
      return S_OK;
    }
    return kDeviceNoneSelected;
  }
  STDMETHOD(DeviceShowProps)(LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(DeviceOpen)(BSTR, BSTR) override {
    if constexpr (requires(CoClass* c) { c->RenderDeviceOpen(); })
      return static_cast<CoClass*>(this)->RenderDeviceOpen();
    return S_OK;
  }
  // Drops what is queued, ends the delivery thread (waiting up to 3 s; a
  // thread that does not end is reported and left to finish: it holds the
  // device it delivers to) and closes the current device.
  STDMETHOD(DeviceClose)() override {
    Queue().DeqBufferFlush(true, kCloseWaitMs);
    if (CComPtr<Device> current = CurrentGet()) current->Render_Close();
    return S_OK;
  }
  STDMETHOD(DeviceGetInternal)(BSTR, IUnknown**) override { return E_NOTIMPL; }

  // --- IKXFormat additions ------------------------------------------------------

  STDMETHOD(FormatAudioSet)(eKFormatType _eFormatType, const K_AUD_PROPS* _pAudProps) override {
    if (_eFormatType != eKFT_Input && _eFormatType != eKFT_Convert) return E_INVALIDARG;
    if (_pAudProps && !PlayoutAudioAccepted(*_pAudProps)) return S_FALSE;
    return Format::FormatAudioSet(_eFormatType, _pAudProps);
  }
  STDMETHOD(FormatVideoGetCount)(eKFormatType _eFormatType, INT* _pnCount) override {
    if (DeviceVideoListFill(_eFormatType)) {
      if (!_pnCount) return E_POINTER;
      SynchroGuard g(this->lock, false);
      *_pnCount = static_cast<INT>(this->videoLists[_eFormatType].size());
      return S_OK;
    }
    return Format::FormatVideoGetCount(_eFormatType, _pnCount);
  }
  STDMETHOD(FormatAudioGetCount)(eKFormatType _eFormatType, INT* _pnCount) override {
    if (DeviceAudioListFill(_eFormatType)) {
      if (!_pnCount) return E_POINTER;
      SynchroGuard g(this->lock, false);
      *_pnCount = static_cast<INT>(this->audioLists[_eFormatType].size());
      return S_OK;
    }
    return Format::FormatAudioGetCount(_eFormatType, _pnCount);
  }

  // --- hooks and own operations -------------------------------------------

  // Property changes reach the current device; its answer is not the set's.
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
    if (CComPtr<Device> current = CurrentGet()) current->Render_OnPropsSet(name, value);
    return S_OK;
  }

  // The queue's delivery (through the class's RenderFrame: a plug-in may
  // have its own frame step).
  HRESULT DeqProcess(CComPtr<IKXFrame>& frame, int) {
    const HRESULT hr = static_cast<CoClass*>(this)->RenderFrame(frame);
    if (hr == VFW_E_ENUM_OUT_OF_SYNC) {
      XMLParse::XMLNodePtr root = this->PropsNodeGet();
      if (root) XMLParse::PropsCounterAdd(root.Get(), u"stat::render.retries", int64_t{1});
    }
    return hr;
  }
  DWORD DeqRetryWaitMs(CComPtr<IKXFrame>& frame) { return PlayoutRetryWaitMs(frame); }

  // One frame to the current device: E_UNEXPECTED without one; a device not
  // started gets Render_Start with the frame's format first.
  HRESULT RenderFrame(IKXFrame* frame) {
    CComPtr<Device> device = CurrentGet();
    if (!device) return E_UNEXPECTED;
    if (device->Render_GetState() < kDeviceRunning) {
      K_AV_PROPS props{};
      frame->KXAVPropsGet(&props, nullptr);
      if constexpr (requires(Device* d) { d->Render_Start(&props, frame); }) {
        const HRESULT opened = device->Render_Start(&props, frame);
        if constexpr (requires { Device::kRenderStartFailureReturned; }) {
          if (Device::kRenderStartFailureReturned && FAILED(opened)) return opened;
        }
      }
    }
    const HRESULT hr = device->Render_FramePut(frame, this->PropsNodeGet());
    if (XMLParse::XMLNodePtr stat = this->StatisticsNodeGet()) m_stats.Update(frame, stat, u"KXDeviceBase_Render()");
    return hr;
  }

  // Adds an output channel of the vendor's enumeration under its name (the
  // first one added becomes current); E_INVALIDARG for a null device.
  HRESULT DeviceListAdd(Device* device) {
    if (!device) return E_INVALIDARG;
    CComBSTR name;
    device->Render_NameGet(&name.m_str);
    CritSecGuard g(m_tableLock.Section());
    m_names.push_back(name);
    m_devices.emplace_back(device);
    if (!m_pCurrent) m_pCurrent = device;
    return S_OK;
  }
  // The table as a class's own device operations see it (a plug-in whose
  // IKXDevice follows rules of its own): the count, an entry and its name,
  // and the current entry set as it is (nothing opened or closed; null: none).
  int RenderDeviceCount() {
    CritSecGuard g(m_tableLock.Section());
    return static_cast<int>(m_devices.size());
  }
  bool RenderDeviceAt(int index, CComPtr<Device>* device, CComBSTR* name) {
    CritSecGuard g(m_tableLock.Section());
    if (index < 0 || index >= static_cast<int>(m_devices.size())) return false;
    if (device) *device = m_devices[static_cast<size_t>(index)];
    if (name) *name = m_names[static_cast<size_t>(index)];
    return true;
  }
  void RenderCurrentSet(Device* device) {
    CritSecGuard g(m_tableLock.Section());
    m_pCurrent = device;
  }

  CComPtr<Device> CurrentGet() {
    CritSecGuard g(m_tableLock.Section());
    return m_pCurrent;
  }
  // Makes the device at the index current without opening it; the queue
  // and the previous device are closed first when it was playing.
  // kDeviceBadIndex outside the table.
  HRESULT DeviceCurrentSet(INT index, CComPtr<Device>* out = nullptr) {
    CComPtr<Device> entry;
    {
      CritSecGuard g(m_tableLock.Section());
      if (index < 0 || index >= static_cast<INT>(m_devices.size())) return kDeviceBadIndex;
      entry = m_devices[index];
    }
    CComPtr<Device> current = CurrentGet();
    if (current && current != entry && (Queue().ThreadStateGet() != 0 || current->Render_GetState() >= 3))
      this->DeviceClose();
    {
      CritSecGuard g(m_tableLock.Section());
      m_pCurrent = entry;
    }
    if (out) *out = entry;
    return S_OK;
  }
  // Queue length and limit (tests and statistics).
  int RenderQueueSize(int* limit = nullptr) { return Queue().Size(limit); }

  // The final release's steps: the queue ended, the device closed, the table
  // released.
  void RenderObjectDestroy() {
    DeviceClose();
    CritSecGuard g(m_tableLock.Section());
    m_pCurrent.Release();
    m_devices.clear();
    m_names.clear();
  }

 private:
  // The device's own lists for slot `type`; false (the framework's lists
  // serve) when the device lists nothing.
  template <class P>
  bool DeviceListFill(int type, std::vector<P>& list) {
    if (type < 0 || type > 3) return false;
    CComPtr<Device> device = CurrentGet();
    if (!device) return false;
    std::vector<P> own;
    P entry{};
    for (int i = 0; i < 4096 && RenderContractOf(device.p)->Render_EnumFormats(i, &entry); ++i) own.push_back(entry);
    if (own.empty()) return false;
    SynchroGuard g(this->lock, true);
    list.swap(own);
    return true;
  }
  bool DeviceVideoListFill(int type) { return type >= 0 && type <= 3 && DeviceListFill(type, this->videoLists[type]); }
  bool DeviceAudioListFill(int type) { return type >= 0 && type <= 3 && DeviceListFill(type, this->audioLists[type]); }

  CAutoCritSec m_tableLock;
  std::vector<CComBSTR> m_names;
  std::vector<CComPtr<Device>> m_devices;
  CComPtr<Device> m_pCurrent;
  // Made at first use: the queue's owner is the whole object, which exists
  // only once the constructors have run.
  CDeqActive<CoClass, CComPtr<IKXFrame>>& Queue() {
    std::call_once(m_queueOnce, [this] {
      m_pQueue = std::make_unique<CDeqActive<CoClass, CComPtr<IKXFrame>>>(static_cast<CoClass*>(this));
    });
    return *m_pQueue;
  }
  std::once_flag m_queueOnce;
  ObjectStatistics m_stats;
  // Declared last, destroyed first: its thread may still deliver (using the
  // members above) until the queue's destructor has ended it.
  std::unique_ptr<CDeqActive<CoClass, CComPtr<IKXFrame>>> m_pQueue;
};
