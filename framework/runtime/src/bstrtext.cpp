// Text helpers that produce BSTRs: URL schemes, joined paths, XML escaping,
// tokens and attribute values.
#include <atlbase.h>

#include <cstdint>
#include <string>

#include "pathcore.h"
#include "runtime/paths.h"
#include "runtime/stringlist.h"
#include "textutil.h"

using namespace caldre::runtime::detail;

namespace {

// A new BSTR of the text into the holder; false when memory runs out.
bool Store(CComBSTR& holder, const OLECHAR* text, size_t length) {
  if (length > 0x7FFFFFF0u / sizeof(OLECHAR)) return false;
  BSTR s = SysAllocStringLen(text, static_cast<UINT>(length));
  if (!s) return false;
  holder.Attach(s);
  return true;
}

bool Store(CComBSTR& holder, const std::u16string& text) { return Store(holder, text.data(), text.size()); }

bool XmlIsSpace(OLECHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ' || c >= 0xFDEF; }

bool IsBlank(OLECHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

}  // namespace

bool UrlSchemeSplit(const OLECHAR* text, const OLECHAR* expectedScheme, BSTR* scheme, BSTR* rest) {
  size_t schemeLength = 0;
  const OLECHAR* after = nullptr;
  if (!UrlSchemeLocate(text, expectedScheme, &schemeLength, &after)) return false;
  CComBSTR lowerScheme;
  CComBSTR restText;
  if (scheme) {
    std::u16string lower(text, schemeLength);
    for (char16_t& c : lower) c = Lower(c);
    if (!Store(lowerScheme, lower)) return false;
  }
  if (rest && !Store(restText, after, WLen(after))) return false;
  if (scheme) *scheme = lowerScheme.Detach();
  if (rest) *rest = restText.Detach();
  return true;
}

int UrlSchemeListMatch(const OLECHAR* text, const OLECHAR* const* schemes, BSTR* scheme, BSTR* rest) {
  if (!text || !schemes) return -1;
  for (int i = 0; schemes[i]; ++i) {
    if (UrlSchemeSplit(text, schemes[i], scheme, rest)) return i;
  }
  return -1;
}

BSTR PathJoin(const OLECHAR* base, const OLECHAR* relative, CComBSTR& out) {
  std::u16string joined;
  if (!PathJoinCore(base, relative, joined)) return nullptr;
  if (!Store(out, joined)) return nullptr;
  return out.m_str;
}

bool PathMakeAbsolute(CComBSTR& path, const OLECHAR* base) {
  if (!base || PathIsAbsolute(path.m_str)) return false;
  CComBSTR joined;
  if (PathJoin(base, path.m_str, joined)) path.Attach(joined.Detach());
  return true;
}

bool PathMakeRelative(CComBSTR& path, const OLECHAR* base) {
  if (!path.m_str || !PathIsAbsolute(base)) return false;
  const OLECHAR* p = path.m_str;
  size_t common = 0;
  while (base[common] && p[common] && base[common] == p[common]) ++common;
  // Back to the last separator of the common part.
  size_t cut = common;
  while (cut > 0 && !IsSep(base[cut - 1])) --cut;
  if (cut == 0) return false;
  std::u16string relative;
  for (const OLECHAR* s = base + cut; *s; ++s) {
    if (IsSep(*s)) relative += u"../";
  }
  relative += p + cut;
  if (!Store(path, relative)) return false;
  return true;
}

BSTR PathResolveFromModule(CComBSTR& path, int flag) {
  if (PathIsAbsolute(path.m_str)) return path.m_str;
  std::u16string base;
  if (flag == 1) {
    base = ModulePath(nullptr);
  } else {
    HMODULE self = nullptr;
    ModuleFileNameGet(nullptr, 0, &self);
    base = ModulePath(self);
  }
  CComBSTR joined;
  if (!PathJoin(base.c_str(), path.m_str ? path.m_str : u"", joined)) return nullptr;
  path.Attach(joined.Detach());
  return path.m_str;
}

BSTR XmlTextEscape(CComBSTR& text, int quotes) {
  const OLECHAR* s = text.m_str;
  if (!s) return nullptr;
  const size_t n = SysStringLen(text.m_str);
  bool withQuotes = quotes > 0;
  if (quotes < 0) {
    for (size_t i = 0; i < n && !withQuotes; ++i) withQuotes = s[i] == u'\'' || s[i] == u'"';
  }
  std::u16string out;
  try {
    out.reserve(n + 16);
    for (size_t i = 0; i < n; ++i) {
      const OLECHAR c = s[i];
      if (c == u'<') out += u"&lt;";
      else if (c == u'>') out += u"&gt;";
      else if (c == u'&') out += u"&amp;";
      else if (withQuotes && c == u'\'') out += u"&apos;";
      else if (withQuotes && c == u'"') out += u"&quot;";
      else out += c;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!Store(text, out)) return nullptr;
  return text.m_str;
}

bool TokenParse(const OLECHAR* text, CComBSTR& token, const OLECHAR* limit, const OLECHAR** next) {
  if (!text || !*text) return false;
  auto before = [limit](const OLECHAR* p) { return !limit || p < limit; };
  const OLECHAR* start = text;
  const OLECHAR* end = text;
  bool closed = false;
  if (*text == u'\'' || *text == u'"') {
    const OLECHAR quote = *text;
    start = end = text + 1;
    while (*end && *end != quote && before(end)) ++end;
    closed = *end == quote && before(end);
  } else {
    while (*end && !XmlIsSpace(*end) && before(end)) ++end;
  }
  if (limit && end > limit) end = limit;
  if (next) *next = closed ? end + 1 : end;
  return Store(token, start, end > start ? static_cast<size_t>(end - start) : 0);
}

bool AttributeValueScan(const OLECHAR* position, CComBSTR& value, const OLECHAR* end, const OLECHAR** next) {
  if (!position || !*position) return false;
  auto before = [end](const OLECHAR* p) { return !end || p < end; };
  const OLECHAR* start = position;
  const OLECHAR* stop = position;
  bool closed = false;
  if (*position == u'\'' || *position == u'"') {
    const OLECHAR quote = *position;
    start = stop = position + 1;
    while (*stop && *stop != quote && before(stop)) ++stop;
    closed = *stop == quote && before(stop);
  } else {
    while (*stop && !IsBlank(*stop) && before(stop)) ++stop;
  }
  if (next) *next = closed ? stop + 1 : stop;
  return Store(value, start, stop > start ? static_cast<size_t>(stop - start) : 0);
}

uint32_t BstrWireSize(BSTR text) { return text ? SysStringByteLen(text) + 6 : 4; }

HRESULT BstrCopyTo(const CComBSTR& holder, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!holder.m_str) return S_OK;
  *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(holder.m_str), SysStringByteLen(holder.m_str));
  return *out ? S_OK : E_OUTOFMEMORY;
}

bool BstrEquals(const CComBSTR& holder, const OLECHAR* text) {
  const OLECHAR* held = holder.m_str ? holder.m_str : u"";
  const size_t n = holder.m_str ? SysStringLen(holder.m_str) : 0;
  const OLECHAR* other = text ? text : u"";
  if (WLen(other) != n) return false;
  return std::char_traits<char16_t>::compare(held, other, n) == 0;
}
