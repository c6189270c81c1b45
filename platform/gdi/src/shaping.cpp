// Itemisation by script and font coverage, and shaping with HarfBuzz.
#include "gdi/shaping.h"

#include <hb.h>

#include <vector>

#include "fontface.h"

namespace caldre::gdi {
namespace {

struct Char {
  char32_t cp;
  uint32_t index;  // UTF-16 index
  uint32_t units;  // 1 or 2
  hb_script_t script;
  uint32_t face;  // 0 the font's own, n its n-th fallback
};

// The script of a code point; ASCII without a look-up (letters are Latin,
// everything else there is common).
hb_script_t ScriptOf(hb_unicode_funcs_t* funcs, char32_t cp) {
  if (cp < 0x80) return ((cp | 0x20) >= u'a' && (cp | 0x20) <= u'z') ? HB_SCRIPT_LATIN : HB_SCRIPT_COMMON;
  return hb_unicode_script(funcs, cp);
}

bool StaysWithPrevious(hb_unicode_funcs_t* funcs, char32_t cp) {
  if (cp == 0x200C || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) return true;
  switch (hb_unicode_general_category(funcs, cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default: return false;
  }
}

// A HarfBuzz buffer per thread, reused.
struct ThreadBuffer {
  hb_buffer_t* buffer = hb_buffer_create();
  ~ThreadBuffer() { hb_buffer_destroy(buffer); }
};

}  // namespace

bool FontHasChar(HFONT font, char32_t cp) {
  const std::shared_ptr<const Font> f = FontOf(font);
  return f && f->use.Has(cp);
}

ShapingFont::ShapingFont(HFONT font) : font_(FontOf(font)) {}

HRESULT TextShape(HFONT font, std::u16string_view text, ShapedText* out) {
  return TextShape(ShapingFont(font), text, out);
}

HRESULT TextShape(const ShapingFont& shaping, std::u16string_view text, ShapedText* out) {
  if (!out) return E_INVALIDARG;
  out->Clear();
  const Font* font = shaping.font_.get();
  if (!font) return E_HANDLE;
  if (text.empty()) return S_OK;
  if (text.size() > 0x7FFFFFFF) return E_INVALIDARG;

  // One thread-local block: each access of a thread-local in a shared
  // library is a look-up of its own.
  thread_local struct Scratch {
    std::vector<Char> chars;
    ThreadBuffer holder;
  } scratch;
  Scratch& own_scratch = scratch;
  std::vector<Char>& chars = own_scratch.chars;
  hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
  const FaceUse& own = font->use;
  const std::vector<FaceUse>* fallbacks = nullptr;
  auto faceUse = [&](uint32_t n) -> const FaceUse& { return n == 0 ? own : (*fallbacks)[n - 1]; };

  // One pass over the characters: decoded (unpaired surrogates as U+FFFD),
  // their scripts (common and inherited characters take the script before
  // them; at the start the first real script after them) and their faces
  // (the own face, else the first fallback that has the character).
  chars.resize(text.size());
  size_t n = 0;
  hb_script_t last = HB_SCRIPT_INVALID;
  size_t firstReal = text.size();
  for (uint32_t i = 0; i < text.size(); ++n) {
    Char& c = chars[n];
    const char16_t u = text[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c.cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      c.units = 2;
    } else {
      c.cp = (u >= 0xD800 && u < 0xE000) ? char32_t{0xFFFD} : char32_t{u};
      c.units = 1;
    }
    c.index = i;
    i += c.units;
    hb_script_t script = ScriptOf(funcs, c.cp);
    if (script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN) {
      script = last;
    } else {
      last = script;
      if (firstReal == text.size()) firstReal = n;
    }
    c.script = script;
    c.face = 0;
    if (c.cp < 0x20 || own.Has(c.cp)) continue;
    if (n > 0 && StaysWithPrevious(funcs, c.cp) && faceUse(chars[n - 1].face).Has(c.cp)) {
      c.face = chars[n - 1].face;
      continue;
    }
    if (!fallbacks) fallbacks = &font->realisation->Fallbacks();
    for (uint32_t k = 0; k < fallbacks->size(); ++k) {
      if ((*fallbacks)[k].face != own.face && (*fallbacks)[k].Has(c.cp)) {
        c.face = k + 1;
        break;
      }
    }
  }
  chars.resize(n);
  const hb_script_t leading = firstReal < n ? chars[firstReal].script : HB_SCRIPT_COMMON;
  for (size_t i = 0; i < n && chars[i].script == HB_SCRIPT_INVALID; ++i) chars[i].script = leading;

  hb_buffer_t* buffer = own_scratch.holder.buffer;
  for (size_t begin = 0; begin < chars.size();) {
    size_t end = begin + 1;
    while (end < chars.size() && chars[end].script == chars[begin].script && chars[end].face == chars[begin].face)
      ++end;
    const FaceUse& use = faceUse(chars[begin].face);
    double scaleX = font->scaleX, scaleY = font->scaleY;
    if (use.face != own.face) FontScaleOf(font->logical, *use.face, &scaleX, &scaleY);
    const double bold = use.EmboldenStrength() * scaleX;

    ShapedItem item;
    item.start = chars[begin].index;
    item.length = chars[end - 1].index + chars[end - 1].units - item.start;
    item.script = static_cast<uint32_t>(chars[begin].script);
    item.face = chars[begin].face;
    item.firstGlyph = static_cast<uint32_t>(out->glyphs.size());
    hb_direction_t direction = hb_script_get_horizontal_direction(chars[begin].script);
    if (direction != HB_DIRECTION_RTL) direction = HB_DIRECTION_LTR;
    item.rightToLeft = direction == HB_DIRECTION_RTL;

    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data()), static_cast<int>(text.size()),
                        item.start, static_cast<int>(item.length));
    hb_buffer_set_script(buffer, chars[begin].script);
    hb_buffer_set_direction(buffer, direction);
    hb_buffer_set_language(buffer, hb_language_get_default());
    hb_shape(use.face->hb, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    const size_t first = out->glyphs.size();
    out->glyphs.resize(first + count);
    for (unsigned g = 0; g < count; ++g) {
      ShapedGlyph& glyph = out->glyphs[first + g];
      glyph.glyph = infos[g].codepoint;
      glyph.face = item.face;
      glyph.cluster = infos[g].cluster;
      glyph.advanceX = positions[g].x_advance * scaleX + (positions[g].x_advance != 0 ? bold : 0);
      glyph.advanceY = positions[g].y_advance * scaleY;
      glyph.offsetX = positions[g].x_offset * scaleX;
      glyph.offsetY = positions[g].y_offset * scaleY;
    }
    item.glyphCount = count;
    out->items.push_back(item);
    begin = end;
  }
  return S_OK;
}

}  // namespace caldre::gdi
