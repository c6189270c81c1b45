// Events and frames from framework objects to their clients: the callback
// interface a client registers with ObjectCallbackSet, the pair of plain
// callback functions of ObjectCallbackSetFunc, and the three dispatch sink
// interfaces served through connection points.
#pragma once

#include <oaidl.h>

// The client's callback. The user data given with ObjectCallbackSet comes
// back as the first argument of every call; the channel is the text that
// names the source of the event (an object or stream name).
struct IKCallback : public IUnknown {
  // pEventObject may be null.
  STDMETHOD(OnEvent)(LONGLONG _llCallbackUserData, BSTR _bsChannelID, BSTR _bsEventName, BSTR _bsEventParam,
                     IUnknown* pEventObject) = 0;
  STDMETHOD(OnFrame)(LONGLONG _llCallbackUserData, BSTR _bsChannelID, IUnknown* pMFrame) = 0;

 protected:
  ~IKCallback() = default;
};
CALDRE_DEFINE_UUID(IKCallback, 0x1A965336, 0x4DD2, 0x401E, 0xB8, 0x87, 0x67, 0xA9, 0x1E, 0x4D, 0x7C, 0xB7);

// The functions of ObjectCallbackSetFunc, passed as 64-bit values; the same
// arguments as the two IKCallback methods. A null function is switched off.
typedef HRESULT(STDMETHODCALLTYPE* PFN_KEventCallback)(LONGLONG llUserData, BSTR bsChannelID, BSTR bsEventName,
                                                       BSTR bsEventParam, IUnknown* pEventObject);
typedef HRESULT(STDMETHODCALLTYPE* PFN_KFrameCallback)(LONGLONG llUserData, BSTR bsChannelID, IUnknown* pFrame);

// Dispatch sinks. They have no methods of their own: the object calls
// IDispatch::Invoke with the member identifiers below, the null interface
// identifier and the arguments in reverse order (strings as VT_BSTR, the
// event object and the frame as VT_UNKNOWN).
//
// IKEvents: OnEvent(channel, event name, event parameter, event object) and
// OnFrame(channel, frame); the default source interface of the classes.
struct IKEvents : public IDispatch {
 protected:
  ~IKEvents() = default;
};
CALDRE_DEFINE_UUID(IKEvents, 0x21D8789C, 0x6731, 0x4077, 0x88, 0x19, 0x47, 0xCA, 0x30, 0x68, 0xB4, 0x2B);

// IKEventsFrame: frames only, OnFrameSafe(channel, frame).
struct IKEventsFrame : public IDispatch {
 protected:
  ~IKEventsFrame() = default;
};
CALDRE_DEFINE_UUID(IKEventsFrame, 0xE781071B, 0x709C, 0x4E59, 0x85, 0x13, 0xD5, 0x0D, 0xC2, 0x98, 0x01, 0xCC);

// IKEventsEvent: events only, OnEventSafe(channel, event name, event
// parameter, event object).
struct IKEventsEvent : public IDispatch {
 protected:
  ~IKEventsEvent() = default;
};
CALDRE_DEFINE_UUID(IKEventsEvent, 0x1F2E09B1, 0x2C28, 0x4171, 0xA6, 0xB7, 0xDE, 0x62, 0x5D, 0x78, 0x10, 0x72);

// Member identifiers of the sink methods.
constexpr DISPID DISPID_KEvents_OnEvent = 1;
constexpr DISPID DISPID_KEvents_OnFrame = 2;
constexpr DISPID DISPID_KEventsEvent_OnEventSafe = 1;
constexpr DISPID DISPID_KEventsFrame_OnFrameSafe = 1;
// Argument counts of the calls.
constexpr UINT KEVENTS_ONEVENT_ARGS = 4;
constexpr UINT KEVENTS_ONFRAME_ARGS = 2;
