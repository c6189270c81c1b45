// The graph's control and event interfaces (dual interfaces on IDispatch;
// the engine calls them through their virtual slots only) and the identities
// of the renderers' audio and video control interfaces.
#pragma once

#include <oaidl.h>

#include "strmif.h"

struct IMediaControl : public IDispatch {
  STDMETHOD(Run)() = 0;
  STDMETHOD(Pause)() = 0;
  STDMETHOD(Stop)() = 0;
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) = 0;
  STDMETHOD(RenderFile)(BSTR strFilename) = 0;
  STDMETHOD(AddSourceFilter)(BSTR strFilename, IDispatch** ppUnk) = 0;
  STDMETHOD(get_FilterCollection)(IDispatch** ppUnk) = 0;
  STDMETHOD(get_RegFilterCollection)(IDispatch** ppUnk) = 0;
  STDMETHOD(StopWhenReady)() = 0;

 protected:
  ~IMediaControl() = default;
};
CALDRE_DEFINE_UUID(IMediaControl, 0x56a868b1, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);

struct IMediaEvent : public IDispatch {
  STDMETHOD(GetEventHandle)(OAEVENT* hEvent) = 0;
  STDMETHOD(GetEvent)(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
  STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG* pEvCode) = 0;
  STDMETHOD(CancelDefaultHandling)(LONG lEvCode) = 0;
  STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) = 0;
  STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;

 protected:
  ~IMediaEvent() = default;
};
CALDRE_DEFINE_UUID(IMediaEvent, 0x56a868b6, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);

struct IMediaEventEx : public IMediaEvent {
  STDMETHOD(SetNotifyWindow)(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
  STDMETHOD(SetNotifyFlags)(LONG lNoNotifyFlags) = 0;
  STDMETHOD(GetNotifyFlags)(LONG* lplNoNotifyFlags) = 0;

 protected:
  ~IMediaEventEx() = default;
};
CALDRE_DEFINE_UUID(IMediaEventEx, 0x56a868c0, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);

// SetNotifyFlags: no window messages.
#define AM_MEDIAEVENT_NONOTIFY 0x01

// The renderers' control interfaces: the engine only asks whether a filter
// has them (a filter that has one is a renderer of that kind), so only their
// identities are declared.
struct IBasicAudio : public IDispatch {
 protected:
  ~IBasicAudio() = default;
};
CALDRE_DEFINE_UUID(IBasicAudio, 0x56a868b3, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);

struct IBasicVideo : public IDispatch {
 protected:
  ~IBasicVideo() = default;
};
CALDRE_DEFINE_UUID(IBasicVideo, 0x56a868b5, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
