#include "browser/bridge.h"

#include <cstring>

namespace caldre::browser {

std::string BridgeAddress() { return std::string(kBridgeScheme) + "://" + kBridgeHost; }

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or U+FFFD for an invalid byte (advancing by one).
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool AsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string JsStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = NextCodePoint(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      case '/':
        // "</" would end a script element that holds the text.
        out += (!out.empty() && out.back() == '<') ? "\\/" : "/";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          AppendUtf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

bool JsIdentifierPath(std::string_view name) {
  if (name.empty()) return false;
  bool start = true;
  for (char c : name) {
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(c >= '0' && c <= '9' && !start)) return false;
    start = false;
  }
  return !start;
}

std::string JsCall(std::string_view name, const std::vector<std::string>& arguments) {
  if (!JsIdentifierPath(name)) return {};
  std::string s(name);
  s += '(';
  for (size_t k = 0; k < arguments.size(); ++k) {
    if (k) s += ", ";
    s += JsStringLiteral(arguments[k]);
  }
  s += ");";
  return s;
}

std::map<std::string, std::string> ParameterListParse(std::string_view text) {
  std::map<std::string, std::string> items;
  std::string name, value;
  char quote = 0;
  for (char c : text) {
    if (!quote && (c == '\'' || c == '"')) {
      quote = c;
    } else if (quote && c == quote) {
      items[name] = value;
      name.clear();
      value.clear();
      quote = 0;
    } else if (quote) {
      value += c;
    } else if (AsciiAlnum(c) || c == '_') {
      name += c;
    }
  }
  return items;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<BridgeAddressParts> BridgeAddressSplit(std::string_view uri) {
  // The fragment is no part of a request.
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  size_t slash = uri.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == uri.size()) return std::nullopt;
  size_t question = uri.rfind('?');
  BridgeAddressParts parts;
  if (question == std::string_view::npos || question < slash) {
    parts.segment = std::string(uri.substr(slash + 1));
    return parts;
  }
  parts.segment = std::string(uri.substr(slash + 1, question - slash - 1));
  std::string name, value;
  bool inValue = false;
  auto store = [&] {
    if (!name.empty()) {
      std::string n = PercentDecode(name), v = PercentDecode(value);
      bool replaced = false;
      for (auto& item : parts.items) {
        if (item.first == n) {
          item.second = v;
          replaced = true;
        }
      }
      if (!replaced) parts.items.emplace_back(std::move(n), std::move(v));
    }
    name.clear();
    value.clear();
    inValue = false;
  };
  for (char c : uri.substr(question + 1)) {
    if (c == '&') {
      store();
    } else if (c == '=') {
      inValue = true;  // a further "=" in the same pair is dropped
    } else {
      (inValue ? value : name) += c;
    }
  }
  store();
  return parts;
}

std::vector<uint8_t> ImageBlockBuild(const uint8_t* bgra, uint32_t width, uint32_t height, size_t stride) {
  if (!bgra || width == 0 || height == 0 || width > kImageSideMax || height > kImageSideMax ||
      stride < size_t(width) * 4)
    return {};
  std::vector<uint8_t> block(8 + size_t(width) * height * 4);
  for (int k = 0; k < 4; ++k) {
    block[k] = static_cast<uint8_t>(width >> (8 * k));
    block[4 + k] = static_cast<uint8_t>(height >> (8 * k));
  }
  uint8_t* out = block.data() + 8;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = bgra + size_t(y) * stride;
    for (uint32_t x = 0; x < width; ++x, out += 4, row += 4) {
      out[0] = row[2];
      out[1] = row[1];
      out[2] = row[0];
      out[3] = row[3];
    }
  }
  return block;
}

std::vector<std::pair<std::string, std::string>> ConfigStringParse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> items;
  auto separator = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (i == start) break;
    std::string_view item = text.substr(start, i - start);
    std::string name, value;
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.find('=', eq + 1) == std::string_view::npos) {
      name = std::string(item.substr(0, eq));
      value = std::string(item.substr(eq + 1));
    } else {
      name = std::string(item);
    }
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    items.emplace_back(std::move(name), std::move(value));
  }
  return items;
}

}  // namespace caldre::browser
