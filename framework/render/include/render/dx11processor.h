// The Direct3D 11 frame processor: the video processor of a device
// (DXV11Processor, one per converting thread from a collected cache) and
// the texture copies of the pipeline built on it and on the shader passes:
// plain copies across devices, same-format rectangle copies, video
// processor blits, the dispatcher, mirrors, quarter turns and format
// conversions. docs/render.md, "Direct3D 11".
#pragma once

#include <string>
#include <vector>

#include <atlbase.h>
#include <d3d11.h>

#include <typelib/frames.h>
#include <typelib/internal.h>

#include "render/dx11texture.h"
#include "runtime/autoobj.h"
#include "runtime/holders.h"
#include "runtime/synchro.h"

namespace render::dx11 {

// The video processor state of a processor object and its teardown.
template <class T>
class DXV11ProcessorBase : public AutoObjBaseGC<T, IUnknown> {
 public:
  DXV11ProcessorBase();
  ~DXV11ProcessorBase() override;

  // Releases the video device, context, processor and enumerator (in that
  // order), zeroes the caps and frees the rate-conversion caps.
  void ProcessorStateRelease();

 protected:
  CRITICAL_SECTION lock_;
  CComPtr<ID3D11VideoDevice> videoDevice_;
  CComPtr<ID3D11VideoContext> videoContext_;
  CComPtr<ID3D11VideoProcessor> processor_;
  CComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  D3D11_VIDEO_USAGE usage_ = D3D11_VIDEO_USAGE_OPTIMAL_QUALITY;
  D3D11_VIDEO_PROCESSOR_CAPS caps_{};
  D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* rateCaps_ = nullptr;
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE colorSpaces_[17]{};
  double relSource_[4] = {};
  double relDest_[4] = {};
  DXGI_FORMAT yuvFormat_ = DXGI_FORMAT_YUY2;
};

class DXV11Processor : public DXV11ProcessorBase<DXV11Processor> {
 public:
  DXV11Processor();
  ~DXV11Processor() override;

  // Prepares the processor for a device and content: S_FALSE when it is
  // prepared for the same video device and input frame format.
  HRESULT _Init(ID3D11Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc);
  // full: the video objects go too; the counter and first container always.
  void Reset(bool full);
  // True only while the enumerator, processor, video device and context are held.
  bool IsReady() const;
  void ColorSpacesApply();
  void StreamRectsApply(ID3D11Texture2D* source, ID3D11Texture2D* destination, const RECT* srcRect,
                        const RECT* dstRect, bool fillOutside);
  HRESULT InputViewCreate(ID3D11Texture2D* texture, ID3D11VideoProcessorInputView** out);
  HRESULT OutputViewCreate(ID3D11Texture2D* texture, ID3D11VideoProcessorOutputView** out);
  // The blit with the processor's relative regions (BlitWithRects).
  HRESULT BlitWithRects(ID3D11Texture2D* input, ID3D11Texture2D* output, const RECT* srcRect, const RECT* dstRect,
                        bool fillOutside);

  // Weaves two successive painted GPU frames into one interlaced frame (the
  // held frame the first field): S_OK with the woven frame; S_FALSE when the
  // new frame is now held as the first field; VFW_E_INVALID_MEDIA_TYPE when
  // it cannot be woven (not a GPU frame, no valid format, 40 frames per
  // second or less), the held frame then dropped.
  HRESULT FieldWeave(IUnknown* frame, bool firstFieldFirst, IKXFrame** out);

  // Stream and output colour spaces (entry 0 the output, 1.. the streams).
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE& ColorSpace(int index) { return colorSpaces_[index]; }
  void RegionsSet(const double* source, const double* dest);
  DXGI_FORMAT YuvFormat() const { return yuvFormat_; }
  D3D11_VIDEO_USAGE Usage() const { return usage_; }
  CRITICAL_SECTION& Lock() { return lock_; }
  ID3D11VideoContext* VideoContext() const { return videoContext_; }
  ID3D11VideoProcessor* Processor() const { return processor_; }

 private:
  // Plain state kept for the processor's users.
  CAutoObj<IUnknown> held_;  // the frame held as the first field of a weave
  LONG counter_ = 0;
  std::vector<CComPtr<IUnknown>> first_;
  std::vector<CComPtr<IUnknown>> second_;
  CRITICAL_SECTION extraLock_;
  K_VID_PROPS format_{};
  std::u16string text_;
};

// The content description of a copy.
D3D11_VIDEO_PROCESSOR_CONTENT_DESC DXV11ContentDescGet(ID3D11Texture2D* source, ID3D11Texture2D* destination,
                                                       D3D11_VIDEO_USAGE usage);

// The calling thread's processor (or the named one), from the process's
// cache (3 to 16 processors, 3 s idle).
void ProcessorGet(CAutoObj<DXV11Processor>& out, const OLECHAR* name = nullptr);

HRESULT DXV_Copy(DXV11Processor* processor, IUnknown* source, IUnknown* destination, const RECT* srcRect,
                 const RECT* dstRect, bool fillOutside);
HRESULT DX_TextureCopy(IUnknown* source, IUnknown* destination, const INT* box = nullptr);
HRESULT DXV_CopyRGB(IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect, bool fillOutside,
                    UINT flags, const FLOAT* matrix, int quality);
HRESULT DXV_CopyConvert(DXV11Processor* processor, IUnknown* source, IUnknown* destination, const RECT* srcRect,
                        const RECT* dstRect, bool fillOutside, UINT flags, const FLOAT* matrix, int quality);
HRESULT DXV_Mirror(DXV11Processor* processor, int mirror, IUnknown* texture, IUnknown* destination);
HRESULT DXV_Rotate90(DXV11Processor* processor, bool clockwise, IUnknown* texture, IDX11Texture** out);
// A new texture of `format` holding the source's picture.
HRESULT ProcessorConvertTexture(DXV11Processor* processor, IUnknown* source, DXGI_FORMAT format, IDX11Texture** out,
                                const RECT* srcRect = nullptr, const RECT* dstRect = nullptr, UINT flags = 2,
                                INT width = 0, INT height = 0);

// Normalises a rectangle against a texture: absent or empty is the whole
// texture; reversed edges are put in order and reported (1 across, 2 down).
int RectNormalizeTo(RECT* rect, const RECT* given, UINT width, UINT height);

}  // namespace render::dx11
