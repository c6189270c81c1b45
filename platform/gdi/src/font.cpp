// GDI's font functions over the realised fonts of fontface.cpp: font
// handles, selection into device contexts, text metrics, face names and
// glyph outlines.
#include <wingdi.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "fontface.h"
#include "gdi/dc.h"
#include "gdi/fonts.h"
#include "objects.h"

namespace caldre::gdi {
namespace {

class FontTable {
 public:
  static FontTable& Get() {
    static FontTable* table = new FontTable;  // lives to the end of the process
    return *table;
  }

  HFONT Add(std::shared_ptr<const Font> font) {
    const auto handle = reinterpret_cast<HFONT>(ObjectHandleNext());
    std::lock_guard<std::mutex> guard(lock_);
    fonts_.emplace(handle, std::move(font));
    return handle;
  }
  std::shared_ptr<const Font> Find(HGDIOBJ handle) {
    if (handle && handle == stockHandle_) return FontStock();
    std::lock_guard<std::mutex> guard(lock_);
    auto found = fonts_.find(static_cast<HFONT>(handle));
    return found == fonts_.end() ? nullptr : found->second;
  }
  bool Remove(HGDIOBJ handle) {
    std::shared_ptr<const Font> dropped;  // freed outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto found = fonts_.find(static_cast<HFONT>(handle));
    if (found == fonts_.end()) return false;
    dropped = std::move(found->second);
    fonts_.erase(found);
    return true;
  }
  HGDIOBJ Stock() const { return stockHandle_; }

 private:
  std::mutex lock_;
  std::unordered_map<HFONT, std::shared_ptr<const Font>> fonts_;
  const HGDIOBJ stockHandle_ = reinterpret_cast<HGDIOBJ>(ObjectHandleNext());
};

// The font selected into a context (the stock font when none was); null
// for no context.
std::shared_ptr<const Font> DcFont(HDC hdc) {
  HGDIOBJ handle = nullptr;
  std::shared_ptr<const void> object;
  if (!DcFontGet(hdc, &handle, &object)) return nullptr;
  if (object) return std::static_pointer_cast<const Font>(object);
  return FontStock();
}

// 16.16 fixed point, as GDI writes it.
FIXED Fixed(double v) {
  const auto raw = static_cast<int32_t>(std::clamp(std::lround(v * 65536.0), -0x7FFFFFFFL, 0x7FFFFFFFL));
  FIXED f;
  std::memcpy(&f, &raw, sizeof f);
  return f;
}
double FixedValue(const FIXED& f) {
  int32_t raw;
  std::memcpy(&raw, &f, sizeof raw);
  return raw / 65536.0;
}

// A glyph's outline in device units after the matrix.
struct DeviceOutline {
  std::vector<double> x, y;
  std::vector<char> tags;
  std::vector<short> contourEnds;
  double advanceX = 0, advanceY = 0;
};

void Transform(const Font& font, const Outline& in, const MAT2& m, DeviceOutline* out) {
  const double m11 = FixedValue(m.eM11), m12 = FixedValue(m.eM12), m21 = FixedValue(m.eM21), m22 = FixedValue(m.eM22);
  out->x.resize(in.x.size());
  out->y.resize(in.y.size());
  for (size_t i = 0; i < in.x.size(); ++i) {
    const double x = in.x[i] * font.scaleX, y = in.y[i] * font.scaleY;
    out->x[i] = m11 * x + m21 * y;
    out->y[i] = m12 * x + m22 * y;
  }
  out->tags = in.tags;
  out->contourEnds = in.contourEnds;
  const double advance = in.advance * font.scaleX;
  out->advanceX = m11 * advance;
  out->advanceY = m12 * advance;
}

// The outline as FreeType's 26.6 outline (the vectors are the storage).
struct FtOutline {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  FT_Outline outline{};

  explicit FtOutline(const DeviceOutline& d, double dx = 0, double dy = 0) {
    points.resize(d.x.size());
    for (size_t i = 0; i < d.x.size(); ++i)
      points[i] = {static_cast<FT_Pos>(std::lround((d.x[i] + dx) * 64)),
                   static_cast<FT_Pos>(std::lround((d.y[i] + dy) * 64))};
    tags = d.tags;
    contours = d.contourEnds;
    outline.n_points = static_cast<short>(points.size());
    outline.n_contours = static_cast<short>(contours.size());
    outline.points = points.data();
    outline.tags = tags.data();
    outline.contours = contours.data();
    outline.flags = FT_OUTLINE_NONE;
  }
};

bool Metrics(const DeviceOutline& d, GLYPHMETRICS* gm) {
  *gm = GLYPHMETRICS{};
  gm->gmCellIncX = static_cast<short>(std::clamp(std::lround(d.advanceX), -32768L, 32767L));
  gm->gmCellIncY = static_cast<short>(std::clamp(std::lround(d.advanceY), -32768L, 32767L));
  if (d.x.empty()) {
    gm->gmBlackBoxX = gm->gmBlackBoxY = 1;
    return false;
  }
  FtOutline ft(d);
  FT_BBox box;
  FT_Outline_Get_BBox(&ft.outline, &box);
  const LONG xMin = static_cast<LONG>(std::floor(box.xMin / 64.0)),
             xMax = static_cast<LONG>(std::ceil(box.xMax / 64.0));
  const LONG yMin = static_cast<LONG>(std::floor(box.yMin / 64.0)),
             yMax = static_cast<LONG>(std::ceil(box.yMax / 64.0));
  gm->gmBlackBoxX = static_cast<UINT>(std::max<LONG>(1, xMax - xMin));
  gm->gmBlackBoxY = static_cast<UINT>(std::max<LONG>(1, yMax - yMin));
  gm->gmptGlyphOrigin = {xMin, yMax};
  return true;
}

// GGO_NATIVE records: per contour a TTPOLYGONHEADER and its curves (lines,
// quadratic splines with implied on-curve midpoints, cubic splines).
class NativeWriter {
 public:
  void Contour(const DeviceOutline& d, int first, int last) {
    const int n = last - first + 1;
    if (n < 2) return;
    auto on = [&](int i) { return (d.tags[first + i] & 1) != 0; };
    auto cubic = [&](int i) { return (d.tags[first + i] & 2) != 0; };
    auto px = [&](int i) { return d.x[first + ((i % n) + n) % n]; };
    auto py = [&](int i) { return d.y[first + ((i % n) + n) % n]; };
    // The start: the first on-curve point, or the midpoint of the last and
    // first points when the contour starts off the curve.
    int startIndex = -1;
    double sx, sy;
    if (on(0)) {
      startIndex = 0;
      sx = px(0), sy = py(0);
    } else if (on(n - 1)) {
      startIndex = n - 1;
      sx = px(n - 1), sy = py(n - 1);
    } else {
      sx = (px(n - 1) + px(0)) / 2, sy = (py(n - 1) + py(0)) / 2;
    }
    const size_t header = bytes_.size();
    Put32(0);  // cb, set below
    Put32(TT_POLYGON_TYPE);
    PutPoint(sx, sy);
    // Walk the points after the start, then close at the start.
    const int begin = startIndex >= 0 ? startIndex + 1 : 0;
    const int count = startIndex >= 0 ? n - 1 : n;
    for (int k = 0; k < count; ++k) {
      const int i = begin + k;
      const int ci = ((i % n) + n) % n;
      if (on(ci)) {
        if (type_ != TT_PRIM_LINE && type_ != 0) {
          Point(type_, px(i), py(i));
          End();
        } else {
          Point(TT_PRIM_LINE, px(i), py(i));
        }
      } else {
        Point(cubic(ci) ? TT_PRIM_CSPLINE : TT_PRIM_QSPLINE, px(i), py(i));
      }
    }
    // Back to the start: a curve ends there explicitly, a line is implied.
    if (type_ == TT_PRIM_QSPLINE || type_ == TT_PRIM_CSPLINE) Point(type_, sx, sy);
    End();
    const auto cb = static_cast<uint32_t>(bytes_.size() - header);
    std::memcpy(bytes_.data() + header, &cb, 4);
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  void Point(WORD type, double x, double y) {
    if (type != type_) {
      End();
      type_ = type;
      record_ = bytes_.size();
      Put16(type);
      Put16(0);
    }
    PutPoint(x, y);
    WORD count;
    std::memcpy(&count, bytes_.data() + record_ + 2, 2);
    ++count;
    std::memcpy(bytes_.data() + record_ + 2, &count, 2);
  }
  void End() { type_ = 0; }
  void Put16(WORD v) {
    bytes_.insert(bytes_.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
  }
  void Put32(DWORD v) {
    bytes_.insert(bytes_.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
  }
  void PutPoint(double x, double y) {
    POINTFX p{Fixed(x), Fixed(y)};
    bytes_.insert(bytes_.end(), reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + sizeof p);
  }

  std::vector<uint8_t> bytes_;
  WORD type_ = 0;
  size_t record_ = 0;
};

DWORD Fail(DWORD error) {
  SetLastError(error);
  return GDI_ERROR;
}

}  // namespace

bool FontDelete(HGDIOBJ h) {
  if (h && h == FontTable::Get().Stock()) return true;  // stock objects stay
  return h && FontTable::Get().Remove(h);
}

bool FontIsFont(HGDIOBJ h) { return FontTable::Get().Find(h) != nullptr; }

bool FontObjectGet(HGDIOBJ h, int c, void* pv, int* result) {
  const std::shared_ptr<const Font> font = FontTable::Get().Find(h);
  if (!font) return false;
  *result = 0;
  if (!pv) {
    *result = sizeof(LOGFONTW);
  } else if (c < static_cast<int>(sizeof(LOGFONTW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    std::memcpy(pv, &font->logical, sizeof(LOGFONTW));
    *result = sizeof(LOGFONTW);
  }
  return true;
}

HGDIOBJ FontStockHandle() { return FontTable::Get().Stock(); }

UINT FontEmSquare(HDC hdc) {
  const std::shared_ptr<const Font> font = DcFont(hdc);
  return font ? static_cast<UINT>(font->use.face->unitsPerEm) : 0;
}

std::shared_ptr<const Font> FontOf(HGDIOBJ font) { return FontTable::Get().Find(font); }

HFONT FontFaceCreate(HFONT font, uint32_t face) {
  const std::shared_ptr<const Font> base = FontTable::Get().Find(font);
  if (!base) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<Font> on = FontOnFace(*base, face);
  if (!on) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return FontTable::Get().Add(std::move(on));
}

HFONT FontHeightCreate(HGDIOBJ font, LONG height) {
  const std::shared_ptr<const Font> base = FontTable::Get().Find(font);
  if (!base) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto scaled = std::make_shared<Font>(*base);
  scaled->logical.lfHeight = height;
  scaled->logical.lfWidth = 0;
  if (!FontRescale(scaled.get())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return FontTable::Get().Add(std::move(scaled));
}

}  // namespace caldre::gdi

using caldre::gdi::DcFont;
using caldre::gdi::Font;
using caldre::gdi::FontTable;

HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
  if (!lplf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<Font> font = caldre::gdi::FontRealise(*lplf);
  return font ? FontTable::Get().Add(std::move(font)) : nullptr;
}

HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                  DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                  DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName) {
  LOGFONTW lf{};
  lf.lfHeight = cHeight;
  lf.lfWidth = cWidth;
  lf.lfEscapement = cEscapement;
  lf.lfOrientation = cOrientation;
  lf.lfWeight = cWeight;
  lf.lfItalic = static_cast<BYTE>(bItalic != 0);
  lf.lfUnderline = static_cast<BYTE>(bUnderline != 0);
  lf.lfStrikeOut = static_cast<BYTE>(bStrikeOut != 0);
  lf.lfCharSet = static_cast<BYTE>(iCharSet);
  lf.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
  lf.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
  lf.lfQuality = static_cast<BYTE>(iQuality);
  lf.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
  if (pszFaceName) {
    for (int i = 0; i < LF_FACESIZE - 1 && pszFaceName[i]; ++i) lf.lfFaceName[i] = pszFaceName[i];
  }
  return CreateFontIndirectW(&lf);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  std::shared_ptr<const Font> font = FontTable::Get().Find(h);
  if (!font) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HGDIOBJ previous = nullptr;
  const bool stock = h == FontTable::Get().Stock();
  std::shared_ptr<const void> object = stock ? nullptr : std::static_pointer_cast<const void>(font);
  if (!caldre::gdi::DcFontSelect(hdc, stock ? nullptr : h, std::move(object), &previous)) return nullptr;
  return previous ? previous : FontTable::Get().Stock();
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  HGDIOBJ handle = nullptr;
  std::shared_ptr<const void> object;
  if (type != OBJ_FONT || !caldre::gdi::DcFontGet(hdc, &handle, &object)) return nullptr;
  return handle ? handle : FontTable::Get().Stock();
}

HGDIOBJ GetStockObject(int i) {
  if (i != SYSTEM_FONT && i != DEFAULT_GUI_FONT && i != ANSI_VAR_FONT) return nullptr;
  return caldre::gdi::FontStock() ? FontTable::Get().Stock() : nullptr;
}

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm) {
  const std::shared_ptr<const Font> font = DcFont(hdc);
  if (!font || !lptm) {
    if (font) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lptm = font->metrics;
  return TRUE;
}

int GetTextFaceW(HDC hdc, int c, LPWSTR lpName) {
  const std::shared_ptr<const Font> font = DcFont(hdc);
  if (!font) return 0;
  const int length = static_cast<int>(font->faceName.size()) + 1;
  if (!lpName) return length;
  if (c <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int copy = std::min(length - 1, c - 1);
  std::memcpy(lpName, font->faceName.data(), static_cast<size_t>(copy) * sizeof(char16_t));
  lpName[copy] = 0;
  return copy + 1;
}

DWORD GetGlyphOutlineW(HDC hdc, UINT uChar, UINT fuFormat, LPGLYPHMETRICS lpgm, DWORD cjBuffer, LPVOID pvBuffer,
                       const MAT2* lpmat2) {
  using namespace caldre::gdi;
  const std::shared_ptr<const Font> font = DcFont(hdc);
  if (!font) return GDI_ERROR;
  if (!lpmat2) return Fail(ERROR_INVALID_PARAMETER);
  const UINT format = fuFormat & ~static_cast<UINT>(GGO_GLYPH_INDEX | GGO_UNHINTED);
  if (format != GGO_METRICS && format != GGO_NATIVE && format != GGO_GRAY8_BITMAP) return Fail(ERROR_INVALID_PARAMETER);
  const uint32_t glyph = (fuFormat & GGO_GLYPH_INDEX) ? uChar : font->use.face->GlyphOf(uChar);
  Outline outline;
  if (!FaceOutlineGet(font->use, glyph, &outline)) return Fail(ERROR_INVALID_PARAMETER);
  DeviceOutline device;
  Transform(*font, outline, *lpmat2, &device);
  GLYPHMETRICS gm;
  const bool inked = Metrics(device, &gm);
  if (lpgm) *lpgm = gm;
  if (format == GGO_METRICS || !inked) return 0;

  if (format == GGO_NATIVE) {
    NativeWriter writer;
    int first = 0;
    for (short end : device.contourEnds) {
      writer.Contour(device, first, end);
      first = end + 1;
    }
    const std::vector<uint8_t>& bytes = writer.Bytes();
    if (!pvBuffer || cjBuffer == 0) return static_cast<DWORD>(bytes.size());
    if (cjBuffer < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(pvBuffer, bytes.data(), bytes.size());
    return static_cast<DWORD>(bytes.size());
  }

  // GGO_GRAY8_BITMAP: coverage 0..64 over the black box, top row first.
  const DWORD pitch = (gm.gmBlackBoxX + 3) & ~3u;
  const DWORD size = pitch * gm.gmBlackBoxY;
  if (!pvBuffer || cjBuffer == 0) return size;
  if (cjBuffer < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  FtOutline ft(device, -gm.gmptGlyphOrigin.x, -(gm.gmptGlyphOrigin.y - static_cast<LONG>(gm.gmBlackBoxY)));
  std::vector<uint8_t> gray(size, 0);
  FT_Bitmap bitmap{};
  bitmap.rows = gm.gmBlackBoxY;
  bitmap.width = gm.gmBlackBoxX;
  bitmap.pitch = static_cast<int>(pitch);
  bitmap.buffer = gray.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  {
    std::lock_guard<std::mutex> guard(RasterLock());
    FT_Outline_Get_Bitmap(static_cast<FT_Library>(FreeTypeLibrary()), &ft.outline, &bitmap);
  }
  auto* out = static_cast<uint8_t*>(pvBuffer);
  for (DWORD i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((gray[i] * 64 + 127) / 255);
  return size;
}
