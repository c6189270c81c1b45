// Image and sound files of frames.
#include "imagefile.h"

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

constexpr DWORD kMaxFileBytes = 256u << 20;

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char16_t a = s[s.size() - suffix.size() + i], b = suffix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (a != b) return false;
  }
  return true;
}

HRESULT ReadAll(std::u16string_view path, std::vector<uint8_t>* out) {
  const std::u16string p(path);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 || size.QuadPart > kMaxFileBytes) {
    CloseHandle(h);
    return E_INVALIDARG;
  }
  out->resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  const BOOL ok = out->empty() || ReadFile(h, out->data(), static_cast<DWORD>(out->size()), &got, nullptr);
  CloseHandle(h);
  if (!ok) return HRESULT_FROM_WIN32(GetLastError());
  out->resize(got);
  return S_OK;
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
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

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

HRESULT LoadPng(const std::vector<uint8_t>& file, FrameRef* out) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return E_INVALIDARG;
  if (img.width > static_cast<png_uint_32>(kMaxDimension) || img.height > static_cast<png_uint_32>(kMaxDimension)) {
    png_image_free(&img);
    return E_INVALIDARG;
  }
  img.format = PNG_FORMAT_BGRA;
  PictureView v;
  HRESULT hr = NewArgb(static_cast<int>(img.width), static_cast<int>(img.height), out, &v);
  if (FAILED(hr)) {
    png_image_free(&img);
    return hr;
  }
  if (!png_image_finish_read(&img, nullptr, v.base, v.lay.plane[0].rowBytes, nullptr)) {
    png_image_free(&img);
    *out = FrameRef();
    return E_INVALIDARG;
  }
  return S_OK;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Decodes into `rgb` (3 bytes a pixel); no C++ object lives across the
// jumps.
bool DecodeJpeg(const uint8_t* data, size_t n, std::vector<uint8_t>* rgb, int* w, int* h) {
  jpeg_decompress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, static_cast<unsigned long>(n));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  if (c.image_width > static_cast<JDIMENSION>(kMaxDimension) || c.image_height > static_cast<JDIMENSION>(kMaxDimension)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_start_decompress(&c);
  *w = static_cast<int>(c.output_width);
  *h = static_cast<int>(c.output_height);
  rgb->resize(static_cast<size_t>(*w) * *h * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = rgb->data() + static_cast<size_t>(c.output_scanline) * *w * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

HRESULT LoadJpeg(const std::vector<uint8_t>& file, FrameRef* out) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!DecodeJpeg(file.data(), file.size(), &rgb, &w, &h)) return E_INVALIDARG;
  PictureView v;
  HRESULT hr = NewArgb(w, h, out, &v);
  if (FAILED(hr)) return hr;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = v.Row(0, y);
    const uint8_t* s = rgb.data() + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) d[4 * x] = s[3 * x + 2], d[4 * x + 1] = s[3 * x + 1], d[4 * x + 2] = s[3 * x], d[4 * x + 3] = 255;
  }
  return S_OK;
}

// Uncompressed 24- and 32-bit bitmaps.
HRESULT LoadBmp(const std::vector<uint8_t>& f, FrameRef* out) {
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return E_INVALIDARG;
  const uint32_t offset = Get32(&f[10]);
  const int32_t w = static_cast<int32_t>(Get32(&f[18]));
  const int32_t h = static_cast<int32_t>(Get32(&f[22]));
  const uint16_t bits = Get16(&f[28]);
  const uint32_t compression = Get32(&f[30]);
  if ((bits != 24 && bits != 32) || (compression != 0 && compression != 3)) return E_INVALIDARG;
  if (w < 1 || h == 0 || h == INT32_MIN) return E_INVALIDARG;
  const int64_t rows = h < 0 ? -static_cast<int64_t>(h) : h;
  if (w > kMaxDimension || rows > kMaxDimension) return E_INVALIDARG;
  const int64_t stride = (static_cast<int64_t>(w) * bits / 8 + 3) / 4 * 4;
  if (offset > f.size() || static_cast<int64_t>(f.size() - offset) < stride * rows) return E_INVALIDARG;
  PictureView v;
  HRESULT hr = NewArgb(w, static_cast<int>(rows), out, &v);
  if (FAILED(hr)) return hr;
  const int bpp = bits / 8;
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* s = f.data() + offset + (h > 0 ? rows - 1 - y : y) * stride;
    uint8_t* d = v.Row(0, static_cast<int>(y));
    for (int x = 0; x < w; ++x) {
      d[4 * x] = s[bpp * x], d[4 * x + 1] = s[bpp * x + 1], d[4 * x + 2] = s[bpp * x + 2];
      d[4 * x + 3] = bpp == 4 && compression == 3 ? s[bpp * x + 3] : 255;
    }
  }
  return S_OK;
}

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
  std::vector<uint8_t> file;
  HRESULT hr = ReadAll(path, &file);
  if (FAILED(hr)) return hr;
  if (file.size() >= 8 && std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return LoadPng(file, out);
  if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) return LoadJpeg(file, out);
  if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') return LoadBmp(file, out);
  return E_INVALIDARG;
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
