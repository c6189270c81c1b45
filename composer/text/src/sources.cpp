// Text sources: file-name test and picture links.
#include "text/sources.h"

#include <map>

#include <proptree/xmltext.h>
#include <runtime/paths.h>

namespace text {

bool FileNameValid(const OLECHAR* text) {
  if (!text) return false;
  size_t n = 0;
  for (const OLECHAR* p = text; *p; ++p, ++n) {
    if (n >= 2600) return false;
    switch (*p) {
      case u'?': case u'*': case u'"': case u'<': case u'>': case u'|': return false;
      default: break;
    }
  }
  if (n == 0) return false;
  if (PathIsAbsolute(text)) return true;
  const std::u16string_view s(text, n);
  const size_t slash = s.find_last_of(u"/\\");
  const std::u16string_view name = slash == std::u16string_view::npos ? s : s.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  return dot != std::u16string_view::npos && name.size() - dot == 3;
}

namespace {

// A picture element; the name is an escaped attribute value (a NUL in it
// is kept as it is).
void ImgWrite(std::u16string& out, const std::u16string& src) {
  out += u"<img src='";
  for (size_t at = 0;;) {
    const size_t nul = src.find(u'\0', at);
    out += XMLParse::XmlTextEscaped(src.substr(at, nul - at).c_str(), true);
    if (nul == std::u16string::npos) break;
    out += u'\0';
    at = nul + 1;
  }
  out += u"'/>";
}

// The next '#' from `from` that is not the '#' of a character reference.
size_t HashFind(const std::u16string& s, size_t from) {
  for (size_t i = s.find(u'#', from); i != std::u16string::npos; i = s.find(u'#', i + 1))
    if (i == 0 || s[i - 1] != u'&') return i;
  return std::u16string::npos;
}

// An XML element name (ASCII rule; other characters above 0x7F pass).
bool IsXmlName(const OLECHAR* name) {
  if (!name || !*name) return false;
  for (const OLECHAR* p = name; *p; ++p) {
    const char16_t c = *p;
    const bool start = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0x80;
    const bool later = (c >= u'0' && c <= u'9') || c == u'.' || c == u'-';
    if (!start && !(p != name && later)) return false;
  }
  return true;
}

}  // namespace

bool TickerImageMarkup(std::u16string* text, const OLECHAR* suffix, const OLECHAR* tag) {
  if (!text || (tag && !IsXmlName(tag))) return false;
  const std::u16string& s = *text;
  std::u16string out;
  bool made = false;
  size_t at = 0;
  for (;;) {
    const size_t open = HashFind(s, at);
    const size_t close = open == std::u16string::npos ? open : HashFind(s, open + 1);
    if (close == std::u16string::npos) break;
    out.append(s, at, open - at);
    if (close > open + 1) {
      ImgWrite(out, s.substr(open + 1, close - open - 1) + (suffix ? suffix : u""));
      made = true;
    }
    at = close + 1;
  }
  out.append(s, at, std::u16string::npos);
  if (made && tag) out = u"<" + std::u16string(tag) + u">" + out + u"</" + tag + u">";
  *text = std::move(out);
  return made;
}

void PictureLinksConvert(std::u16string* text, bool hashLinks) {
  if (!text) return;
  std::u16string& s = *text;
  if (hashLinks) TickerImageMarkup(&s, u".png", nullptr);
  std::map<std::u16string, std::u16string> aliases;
  std::u16string out;
  size_t at = 0;
  for (;;) {
    const size_t open = s.find(u"[[", at);
    const size_t close = open == std::u16string::npos ? open : s.find(u"]]", open + 2);
    if (close == std::u16string::npos) break;
    out.append(s, at, open - at);
    const std::u16string content = s.substr(open + 2, close - open - 2);
    at = close + 2;
    if (content.empty()) continue;
    const size_t colon = content.find(u':');
    const std::u16string name = content.substr(0, colon);
    if (colon != std::u16string::npos) {
      std::u16string value = content.substr(colon + 1);
      if (NameIsFileReference(value.c_str())) {
        aliases[name] = value;
        ImgWrite(out, value);
        continue;
      }
    }
    const auto alias = aliases.find(name);
    if (NameIsFileReference(name.c_str()) || alias == aliases.end()) ImgWrite(out, name);
    else ImgWrite(out, alias->second);
  }
  out.append(s, at, std::u16string::npos);
  s = std::move(out);
}

}  // namespace text
