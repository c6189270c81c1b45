// Reading the framework's XML text into node trees. The readers are
// forgiving: malformed markup is skipped, never rejected, and reading never
// goes past the end of the text.
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

bool IsBlank(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0xFEFF; }
bool IsLineBlank(OLECHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == 0xFEFF; }
bool IsNameChar(OLECHAR c) {
  switch (c) {
    case 0: case u' ': case u'\t': case u'\n': case u'\r': case u';': case u',': case u'<': case u'>': case u'/':
    case u'\\': case u'=': case 0xFEFF:
      return false;
    default:
      return true;
  }
}

const OLECHAR* TextEnd(const OLECHAR* text) { return text + WLen(text); }

// First occurrence of `what` in [p, end); null when none.
const OLECHAR* Find(const OLECHAR* p, const OLECHAR* end, std::u16string_view what) {
  if (what.empty()) return p;
  for (; p + what.size() <= end; ++p) {
    if (std::u16string_view(p, what.size()) == what) return p;
  }
  return nullptr;
}

#if defined(__SSE2__)
// Per block of 8 units: a 16-bit lane mask (two bits per unit) of the units
// equal to any of the given ones.
inline unsigned UnitsMatch(const OLECHAR* p, OLECHAR a, OLECHAR b, OLECHAR c) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmpeq_epi16(x, _mm_set1_epi16(static_cast<short>(a)));
  m = _mm_or_si128(m, _mm_cmpeq_epi16(x, _mm_set1_epi16(static_cast<short>(b))));
  m = _mm_or_si128(m, _mm_cmpeq_epi16(x, _mm_set1_epi16(static_cast<short>(c))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// First unit c in [p, end); end when none. Runs without it are passed 8
// units at a time.
const OLECHAR* FindUnit(const OLECHAR* p, const OLECHAR* end, OLECHAR c) {
#if defined(__SSE2__)
  for (; end - p >= 8; p += 8) {
    if (const unsigned bits = UnitsMatch(p, c, c, c)) return p + __builtin_ctz(bits) / 2;
  }
#endif
  while (p < end && *p != c) ++p;
  return p;
}

// First ">" at or after p outside a quoted run; null when none.
const OLECHAR* FindTagClose(const OLECHAR* p, const OLECHAR* end) {
  OLECHAR quote = 0;
  while (p < end) {
#if defined(__SSE2__)
    // Units that change nothing are passed 8 at a time.
    if (end - p >= 8) {
      const unsigned bits = quote ? UnitsMatch(p, quote, quote, quote) : UnitsMatch(p, u'>', u'\'', u'"');
      if (!bits) {
        p += 8;
        continue;
      }
      p += __builtin_ctz(bits) / 2;
    }
#endif
    if (quote) {
      if (*p == quote) quote = 0;
    } else if (*p == u'\'' || *p == u'"') {
      quote = *p;
    } else if (*p == u'>') {
      return p;
    }
    ++p;
  }
  return nullptr;
}

void AppendCodePoint(std::u16string& out, uint64_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    out += u'\uFFFD';
  } else if (v > 0xFFFF) {
    v -= 0x10000;
    out += static_cast<OLECHAR>(0xD800 + (v >> 10));
    out += static_cast<OLECHAR>(0xDC00 + (v & 0x3FF));
  } else {
    out += static_cast<OLECHAR>(v);
  }
}

struct NamedRef {
  std::u16string_view name;
  OLECHAR value;
};
constexpr NamedRef kRefs[] = {{u"&lt;", u'<'},    {u"&gt;", u'>'},    {u"&amp;", u'&'},    {u"&apos;", u'\''},
                              {u"&quot;", u'"'},  {u"&nbsp;", u' '},  {u"&copy;", 0xA9},   {u"&reg;", 0xAE}};

// A numeric reference at p ("&#..."): its value and length, or false.
// "&#" with no digits is no reference.
bool NumericRef(std::u16string_view s, size_t p, uint64_t& value, size_t& length) {
  size_t i = p + 2;
  int base = 10;
  if (i < s.size() && (s[i] == u'x' || s[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i < s.size() && s[i] == u'0') {
    base = 8;
  }
  const size_t digits = i;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const uint8_t d = HexDigitValue(s[i]);
    if (d >= base) break;
    v = std::min<uint64_t>(v * static_cast<uint64_t>(base) + d, 0x7FFFFFFF);
  }
  if (i == digits) return false;
  value = v;
  length = i - p;
  return true;
}

// Decodes the standard references of a quoted attribute value; any other
// "&" stays as written.
std::u16string ValueDecode(std::u16string_view s) {
  if (FindUnit(s.data(), s.data() + s.size(), u'&') == s.data() + s.size()) return std::u16string(s);
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != u'&') {
      out += s[i++];
      continue;
    }
    bool done = false;
    for (const NamedRef& r : kRefs) {
      if (r.name == u"&nbsp;" || r.name == u"&copy;" || r.name == u"&reg;") continue;
      if (s.substr(i, r.name.size()) == r.name) {
        out += r.value;
        i += r.name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    uint64_t v = 0;
    size_t len = 0;
    if (i + 1 < s.size() && s[i + 1] == u'#' && NumericRef(s, i, v, len) && i + len < s.size() && s[i + len] == u';') {
      AppendCodePoint(out, v);
      i += len + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

namespace {

// The text with line breaks and tabs as blanks and the references decoded
// (see XmlEntitiesDecode), into `out`; false when it is only blanks and no
// non-breaking space.
bool EntitiesDecodeInto(std::u16string_view s, std::u16string& out) {
  out.clear();
  out.reserve(s.size());
  bool nbsp = false;
  for (size_t i = 0; i < s.size();) {
    const OLECHAR c = s[i];
    if (c == u'\t' || c == u'\n' || c == u'\r') {
      out += u' ';
      ++i;
      continue;
    }
    if (c != u'&') {
      out += c;
      ++i;
      continue;
    }
    bool done = false;
    for (const NamedRef& r : kRefs) {
      if (s.substr(i, r.name.size()) == r.name) {
        out += r.value;
        nbsp = nbsp || r.name == u"&nbsp;";
        i += r.name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    uint64_t v = 0;
    size_t len = 0;
    if (i + 1 < s.size() && s[i + 1] == u'#' && NumericRef(s, i, v, len)) {
      AppendCodePoint(out, v);
      i += len;
      if (i < s.size()) ++i;  // the one character after the number (";")
      continue;
    }
    ++i;  // any other "&" is dropped
  }
  return nbsp || out.find_first_not_of(u' ') != std::u16string::npos;
}

}  // namespace

bool XmlEntitiesDecode(std::u16string& text) {
  std::u16string out;
  if (!EntitiesDecodeInto(text, out)) {
    text.clear();
    return false;
  }
  text.swap(out);
  return true;
}

bool TagScan(const OLECHAR* pos, const OLECHAR* end, XmlTag& tag) {
  tag = XmlTag{};
  const OLECHAR* p = pos;
  for (;;) {
    p = FindUnit(p, end, u'<');
    if (p >= end) {
      tag.after = end;
      return false;
    }
    if (p + 1 < end && p[1] == u'?') {
      const OLECHAR* gt = FindTagClose(p + 2, end);
      p = gt ? gt + 1 : end;
      continue;
    }
    if (p + 3 < end && p[1] == u'!' && p[2] == u'-' && p[3] == u'-') {
      const OLECHAR* close = Find(p + 4, end, u"-->");
      p = close ? close + 3 : end;
      continue;
    }
    break;
  }
  tag.lt = p;
  const OLECHAR* q = p + 1;
  while (q < end && IsBlank(*q)) ++q;
  bool endTag = false;
  if (q < end && *q == u'/') {
    endTag = true;
    ++q;
  }
  while (q < end && IsBlank(*q)) ++q;
  const OLECHAR* nameStart = q;
  while (q < end && IsNameChar(*q)) ++q;
  // Section: "<![marker[content]]>".
  if (!endTag && q - nameStart >= 2 && nameStart[0] == u'!' && nameStart[1] == u'[') {
    const OLECHAR* lastBracket = nullptr;
    for (const OLECHAR* r = nameStart + 2; r < q; ++r) {
      if (*r == u'[') lastBracket = r;
    }
    const OLECHAR* contentStart = lastBracket ? lastBracket + 1 : q;
    const OLECHAR* close = Find(contentStart, end, u"]]>");
    const OLECHAR* contentEnd = close ? close : std::max(contentStart, end - 3);
    tag.name.assign(nameStart, contentStart);
    tag.body = contentStart;
    tag.bodyLength = static_cast<size_t>(contentEnd - contentStart);
    tag.after = close ? close + 3 : end;
    tag.kind = eXTK_Section;
    return true;
  }
  const OLECHAR* gt = FindTagClose(q, end);
  tag.after = gt ? gt + 1 : end;
  const OLECHAR* tagEnd = gt ? gt : end;
  // No name: the caller passes the tag over. A name may not begin with "?"
  // or "!" either ("< ?x>" is neither an element nor an instruction): such
  // a name would be written back as an instruction or a comment.
  if (q == nameStart || *nameStart == u'?' || *nameStart == u'!') return false;
  tag.name.assign(nameStart, q);
  for (OLECHAR& c : tag.name) c = Lower(c);
  if (tag.name == u"br" || tag.name == u"tab") {
    tag.kind = eXTK_Empty;
    return true;
  }
  if (endTag) {
    tag.kind = eXTK_End;
    return true;
  }
  const OLECHAR* a = q;
  const OLECHAR* b = std::max(q, tagEnd);
  while (a < b && IsBlank(*a)) ++a;
  while (b > a && IsBlank(b[-1])) --b;
  tag.kind = eXTK_Start;
  if (b > a && b[-1] == u'/') {
    --b;
    while (b > a && IsBlank(b[-1])) --b;
    tag.kind = eXTK_Empty;
  }
  tag.body = a;
  tag.bodyLength = static_cast<size_t>(b - a);
  return true;
}

bool NodeAttributesParse(CoXMLNode* node, const OLECHAR* list, const OLECHAR** endPos, bool bareNames,
                         eKUpdateType update, bool pathNames, NodeReadStore* store) {
  if (!node || !list || !*list) return false;
  const OLECHAR* end = (endPos && *endPos) ? *endPos : TextEnd(list);
  if (list >= end) return false;
  if (update == eKUT_ClearDest) node->NodeAttributesRemove(nullptr, nullptr);
  bool any = false;
  const OLECHAR* p = list;
  while (p < end) {
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) break;
    const OLECHAR* nameStart = p;
    // A name without ":", "[" or U+0000 is one path segment naming an
    // attribute of the node itself: it is set there without a path walk.
    bool plainName = true;
    for (; p < end && !IsBlank(*p) && *p != u'='; ++p)
      if (*p == u':' || *p == u'[' || *p == 0) plainName = false;
    const std::u16string_view name(nameStart, static_cast<size_t>(p - nameStart));
    const int nameLength = static_cast<int>(name.size());
    while (p < end && IsBlank(*p)) ++p;
    if (p < end && *p == u'=') {
      ++p;
      while (p < end && IsBlank(*p)) ++p;
      if (p >= end) break;
      std::u16string value;
      if (*p == u'\'' || *p == u'"') {
        const OLECHAR q = *p++;
        const OLECHAR* v = p;
        p = FindUnit(p, end, q);
        value = ValueDecode(std::u16string_view(v, static_cast<size_t>(p - v)));
        if (p < end) ++p;
      } else {
        const OLECHAR* v = p;
        while (p < end && !IsBlank(*p)) ++p;
        value.assign(v, p);
      }
      if (name.empty()) continue;
      if (pathNames && plainName) {
        any = node->AttributeSet(name.data(), nameLength, value.c_str(), true, -1) || any;
      } else if (pathNames) {
        any = NodeAttributeStringSet(node, std::u16string(name).c_str(), value.c_str(), true, false, -1) || any;
      } else if (store) {
        any = node->AttributeSetRead(name.data(), nameLength, std::move(value), update != eKUT_AddNew, *store) || any;
      } else {
        any = node->AttributeSet(name.data(), nameLength, std::move(value), update != eKUT_AddNew, -1) || any;
      }
    } else if (bareNames && !name.empty()) {
      if (pathNames) any = NodeAttributeStringSet(node, std::u16string(name).c_str(), u"", true, false, -1) || any;
      else any = node->AttributeSet(name.data(), nameLength, u"", true, -1) || any;
    }
  }
  if (endPos) *endPos = p;
  return any;
}

namespace {

// What one read keeps between the nodes it makes: the maker, the store of
// keys and attributes, and the element children read but not yet entered
// (each element's run lies above its parent's: a parent enters its run in
// one piece when its content ends, or before a text of its own, so the
// order of children is the text's).
struct ReadContext {
  NodeReadMaker* maker = nullptr;
  NodeReadStore store;
  std::vector<XMLNodePtr> pending;
};

// Enters the children `node` read since `start` (in order) and drops them
// from the run.
void PendingEnter(CoXMLNode* node, ReadContext& ctx, size_t start) {
  if (ctx.pending.size() <= start) return;
  node->NodeChildrenAppendRead(ctx.pending.data() + start, static_cast<int>(ctx.pending.size() - start), ctx.store);
  ctx.pending.resize(start);
}

// The text between two tags: comments and processing instructions that the
// tag finder passed over are not part of it. The children read before it
// are entered first.
void AppendText(CoXMLNode* node, const OLECHAR* a, const OLECHAR* b, ReadContext& ctx, size_t start) {
  if (std::find(a, b, u'<') == b) {
    // No comment or instruction inside (the usual case): trimmed in place,
    // decoded once, and the text handed to its node without a copy.
    while (a < b && IsLineBlank(*a)) ++a;
    while (b > a && IsLineBlank(b[-1])) --b;
    if (a >= b) return;
    std::u16string t;
    if (EntitiesDecodeInto(std::u16string_view(a, static_cast<size_t>(b - a)), t)) {
      PendingEnter(node, ctx, start);
      node->NodeTextAppend(std::move(t));
    }
    return;
  }
  std::u16string t;
  for (const OLECHAR* p = a; p < b;) {
    if (*p == u'<' && p + 1 < b && p[1] == u'?') {
      const OLECHAR* gt = FindTagClose(p + 2, b);
      p = gt ? gt + 1 : b;
    } else if (*p == u'<' && p + 3 < b && p[1] == u'!' && p[2] == u'-' && p[3] == u'-') {
      const OLECHAR* close = Find(p + 4, b, u"-->");
      p = close ? close + 3 : b;
    } else {
      t += *p++;
    }
  }
  size_t i = 0, j = t.size();
  while (i < j && IsLineBlank(t[i])) ++i;
  while (j > i && IsLineBlank(t[j - 1])) --j;
  if (i >= j) return;
  t = t.substr(i, j - i);
  if (XmlEntitiesDecode(t)) {
    PendingEnter(node, ctx, start);
    node->NodeTextAppend(t.c_str());
  }
}

HRESULT TagRead(CoXMLNode* node, const XmlTag& tag, const OLECHAR* end, const OLECHAR** out, int depth,
                ReadContext& ctx, bool fresh);

// The content loop: text, child elements and sections up to the end tag
// named `name` (none for a fragment) or the end.
HRESULT ContentRead(CoXMLNode* node, const OLECHAR* p, const OLECHAR* end, const std::u16string* name,
                    const OLECHAR** out, int depth, ReadContext& ctx) {
  const size_t start = ctx.pending.size();
  NodeReadMaker* const maker = ctx.maker;
  while (p < end) {
    XmlTag tag;
    const bool found = TagScan(p, end, tag);
    if (!found && tag.lt) {
      p = tag.after;  // a tag without a name goes with the text before it
      continue;
    }
    if (!found) {
      AppendText(node, p, end, ctx, start);
      p = end;
      break;
    }
    AppendText(node, p, tag.lt, ctx, start);
    p = tag.after;
    if (tag.kind == eXTK_End) {
      if (name && tag.name == *name) break;
      continue;
    }
    if (tag.kind == eXTK_Section) {
      std::u16string t(tag.body, tag.bodyLength);
      if (XmlEntitiesDecode(t)) {
        PendingEnter(node, ctx, start);
        node->NodeTextAppend(t.c_str());
      }
      continue;
    }
    if (depth >= kXmlMaxDepth) continue;  // too deep: the tag is passed over
    // The child is named by its tag (TagRead) and is empty: nothing to clear
    // first. A maker may make it of its own kind; else it is of the parent's
    // kind with the parent's naming attribute.
    XMLNodePtr child;
    const HRESULT made = maker ? maker->ChildMake(node, depth, tag.name, &child) : S_FALSE;
    if (FAILED(made) ||
        ((made != S_OK || !child) && FAILED(NodeCreate(&child, nullptr, nullptr, node->NamingAttribute(), node)))) {
      PendingEnter(node, ctx, start);
      if (out) *out = p;
      return E_UNEXPECTED;
    }
    const OLECHAR* childEnd = end;
    // The tag found is read into it as it stands (not scanned again).
    if (SUCCEEDED(TagRead(child.Get(), tag, end, &childEnd, depth + 1, ctx, true))) {
      child->NodeParentSet(node);
      try {
        ctx.pending.push_back(std::move(child));
      } catch (const std::bad_alloc&) {
        PendingEnter(node, ctx, start);
        node->NodeChildInsert(std::move(child), -1);
      }
      p = std::max(childEnd, tag.after);
    }
  }
  PendingEnter(node, ctx, start);
  if (out) *out = p;
  return S_OK;
}

// The element of a tag found (start, empty or section), its content too.
HRESULT TagRead(CoXMLNode* node, const XmlTag& tag, const OLECHAR* end, const OLECHAR** out, int depth,
                ReadContext& ctx, bool fresh) {
  if (tag.kind == eXTK_Section) {
    node->NodeNameSet(tag.name.c_str());
    std::u16string t(tag.body, tag.bodyLength);
    if (XmlEntitiesDecode(t)) node->NodeTextAppend(t.c_str());
    if (out) *out = tag.after;
    return S_OK;
  }
  {
    // A node just made has no parent yet and is seen by no other thread:
    // one hold of its node lock covers its name and all its attributes.
    std::unique_lock<NodeMutex> hold;
    if (fresh) hold = std::unique_lock<NodeMutex>(node->NodeLock());
    node->NodeNameSet(tag.name.c_str());
    if (tag.bodyLength) {
      const OLECHAR* attrEnd = tag.body + tag.bodyLength;
      if (!ctx.maker || !ctx.maker->AttributesRead(node, tag.body, attrEnd))
        NodeAttributesParse(node, tag.body, &attrEnd, false, eKUT_Update, false, &ctx.store);
    }
  }
  if (tag.kind == eXTK_Empty) {
    if (out) *out = tag.after;
    return S_OK;
  }
  return ContentRead(node, tag.after, end, &tag.name, out, depth, ctx);
}

// The node read anew from the text (cleared first).
HRESULT ParseInto(CoXMLNode* node, const OLECHAR* text, const OLECHAR* end, const OLECHAR** out, bool fragment,
                  ReadContext& ctx) {
  const int depth = 0;
  node->NodeAttributesRemove(nullptr, nullptr);
  node->NodeChildrenRemove(nullptr, nullptr);
  if (!fragment) node->NodeBaseNameClear();  // name and ID come from the new text
  if (fragment) return ContentRead(node, text, end, nullptr, out, depth, ctx);
  const OLECHAR* p = text;
  XmlTag tag;
  for (;;) {
    const bool found = TagScan(p, end, tag);
    if (!found && !tag.lt) return E_INVALIDARG;
    p = tag.after;
    if (found && tag.kind != eXTK_End) break;
    if (p >= end) return E_INVALIDARG;
  }
  return TagRead(node, tag, end, out, depth, ctx, false);
}

}  // namespace

HRESULT NodeParseText(CoXMLNode* node, const OLECHAR* text, const OLECHAR** endPos, bool fragment) {
  return NodeParseTextWith(node, text, nullptr, endPos, fragment);
}

HRESULT NodeParseTextWith(CoXMLNode* node, const OLECHAR* text, NodeReadMaker* maker, const OLECHAR** endPos,
                          bool fragment) {
  if (!node || !text) return E_INVALIDARG;
  const OLECHAR* end = (endPos && *endPos) ? *endPos : TextEnd(text);
  const OLECHAR* after = end;
  ReadContext ctx;
  ctx.maker = maker;
  const HRESULT hr = ParseInto(node, text, end, &after, fragment, ctx);
  if (endPos && SUCCEEDED(hr)) *endPos = after;
  return hr;
}

XMLNodePtr XMLNodePtrFromText(const OLECHAR* text, int type) {
  XMLNodePtr node;
  if (type == 0) {
    NodeCreate(&node, text, nullptr, nullptr);
    return node;
  }
  if (FAILED(NodeCreate(&node, u"node_param", nullptr, nullptr))) return node;
  if (type == 1 || type == 2) {
    NodeAttributesParse(node.Get(), text, nullptr, false, eKUT_ClearDest, false);
  } else if (type == 3 || type == 4) {
    NodeParseText(node.Get(), text, nullptr, type == 4);
  }
  return node;
}

}  // namespace XMLParse
