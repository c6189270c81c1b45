// The picture of the still-image reader: the colour-bar patterns of the
// module's resources, picture files, colours; converted to what the file
// object asked for.
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include <object/propsutil.h>
#include <runtime/colors.h>
#include <runtime/mediaformat.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>
#include <video/dib.h>
#include <video/imageload.h>
#include <video/stillimage.h>
#include <transport/helpers.h>

#include "kfileimg.h"

namespace {

struct Pattern {
  const OLECHAR* name;
  UINT resource;
  double rate;
  eKInterlace interlace;
  SHORT aspectX, aspectY;
};

constexpr Pattern kPatterns[] = {
    {u"colorbars", 107, 30000.0 / 1001, eKI_Progressive, 4, 3},
    {u"colorbars-75", 110, 30000.0 / 1001, eKI_Progressive, 4, 3},
    {u"colorbars-100", 111, 30000.0 / 1001, eKI_Progressive, 4, 3},
    {u"colorbars-pal", 107, 25.0, eKI_Field1First, 4, 3},
    {u"colorbars-ntsc", 109, 30000.0 / 1001, eKI_Field2First, 4, 3},
    {u"colorbars-hd", 108, 60000.0 / 1001, eKI_Progressive, 16, 9},
    {u"colorbars-hd1080", 112, 60000.0 / 1001, eKI_Field1First, 16, 9},
};

constexpr uint32_t kMissingPattern = 0xFF0000FF;

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

void AspectReduce(K_VID_PROPS& vp) {
  if (vp.nAspectX != 0 && vp.nAspectY != 0) return;
  const int w = std::abs(vp.nWidth), h = std::abs(vp.nHeight);
  const int g = std::gcd(w, h);
  if (g == 0) return;
  int x = w / g, y = h / g;
  while (x > 32767 || y > 32767) {
    x /= 2;
    y /= 2;
  }
  vp.nAspectX = static_cast<SHORT>(x);
  vp.nAspectY = static_cast<SHORT>(y);
}

// A frame of the pixels (rows top-down in `vp`: negative height).
HRESULT FrameMake(const K_VID_PROPS& vp, const BYTE* pixels, CComPtr<IKXFrame>& frame) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_UNEXPECTED;
  K_AV_PROPS av{};
  av.vidProps = vp;
  av.audProps.nChannels = -1;  // no audio
  frame.Release();
  const HRESULT hr = runtime->KXFrameCreateFromMem(&av, pixels, 0, nullptr, &frame, nullptr);
  if (FAILED(hr)) return hr;
  return frame ? S_OK : E_OUTOFMEMORY;
}

// Rows of a bottom-up or top-down block into a top-down one.
std::vector<BYTE> RowsTopDown(const BYTE* pixels, int width, int height, int bits, bool bottomUp) {
  const size_t row = (static_cast<size_t>(width) * bits / 8 + 3) & ~size_t{3};
  const size_t tight = static_cast<size_t>(width) * bits / 8;
  std::vector<BYTE> out(tight * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const BYTE* src = pixels + row * static_cast<size_t>(bottomUp ? height - 1 - y : y);
    std::memcpy(out.data() + tight * static_cast<size_t>(y), src, tight);
  }
  return out;
}

// A 32-bit picture whose alpha is 0 everywhere counts as opaque.
void AlphaCheck(std::vector<BYTE>& pixels) {
  for (size_t i = 3; i < pixels.size(); i += 4)
    if (pixels[i] != 0) return;
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
}

HRESULT Convert(CComPtr<IKXFrame>& frame, const K_VID_PROPS& target, K_VID_PROPS& props) {
  K_AV_PROPS av{};
  av.vidProps = target;
  av.audProps.nChannels = -1;
  CComPtr<IKXFrame> result;
  INT rest = 0;
  const HRESULT hr = frame->KXConvert(&av, &result, &rest, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  if (result) frame = result;
  K_AV_PROPS now{};
  frame->KXAVPropsGet(&now, nullptr);
  props = now.vidProps;
  return S_OK;
}

HRESULT SolidMake(uint32_t color, const K_AV_PROPS& requested, bool validRequest, CComPtr<IKXFrame>& frame,
                  K_VID_PROPS& props) {
  K_VID_PROPS vp{};
  if (validRequest) {
    vp = requested.vidProps;
  } else {
    vp.nWidth = 720;
    vp.nHeight = 486;
    vp.dblRate = 30000.0 / 1001;
    vp.eInterlace = eKI_Field2First;
    vp.nAspectX = 4;
    vp.nAspectY = 3;
  }
  const bool opaque = (color >> 24) == 0xFF;
  const eKXCC wanted = vp.fccType;
  // The colour is filled as 32-bit pixels, then converted when another
  // pixel format was asked for.
  K_VID_PROPS rgb = vp;
  rgb.fccType = opaque ? eKXCC_RGB32 : eKXCC_ARGB32;
  rgb.nWidth = std::abs(vp.nWidth);
  rgb.nHeight = -std::abs(vp.nHeight);
  rgb.nRowBytes = 0;
  if (rgb.nWidth <= 0 || rgb.nHeight == 0 || rgb.nWidth > 16384 || rgb.nHeight < -16384) return E_INVALIDARG;
  // Colours are 0xAABBGGRR; a pixel in memory is B, G, R, A.
  std::vector<uint32_t> pixels(static_cast<size_t>(rgb.nWidth) * static_cast<size_t>(-rgb.nHeight), ColorRgbSwap(color));
  HRESULT hr = FrameMake(rgb, reinterpret_cast<const BYTE*>(pixels.data()), frame);
  if (FAILED(hr)) return hr;
  props = rgb;
  if (opaque && wanted != 0 && wanted != eKXCC_RGB32) {
    K_VID_PROPS target = vp;
    if (target.fccType == eKXCC_YVYU) target.fccType = eKXCC_UYVY;
    hr = Convert(frame, target, props);
  }
  return hr;
}

// The GPU road ("gpu_pipeline" on): the picture becomes a GPU frame in
// ARGB32; a requested pixel format other than ARGB32 is converted into on
// the GPU frame, so that the frame's format always says what its texture
// holds (a label over pixels of another layout would be read as that
// layout by every CPU step); an interlaced picture is split by copying.
HRESULT GpuRoad(CComPtr<IKXFrame>& frame, const K_AV_PROPS& requested, bool validRequest, K_VID_PROPS& props) {
  HRESULT hr = FrameGpuUploadMark(true, frame, eKFC_VideoRef_ForceGPU, eKXCC_ARGB32);
  if (FAILED(hr)) return hr;
  eKXCC wanted = validRequest ? requested.vidProps.fccType : static_cast<eKXCC>(0);
  if (wanted == eKXCC_YVYU) wanted = eKXCC_UYVY;
  if (wanted != 0 && wanted != eKXCC_ARGB32) {
    hr = FrameGpuUploadMark(true, frame, eKFC_VideoRef_ForceGPU, wanted);
    if (FAILED(hr)) return hr;
  }
  K_AV_PROPS now{};
  frame->KXAVPropsGet(&now, nullptr);
  props = now.vidProps;
  if (props.eInterlace == eKI_Field1First || props.eInterlace == eKI_Field2First)
    frame->KXStrSet(CComBSTR(u"__split_fields_"), CComBSTR(u"copy"));
  return S_OK;
}

}  // namespace

HRESULT ImageLoad(const OLECHAR* name, const K_AV_PROPS& requested, int32_t scale, IKFrame_I** out,
                  K_VID_PROPS* propsOut) {
  if (!out || !propsOut) return E_POINTER;
  *out = nullptr;
  if (!name) return E_INVALIDARG;
  const bool validRequest = VidPropsCheck(&requested.vidProps, true);
  const bool gpu = GpuPipelineEnabled();
  CComPtr<IKXFrame> frame;
  K_VID_PROPS props{};
  HRESULT hr = S_OK;
  const Pattern* pattern = nullptr;
  for (const Pattern& p : kPatterns)
    if (_wcsicmp(name, p.name) == 0) pattern = &p;
  const int kind = video::FileKindFromName(name);
  if (pattern) {
    BITMAPINFOHEADER header{};
    BYTE* pixels = nullptr;
    hr = video::ImageFromResource(ThisModule(), pattern->resource, u"CUSTOM", &header, &pixels);
    if (FAILED(hr) || !pixels || (header.biBitCount != 24 && header.biBitCount != 32)) {
      CoTaskMemFree(pixels);
      hr = SolidMake(kMissingPattern, requested, validRequest, frame, props);
    } else {
      K_VID_PROPS vp{};
      if (validRequest) {
        vp = requested.vidProps;
        vp.eInterlace = eKI_Progressive;
      } else {
        vp.dblRate = pattern->rate;
        vp.eInterlace = pattern->interlace;
        vp.nAspectX = pattern->aspectX;
        vp.nAspectY = pattern->aspectY;
      }
      vp.eVideoFormat = static_cast<eKVideoFormat>(0);
      vp.nWidth = header.biWidth;
      vp.nHeight = -std::abs(header.biHeight);
      vp.nRowBytes = 0;
      vp.fccType = header.biBitCount == 32 ? eKXCC_ARGB32 : eKXCC_RGB24;
      AspectReduce(vp);
      std::vector<BYTE> rows =
          RowsTopDown(pixels, header.biWidth, std::abs(header.biHeight), header.biBitCount, header.biHeight > 0);
      CoTaskMemFree(pixels);
      if (header.biBitCount == 32) AlphaCheck(rows);
      hr = FrameMake(vp, rows.data(), frame);
      props = vp;
      if (SUCCEEDED(hr) && (vp.fccType == eKXCC_RGB24 || validRequest)) {
        K_VID_PROPS target = validRequest ? requested.vidProps : vp;
        if (!validRequest) target.fccType = std::abs(vp.nHeight) < 626 ? eKXCC_UYVY : eKXCC_HDYC;
        if (target.fccType == eKXCC_YVYU) target.fccType = eKXCC_UYVY;
        if (!validRequest) target.nHeight = std::abs(target.nHeight);
        if (gpu) {  // the GPU road starts from ARGB32, top-down
          target.fccType = eKXCC_ARGB32;
          target.nHeight = -std::abs(target.nHeight);
        }
        target.eScaleType = static_cast<eKScaleType>(scale);
        hr = Convert(frame, target, props);
      }
    }
  } else if (kind == video::kFileKindImage || (kind != video::kFileKindGenerated && PathIsAbsolute(name))) {
    // A name that came here by its picture extension is a file, also a
    // relative one: it is never read as a colour.
    if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(1392);  // ERROR_FILE_CORRUPT
    CBLOBHolder<CCoTaskAlloc> block;
    PixelLayout layout{};
    hr = video::LoadImageFirstFrame(name, nullptr, true, block, &layout);
    if (FAILED(hr)) return hr;
    K_VID_PROPS vp{};
    vp.dblRate = validRequest && requested.vidProps.dblRate > 0 ? requested.vidProps.dblRate : 30000.0 / 1001;
    vp.eInterlace = eKI_Progressive;
    vp.nWidth = layout.width;
    vp.nHeight = -std::abs(layout.height);
    vp.fccType = static_cast<eKXCC>(layout.fcc);
    if (validRequest) {
      vp.nAspectX = requested.vidProps.nAspectX;
      vp.nAspectY = requested.vidProps.nAspectY;
    }
    AspectReduce(vp);
    const int bits = vp.fccType == eKXCC_RGB24 ? 24 : 32;
    std::vector<BYTE> rows =
        RowsTopDown(static_cast<const BYTE*>(block.Data()), layout.width, std::abs(layout.height), bits, layout.height > 0);
    if (bits == 32) AlphaCheck(rows);
    hr = FrameMake(vp, rows.data(), frame);
    props = vp;
    if (SUCCEEDED(hr) && (vp.fccType == eKXCC_RGB24 || (scale != 0 && validRequest))) {
      K_VID_PROPS target = vp;
      if (scale != 0 && validRequest) target = requested.vidProps;
      else target.fccType = eKXCC_ARGB32;
      if (target.fccType == eKXCC_YVYU) target.fccType = eKXCC_UYVY;
      if (gpu) target.fccType = eKXCC_ARGB32;  // the GPU road starts from ARGB32
      target.eScaleType = static_cast<eKScaleType>(scale);
      hr = Convert(frame, target, props);
    }
  } else {
    hr = SolidMake(ColorFromString(name, 0), requested, validRequest, frame, props);
  }
  if (FAILED(hr)) return hr;
  if (!frame) return E_OUTOFMEMORY;
  if (gpu) {
    hr = GpuRoad(frame, requested, validRequest, props);
    if (FAILED(hr)) return hr;
  }
  hr = frame->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(out));
  if (FAILED(hr)) return hr;
  *propsOut = props;
  return S_OK;
}
