#include "request.h"

#include <emmintrin.h>
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cmdline.h"
#include "errors.h"

namespace caldre::host {

std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> out;
  if (delimiter.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%') {
      if (i + 1 < text.size() && text[i + 1] == '%') {
        bytes.push_back('%');
        ++i;
        continue;
      }
      if (text.size() - i < 3) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "Error decoding URL style (%%XX) encoded string at position %zu", i);
        throw EngineError(msg);
      }
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        std::string esc(text.substr(i, 3));
        char msg[160];
        std::snprintf(msg, sizeof msg, "Invalid URL encoded character (%s) at position %zu", esc.c_str(), i);
        throw EngineError(msg);
      }
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Valid UTF-8 stays as it is; every invalid sequence becomes U+FFFD. Plain
  // ASCII (most values) is valid as it stands.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return bytes;
  return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("@!$'()*-._", c) != nullptr) {
      if (c != 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
    }
    if (c == ' ') {
      out.push_back('+');
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string FormatBool(bool value) { return value ? "-1" : "0"; }

char* FormatFloatTo(char* out, double value) {
  auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  if (std::isnan(value)) {
    put("NAN");
    return out;
  }
  if (std::isinf(value)) {
    put(value > 0 ? "INF" : "-INF");
    return out;
  }
  if (value == 0) {
    *out++ = '0';
    return out;
  }
  char buf[40];
  // Whole numbers below 10^15 have at most 15 digits: written as they are.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return std::to_chars(out, out + kFloatTextMax, static_cast<long long>(value)).ptr;
  }
  // The value's 15 significant digits, correctly rounded (printf's "%.14e"
  // without its trailing zeros), and the power of ten of the first.
  const bool negative = value < 0;
  char digitBuf[24];
  size_t nd = 0;
  int exponent = 0;
  // Most values clients send have a few decimals: m / 10^k for a small k. When
  // the quotient of such an m and 10^k (both exact, the division correctly
  // rounded) is the value, the decimal is within half a unit of the value's
  // last place, and other decimals of 15 digits lie further off than that
  // (for normal values), so its digits are the 15 rounded ones. Found with a
  // few multiplications instead of a digit search.
  static constexpr double kTens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double magnitude = std::fabs(value);
  for (int k = 1; k < 9 && magnitude >= 1e-5 && magnitude < 1e14; ++k) {
    const double m = std::nearbyint(magnitude * kTens[k]);
    if (m >= 1e15 || m / kTens[k] != magnitude) continue;
    auto r = std::to_chars(digitBuf, digitBuf + sizeof digitBuf, static_cast<long long>(m));
    nd = static_cast<size_t>(r.ptr - digitBuf);
    exponent = static_cast<int>(nd) - 1 - k;
    while (nd > 1 && digitBuf[nd - 1] == '0') --nd;
    break;
  }
  if (nd == 0) {
    // Else by std::to_chars (printf's digits at a fraction of its cost;
    // status replies write hundreds of floats): the shortest digits that read
    // back as the value first, which by the same argument are the 15 rounded
    // ones when there are at most 15 of them (not so below the normal range,
    // where a unit of the last place is no longer that small).
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    if (magnitude < std::numeric_limits<double>::min()) {
      r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 14);
    } else {
      const std::string_view shortest(buf, static_cast<size_t>(r.ptr - buf));
      const size_t e = shortest.find('e');
      if (e - (shortest.find('.') < e ? 1 : 0) > 15)
        r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 14);
    }
    // [d.ddd...]e[+-]x
    const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = s.find('e');
    for (size_t i = e + 2; i < s.size(); ++i) exponent = exponent * 10 + (s[i] - '0');
    if (s[e + 1] == '-') exponent = -exponent;
    digitBuf[nd++] = s[0];
    for (size_t i = 2; i < e; ++i) digitBuf[nd++] = s[i];
    while (nd > 1 && digitBuf[nd - 1] == '0') --nd;
  }
  const std::string_view digits(digitBuf, nd);

  if (negative) *out++ = '-';
  if (exponent < -5 || exponent >= 15) {
    *out++ = digits[0];
    if (digits.size() > 1) {
      *out++ = '.';
      put(digits.substr(1));
    }
    *out++ = 'E';
    if (exponent < 0) *out++ = '-';
    return std::to_chars(out, out + 4, std::abs(exponent)).ptr;
  }
  if (exponent < 0) {
    put("0.");
    out = std::fill_n(out, -exponent - 1, '0');
    put(digits);
    return out;
  }
  const size_t intDigits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    put(digits);
    out = std::fill_n(out, intDigits - digits.size(), '0');
  } else {
    put(digits.substr(0, intDigits));
    *out++ = '.';
    put(digits.substr(intDigits));
  }
  return out;
}

std::string FormatFloat(double value) {
  char buf[kFloatTextMax];
  return std::string(buf, FormatFloatTo(buf, value));
}

namespace {

// A plain decimal of at most 15 digits ("-12.375": an optional minus,
// digits, and a point with digits after it): its digits m and their count
// after the point k are exact doubles, so the one division m / 10^k is the
// correctly rounded value, the number `std::from_chars` gives. False for
// every other form (which that reads).
bool ParseShortDecimal(const char* p, const char* end, double* out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) m = m * 10 + static_cast<uint64_t>(*p - '0');
  if (digits == 0) return false;
  int decimals = 0;
  if (p < end && *p == '.') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p, ++decimals) m = m * 10 + static_cast<uint64_t>(*p - '0');
    if (decimals == 0) return false;
  }
  if (p != end || digits + decimals > 15) return false;
  const double v = static_cast<double>(m) / kPowers[decimals];
  *out = negative ? -v : v;
  return true;
}

}  // namespace

bool ParseFloat(std::string_view text, double* out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return false;
  }
  double v = 0;
  if (ParseShortDecimal(begin, end, &v)) {
    *out = v;
    return true;
  }
  auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

namespace {

// Calls `line(begin, end, last)` for every line of `text` by the rule of Set.
template <class Char, class LineFn>
bool ForEachLine(std::basic_string_view<Char> text, LineFn&& line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t brk = start;
    while (brk < text.size() && text[brk] != Char('\r') && text[brk] != Char('\n')) ++brk;
    size_t next = brk;
    if (brk < text.size()) next += (text[brk] == Char('\r') && brk + 1 < text.size() && text[brk + 1] == Char('\n')) ? 2 : 1;
    if (!line(start, brk, next >= text.size())) return false;
    if (brk == text.size()) break;
    start = next;
  }
  return true;
}

// Pieces of the wire form gathered up to about 64 KiB before they are handed on.
class WireBuffer {
 public:
  explicit WireBuffer(const std::function<bool(std::string_view)>& put) : put_(put) {}
  bool Add(std::string_view piece) {
    buffer_.append(piece);
    return buffer_.size() < kPiece || Flush();
  }
  bool Flush() {
    if (buffer_.empty()) return true;
    bool ok = put_(buffer_);
    buffer_.clear();
    return ok;
  }
  static constexpr size_t kPiece = 64 * 1024;

 private:
  const std::function<bool(std::string_view)>& put_;
  std::string buffer_;
};

}  // namespace

void Reply::Set(int newCode, std::string_view text) {
  code = newCode;
  lines.clear();
  wide = {};
  wideOwner.reset();
  ForEachLine(text, [&](size_t begin, size_t end, bool) {
    lines.emplace_back(text.substr(begin, end - begin));
    return true;
  });
}

void Reply::SetWide(int newCode, std::u16string_view text, std::shared_ptr<const void> owner) {
  code = newCode;
  lines.clear();
  wide = text;
  wideOwner = std::move(owner);
}

bool Reply::Write(const std::function<bool(std::string_view)>& put) const {
  char codeText[16];
  if (code >= 0 && code <= 999) {
    codeText[0] = static_cast<char>('0' + code / 100);
    codeText[1] = static_cast<char>('0' + code / 10 % 10);
    codeText[2] = static_cast<char>('0' + code % 10);
    codeText[3] = '\0';
  } else {
    std::snprintf(codeText, sizeof codeText, "%03d", code);
  }
  WireBuffer out(put);
  if (lines.empty() && wide.empty()) {
    return out.Add(codeText) && out.Add("\r\n") && out.Flush();
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!out.Add(codeText) || !out.Add(i + 1 < lines.size() ? "-" : " ") || !out.Add(lines[i]) || !out.Add("\r\n"))
      return false;
  }
  bool ok = ForEachLine(wide, [&](size_t begin, size_t end, bool last) {
    if (!out.Add(codeText) || !out.Add(last ? " " : "-")) return false;
    // Converted a slice at a time; a slice never ends between the two halves
    // of a surrogate pair.
    constexpr size_t kSlice = 16 * 1024;
    while (begin < end) {
      size_t stop = std::min(end, begin + kSlice);
      if (stop < end && wide[stop - 1] >= 0xD800 && wide[stop - 1] <= 0xDBFF) --stop;
      if (!out.Add(caldre::Utf16ToUtf8(wide.substr(begin, stop - begin)))) return false;
      begin = stop;
    }
    return out.Add("\r\n");
  });
  return ok && out.Flush();
}

// Each connection's thread makes one request after another: a request takes
// the storage the last one on its thread left (its text and piece list keep
// their capacity), so a request costs no allocation once its thread has
// served one of its size. A request made while another lives on the same
// thread simply starts with none.
EngineRequest::Spare& EngineRequest::ThreadSpare() {
  thread_local Spare spare;
  return spare;
}

EngineRequest::EngineRequest(std::string_view paramText, ConnectionInfo conn) : conn_(std::move(conn)) {
  // Offsets into the text are 32 bits; a line is far shorter (16 KiB at most
  // from the line server).
  if (paramText.size() > UINT32_MAX) throw EngineError("Request too long");
  Spare& spare = ThreadSpare();
  text_.swap(spare.text);
  pieces_.swap(spare.pieces);
  // Split once here rather than by every getter (a command reads several
  // parameters, each of which looked through every piece). A line whose
  // tokens stand one blank apart already (as clients send them) is its own
  // joined text; any other is joined first and split again.
  text_.assign(paramText.begin(), paramText.end());
  if (!Split()) {
    size_t out = 0;
    for (const char c : paramText) {
      if (c != ' ') {
        text_[out++] = c;
      } else if (out > 0 && text_[out - 1] != ' ') {
        text_[out++] = ' ';
      }
    }
    if (out > 0 && text_[out - 1] == ' ') --out;
    text_.resize(out);
    Split();
  }
  if (!pieces_.empty()) subCommand_ = PieceText(pieces_[0]);
}

// Sixteen characters at a time: a request's pieces are a few characters
// each, too short for a search call per blank and "=" to pay, and a long
// value is passed over at the same pace.
bool EngineRequest::Split() {
  pieces_.clear();
  pieces_.reserve(8);
  constexpr uint32_t kNone = UINT32_MAX;
  const char* const text = text_.data();
  const auto n = static_cast<uint32_t>(text_.size());
  uint32_t begin = 0, eq = kNone, next = kNone;  // the piece's start, its first two "="
  const __m128i blanks = _mm_set1_epi8(' ');
  const __m128i equals = _mm_set1_epi8('=');
  for (uint32_t base = 0; base < n; base += 16) {
    __m128i chars;
    if (n - base >= 16) {
      chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + base));
    } else {
      alignas(16) char last[16] = {};
      std::memcpy(last, text + base, n - base);
      chars = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
    }
    const auto blankBits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, blanks)));
    uint32_t marks = blankBits | static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, equals)));
    for (; marks != 0; marks &= marks - 1) {
      const int bit = __builtin_ctz(marks);
      const uint32_t at = base + static_cast<uint32_t>(bit);
      if ((blankBits >> bit & 1) == 0) {
        if (eq == kNone) {
          eq = at;
        } else if (next == kNone) {
          next = at;
        }
        continue;
      }
      if (at == begin) {
        // An empty piece: a blank first or after another.
        pieces_.clear();
        return false;
      }
      pieces_.push_back({begin, at - begin, eq == kNone ? at - begin : eq - begin,
                         eq == kNone ? 0 : (next == kNone ? at : next) - eq - 1});
      begin = at + 1;
      eq = next = kNone;
    }
  }
  if (n == 0) return true;
  if (begin == n) {
    // An empty piece: a blank last.
    pieces_.clear();
    return false;
  }
  pieces_.push_back({begin, n - begin, eq == kNone ? n - begin : eq - begin,
                     eq == kNone ? 0 : (next == kNone ? n : next) - eq - 1});
  return true;
}

EngineRequest::~EngineRequest() {
  // The buffers go back to the thread's spares, unless very large (a long
  // line's buffer is not kept) or the spares are larger already.
  Spare& spare = ThreadSpare();
  if (text_.capacity() <= 65536 && text_.capacity() > spare.text.capacity()) text_.swap(spare.text);
  if (pieces_.capacity() <= 4096 && pieces_.capacity() > spare.pieces.capacity()) pieces_.swap(spare.pieces);
}

std::vector<std::string> EngineRequest::Params() const {
  std::vector<std::string> out;
  for (const Piece& p : pieces_) out.emplace_back(PieceText(p));
  return out;
}

bool EngineRequest::FindParam(std::string_view name, std::string_view* value) const {
  for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) {
    const char* const at = text_.data() + it->begin;
    if (it->nameSize == name.size() && std::string_view(at, it->nameSize) == name) {
      *value = it->nameSize < it->size ? std::string_view(at + it->nameSize + 1, it->valueSize) : std::string_view();
      return true;
    }
  }
  return false;
}

namespace {

// The one refusal of parameters holding a NUL.
const std::string& RefuseNul(std::string_view name, const std::string& text) {
  if (text.find('\0') != std::string::npos)
    throw EngineError("Parameter \"" + std::string(name) + "\" holds a NUL character");
  return text;
}

// A raw value that decodes to itself: no escape, no "+", no NUL, ASCII only
// (what clients send for numbers and most names). The getters read such a
// value where it stands instead of decoding a copy.
bool DecodesToItself(std::string_view raw) {
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '+' || u == 0 || u >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string EngineRequest::GetParamString(std::string_view name) const {
  std::string_view value;
  if (!FindParam(name, &value)) return std::string();
  if (DecodesToItself(value)) return std::string(value);
  std::string text = UrlDecode(value);
  RefuseNul(name, text);
  return text;
}

std::string EngineRequest::GetParamDecimal(std::string_view name) const {
  std::string s = GetParamString(name);
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

int32_t EngineRequest::GetParamInteger(std::string_view name) const {
  int value = 0;
  std::string_view raw;
  if (FindParam(name, &raw) && DecodesToItself(raw)) return ParseInt32(raw, &value) ? value : -1;
  return ParseInt32(GetParamString(name), &value) ? value : -1;
}

double EngineRequest::GetParamFloat(std::string_view name) const {
  double value = 0;
  std::string_view raw;
  if (FindParam(name, &raw) && DecodesToItself(raw)) return ParseFloat(raw, &value) ? value : -1;
  return ParseFloat(GetParamString(name), &value) ? value : -1;
}

bool EngineRequest::GetParamBoolean(std::string_view name) const {
  std::string s = GetParamString(name);
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "true") return true;
  if (lower == "false") return false;
  double value = 0;
  if (ParseFloat(s, &value)) return value != 0;
  return false;
}

std::string EngineRequest::QuotedTokens() const {
  std::string out;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (i) out += ' ';
    const std::string_view t = PieceText(pieces_[i]);
    bool quote = false;
    for (unsigned char c : t)
      if (c == '"' || c <= ' ') quote = true;
    if (!quote) {
      out += t;
      continue;
    }
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace caldre::host
