// Plug-in chains: the list of plug-ins that an object runs its outgoing frames
// through (IKPlugins), and the plug-in side (IKPlugin).
#pragma once

#include <oaidl.h>

#include "typelib/frames.h"

// A plug-in. The user data is the value given to PluginsAdd; the sender is the
// object whose chain calls the plug-in.
struct IKPlugin : public IUnknown {
  // _ppFrameRes may be null: the plug-in then works on _pFrame in place. When
  // given and the plug-in leaves it empty, the frame passes unchanged.
  STDMETHOD(OnMediaReceive)(LONGLONG _llCallbackUserData, IUnknown* _pSender, IKFrame* _pFrame,
                            IKFrame** _ppFrameRes) = 0;
  // _dwFlags 0xFFFFFFFF: the plug-in is being removed from the chain.
  STDMETHOD(OnMediaEnd)(LONGLONG _llCallbackUserData, IUnknown* _pSender, DWORD _dwFlags) = 0;
  STDMETHOD(OnMediaFlush)(LONGLONG _llCallbackUserData, IUnknown* _pSender, DWORD _dwFlags) = 0;

 protected:
  ~IKPlugin() = default;
};
CALDRE_DEFINE_UUID(IKPlugin, 0xF73E7D25, 0x8EE8, 0x4312, 0xBD, 0xC4, 0xA5, 0x21, 0xC9, 0xB5, 0xA3, 0x08);

// An object's plug-in chain. Index 0 is the oldest entry; the chain calls the
// newest entry first.
struct IKPlugins : public IUnknown {
  // S_OK with entries, S_FALSE when empty; _pnCount may be null.
  STDMETHOD(PluginsGetCount)(INT* _pnCount) = 0;
  STDMETHOD(PluginsGetByIndex)(INT _nIndex, IUnknown** _ppPlugin, LONGLONG* _pllCallbackUserData) = 0;
  // The plug-in must answer IKPlugin; S_FALSE when it is listed already.
  STDMETHOD(PluginsAdd)(IUnknown* _pPlugin, LONGLONG _llCallbackUserData) = 0;
  // A null plug-in removes every entry.
  STDMETHOD(PluginsRemove)(IUnknown* _pPlugin) = 0;
  // 32-bit user data forms of PluginsAdd and PluginsGetByIndex.
  STDMETHOD(PluginsAddVB6)(IUnknown* _pPlugin, LONG _lCallbackUserData) = 0;
  STDMETHOD(PluginsGetByIndexVB6)(INT _nIndex, IUnknown** _ppPlugin, LONG* _plCallbackUserData) = 0;
  // Moves the plug-in by _nOrderChange places (clamped to the list).
  STDMETHOD(PluginsReorder)(IUnknown* _pPlugin, INT _nOrderChange) = 0;

 protected:
  ~IKPlugins() = default;
};
CALDRE_DEFINE_UUID(IKPlugins, 0x1C8119F5, 0x4934, 0x489E, 0x8E, 0x4B, 0x04, 0x7E, 0xB2, 0x63, 0xC4, 0xFA);

// The in-process face of a plug-in chain: IKPlugins plus a query that asks the
// plug-ins, from index 0 upwards, for an interface. Not marshalled.
struct IKPlugins_I : public IKPlugins {
  STDMETHOD(PluginsQueryInterface)(REFIID _riid, void** _ppInterface) = 0;

 protected:
  ~IKPlugins_I() = default;
};
CALDRE_DEFINE_UUID(IKPlugins_I, 0x92B19807, 0xEA2D, 0x4B9F, 0xA0, 0xAB, 0x16, 0x38, 0x51, 0x8C, 0x99, 0x4C);

// The delay plug-in: records the frames it is given and plays them back later.
// It is also a plug-in (IKPlugin) that takes and gives the frames, and has
// its settings as properties (IKProps). Of its eight methods only the first
// is bound by its place; the others are named by what callers ask of them.
struct IKDelay : public IUnknown {
  STDMETHOD(DelayStart)() = 0;
  STDMETHOD(DelayStop)() = 0;
  // The recorded range, in 100-ns units.
  STDMETHOD(DelayAvailableGet)(LONGLONG* _prtStart, LONGLONG* _prtEnd) = 0;
  STDMETHOD(DelayReserved06)() = 0;
  STDMETHOD(DelayReserved07)() = 0;
  STDMETHOD(DelayReserved08)() = 0;
  STDMETHOD(DelayReserved09)() = 0;
  STDMETHOD(DelayReserved10)() = 0;

 protected:
  ~IKDelay() = default;
};
CALDRE_DEFINE_UUID(IKDelay, 0xE075CAD0, 0x6B97, 0x4C99, 0xAE, 0xC1, 0x8D, 0x92, 0x49, 0x67, 0x16, 0x2D);
