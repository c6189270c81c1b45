// Writing node trees as the framework's XML text.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <oleauto.h>

#include "proptree/xmltext.h"
#include "ptutil.h"
#include "runtime/namehash.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

// Chunks of a large text (see Sink). Up to 4 MiB of them are kept for the
// next large text of this module, so that writing one does not fault in
// fresh pages every time.
class ChunkPool {
 public:
  static constexpr size_t kChars = size_t{1} << 15;
  static constexpr size_t kKept = 64;  // 4 MiB

  ~ChunkPool() {
    for (char16_t* c : free_) delete[] c;
  }
  char16_t* Take() {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!free_.empty()) {
        char16_t* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    return new char16_t[kChars];
  }
  void Give(char16_t* c) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (free_.size() < kKept) {
        free_.push_back(c);
        return;
      }
    }
    delete[] c;
  }

 private:
  std::mutex lock_;
  std::vector<char16_t*> free_;
};

ChunkPool& Chunks() {
  static ChunkPool pool;
  return pool;
}

// The output. Small texts are written straight into the caller's string,
// which grows by doubling. A large text continues in chunks of a fixed size
// and is copied into the string once at the end: growing one large string
// by doubling would copy it again and again and touch twice its size in
// fresh pages.
class Sink {
 public:
  explicit Sink(std::u16string& out) : out_(out) {
    const size_t base = out_.size();
    // Within the capacity the string has, but never much more than a short
    // text needs: the tail is zero-filled now and cut off at the end.
    out_.resize(std::max(std::min(out_.capacity(), base + 256), base + 64));
    cur_ = out_.data() + base;
    end_ = out_.data() + out_.size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more characters; write them from the pointer, then Commit.
  char16_t* Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Grow(n);
    return cur_;
  }
  void Commit(char16_t* end) { cur_ = end; }
  void Put(char16_t c) {
    *Room(1) = c;
    ++cur_;
  }
  void Put(std::u16string_view s) {
    char16_t* d = Room(s.size());
    // Names, quotes and references are short: copied here rather than
    // through a call.
    if (s.size() <= 8) {
      for (size_t i = 0; i < s.size(); ++i) d[i] = s[i];
    } else {
      std::memcpy(d, s.data(), s.size() * sizeof(char16_t));
    }
    cur_ += s.size();
  }

  // Cuts the caller's string to the text written.
  void Finish() {
    if (chunks_.empty()) {
      out_.resize(static_cast<size_t>(cur_ - out_.data()));
      return;
    }
    chunks_.back().used = static_cast<size_t>(cur_ - chunks_.back().data);
    size_t total = direct_;
    for (const Chunk& c : chunks_) total += c.used;
    out_.resize(total);
    char16_t* d = out_.data() + direct_;
    for (const Chunk& c : chunks_) {
      std::memcpy(d, c.data, c.used * sizeof(char16_t));
      d += c.used;
    }
    chunks_.clear();
  }

 private:
  static constexpr size_t kDirectLimit = size_t{1} << 15;  // characters
  static constexpr size_t kChunk = ChunkPool::kChars;

  // A chunk of the pool, or a larger one of its own for a larger piece.
  struct Chunk {
    char16_t* data;
    size_t used;
    bool pooled;
    Chunk(char16_t* d, bool p) : data(d), used(0), pooled(p) {}
    Chunk(Chunk&& o) noexcept : data(std::exchange(o.data, nullptr)), used(o.used), pooled(o.pooled) {}
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk() {
      if (!data) return;
      if (pooled) Chunks().Give(data);
      else delete[] data;
    }
  };

  void Grow(size_t n) {
    if (chunks_.empty()) {
      const size_t used = static_cast<size_t>(cur_ - out_.data());
      if (used + n <= kDirectLimit) {
        out_.resize(std::max({out_.size() * 2, used + n, size_t{256}}));
        cur_ = out_.data() + used;
        end_ = out_.data() + out_.size();
        return;
      }
      direct_ = used;
    } else {
      chunks_.back().used = static_cast<size_t>(cur_ - chunks_.back().data);
    }
    const bool pooled = n <= kChunk;
    const size_t size = pooled ? kChunk : n;
    chunks_.emplace_back(pooled ? Chunks().Take() : new char16_t[size], pooled);
    cur_ = chunks_.back().data;
    end_ = cur_ + size;
  }

  std::u16string& out_;
  size_t direct_ = 0;  // characters of out_ in use once chunks began
  char16_t* cur_;
  char16_t* end_;
  std::vector<Chunk> chunks_;
};

constexpr size_t kMaxTabs = 64;
// How many siblings ahead the writer prefetches (see PrefetchForWalk). A
// large tree does not fit the caches; without the hints the writer waits
// for memory at every node.
constexpr int kPrefetchStages = 4;
constexpr std::u16string_view kTabs =
    u"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
    u"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
static_assert(kTabs.size() == kMaxTabs);

void Tabs(Sink& out, int n) { out.Put(kTabs.substr(0, static_cast<size_t>(std::clamp(n, 0, 64)))); }

// Bits of the characters a scan stops at, for characters below 64. A value
// ends at its first U+0000 (the text form the reader sees); element text
// arrives already cut there.
constexpr uint64_t Bit(char16_t c) { return uint64_t{1} << c; }
constexpr uint64_t kValueStops = Bit(0) | Bit(u'&') | Bit(u'<');
constexpr uint64_t kTextStops = Bit(u'&') | Bit(u'<') | Bit(u'>');

#if defined(__SSE2__)
// Per block of 8 characters: a 16-bit lane mask (two bits per character) of
// the characters equal to any of the given ones.
template <char16_t... Cs>
inline unsigned Matches(__m128i v) {
  __m128i m = _mm_setzero_si128();
  ((m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(Cs))))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The quoted value as the rule says, character by character; `v` ends at
// its first U+0000.
void QuotedValueEscaped(Sink& out, std::u16string_view v) {
  bool single = false, dbl = false;
  for (char16_t c : v) {
    single |= c == u'\'';
    dbl |= c == u'"';
  }
  // Double quotes only for a value with a single quote and no double quote;
  // with both kinds, single quotes and the single quotes inside escaped.
  const char16_t q = (single && !dbl) ? u'"' : u'\'';
  out.Put(q);
  for (char16_t c : v) {
    if (c == u'&') out.Put(u"&amp;");
    else if (c == u'<') out.Put(u"&lt;");
    else if (c == u'\'' && q == u'\'') out.Put(u"&apos;");
    else out.Put(c);
  }
  out.Put(q);
}

// Copies the value to `d` while scanning it. True when it is written as it
// stands (no "&", "<", U+0000, not both kinds of quote), with its quote in
// *quote; false as soon as it is not.
bool PlainValueCopy(const char16_t* s, size_t n, char16_t* d, char16_t* quote) {
  unsigned single = 0, dbl = 0;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), x);
    if (Matches<u'\0', u'&', u'<'>(x)) return false;
    single |= Matches<u'\''>(x);
    dbl |= Matches<u'"'>(x);
  }
#endif
  for (; i < n; ++i) {
    const char16_t c = s[i];
    d[i] = c;
    if (c < 64) {
      if ((kValueStops >> c) & 1) return false;
      single |= c == u'\'';
      dbl |= c == u'"';
    }
  }
  if (single && dbl) return false;
  *quote = single ? u'"' : u'\'';
  return true;
}

// The quoted value. The common value is copied while it is scanned; any
// other goes the escaping way, over what the copy left (nothing of it was
// committed).
void QuotedValueWrite(Sink& out, std::u16string_view v) {
  char16_t* const open = out.Room(v.size() + 2);
  char16_t quote;
  if (PlainValueCopy(v.data(), v.size(), open + 1, &quote)) {
    open[0] = quote;
    open[v.size() + 1] = quote;
    out.Commit(open + v.size() + 2);
    return;
  }
  const size_t z = v.find(u'\0');
  QuotedValueEscaped(out, z == std::u16string_view::npos ? v : v.substr(0, z));
}

// The first character from `i` that element text writes as a reference, or n.
size_t TextRunEnd(const char16_t* s, size_t i, size_t n) {
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (const unsigned m = Matches<u'&', u'<', u'>'>(x)) return i + static_cast<size_t>(__builtin_ctz(m)) / 2;
  }
#endif
  for (; i < n; ++i) {
    const char16_t c = s[i];
    if (c < 64 && ((kTextStops >> c) & 1)) break;
  }
  return i;
}

// Element text: "&", "<", ">" as references; `t` ends at its first U+0000.
void TextWrite(Sink& out, std::u16string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const size_t j = TextRunEnd(t.data(), i, t.size());
    out.Put(t.substr(i, j - i));
    if (j == t.size()) break;
    switch (t[j]) {
      case u'&': out.Put(u"&amp;"); break;
      case u'<': out.Put(u"&lt;"); break;
      default: out.Put(u"&gt;"); break;
    }
    i = j + 1;
  }
}

void AttributesWrite(Sink& out, CoXMLNode* node, std::u16string_view prefix, int* count) {
  *count = node->NodeAttributesVisitLocked([&](std::u16string_view name, std::u16string_view value, bool naming) {
    out.Put(u' ');
    // The naming pair (first, when the node has one) takes no prefix.
    if (!naming) out.Put(prefix);
    out.Put(name);
    out.Put(u'=');
    QuotedValueWrite(out, value);
  });
}

void PairWrite(Sink& out, std::u16string_view name, std::u16string_view value) {
  out.Put(u' ');
  out.Put(name);
  out.Put(u'=');
  QuotedValueWrite(out, value);
}

std::u16string_view CutAtZero(std::u16string_view v) {
  const size_t z = v.find(u'\0');
  return z == std::u16string_view::npos ? v : v.substr(0, z);
}

// The pairs through a filter, as a plain copy holds them: the copy sets the
// naming pair first, and an attribute whose name folds to it is refused.
void AttributesWriteFiltered(Sink& out, CoXMLNode* node, int level, NodeWriteFilter& filter) {
  std::u16string_view namingName;
  std::u16string edited;
  node->NodeAttributesVisitLocked([&](std::u16string_view name, std::u16string_view value, bool naming) {
    if (naming) {
      namingName = name;
    } else if (!namingName.empty() && name.size() == namingName.size() &&
               NameKeyEqual(namingName.data(), name.data(), static_cast<int>(name.size()), true)) {
      return;
    }
    value = CutAtZero(value);
    if (filter.ValueEdit(node, level, name, value, edited)) value = edited;
    PairWrite(out, name, value);
  });
  std::u16string name, value;
  if (filter.AttributeAppend(node, level, name, value)) PairWrite(out, name, value);
}

// A copy of a tag name, on the stack unless it is long.
class TagCopy {
 public:
  void Assign(std::u16string_view v) {
    if (v.size() <= kShort) {
      std::memcpy(buf_, v.data(), v.size() * sizeof(char16_t));
      view_ = std::u16string_view(buf_, v.size());
    } else {
      long_.assign(v);
      view_ = long_;
    }
  }
  std::u16string_view View() const { return view_; }

 private:
  static constexpr size_t kShort = 40;
  char16_t buf_[kShort];
  std::u16string long_;
  std::u16string_view view_;
};

bool TextsJoinNeeded(CoXMLNode* node);
void ElementWriteJoined(Sink& out, CoXMLNode* node, int level, NodeWriteFilter& filter, std::u16string_view tag);

void ElementWrite(Sink& out, CoXMLNode* node, int level, bool rich, NodeWriteFilter* filter = nullptr) {
  const int k = rich ? NodeInlineKind(node) : 0;
  if (level >= 0) Tabs(out, level);
  out.Put(u'<');
  // The tag as written here is repeated for the end tag.
  TagCopy tag;
  {
    std::lock_guard<NodeMutex> g(node->NodeLock());
    tag.Assign(node->NodeNameViewLocked(true));
    out.Put(tag.View());
    int count;
    if (filter) AttributesWriteFiltered(out, node, level, *filter);
    else AttributesWrite(out, node, {}, &count);
  }
  std::lock_guard<NodeMutex> g(node->ChildLock());
  const int n = node->ChildCountLocked();
  if (filter && n > 0 && TextsJoinNeeded(node)) {
    ElementWriteJoined(out, node, level, *filter, tag.View());
    return;
  }
  if (n == 0) {
    out.Put(u"/>");
    return;
  }
  out.Put(u'>');
  bool elements = false;
  for (int i = 0; i < n && !elements; ++i) elements = !node->ChildAtLocked(i)->IsText();
  if (!elements) {
    CoXMLNode* t = node->ChildAtLocked(0).Get();
    std::lock_guard<NodeMutex> tg(t->NodeLock());
    TextWrite(out, t->NodeTextViewLocked());
  } else {
    int prev = -1;
    for (int i = 0; i < n; ++i) {
      // Siblings ahead are prefetched in stages, so that their memory
      // arrives while this one is written.
      for (int d = 1; !filter && d <= kPrefetchStages && i + d < n; ++d)
        node->ChildAtLocked(i + d)->PrefetchForWalk(kPrefetchStages - d);
      CoXMLNode* c = node->ChildAtLocked(i).Get();
      const int ck = rich ? NodeInlineKind(c) : 0;
      const bool startsLine = ck == 0 || ck == 1 || (i == 0 && k == 0) || prev == 0;
      if (startsLine && level >= 0) out.Put(u"\r\n");
      if (!c->IsText()) {
        ElementWrite(out, c, level < 0 ? -1 : (startsLine ? level + 1 : level), rich, filter);
      } else {
        if (k == 0 && level >= 0) Tabs(out, level + 1);
        std::lock_guard<NodeMutex> tg(c->NodeLock());
        TextWrite(out, c->NodeTextViewLocked());
      }
      prev = ck;
    }
    if (k == 0 && level >= 0) {
      out.Put(u"\r\n");
      Tabs(out, level);
    }
  }
  out.Put(u"</");
  out.Put(tag.View());
  out.Put(u'>');
}

// Under the child lock: whether a copy would hold other text children than
// the node holds (an empty text child, or two text children side by side).
bool TextsJoinNeeded(CoXMLNode* node) {
  const int n = node->ChildCountLocked();
  bool prevText = false;
  for (int i = 0; i < n; ++i) {
    CoXMLNode* c = node->ChildAtLocked(i).Get();
    if (!c->IsText()) {
      prevText = false;
      continue;
    }
    if (prevText) return true;
    std::lock_guard<NodeMutex> tg(c->NodeLock());
    if (c->NodeTextViewLocked().empty()) return true;
    prevText = true;
  }
  return false;
}

// The children as a copy holds them (the start tag written, the child lock
// held): runs of text children joined into one, empty texts left out.
void ElementWriteJoined(Sink& out, CoXMLNode* node, int level, NodeWriteFilter& filter, std::u16string_view tag) {
  struct Item {
    CoXMLNode* element;
    std::u16string text;
  };
  std::vector<Item> items;
  const int n = node->ChildCountLocked();
  for (int i = 0; i < n; ++i) {
    CoXMLNode* c = node->ChildAtLocked(i).Get();
    if (!c->IsText()) {
      items.push_back({c, {}});
      continue;
    }
    std::lock_guard<NodeMutex> tg(c->NodeLock());
    const std::u16string_view t = c->NodeTextViewLocked();
    if (t.empty()) continue;
    if (!items.empty() && !items.back().element) items.back().text += t;
    else items.push_back({nullptr, std::u16string(t)});
  }
  if (items.empty()) {
    out.Put(u"/>");
    return;
  }
  out.Put(u'>');
  bool elements = false;
  for (const Item& it : items) elements = elements || it.element;
  if (!elements) {
    TextWrite(out, items.front().text);
  } else {
    for (const Item& it : items) {
      if (level >= 0) out.Put(u"\r\n");
      if (it.element) {
        ElementWrite(out, it.element, level < 0 ? -1 : level + 1, false, &filter);
      } else {
        if (level >= 0) Tabs(out, level + 1);
        TextWrite(out, it.text);
      }
    }
    if (level >= 0) {
      out.Put(u"\r\n");
      Tabs(out, level);
    }
  }
  out.Put(u"</");
  out.Put(tag);
  out.Put(u'>');
}

}  // namespace

HRESULT NodeWriteXmlFiltered(CoXMLNode* node, std::u16string& out, int level, NodeWriteFilter* filter) {
  if (!node || node->IsText()) return S_OK;
  Sink sink(out);
  ElementWrite(sink, node, level, false, filter);
  sink.Finish();
  return S_OK;
}

std::u16string XmlTextEscaped(const OLECHAR* text, bool quotes) {
  std::u16string out;
  if (!text) return out;
  for (const OLECHAR* p = text; *p; ++p) {
    switch (*p) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"':
        if (quotes) out += u"&quot;";
        else out += *p;
        break;
      case u'\'':
        if (quotes) out += u"&apos;";
        else out += *p;
        break;
      default: out += *p;
    }
  }
  return out;
}

void AttributeValueQuotedWrite(std::u16string& out, const OLECHAR* value) {
  Sink sink(out);
  QuotedValueWrite(sink, value ? std::u16string_view(value) : std::u16string_view());
  sink.Finish();
}

HRESULT NodeAttributesWrite(CoXMLNode* node, std::u16string& out, bool terminate, const OLECHAR* prefix) {
  if (!node) return E_INVALIDARG;
  Sink sink(out);
  int n;
  {
    std::lock_guard<NodeMutex> g(node->NodeLock());
    AttributesWrite(sink, node, prefix ? std::u16string_view(prefix) : std::u16string_view(), &n);
  }
  if (terminate) sink.Put(u'\0');
  sink.Finish();
  return n == 0 ? S_FALSE : S_OK;
}

int NodeInlineKind(CoXMLNode* node) {
  if (!node) return 0;
  if (NodeIsPlain(node)) return 4;
  const std::u16string n = node->NodeNameCopy(false);
  if (EqualNoCase(n, u"br")) return 1;
  if (EqualNoCase(n, u"tab")) return 2;
  for (const char16_t* w : {u"i", u"b", u"u", u"p", u"font", u"span"}) {
    if (EqualNoCase(std::u16string_view(n), std::u16string_view(w))) return 3;
  }
  return 0;
}

HRESULT NodeWriteXml(CoXMLNode* node, std::u16string& out, int level, bool terminate, bool rich) {
  if (!node || node->IsText()) return S_OK;
  Sink sink(out);
  ElementWrite(sink, node, level, rich);
  if (terminate) sink.Put(u'\0');
  sink.Finish();
  return S_OK;
}

HRESULT NodeSaveText(CoXMLNode* node, std::u16string* text, int level, bool rich) {
  if (!text) return E_POINTER;
  text->clear();
  if (!node) return E_INVALIDARG;
  return NodeWriteXml(node, *text, level, false, rich);
}

HRESULT NodeAttributesSave(CoXMLNode* node, std::u16string* text, const OLECHAR* prefix) {
  if (!text) return E_POINTER;
  text->clear();
  if (!node) return E_INVALIDARG;
  NodeAttributesWrite(node, *text, false, prefix);
  return S_OK;
}

HRESULT NodeWriteXml(CoXMLNode* node, IStream* stream, int level, bool terminate, bool rich) {
  if (!stream) return E_INVALIDARG;
  std::u16string text;
  NodeWriteXml(node, text, level, terminate, rich);
  if (text.empty()) return S_OK;
  if constexpr (std::endian::native == std::endian::little) {
    return stream->Write(text.data(), static_cast<ULONG>(text.size() * 2), nullptr);
  } else {
    std::vector<uint8_t> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<uint8_t>(text[i]);
      bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
  }
}

namespace {

HRESULT BstrOut(const std::u16string& text, BSTR* out) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) return E_OUTOFMEMORY;
  *out = b;
  return S_OK;
}

}  // namespace

HRESULT NodeSaveText(CoXMLNode* node, BSTR* text, int level, bool rich) {
  if (!text) return E_POINTER;
  std::u16string t;
  const HRESULT hr = NodeSaveText(node, &t, level, rich);
  if (FAILED(hr)) return hr;
  return BstrOut(t, text);
}

HRESULT NodeAttributesSave(CoXMLNode* node, BSTR* text, const OLECHAR* prefix) {
  if (!text) return E_POINTER;
  std::u16string t;
  const HRESULT hr = NodeAttributesSave(node, &t, prefix);
  if (FAILED(hr)) return hr;
  return BstrOut(t, text);
}

}  // namespace XMLParse

namespace XMLParse {

BSTR TextLinesWrap(const OLECHAR* text, BSTR* out, const OLECHAR* tag) {
  if (!text || !tag || !out) return nullptr;
  std::u16string result;
  const std::u16string_view all(text);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u'\n', at);
    const bool closed = end != std::u16string_view::npos;
    if (!closed) end = all.size();
    size_t cut = end;
    if (closed && cut > at && all[cut - 1] == u'\r') --cut;
    const std::u16string line(all.substr(at, cut - at));
    result += u'<';
    result += tag;
    result += u'>';
    result += XmlTextEscaped(line.c_str(), false);
    result += u"</";
    result += tag;
    result += u'>';
    at = closed ? end + 1 : end;
  }
  BSTR made = SysAllocStringLen(result.data(), static_cast<UINT>(result.size()));
  if (!made) return nullptr;
  SysFreeString(*out);
  *out = made;
  return made;
}

}  // namespace XMLParse
