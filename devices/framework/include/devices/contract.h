// The vendor device contract: the two bases every card plug-in derives its
// line classes from. One instance stands for one input line (KCaptureBase)
// or one output channel (KRenderBase) of one card; the framework's COM side
// (capture.h, playout.h) drives the selected instance only through the
// virtual operations below, so a vendor class written against them works
// with the framework unchanged.
//
// Both bases are reference counted (AutoObjBase). Their virtual operations
// come in the fixed order of the contract, after IUnknown and the virtual
// destructor; the framework never calls a vendor class through anything
// else, except the two operations a vendor class adds after them:
//   bool Capture_EnumVideoFormats(VideoFormatList& list)   (capture; optional,
//        false or absent means "no list of my own")
//   HRESULT Render_Start(const K_AV_PROPS* format, IKXFrame* frame)
//        (playout; called before a frame while the state is below 3)
//
// Locks: `lock_` guards the name, the state and the current format for the
// base's getters; vendor classes take it around their open, start, stop and
// close work. The framework calls a capture instance only under the capture
// object's lock, so its calls never overlap; the frame callback runs on the
// device's own thread without that lock.
#pragma once

#include <vector>

#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <proptree/xmlnode.h>
#include <runtime/autoobj.h>
#include <runtime/synchro.h>
#include <typelib/frames.h>
#include <typelib/types.h>

// Format lists handed to the enumeration operations (growable arrays).
using AudioFormatList = std::vector<K_AUD_PROPS>;
using VideoFormatList = std::vector<K_VID_PROPS>;

// The frame callback a capture line is given at Capture_Start: (owner,
// frame or null, the device's own value, text or null). A frame is handed
// with no text; a null frame with a text is a notice; the texts
// "__Flush_Buffer__" and "__Force_Update_FrameFormat_(NDI)__" (any case) are
// control words. The callee adds its own reference when it keeps the frame.
typedef HRESULT (*CaptureFrameCallback)(void* owner, IKXFrame* frame, INT32 value, const OLECHAR* text);

inline constexpr OLECHAR kCaptureFlushWord[] = u"__Flush_Buffer__";
inline constexpr OLECHAR kCaptureForceFormatWord[] = u"__Force_Update_FrameFormat_(NDI)__";

// The device states (eKState values): closed 0, open 1, running 3, broken -1.
inline constexpr LONG kDeviceClosed = eKS_Closed;
inline constexpr LONG kDeviceStopped = eKS_Stopped;
inline constexpr LONG kDeviceRunning = eKS_Running;
inline constexpr LONG kDeviceError = eKS_Error;

// What the two bases share: the lock, the name, the state and the current
// format with their getters.
class DeviceLineState {
 public:
  DeviceLineState() = default;
  DeviceLineState(const DeviceLineState&) = delete;
  DeviceLineState& operator=(const DeviceLineState&) = delete;

  // The name under the lock (null when empty).
  BSTR LineNameCopy() {
    CritSecGuard g(lock_.Section());
    return name_.Length() ? SysAllocStringLen(name_.m_str, name_.Length()) : nullptr;
  }
  void LineNameSet(const OLECHAR* name) {
    CritSecGuard g(lock_.Section());
    name_ = name;
  }
  LONG LineStateGet() const { return __atomic_load_n(&state_, __ATOMIC_ACQUIRE); }
  void LineStateSet(LONG state) { __atomic_store_n(&state_, state, __ATOMIC_RELEASE); }
  K_AV_PROPS* LineAVPropsCopy(K_AV_PROPS* out) {
    if (!out) return nullptr;
    CritSecGuard g(lock_.Section());
    *out = av_props_;
    return out;
  }
  void LineAVPropsSet(const K_AV_PROPS& props) {
    CritSecGuard g(lock_.Section());
    av_props_ = props;
  }
  CRITICAL_SECTION& LineLock() { return lock_.Section(); }

 protected:
  CAutoCritSec lock_;
  CComBSTR name_;
  LONG state_ = kDeviceClosed;
  K_AV_PROPS av_props_{};
};

// --- capture ---------------------------------------------------------------

template <class K>
class KCaptureBase : public AutoObjBase<K, IUnknown>, public DeviceLineState {
 public:
  KCaptureBase() = default;
  ~KCaptureBase() override = default;

  // 1. A copy of the name (the key of the device list); null when empty.
  virtual BSTR Capture_NameGet(BSTR* out) {
    BSTR copy = LineNameCopy();
    if (out) *out = copy;
    return copy;
  }
  // 2. Non-zero while another user holds the line.
  virtual int Capture_IsBusy() = 0;
  // 3, 4. Asked for every input format before it is stored and again
  // before it is applied, and for every candidate of the input lists.
  virtual bool Capture_IsFormatSupported(const K_AUD_PROPS* /*audio*/) { return true; }
  virtual bool Capture_IsFormatSupported(const K_VID_PROPS* /*video*/) { return true; }
  // 5. True when the device filled the input audio list itself.
  virtual bool Capture_EnumFormats(AudioFormatList& /*list*/) { return false; }
  // 6. Not called by the framework (see Capture_EnumVideoFormats above).
  virtual bool Capture_EnumFormats(VideoFormatList& /*list*/) { return false; }
  // 7. Every property a client sets on the capture object (name and value
  // as passed), and "_audio_enabled_" when the audio choice changes.
  virtual HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) = 0;
  // 8. The vendor's own property read; the framework never calls it.
  virtual HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) = 0;
  // 9. Opens the line with the object's property root; leaves the state at
  // open (1) on success, closed (0) on failure.
  virtual HRESULT Capture_Open(XMLParse::XMLNodePtr props) = 0;
  // 10. Starts delivering frames to callback(owner, ...) from the device's
  // own thread: E_INVALIDARG without both, S_FALSE when already running,
  // opens a closed line first (with props_); the state ends at running (3).
  virtual HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) = 0;
  // 11. Stops delivery (state 1).
  virtual HRESULT Capture_Stop() = 0;
  // 12. Stops when running, then closes (state 0).
  virtual HRESULT Capture_Close() = 0;
  // 13. The state (0 closed, 1 open, 3 running, -1 broken).
  virtual LONG Capture_StateGet() { return LineStateGet(); }
  // 14. The format the line delivers now.
  virtual K_AV_PROPS* Capture_AVPropsGet(K_AV_PROPS* out) { return LineAVPropsCopy(out); }

  // The property root the vendor's enumeration gives the instance.
  void CapturePropsSet(const XMLParse::XMLNodePtr& props) {
    CritSecGuard g(lock_.Section());
    props_ = props;
  }
  XMLParse::XMLNodePtr CapturePropsGet() {
    CritSecGuard g(lock_.Section());
    return props_;
  }

 protected:
  // Kept by Capture_Start for the device's thread (under lock_).
  void CaptureCallbackSet(void* owner, CaptureFrameCallback callback) {
    CritSecGuard g(lock_.Section());
    owner_ = owner;
    callback_ = callback;
  }
  // The first steps every Capture_Start takes: E_INVALIDARG without owner
  // or callback, S_FALSE when already running, a closed line opened with
  // props_ (its failure returned), the callback kept. S_OK: go on starting.
  HRESULT CaptureStartPrepare(void* owner, CaptureFrameCallback callback) {
    if (!owner || !callback) return E_INVALIDARG;
    CritSecGuard g(lock_.Section());
    if (LineStateGet() == kDeviceRunning) return S_FALSE;
    if (LineStateGet() <= kDeviceClosed) {
      const HRESULT hr = Capture_Open(props_);
      if (FAILED(hr)) return hr;
    }
    CaptureCallbackSet(owner, callback);
    return S_OK;
  }
  // Hands one frame (or a notice) to the callback given at Capture_Start.
  HRESULT CaptureDeliver(IKXFrame* frame, INT32 value, const OLECHAR* text) {
    void* owner;
    CaptureFrameCallback callback;
    {
      CritSecGuard g(lock_.Section());
      owner = owner_;
      callback = callback_;
    }
    return callback ? callback(owner, frame, value, text) : S_FALSE;
  }

  XMLParse::XMLNodePtr props_;
  CaptureFrameCallback callback_ = nullptr;
  void* owner_ = nullptr;
};

// --- playout ---------------------------------------------------------------

template <class K>
class KRenderBase : public AutoObjBase<K, IUnknown>, public DeviceLineState {
 public:
  KRenderBase() = default;
  ~KRenderBase() override = default;

  // The name for the device table.
  virtual BSTR Render_NameGet(BSTR* out) {
    BSTR copy = LineNameCopy();
    if (out) *out = copy;
    return copy;
  }
  virtual int Render_IsBusy() = 0;
  virtual bool Render_IsFormatSupported(const K_VID_PROPS* /*video*/) { return true; }
  virtual bool Render_IsFormatSupported(const K_AUD_PROPS* /*audio*/) { return true; }
  // The device's own format lists, one entry per index; false past the end
  // (at index 0: no list of its own, the framework's default list serves).
  virtual bool Render_EnumFormats(int /*index*/, K_VID_PROPS* /*out*/) { return false; }
  virtual bool Render_EnumFormats(int /*index*/, K_AUD_PROPS* /*out*/) { return false; }
  // Every changed property of the playout object; the result is ignored.
  virtual HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) = 0;
  virtual HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) = 0;
  // Called by DeviceSet with an empty holder; the result is ignored.
  virtual HRESULT Render_Open(XMLParse::XMLNodePtr props) = 0;
  // A format for a started device: VFW_E_WRONG_STATE while the state is 1
  // or less, S_OK when both parts are supported, else 0x80040248.
  virtual HRESULT Render_FormatSet(const K_AV_PROPS* format) {
    if (!format) return E_POINTER;
    CritSecGuard g(lock_.Section());
    if (LineStateGet() <= kDeviceStopped) return static_cast<HRESULT>(0x80040227L);
    if (Render_IsFormatSupported(&format->vidProps) && Render_IsFormatSupported(&format->audProps)) return S_OK;
    return static_cast<HRESULT>(0x80040248L);
  }
  // One frame to the card; its result is the delivery's. 0x80040203 asks
  // for the same frame again, E_ABORT drops everything queued.
  virtual HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) = 0;
  // Brings a state of 1 or more back to 1.
  virtual HRESULT Render_Close() {
    CritSecGuard g(lock_.Section());
    if (LineStateGet() >= kDeviceStopped) LineStateSet(kDeviceStopped);
    return S_OK;
  }
  virtual K_AV_PROPS* Render_AVPropsGet(K_AV_PROPS* out) { return LineAVPropsCopy(out); }
  // A slot the framework never calls.
  virtual HRESULT Render_Reserved() = 0;
  // Checked before every delivered frame (3 or more: started).
  virtual LONG Render_GetState() { return LineStateGet(); }
};
