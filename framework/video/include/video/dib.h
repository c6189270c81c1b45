// Device-independent bitmaps: the check of a bitmap header, ".bmp" files
// and resources read whole (header and pixel bytes as stored), ".bmp" files
// written, and the header and pixels of a memory bitmap.
//
// Pixel blocks handed out are task memory (CoTaskMemAlloc); the receiver
// frees them with CoTaskMemFree. Every size is computed in 64 bits and the
// pixel bytes are checked against the bytes that hold them (file or
// resource), not only against the sizes the headers claim.
#pragma once

#include <cstdint>

#include <windows.h>
#include <wingdi.h>

namespace video {

// True when the header describes a picture the frame paths know: biSize at
// least 40; BI_RGB or BI_BITFIELDS with 32 bits (RGB32), 24 (RGB24) or 16
// (RGB565), any other biCompression a FOURCC of the known pixel-format
// table; one plane; a positive width and a height that is not 0; no colour
// table (biClrUsed and biClrImportant 0); a size that suits the format's
// groups and lies within the frame limits (16384 each way, at most 2^28
// pixels). biSizeImage is then set to the picture's size in that format when
// it differs. False (nothing changed) otherwise.
bool BitmapInfoHeaderValidate(BITMAPINFOHEADER* header);

// The file header and bitmap header at the start of `bytes` (a ".bmp" file
// or resource, `size` bytes of it there, the whole being `total` bytes):
// "BM", 53 < bfOffBits < bfSize, a header of biSize >= 40 that passes
// BitmapInfoHeaderValidate, bfOffBits + biSizeImage within bfSize and
// within `total`, and for BI_BITFIELDS the standard masks (B, G, R bytes for
// 32 bits, 5-6-5 for 16) in the 12 bytes after the first 40 of the header
// (other masks would hand out bytes that are not what the format says).
// S_OK with both headers, else E_FAIL.
HRESULT BmpHeadersCheck(const uint8_t* bytes, uint64_t size, uint64_t total, BITMAPFILEHEADER* fileHeader,
                        BITMAPINFOHEADER* header);

// The header and the biSizeImage pixel bytes (as stored, bottom-up for a
// positive height) of a ".bmp" file. E_INVALIDARG for no path or header,
// E_POINTER for no pixel output; HRESULT_FROM_WIN32 of the file error (E_FAIL
// when there is none) when it cannot be opened or read; E_FAIL for headers
// BmpHeadersCheck refuses or a file shorter than its pixels;
// E_OUTOFMEMORY. On failure the header is zero and *pixels null.
HRESULT ReadBmpFile(const OLECHAR* path, BITMAPINFOHEADER* header, BYTE** pixels);

// The same from a resource of a module (null: the executable) stored whole as
// a ".bmp" file: integer id, type by name ("CUSTOM"). Resource lookup errors
// as HRESULT_FROM_WIN32 (E_FAIL when none is set); a resource of 53 bytes or
// fewer, or headers BmpHeadersCheck refuses, E_FAIL.
HRESULT ImageFromResource(HMODULE module, UINT id, const OLECHAR* type, BITMAPINFOHEADER* header, BYTE** pixels);

// The header and pixels of a memory bitmap (24 or 32 bits: BI_RGB), rows as
// the bitmap stores them. E_INVALIDARG for no bitmap, E_POINTER when neither
// output is asked; E_FAIL when the bitmap cannot be read; E_OUTOFMEMORY.
HRESULT DibFromBitmap(HBITMAP bitmap, BITMAPINFOHEADER* header, BYTE** pixels);

// Writes a ".bmp" file: the 14-byte file header (bfOffBits 54), the 40
// header bytes as given, then biSizeImage pixel bytes; no colour table. A
// BI_BITFIELDS header of 32 or 16 bits gets its standard masks after it
// (bfOffBits 66), so that the file reads back as it was described. The file
// is replaced. E_INVALIDARG for no path or pixels, biSizeImage 0, bit fields
// of another depth or a file above 4 GiB; HRESULT_FROM_WIN32 of the file error (E_FAIL when a
// write is short or no error is set). A partly written file stays.
HRESULT WriteBmpFile(const OLECHAR* path, const BITMAPINFOHEADER* header, const BYTE* pixels);

}  // namespace video
