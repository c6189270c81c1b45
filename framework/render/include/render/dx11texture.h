// Direct3D 11 textures of the frame path: the texture object a GPU frame
// hands out (DX11Texture, IDX11Texture) with its lock-guarded holder,
// textures from the runtime's allocator ("allocator.gpu") on the devices
// found from any object, named private data, format mapping and names,
// sharing between devices, and the execution marks GPU work leaves on a
// texture ("_query_"). docs/render.md, "Direct3D 11".
#pragma once

#include <d3d11.h>

#include <typelib/internal.h>
#include <typelib/types.h>

#include "runtime/autoobj.h"
#include "runtime/holders.h"

namespace render::dx11 {

// ---------------------------------------------------------------------------
// Named private data
// ---------------------------------------------------------------------------
// The private-data key of a name: the base key with the name (at most 15
// bytes with its NUL) written over its start, lower-cased up to the first
// zero byte.
GUID PrivateDataGuidFromName(const char* name);

// 4-byte values: E_INVALIDARG for no object, no name or no out; the object
// must be a device child (E_NOINTERFACE otherwise).
HRESULT PrivateDataIntRead(IUnknown* object, const char* name, INT* out);
INT PrivateDataIntGet(IUnknown* object, const char* name, INT defaultValue);
HRESULT PrivateDataIntSet(IUnknown* object, const char* name, const INT* value);
// Interfaces: the stored object asked for `iid` (HRESULT_FROM_WIN32(ERROR_EMPTY)
// when nothing is stored); set with null removes.
HRESULT PrivateDataObjectGet(IUnknown* object, const char* name, REFIID iid, void** out);
HRESULT PrivateDataObjectSet(IUnknown* object, const char* name, IUnknown* value);

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
// The device of an object (itself, a device child, an IDX11Texture, a DXGI
// sub-object) without a reference of its own; the immediate context with
// one when asked. Null when there is none.
ID3D11Device* D3D11DeviceFind(IUnknown* object, ID3D11DeviceContext** context = nullptr);
// The same with references; E_UNEXPECTED when none.
HRESULT D3D11DeviceGet(IUnknown* object, ID3D11Device** device, ID3D11DeviceContext** context);
// The process-wide device: the runtime object's "d3d11device" (referenced);
// null when it has none.
ID3D11Device* D3D11SharedDeviceGet(ID3D11DeviceContext** context = nullptr);
// Whether both objects' devices sit on the same adapter (LUIDs equal).
bool D3D11AdapterSame(IUnknown* a, IUnknown* b, DXGI_ADAPTER_DESC* descA = nullptr, DXGI_ADAPTER_DESC* descB = nullptr);

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------
eKXCC PixelFormatFromDXGI(DXGI_FORMAT format, eKXCC defaultFormat);
bool DXGIFormatIsYUV(DXGI_FORMAT format);
// (The short names of DXGI formats are the runtime's DxgiFormatName.)

// ---------------------------------------------------------------------------
// Texture objects
// ---------------------------------------------------------------------------
class DX11Texture : public AutoObjBase<DX11Texture, IDX11Texture> {
 public:
  // Keeps the texture (its reference moves in when `adopt`, else one is
  // added); owned 1: released when this goes, 0: given back to its allocator.
  DX11Texture(ID3D11Texture2D* texture, bool owned, bool adopt = false);
  // Wraps another texture object: its texture, format and time.
  explicit DX11Texture(IDX11Texture* inner);
  ~DX11Texture() override;

  STDMETHODIMP DXTextureGet(ID3D11Texture2D** texture) override;
  STDMETHODIMP DXAllocatorGet(IUnknown** allocator) override;
  STDMETHODIMP DXTimeSet(const K_TIME* time) override;
  STDMETHODIMP DXTimeGet(K_TIME* time) override;
  STDMETHODIMP DXVidPropsSet(const K_VID_PROPS* props) override;
  STDMETHODIMP DXVidPropsGet(K_VID_PROPS* props, INT byTextureFormat) override;

  // The texture with a reference, or null.
  ID3D11Texture2D* TextureGet() const;
  IDX11Texture* Inner() const { return inner_; }

 private:
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  ID3D11Texture2D* texture_ = nullptr;
  IDX11Texture* inner_ = nullptr;
  bool owned_ = true;
  K_VID_PROPS vidProps_{};
  K_TIME time_{};
};

HRESULT DX11TextureWrap(ID3D11Texture2D* texture, IDX11Texture** out);
HRESULT DX11TextureWrapPooled(ID3D11Texture2D* texture, IDX11Texture** out);
HRESULT DX11TextureWrapInner(IDX11Texture* inner, IDX11Texture** out);
// A texture from the runtime's allocator on `device`.
HRESULT DX11TextureAlloc(ID3D11Device* device, IDX11Texture** out, const D3D11_TEXTURE2D_DESC* desc);
// A texture like the template's: another format (0 keeps it), size
// (width, |height| when both are above 0) and CPU access, made by the
// allocator (shared render target for no CPU access; dynamic for write;
// staging otherwise).
HRESULT DXV_CreateOutputTex(IUnknown* templ, IDX11Texture** out, INT width, INT height, DXGI_FORMAT format,
                            UINT cpuAccess);

// The description of an object's texture (zeros when it is none), with the
// texture (referenced) and shared handle when asked.
D3D11_TEXTURE2D_DESC DX11TextureDescGet(IUnknown* object, ID3D11Texture2D** texture = nullptr,
                                        HANDLE* shared = nullptr);
// "%dx%d Fmt:%d Mip:%d Usage:%d BindFlags:%02X MiscFlags:%04X[ CPURead][ CPUWrite]"; "NULL" for none.
void DX11TextureDescText(const D3D11_TEXTURE2D_DESC* desc, char* text, size_t size);
void DX11TextureText(IUnknown* object, char* text, size_t size);
// The video format a texture holds (its own format, or with the flag clear
// the CPU format packed into it per "PixelFormat").
K_VID_PROPS DX11TextureVidProps(IUnknown* texture, bool byTextureFormat);
HANDLE DX11TextureSharedHandle(IUnknown* object);

// The source texture as the target's device sees it (the shared device's
// when no target): S_FALSE and the same texture on the same device, S_OK
// and the texture opened by its shared handle on another (its
// "PixelFormat" copied over), E_FAIL when it has no handle.
HRESULT DX11TextureOnDevice(IUnknown* target, IUnknown* source, ID3D11Texture2D** out, bool waitFirst);

// The format record of a locked holder's texture object (false when it
// holds none).
bool TextureFormatSetLocked(CAutoObj<IDX11Texture>& holder, const K_AV_PROPS* props);

// ---------------------------------------------------------------------------
// The holder
// ---------------------------------------------------------------------------
class DX11TexturePtr {
 public:
  DX11TexturePtr() = default;
  explicit DX11TexturePtr(IDX11Texture* texture) : held_(texture) {}
  DX11TexturePtr(const DX11TexturePtr& other) = default;
  DX11TexturePtr& operator=(const DX11TexturePtr& other) = default;

  // The texture of one field of a frame (see docs/render.md); empty on failure.
  static DX11TexturePtr FromFrame(int field, IUnknown* frame, bool makeGPU, DXGI_FORMAT gpuFormat,
                                  const OLECHAR* cacheName);
  void Wrap(ID3D11Texture2D* texture);
  D3D11_TEXTURE2D_DESC DescGet() const;
  // The texture with a reference (null when empty).
  ID3D11Texture2D* D3DTextureGet() const;
  IDX11Texture* InnerGet(bool propagate);
  bool TimeSet(const K_TIME* time);
  bool VidPropsSet(const K_VID_PROPS* props);

  IDX11Texture* Get() const { return held_.AutoObjPtr(); }
  CAutoObj<IDX11Texture>& Holder() { return held_; }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  CAutoObj<IDX11Texture> held_;
};

// ---------------------------------------------------------------------------
// Execution marks
// ---------------------------------------------------------------------------
// Ends an event query on the texture (the object, or a frame's field: for
// field -1 field 1, then 0), kept as its "_query_".
HRESULT DX11TextureMarkExecution(IUnknown* object, int field);
// Waits for the texture's mark (time-out in 100 ns, negative: 5 s; 1 ms
// polls): S_FALSE without one, S_OK when done (the mark is removed),
// HRESULT_FROM_WIN32(ERROR_TIMEOUT) otherwise.
HRESULT DX_WaitExecution(IUnknown* texture, LONGLONG timeout);

// ---------------------------------------------------------------------------
// Clones
// ---------------------------------------------------------------------------
// A texture like the source: format, CPU access, bind, misc and usage (-1
// derive from the CPU access), size (0 keeps); contents copied for a copy
// mode above 0 (or a negative one with CPU read).
HRESULT DX_TextureClone(ID3D11Texture2D* source, ID3D11Texture2D** out, int copyMode, UINT cpuAccess,
                        DXGI_FORMAT format, int bindFlags, int miscFlags, int usage, INT width, INT height);
// A texture of a rectangle of the source with mip levels (-1 keeps); the
// rectangle is copied when `copy`.
HRESULT DX_TextureClone(ID3D11Texture2D* source, const RECT* rect, ID3D11Texture2D** out, int mipLevels,
                        UINT cpuAccess, int bindFlags, int miscFlags, bool copy);

}  // namespace render::dx11
