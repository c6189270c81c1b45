#include "pagescript.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <browser/bridge.h>
#include <proptree/timecode.h>
#include <runtime/valuetext.h>

namespace overlay {

namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// The text after a matched prefix must be empty or start with "::"; the
// name inside the item follows the "::".
bool RestTake(std::u16string_view after, std::u16string* rest) {
  if (after.empty()) {
    rest->clear();
    return true;
  }
  if (after.substr(0, 2) != u"::") return false;
  *rest = std::u16string(after.substr(2));
  return true;
}

}  // namespace

const char16_t* const kBrowserOptionNames[] = {u"webGL.enabled", u"adobe_flash.enabled", u"cef.default_css",
                                               u"cef.mute_audio", u"cef.web_security", u"external_process",
                                               u"media_stream.enabled", u"object_name", u"register_object",
                                               u"scrollbars.enabled", nullptr};

bool IsBrowserOption(std::u16string_view name) {
  for (const char16_t* const* n = kBrowserOptionNames; *n; ++n)
    if (EqualNoCase(name, *n)) return true;
  return false;
}

Location LocationClassify(std::string_view text) {
  Location where;
  if (text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos ||
      text.find("www.") != std::string_view::npos)
    return where;
  struct stat st {};
  if (::stat(std::string(text).c_str(), &st) != 0) return where;
  where.file = true;
  where.folder = S_ISDIR(st.st_mode);
  return where;
}

std::string FileExtensionGet(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '.') return std::string(path.substr(i));
    if (path[i] == '/' || path[i] == '\\') break;
  }
  return {};
}

std::string FileUri(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) out += '/';
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string StyleSheetAddress(std::string_view text, SheetKind kind) {
  if (text.empty()) return {};
  switch (kind) {
    case SheetKind::Address: {
      std::string address(text);
      for (char& c : address)
        if (c == '\\') c = '/';
      return address;
    }
    case SheetKind::File:
      return FileUri(text);
    case SheetKind::Text:
      return "data:text/css;charset=utf-8;base64," + Base64Encode(text);
  }
  return {};
}

std::string StyleSheetScript(std::string_view address) {
  if (address.empty()) return {};
  using caldre::browser::JsStringLiteral;
  return "var link = document.createElement('link');"
         "link.setAttribute('rel', 'stylesheet');"
         "link.setAttribute('type', 'text/css');"
         "link.setAttribute('href', " +
         JsStringLiteral(address) +
         ");"
         "document.getElementsByTagName('head')[0].appendChild(link);";
}

std::string ScriptElementScript(std::string_view source) {
  using caldre::browser::JsStringLiteral;
  return "var script = document.createElement('script');"
         "script.setAttribute('type', 'text/javascript');"
         "script.setAttribute('src', " +
         JsStringLiteral(source) +
         ");"
         "document.getElementsByTagName('head')[0].appendChild(script);";
}

std::string ScrollScript(int vertical, int horizontal) {
  // The scrolling element is the root element in standards mode and the
  // body in quirks mode; either way the page moves.
  char text[200];
  std::snprintf(text, sizeof text,
                "(document.scrollingElement || document.body).scrollTop += %d; "
                "(document.scrollingElement || document.body).scrollLeft += %d;",
                vertical, horizontal);
  return text;
}

std::u16string FrameInfoText(const K_VID_PROPS& video, const K_TIME& time) {
  OLECHAR start[64], end[64], tc[64], tcLine[64], format[kVidPropsTextSize];
  TimeText(time.rtStartTime, start);
  TimeText(time.rtEndTime, end);
  tc[0] = tcLine[0] = 0;
  TimecodeToString(time.tcFrame, tc, 0);
  TimecodeToString(time.tcFrame, tcLine, -1);
  VidPropsText(&video, format);
  char flags[16];
  std::snprintf(flags, sizeof flags, "F%05X", static_cast<unsigned>(time.eFFlags));
  std::u16string timeText = std::u16string(start) + u".." + end + u"(" + tc + u")" + Widen(flags);
  for (char16_t& c : timeText)
    if (c == u'\'') c = u'`';
  return u"time = '" + timeText + u"' timecode = '" + tcLine + u"' vid_props = '" + format + u"'";
}

HostRoute HostRouteParse(std::u16string_view name, bool playlist) {
  HostRoute route;
  if (playlist) {
    static const struct {
      std::u16string_view prefix;
      HostRoute::Kind kind;
    } kPlaylist[] = {{u"host::current", HostRoute::Kind::Current},
                     {u"host::next", HostRoute::Kind::Next},
                     {u"host::background", HostRoute::Kind::Background}};
    for (const auto& p : kPlaylist) {
      if (!StartsWithNoCase(name, p.prefix)) continue;
      if (RestTake(name.substr(p.prefix.size()), &route.rest)) route.kind = p.kind;
      return route;  // a matched prefix that does not fit: no redirection at all
    }
    return route;
  }
  if (StartsWithNoCase(name, u"host::stream.")) {
    std::u16string_view after = name.substr(13);
    std::string digits;
    size_t n = 0;
    while (n < after.size() && after[n] < 128 && after[n] != u':') digits += static_cast<char>(after[n++]);
    if (digits.empty()) return route;
    char* stop = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), &stop, 0);
    if (*stop != 0 || errno != 0 || digits[0] == '-' || digits[0] == '+' || value > 0x7FFFFFFF) return route;
    if (RestTake(after.substr(n), &route.rest)) {
      route.kind = HostRoute::Kind::Stream;
      route.index = static_cast<uint32_t>(value);
    }
    return route;
  }
  if (StartsWithNoCase(name, u"host::background") && RestTake(name.substr(16), &route.rest))
    route.kind = HostRoute::Kind::Background;
  return route;
}

int BridgeNameStatus(std::u16string_view name, bool write, std::u16string_view hostWritable) {
  constexpr int kForbidden = 403, kBadName = 400, kNoName = 404;
  if (name.empty()) return kNoName;
  for (const char16_t c : name)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return kBadName;
  if (EqualNoCase(name, u"runtime") || StartsWithNoCase(name, u"runtime::") || StartsWithNoCase(name, u"cef.") ||
      StartsWithNoCase(name, u"gpu.") || StartsWithNoCase(name, u"bridge.") || name[0] == u'_' ||
      IsBrowserOption(name))
    return kForbidden;
  if (!StartsWithNoCase(name, u"host::")) return 0;
  // The name the host's item gets must not be empty, whichever kind of host
  // the object has.
  for (const bool playlist : {true, false}) {
    const HostRoute route = HostRouteParse(name, playlist);
    if (route.kind != HostRoute::Kind::None && route.rest.empty()) return kNoName;
  }
  if (!write) return 0;
  size_t i = 0;
  while (i < hostWritable.size()) {
    while (i < hostWritable.size() && (hostWritable[i] == u' ' || hostWritable[i] == u',' || hostWritable[i] == u';' ||
                                       hostWritable[i] == u'\t' || hostWritable[i] == u'\n' || hostWritable[i] == u'\r'))
      ++i;
    size_t j = i;
    while (j < hostWritable.size() && hostWritable[j] != u' ' && hostWritable[j] != u',' && hostWritable[j] != u';' &&
           hostWritable[j] != u'\t' && hostWritable[j] != u'\n' && hostWritable[j] != u'\r')
      ++j;
    if (j > i && EqualNoCase(hostWritable.substr(i, j - i), name)) return 0;
    i = j;
  }
  return kForbidden;
}

int BridgeRequestNameTake(std::string_view name, bool write, std::u16string_view hostWritable, CComBSTR& out) {
  // The whole text, NULs included: the object reads a BSTR name only up to
  // its first NUL, so a NUL inside must be seen (and refused) here.
  out = CComBSTR(caldre::Utf8ToUtf16(name));
  return BridgeNameStatus(std::u16string_view(out.m_str ? out.m_str : u"", out.Length()), write, hostWritable);
}

std::string PageValueText(const caldre::browser::Value& value) {
  using Kind = caldre::browser::Value::Kind;
  switch (value.kind) {
    case Kind::Bool:
      return value.b ? "true" : "false";
    case Kind::Int:
      return std::to_string(value.i);
    case Kind::Double: {
      char text[64];
      const auto r = std::to_chars(text, text + sizeof text, value.d);
      return std::string(text, r.ptr);
    }
    case Kind::String:
      return value.s;
    default:
      return {};
  }
}

}  // namespace overlay
