// Image and sound files of frames.
#include "imagefile.h"

#include <gdiplus.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jmorecfg.h declares its own INT32 unless told that one exists.
#define XMD_H
#include <jpeglib.h>
#include <png.h>

#include "audio.h"

namespace kxrt {

namespace {

constexpr LONGLONG kMaxFileBytes = 256LL << 20;

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char16_t a = s[s.size() - suffix.size() + i], b = suffix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (a != b) return false;
  }
  return true;
}

HRESULT WriteAll(std::u16string_view path, const void* data, size_t n) {
  const std::u16string p(path);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  DWORD put = 0;
  const BOOL ok = WriteFile(h, data, static_cast<DWORD>(n), &put, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return HRESULT_FROM_WIN32(err);
  return put == n ? S_OK : E_FAIL;
}

void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// A new top-down ARGB32 frame of w x h; its rows are filled by the caller.
HRESULT NewArgb(int w, int h, FrameRef* out, PictureView* view) {
  if (w < 1 || h < 1 || w > kMaxDimension || h > kMaxDimension) return E_INVALIDARG;
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_ARGB32;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = -h;
  p.vidProps.eInterlace = eKI_Progressive;
  HRESULT hr = Frame::CreateFromMem(&p, nullptr, 0, nullptr, true, out);
  if (FAILED(hr)) return hr;
  return (*out)->PictureGet(view);
}

// The picture of a file through the platform's GDI+ calls (PNG, JPEG, GIF,
// TIFF, BMP by their first bytes): its first frame as straight B, G, R, A.
HRESULT LoadThroughGdiplus(const std::u16string& path, FrameRef* out) {
  GpBitmap* bitmap = nullptr;
  const GpStatus created = GdipCreateBitmapFromFile(path.c_str(), &bitmap);
  if (created == Gdiplus::Win32Error) {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  if (created != Gdiplus::Ok) return created == Gdiplus::OutOfMemory ? E_OUTOFMEMORY : E_INVALIDARG;
  UINT w = 0, h = 0;
  GdipGetImageWidth(bitmap, &w);
  GdipGetImageHeight(bitmap, &h);
  PictureView v;
  HRESULT hr = w > static_cast<UINT>(kMaxDimension) || h > static_cast<UINT>(kMaxDimension)
                   ? E_INVALIDARG
                   : NewArgb(static_cast<int>(w), static_cast<int>(h), out, &v);
  if (SUCCEEDED(hr)) {
    // Decoded straight into the frame's rows.
    Gdiplus::BitmapData data{};
    data.Scan0 = v.Row(0, 0);
    data.Stride = static_cast<INT>(v.lay.plane[0].rowBytes);
    const GpStatus locked =
        GdipBitmapLockBits(bitmap, nullptr, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf,
                           Gdiplus::PixelFormat32bppARGB, &data);
    if (locked == Gdiplus::Ok) {
      GdipBitmapUnlockBits(bitmap, &data);
    } else {
      hr = locked == Gdiplus::OutOfMemory ? E_OUTOFMEMORY : E_INVALIDARG;  // broken data
    }
  }
  GdipDisposeImage(bitmap);
  if (FAILED(hr)) *out = FrameRef();
  return hr;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// The picture as top-down 8-bit RGBA (alpha 255 for formats without).
HRESULT PictureRgba(Frame* frame, std::vector<uint8_t>* rgba, int* w, int* h) {
  PictureView v;
  BlockRef hold;
  if (FAILED(frame->PictureHold(&v, &hold)) || !PixelFormatConvertible(v.lay.fcc)) return E_UNEXPECTED;
  *w = v.lay.width;
  *h = v.lay.height;
  rgba->resize(static_cast<size_t>(*w) * *h * 4);
  std::vector<Px16> row(*w);
  const bool rgb = PixelFormatIsRGB(v.lay.fcc);
  const Matrix m = MatrixOf(v.lay.fcc, *w, *h);
  for (int y = 0; y < *h; ++y) {
    DecodeRow(v, y, 0, *w, row.data());
    if (!rgb) PxToRGB(row.data(), *w, m);
    uint8_t* d = rgba->data() + static_cast<size_t>(y) * *w * 4;
    for (int x = 0; x < *w; ++x) {
      auto to8 = [](uint16_t c) { return static_cast<uint8_t>(std::min<uint32_t>((c + 128u) >> 8, 255)); };
      d[4 * x] = to8(row[x].c0), d[4 * x + 1] = to8(row[x].c1), d[4 * x + 2] = to8(row[x].c2), d[4 * x + 3] = to8(row[x].a);
    }
  }
  return S_OK;
}

bool EncodeJpeg(const uint8_t* rgb, int w, int h, unsigned char** mem, unsigned long* size) {
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, mem, size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

HRESULT PictureLoad(std::u16string_view path, FrameRef* out) {
  if (path.empty()) return E_INVALIDARG;
  const std::u16string p(path);
  // Files beyond the limit are refused before anything is read.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  LARGE_INTEGER size{};
  const BOOL sized = GetFileSizeEx(h, &size);
  CloseHandle(h);
  if (!sized || size.QuadPart < 0 || size.QuadPart > kMaxFileBytes) return E_INVALIDARG;
  return LoadThroughGdiplus(p, out);
}

HRESULT PictureSave(Frame* frame, std::u16string_view path) {
  const bool png = EndsWithNoCase(path, u".png");
  const bool jpg = EndsWithNoCase(path, u".jpg") || EndsWithNoCase(path, u".jpeg");
  const bool bmp = EndsWithNoCase(path, u".bmp");
  if (!png && !jpg && !bmp) return E_INVALIDARG;
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  HRESULT hr = PictureRgba(frame, &rgba, &w, &h);
  if (FAILED(hr)) return hr;
  if (png) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w);
    img.height = static_cast<png_uint_32>(h);
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) return E_FAIL;
    std::vector<uint8_t> mem(size);
    if (!png_image_write_to_memory(&img, mem.data(), &size, 0, rgba.data(), 0, nullptr)) return E_FAIL;
    return WriteAll(path, mem.data(), size);
  }
  if (jpg) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) rgb[j] = rgba[i], rgb[j + 1] = rgba[i + 1], rgb[j + 2] = rgba[i + 2];
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (!EncodeJpeg(rgb.data(), w, h, &mem, &size)) {
      free(mem);
      return E_FAIL;
    }
    hr = WriteAll(path, mem, size);
    free(mem);
    return hr;
  }
  // 24-bit bottom-up bitmap.
  const uint32_t stride = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
  std::vector<uint8_t> f;
  f.reserve(54 + static_cast<size_t>(stride) * h);
  f.push_back('B');
  f.push_back('M');
  Put32(f, 54 + stride * static_cast<uint32_t>(h));
  Put32(f, 0);
  Put32(f, 54);
  Put32(f, 40);
  Put32(f, static_cast<uint32_t>(w));
  Put32(f, static_cast<uint32_t>(h));
  Put16(f, 1);
  Put16(f, 24);
  for (int i = 0; i < 6; ++i) Put32(f, 0);
  for (int y = h - 1; y >= 0; --y) {
    const uint8_t* s = rgba.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      f.push_back(s[4 * x + 2]);
      f.push_back(s[4 * x + 1]);
      f.push_back(s[4 * x]);
    }
    for (uint32_t pad = static_cast<uint32_t>(w) * 3; pad < stride; ++pad) f.push_back(0);
  }
  return WriteAll(path, f.data(), f.size());
}

HRESULT AudioSaveWav(Frame* frame, std::u16string_view path) {
  if (path.empty()) return E_INVALIDARG;
  K_AV_PROPS p{};
  std::vector<uint8_t> samplesBytes;
  int64_t samples = 0;
  frame->AudioCopy(&p.audProps, &samplesBytes, &samples);
  if (!AudioFormatUsable(p.audProps) || samples <= 0) return E_UNEXPECTED;
  const uint8_t* audio = samplesBytes.data();
  const uint32_t cb = static_cast<uint32_t>(samplesBytes.size());
  const int bps = AudioBytesPerSample(p.audProps.nBitsPerSample);
  const bool isFloat = p.audProps.nBitsPerSample < 0;
  std::vector<uint8_t> f;
  f.insert(f.end(), {'R', 'I', 'F', 'F'});
  Put32(f, 36 + static_cast<uint32_t>(cb));
  f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(f, 16);
  Put16(f, isFloat ? 3 : 1);
  Put16(f, static_cast<uint32_t>(p.audProps.nChannels));
  Put32(f, static_cast<uint32_t>(p.audProps.nSamplesPerSec));
  Put32(f, static_cast<uint32_t>(p.audProps.nSamplesPerSec) * p.audProps.nChannels * bps);
  Put16(f, static_cast<uint32_t>(p.audProps.nChannels * bps));
  Put16(f, static_cast<uint32_t>(bps * 8));
  f.insert(f.end(), {'d', 'a', 't', 'a'});
  Put32(f, static_cast<uint32_t>(cb));
  f.insert(f.end(), audio, audio + cb);
  return WriteAll(path, f.data(), f.size());
}

}  // namespace kxrt
