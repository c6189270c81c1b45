// The transform library in place of the system's transition filters: the
// transform factory with its surface factory, surfaces over DirectDraw
// surfaces, and the wipes as transforms (IDXTransform, IDXEffect and
// IDispatch for their parameters). docs/dxtrans.md.
#pragma once

#include <objbase.h>
#include <oaidl.h>
#include <ocidl.h>

#include <ddraw.h>

typedef struct DXVEC DXVEC;
typedef struct DXBNDS DXBNDS;

// The misc flag the transforms clear: blend the result over the output.
#define DXTMF_BLEND_WITH_OUTPUT 0x00000001

struct IDXSurface : public IUnknown {
  STDMETHOD(GetDirectDrawSurface)(REFIID riid, void** ppSurface) = 0;
  // The surface's size in pixels.
  STDMETHOD(GetSize)(ULONG* pWidth, ULONG* pHeight) = 0;

 protected:
  ~IDXSurface() = default;
};

struct IDXSurfaceFactory : public IUnknown {
  // Wraps a DirectDraw surface of this library; pFormatID must be
  // DDPF_ARGB32 (or null) and no outer object is taken.
  STDMETHOD(CreateFromDDSurface)(IUnknown* pDDrawSurface, const GUID* pFormatID, DWORD dwFlags, IUnknown* punkOuter,
                                 REFIID riid, void** ppDXSurface) = 0;

 protected:
  ~IDXSurfaceFactory() = default;
};

struct IDXTransformFactory : public IUnknown {
  // The surface factory (guidService IID_IDXSurfaceFactory).
  STDMETHOD(QueryService)(REFGUID guidService, REFIID riid, void** ppv) = 0;
  // A transform of this library by its class identifier (DXTransformClsid);
  // any other identifier is REGDB_E_CLASSNOTREG. The property bag's values
  // of the transform's parameters are read first; inputs and outputs, when
  // given, are set up.
  STDMETHOD(CreateTransform)(IUnknown** punkInputs, ULONG ulNumInputs, IUnknown** punkOutputs, ULONG ulNumOutputs,
                             IPropertyBag* pInitProps, IErrorLog* pErrLog, REFCLSID TransCLSID, REFIID TransIID,
                             void** ppTransform) = 0;

 protected:
  ~IDXTransformFactory() = default;
};

struct IDXTransform : public IUnknown {
  // Two inputs (outgoing, incoming) and one output of the same size.
  STDMETHOD(Setup)(IUnknown* const* punkInputs, ULONG ulNumInputs, IUnknown* const* punkOutputs, ULONG ulNumOutputs,
                   DWORD dwFlags) = 0;
  // Draws the output at the current progress (the request, clip and
  // placement are not used: the whole output is drawn).
  STDMETHOD(Execute)(const GUID* pRequestID, const DXBNDS* pClipBnds, const DXVEC* pPlacement) = 0;
  STDMETHOD(GetMiscFlags)(DWORD* pdwMiscFlags) = 0;
  STDMETHOD(SetMiscFlags)(DWORD dwMiscFlags) = 0;

 protected:
  ~IDXTransform() = default;
};

struct IDXEffect : public IDispatch {
  STDMETHOD(get_Capabilities)(long* pVal) = 0;
  STDMETHOD(get_Progress)(float* pVal) = 0;
  // Clamped to 0 ... 1.
  STDMETHOD(put_Progress)(float newVal) = 0;
  STDMETHOD(get_StepResolution)(float* pVal) = 0;
  STDMETHOD(get_Duration)(float* pVal) = 0;
  STDMETHOD(put_Duration)(float newVal) = 0;

 protected:
  ~IDXEffect() = default;
};

CALDRE_DEFINE_UUID(IDXSurface, 0xF9AC71AA, 0xD860, 0x44F6, 0x84, 0x71, 0xB9, 0x9B, 0x7F, 0x37, 0x5C, 0x46);
CALDRE_DEFINE_UUID(IDXSurfaceFactory, 0x14F93E82, 0xC3C1, 0x49B9, 0x93, 0xBF, 0xC8, 0xF4, 0x29, 0x46, 0x6E, 0xB0);
CALDRE_DEFINE_UUID(IDXTransformFactory, 0xDDCBE1BA, 0x5522, 0x403A, 0x81, 0x08, 0x30, 0x33, 0x95, 0xBF, 0xBD, 0x6D);
CALDRE_DEFINE_UUID(IDXTransform, 0x5440F5FA, 0x44C2, 0x4BF0, 0x9E, 0x34, 0xC3, 0x91, 0xA9, 0x0E, 0x49, 0x08);
CALDRE_DEFINE_UUID(IDXEffect, 0xE78E21E9, 0x3F72, 0x4496, 0x9D, 0x75, 0x02, 0xD9, 0xE2, 0x17, 0xFB, 0xC9);

// The pixel format of the surfaces: 32-bit premultiplied ARGB.
inline constexpr GUID DDPF_ARGB32{0xA2AF4602, 0xD198, 0x4517, {0x96, 0xCB, 0x12, 0xB5, 0x95, 0x52, 0x6B, 0x4D}};

// The transform factory of the library, created directly (the library is
// no registered server: nothing reaches it through activation).
STDAPI DXTransformFactoryCreate(REFIID riid, void** ppFactory);
// The class identifier of a transform of this library: a name ("barn"),
// or the program identifier "DXImageTransform.Microsoft." and a name, any
// case. REGDB_E_CLASSNOTREG for anything else: no text reaches activation
// or the registry.
STDAPI DXTransformClsid(LPCOLESTR name, CLSID* clsid);
