// The non-template part of the source: flag texts and reader depths.
#include "transport/source.h"

#include <algorithm>
#include <cwctype>

namespace {

OLECHAR Lower(OLECHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<OLECHAR>(c + 32) : c; }

// The position of `word` in `text` ignoring case, or npos.
size_t FindNoCase(const std::u16string& text, const std::u16string& word) {
  if (word.size() > text.size()) return std::u16string::npos;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && Lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return i;
  }
  return std::u16string::npos;
}

bool Blank(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

void SourceFlagsParse(const OLECHAR* text, INT* flags, INT* buffers) {
  INT f = 0, b = -1;
  const std::u16string t = text ? std::u16string(text) : std::u16string();
  std::u16string lower(t);
  for (OLECHAR& c : lower) c = Lower(c);
  if (lower == u"remove_reader") {
    f = eFGT_Remove;
  } else if (!t.empty()) {
    if (FindNoCase(t, u"flush_reader") != std::u16string::npos) f |= eFGT_FlushBuffers;
    if (FindNoCase(t, u"sync_reader") != std::u16string::npos) f |= eFGT_Sync;
    if (FindNoCase(t, u"get_events") != std::u16string::npos) f |= eFGT_GetEvents;
    size_t at = FindNoCase(t, u"buffers");
    if (at != std::u16string::npos) {
      size_t i = at + 7;
      while (i < t.size() && Blank(t[i])) ++i;
      if (i < t.size() && t[i] == u'=') {
        ++i;
        while (i < t.size() && Blank(t[i])) ++i;
        std::u16string value;
        if (i < t.size() && (t[i] == u'\'' || t[i] == u'"')) {
          const OLECHAR quote = t[i++];
          while (i < t.size() && t[i] != quote) value += t[i++];
        } else {
          while (i < t.size() && !Blank(t[i])) value += t[i++];
        }
        // The decimal value, clamped to the depths a reader can have.
        int64_t n = 0;
        bool digits = false;
        for (OLECHAR c : value) {
          if (c < u'0' || c > u'9') break;
          digits = true;
          n = std::min<int64_t>(n * 10 + (c - u'0'), 1000000);
        }
        if (digits) b = static_cast<INT>(std::clamp<int64_t>(n, 1, 255));
      }
    }
  }
  if (flags) *flags = f;
  if (buffers) *buffers = b;
}

int SourceReaderDepth(int buffers, bool synchronous, int outputBuffers) {
  if (buffers > 0) return std::min(buffers, 255);
  if (synchronous) return 1;
  return std::clamp(outputBuffers, 1, 255);
}
