#include "xml.h"

#include <cstdint>

#include <win32/text.h>

namespace caldre::com::xml {

std::u16string_view Element::LocalName() const {
  std::u16string_view n(name);
  size_t colon = n.rfind(u':');
  return colon == std::u16string_view::npos ? n : n.substr(colon + 1);
}

const Attribute* Element::Find(std::u16string_view attributeName) const {
  for (const Attribute& a : attributes)
    if (a.name == attributeName) return &a;
  return nullptr;
}

namespace {

constexpr int kMaxDepth = 256;

void Append(std::u16string* out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

int LineAt(std::string_view bytes, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < bytes.size(); ++i) line += bytes[i] == '\n';
  return line;
}

// Strict UTF-8: malformed sequences, overlong forms and surrogates fail.
bool DecodeUtf8(std::string_view b, std::u16string* out, ParseError* err) {
  const size_t bad = caldre::Utf8FirstInvalid(b);
  if (bad != std::string_view::npos) {
    err->line = LineAt(b, bad);
    err->message = "malformed UTF-8";
    return false;
  }
  out->append(caldre::Utf8ToUtf16(b));
  return true;
}

bool DecodeUtf16(std::string_view b, bool bigEndian, std::u16string* out, ParseError* err) {
  if (b.size() % 2) {
    err->line = 1;
    err->message = "UTF-16 text with an odd number of bytes";
    return false;
  }
  for (size_t i = 0; i < b.size(); i += 2) {
    unsigned char lo = static_cast<unsigned char>(b[bigEndian ? i + 1 : i]);
    unsigned char hi = static_cast<unsigned char>(b[bigEndian ? i : i + 1]);
    out->push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return true;
}

class Parser {
 public:
  Parser(const std::u16string& text, ParseError* err) : t_(text), err_(err) {}

  bool Document(Element* root) {
    if (StartsWith(u"<?xml") && IsSpaceOrEnd(Peek(5))) {
      if (!XmlDeclaration()) return false;
    }
    if (!Misc()) return false;
    if (AtEnd() || Peek() != u'<') return Fail("the document has no root element");
    if (!ParseElement(root, 1)) return false;
    if (!Misc()) return false;
    if (!AtEnd()) return Fail("content after the root element");
    return true;
  }

 private:
  bool Fail(const char* message) {
    err_->line = line_;
    err_->message = message;
    return false;
  }
  bool AtEnd() const { return p_ >= t_.size(); }
  char16_t Peek(size_t k = 0) const { return p_ + k < t_.size() ? t_[p_ + k] : char16_t(0); }
  void Advance(size_t n = 1) {
    for (size_t i = 0; i < n && p_ < t_.size(); ++i) {
      if (t_[p_] == u'\n') ++line_;
      ++p_;
    }
  }
  bool StartsWith(std::u16string_view s) const { return t_.compare(p_, s.size(), s) == 0; }
  static bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
  static bool IsSpaceOrEnd(char16_t c) { return c == 0 || IsSpace(c); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) Advance();
  }
  static bool IsNameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0x80;
  }
  static bool IsNameChar(char16_t c) {
    return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
  }
  static bool IsTextChar(char16_t c) { return c >= 0x20 || c == u'\t' || c == u'\n' || c == u'\r'; }

  bool Name(std::u16string* out) {
    if (AtEnd() || !IsNameStart(Peek())) return Fail("a name was expected");
    size_t start = p_;
    while (!AtEnd() && IsNameChar(Peek())) Advance();
    out->assign(t_, start, p_ - start);
    return true;
  }

  // After '&': a character or predefined entity reference up to ';'.
  bool Reference(std::u16string* out) {
    Advance();  // '&'
    size_t start = p_;
    while (!AtEnd() && Peek() != u';' && p_ - start < 12) Advance();
    if (Peek() != u';') return Fail("an entity reference is not closed with ';'");
    std::u16string_view ref(t_.data() + start, p_ - start);
    Advance();  // ';'
    if (ref == u"lt") out->push_back(u'<');
    else if (ref == u"gt") out->push_back(u'>');
    else if (ref == u"amp") out->push_back(u'&');
    else if (ref == u"quot") out->push_back(u'"');
    else if (ref == u"apos") out->push_back(u'\'');
    else if (ref.size() >= 2 && ref[0] == u'#') {
      const bool hex = ref[1] == u'x';
      std::u16string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return Fail("an empty character reference");
      uint32_t cp = 0;
      for (char16_t c : digits) {
        int v = (c >= u'0' && c <= u'9') ? c - u'0'
                : (hex && c >= u'a' && c <= u'f') ? c - u'a' + 10
                : (hex && c >= u'A' && c <= u'F') ? c - u'A' + 10
                                                  : -1;
        if (v < 0) return Fail("a malformed character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        if (cp > 0x10FFFF) return Fail("a character reference out of range");
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || (cp < 0x20 && cp != 9 && cp != 10 && cp != 13))
        return Fail("a character reference to a character XML does not allow");
      Append(out, cp);
    } else {
      return Fail("an unknown entity (only &lt; &gt; &amp; &quot; &apos; and character references)");
    }
    return true;
  }

  bool Comment() {
    Advance(4);  // "<!--"
    while (!AtEnd()) {
      if (StartsWith(u"--")) {
        if (Peek(2) != u'>') return Fail("\"--\" inside a comment");
        Advance(3);
        return true;
      }
      if (!IsTextChar(Peek())) return Fail("a control character in a comment");
      Advance();
    }
    return Fail("a comment is not closed");
  }

  bool ProcessingInstruction() {
    Advance(2);  // "<?"
    std::u16string target;
    if (!Name(&target)) return false;
    if (target.size() == 3 && (target[0] | 0x20) == u'x' && (target[1] | 0x20) == u'm' && (target[2] | 0x20) == u'l')
      return Fail("an XML declaration that is not at the start of the document");
    while (!AtEnd()) {
      if (StartsWith(u"?>")) {
        Advance(2);
        return true;
      }
      Advance();
    }
    return Fail("a processing instruction is not closed");
  }

  bool XmlDeclaration() {
    Advance(5);  // "<?xml"
    while (!AtEnd()) {
      if (StartsWith(u"?>")) {
        Advance(2);
        return true;
      }
      if (Peek() == u'<') break;
      Advance();
    }
    return Fail("the XML declaration is not closed");
  }

  // Whitespace, comments and processing instructions between markup.
  bool Misc() {
    for (;;) {
      SkipSpace();
      if (StartsWith(u"<!--")) {
        if (!Comment()) return false;
      } else if (StartsWith(u"<!DOCTYPE") || StartsWith(u"<!doctype")) {
        return Fail("document type declarations are not allowed");
      } else if (StartsWith(u"<?")) {
        if (!ProcessingInstruction()) return false;
      } else {
        return true;
      }
    }
  }

  bool AttributeValue(std::u16string* out) {
    char16_t quote = Peek();
    if (quote != u'"' && quote != u'\'') return Fail("an attribute value must be quoted");
    Advance();
    while (!AtEnd() && Peek() != quote) {
      char16_t c = Peek();
      if (c == u'<') return Fail("'<' inside an attribute value");
      if (c == u'&') {
        if (!Reference(out)) return false;
        continue;
      }
      if (!IsTextChar(c)) return Fail("a control character in an attribute value");
      out->push_back(IsSpace(c) ? u' ' : c);
      Advance();
    }
    if (AtEnd()) return Fail("an attribute value is not closed");
    Advance();
    return true;
  }

  bool ParseElement(Element* e, int depth) {
    if (depth > kMaxDepth) return Fail("elements are nested too deeply");
    e->line = line_;
    Advance();  // '<'
    if (!Name(&e->name)) return false;
    for (;;) {
      const bool hadSpace = !AtEnd() && IsSpace(Peek());
      SkipSpace();
      if (AtEnd()) return Fail("a start tag is not closed");
      if (StartsWith(u"/>")) {
        Advance(2);
        return true;
      }
      if (Peek() == u'>') {
        Advance();
        break;
      }
      if (!hadSpace) return Fail("attributes must be separated by whitespace");
      Attribute a;
      if (!Name(&a.name)) return false;
      SkipSpace();
      if (Peek() != u'=') return Fail("an attribute without '='");
      Advance();
      SkipSpace();
      if (!AttributeValue(&a.value)) return false;
      if (e->Find(a.name)) return Fail("an attribute is given twice");
      e->attributes.push_back(std::move(a));
    }
    // Content up to the end tag.
    for (;;) {
      if (AtEnd()) return Fail("an element is not closed");
      char16_t c = Peek();
      if (c == u'<') {
        if (StartsWith(u"</")) {
          Advance(2);
          std::u16string endName;
          if (!Name(&endName)) return false;
          if (endName != e->name) return Fail("an end tag does not match its start tag");
          SkipSpace();
          if (Peek() != u'>') return Fail("an end tag is not closed");
          Advance();
          return true;
        }
        if (StartsWith(u"<!--")) {
          if (!Comment()) return false;
        } else if (StartsWith(u"<![CDATA[")) {
          Advance(9);
          while (!AtEnd() && !StartsWith(u"]]>")) Advance();
          if (AtEnd()) return Fail("a CDATA section is not closed");
          Advance(3);
        } else if (StartsWith(u"<!")) {
          return Fail("declarations are not allowed inside elements");
        } else if (StartsWith(u"<?")) {
          if (!ProcessingInstruction()) return false;
        } else {
          e->children.emplace_back();
          if (!ParseElement(&e->children.back(), depth + 1)) return false;
        }
      } else if (c == u'&') {
        std::u16string ignored;
        if (!Reference(&ignored)) return false;
      } else {
        if (!IsTextChar(c)) return Fail("a control character in text");
        Advance();
      }
    }
  }

  const std::u16string& t_;
  ParseError* err_;
  size_t p_ = 0;
  int line_ = 1;
};

}  // namespace

bool Parse(std::string_view bytes, Element* root, ParseError* error) {
  std::u16string text;
  bool ok;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    ok = DecodeUtf8(bytes.substr(3), &text, error);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE) {
    ok = DecodeUtf16(bytes.substr(2), false, &text, error);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    ok = DecodeUtf16(bytes.substr(2), true, &text, error);
  } else if (bytes.size() >= 2 && bytes[0] == '<' && bytes[1] == 0) {
    ok = DecodeUtf16(bytes, false, &text, error);
  } else {
    ok = DecodeUtf8(bytes, &text, error);
  }
  if (!ok) return false;
  *root = Element{};
  Parser parser(text, error);
  return parser.Document(root);
}

}  // namespace caldre::com::xml
