// Object-level interfaces of the type library: identity and life of framework
// objects (IKObject, and IKXObject for frame-level objects), string properties
// (IKProps, IKXProps), the frame processor of plug-ins (IKXProcess) and the
// external-client registration of shared objects (IKXExternal).
//
// Every method returns an HRESULT. Texts are BSTRs; an out text receives a new
// BSTR that the caller frees. The methods of each interface are declared in
// their fixed slot order, after the three of IUnknown.
#pragma once

#include <oaidl.h>

#include "typelib/events.h"
#include "typelib/frames.h"
#include "typelib/types.h"

// Identity and life of every framework object assembled from the object base.
struct IKObject : public IUnknown {
  STDMETHOD(ObjectNameSet)(BSTR _bsName) = 0;
  STDMETHOD(ObjectNameGet)(BSTR* _pbsName) = 0;
  // _pSource: the object whose output this object takes, or null.
  STDMETHOD(ObjectStart)(IUnknown* _pSource) = 0;
  STDMETHOD(ObjectClose)() = 0;
  STDMETHOD(ObjectStateGet)(eKState* _peState) = 0;
  STDMETHOD(ObjectCallbackSet)(IKCallback* _pCallback, LONGLONG _llCallbackUserData) = 0;
  // The two functions are PFN_KEventCallback and PFN_KFrameCallback (events.h)
  // passed as 64-bit values; 0 switches one off.
  STDMETHOD(ObjectCallbackSetFunc)(LONGLONG _llEventFunc, LONGLONG _llFrameFunc, LONGLONG _llCallbackUserData) = 0;
  STDMETHOD(ObjectCommandExecute)(BSTR _bsCommand, BSTR _bsParam, IUnknown* _pParamObject, BSTR* _pbsResult) = 0;
  STDMETHOD(ObjectVirtualSourceCreate)(INT _bCreate, BSTR _bsName, BSTR _bsParam) = 0;
  STDMETHOD(ObjectFrameGet)(IKFrame** _ppFrame, BSTR _bsParam) = 0;
  STDMETHOD(ObjectGetInternal)(BSTR _bsType, IUnknown** _ppObject) = 0;

 protected:
  ~IKObject() = default;
};
CALDRE_DEFINE_UUID(IKObject, 0xCACCCE2D, 0x558C, 0x456A, 0x82, 0x09, 0x70, 0x34, 0xE1, 0x19, 0xA4, 0x9F);

// String properties by "::" path. IKXProps has the same methods in the same
// slots; an object may answer both with one table.
struct IKProps : public IUnknown {
  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) = 0;
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) = 0;
  STDMETHOD(PropsGetCount)(BSTR _bsNodeName, INT* _pnCount) = 0;
  STDMETHOD(PropsGetByIndex)(BSTR _bsNodeName, INT _nIndex, BSTR* _pbsPropName, BSTR* _pbsPropValue,
                             INT* _pbNode) = 0;
  STDMETHOD(PropsRemove)(BSTR _bsPropName) = 0;
  STDMETHOD(PropsInfoGet)(BSTR _bsPropName, eKInfoType _eType, BSTR* _pbsInfo) = 0;
  STDMETHOD(PropsOptionGetCount)(BSTR _bsPropName, INT* _pnOptionCount) = 0;
  STDMETHOD(PropsOptionGetByIndex)(BSTR _bsPropName, INT _nOptionIdx, BSTR* _pbsOptionValue, BSTR* _pbsHelp) = 0;
  STDMETHOD(PropsOptionSetByIndex)(BSTR _bsPropName, INT _nOptionInx) = 0;
  STDMETHOD(PropsOptionGet)(BSTR _bsPropName, INT* _pnOptionIdx, BSTR* _pbsOptionValue, BSTR* _pbsHelp) = 0;

 protected:
  ~IKProps() = default;
};
CALDRE_DEFINE_UUID(IKProps, 0x4085B227, 0x655E, 0x4BE1, 0x89, 0x3C, 0x5D, 0x72, 0x3C, 0x52, 0xCF, 0xDF);

// The property interface of frame-level objects (sink filter, device and
// capture plug-ins, the HTML overlay).
struct IKXProps : public IUnknown {
  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) = 0;
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) = 0;
  STDMETHOD(PropsGetCount)(BSTR _bsNodeName, INT* _pnCount) = 0;
  STDMETHOD(PropsGetByIndex)(BSTR _bsNodeName, INT _nIndex, BSTR* _pbsPropName, BSTR* _pbsPropValue,
                             INT* _pbNode) = 0;
  STDMETHOD(PropsRemove)(BSTR _bsPropName) = 0;
  STDMETHOD(PropsInfoGet)(BSTR _bsPropName, eKInfoType _eType, BSTR* _pbsInfo) = 0;
  STDMETHOD(PropsOptionGetCount)(BSTR _bsPropName, INT* _pnOptionCount) = 0;
  STDMETHOD(PropsOptionGetByIndex)(BSTR _bsPropName, INT _nOptionIdx, BSTR* _pbsOptionValue, BSTR* _pbsHelp) = 0;
  STDMETHOD(PropsOptionSetByIndex)(BSTR _bsPropName, INT _nOptionInx) = 0;
  STDMETHOD(PropsOptionGet)(BSTR _bsPropName, INT* _pnOptionIdx, BSTR* _pbsOptionValue, BSTR* _pbsHelp) = 0;

 protected:
  ~IKXProps() = default;
};
CALDRE_DEFINE_UUID(IKXProps, 0xE068FDE6, 0xF9CB, 0x4D00, 0x80, 0x43, 0x40, 0x8D, 0xF9, 0x58, 0x7B, 0x7B);

// Identity and life of frame-level objects that have no IKObject (capture
// plug-ins, the HTML overlay).
struct IKXObject : public IUnknown {
  // Either pointer may be null; _pbsInfo receives extra information (the
  // object name, or the page address of an overlay).
  STDMETHOD(KXStateGet)(eKState* _peState, BSTR* _pbsInfo) = 0;
  STDMETHOD(KXCallbackSet)(IKCallback* _pCallback, LONGLONG _llCallbackUserData) = 0;
  // The same function pair as IKObject::ObjectCallbackSetFunc.
  STDMETHOD(KXCallbackSetFunc)(LONGLONG _llEventFunc, LONGLONG _llFrameFunc, LONGLONG _llCallbackUserData) = 0;
  STDMETHOD(KXInternalGet)(BSTR _bsType, IUnknown** _ppObject) = 0;
  STDMETHOD(KXClose)() = 0;

 protected:
  ~IKXObject() = default;
};
CALDRE_DEFINE_UUID(IKXObject, 0x70A70A5E, 0xC0F3, 0x44B1, 0xBD, 0xE9, 0x62, 0x07, 0x3F, 0xF6, 0x81, 0x17);

// A frame processor: takes a frame and gives the processed frame. With a null
// _ppFrameOut the processing is done in the input frame itself.
// _bsPropsList is a name=value list of options.
struct IKXProcess : public IUnknown {
  STDMETHOD(ProcessFrame)(IKXFrame* _pFrameIn, IKXFrame** _ppFrameOut, INT* _pnFramesRest, BSTR _bsPropsList) = 0;

 protected:
  ~IKXProcess() = default;
};
CALDRE_DEFINE_UUID(IKXProcess, 0x3483B9BF, 0x3531, 0x40CA, 0x99, 0x24, 0x60, 0x07, 0xE1, 0xA4, 0x63, 0x3D);

// Client processes of an object that other processes use: each registers its
// process identifier and unregisters it when done; the object's server may
// end once no client is left.
struct IKXExternal : public IUnknown {
  STDMETHOD(ExternalProcessIdGet)(DWORD* _pdwProcessId) = 0;
  // S_OK for a new client process, S_FALSE for one already registered.
  STDMETHOD(ExternalClientAdd)(DWORD _dwProcessId) = 0;
  // S_OK when no client is left, S_FALSE while others remain,
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown process.
  STDMETHOD(ExternalClientRemove)(DWORD _dwProcessId) = 0;
  // S_FALSE (1) when no client is left, S_OK (0) otherwise; _phNoClients
  // (may be null) receives the event that is set while no client is
  // registered.
  STDMETHOD(ExternalClientsCheck)(HANDLE* _phNoClients) = 0;

 protected:
  ~IKXExternal() = default;
};
CALDRE_DEFINE_UUID(IKXExternal, 0xC900E525, 0xF4C2, 0x42B9, 0xA0, 0xAD, 0x45, 0x30, 0x99, 0x84, 0xE5, 0x7D);
