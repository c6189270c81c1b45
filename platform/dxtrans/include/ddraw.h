// The DirectDraw subset of the transform library: system-memory surfaces of
// 32-bit (premultiplied) ARGB with the surface description's Windows layout
// (120 bytes on this platform), locked whole.
#pragma once

#include <objbase.h>

#define DD_OK S_OK
#define DDERR_INVALIDPARAMS E_INVALIDARG
#define DDERR_INVALIDPIXELFORMAT _HRESULT_TYPEDEF_(0x88760091L)
#define DDERR_SURFACEBUSY _HRESULT_TYPEDEF_(0x887601AEL)
#define DDERR_NOTLOCKED _HRESULT_TYPEDEF_(0x887602D8L)

#define DDSD_CAPS 0x00000001l
#define DDSD_HEIGHT 0x00000002l
#define DDSD_WIDTH 0x00000004l
#define DDSD_PITCH 0x00000008l
#define DDSD_PIXELFORMAT 0x00001000l
#define DDSD_LPSURFACE 0x00000800l

#define DDPF_ALPHAPIXELS 0x00000001l
#define DDPF_RGB 0x00000040l
#define DDPF_ALPHAPREMULT 0x00008000l

#define DDSCAPS_SYSTEMMEMORY 0x00000800l
#define DDSCL_NORMAL 0x00000008l
#define DDLOCK_WAIT 0x00000001l
#define DDLOCK_READONLY 0x00000010l

typedef struct _DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
} DDCOLORKEY;

typedef struct _DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
} DDPIXELFORMAT, *LPDDPIXELFORMAT;

typedef struct _DDSCAPS {
  DWORD dwCaps;
} DDSCAPS;

typedef struct _DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  union {
    LONG lPitch;
    DWORD dwLinearSize;
  };
  DWORD dwBackBufferCount;
  union {
    DWORD dwMipMapCount;
    DWORD dwZBufferBitDepth;
    DWORD dwRefreshRate;
  };
  DWORD dwAlphaBitDepth;
  DWORD dwReserved;
  LPVOID lpSurface;
  DDCOLORKEY ddckCKDestOverlay;
  DDCOLORKEY ddckCKDestBlt;
  DDCOLORKEY ddckCKSrcOverlay;
  DDCOLORKEY ddckCKSrcBlt;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS ddsCaps;
} DDSURFACEDESC, *LPDDSURFACEDESC;
static_assert(sizeof(DDSURFACEDESC) == 120, "the surface description's Windows x64 layout");

struct IDirectDrawSurface : public IUnknown {
  // Locks the whole surface (no rectangle): the description receives the
  // memory (lpSurface) and its pitch. DDERR_SURFACEBUSY while locked.
  STDMETHOD(Lock)(LPRECT lpDestRect, LPDDSURFACEDESC lpDDSurfaceDesc, DWORD dwFlags, HANDLE hEvent) = 0;
  STDMETHOD(Unlock)(LPVOID lpSurfaceData) = 0;
  STDMETHOD(GetSurfaceDesc)(LPDDSURFACEDESC lpDDSurfaceDesc) = 0;

 protected:
  ~IDirectDrawSurface() = default;
};
typedef IDirectDrawSurface* LPDIRECTDRAWSURFACE;

struct IDirectDraw : public IUnknown {
  // A system-memory surface of 32-bit ARGB (the only kind this library
  // makes): dwSize 120, the width and height, caps DDSCAPS_SYSTEMMEMORY.
  STDMETHOD(CreateSurface)(LPDDSURFACEDESC lpDDSurfaceDesc, LPDIRECTDRAWSURFACE* lplpDDSurface,
                           IUnknown* pUnkOuter) = 0;
  STDMETHOD(SetCooperativeLevel)(HWND hWnd, DWORD dwFlags) = 0;

 protected:
  ~IDirectDraw() = default;
};
typedef IDirectDraw* LPDIRECTDRAW;

CALDRE_DEFINE_UUID(IDirectDrawSurface, 0xC981516B, 0xEE18, 0x4527, 0x8F, 0xCB, 0xF1, 0xE8, 0x0A, 0x71, 0x20, 0xC4);
CALDRE_DEFINE_UUID(IDirectDraw, 0xAC8402AC, 0x608D, 0x4B3E, 0xA1, 0xC5, 0x15, 0x2F, 0xA7, 0xDE, 0x29, 0x4D);

// The default device (lpGUID null) only.
STDAPI DirectDrawCreate(GUID* lpGUID, LPDIRECTDRAW* lplpDD, IUnknown* pUnkOuter);
