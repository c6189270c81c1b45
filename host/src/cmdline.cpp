#include "cmdline.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace caldre::host {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CommandLine CommandLine::FromMain(int argc, char** argv) {
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  return CommandLine(std::move(params));
}

bool CommandLine::HasSwitch(const std::string& sw) const {
  std::string needle = Lower(sw);
  return std::any_of(params_.begin(), params_.end(),
                     [&](const std::string& p) { return Lower(p).find(needle) != std::string::npos; });
}

std::string CommandLine::GetSwitchValue(const std::string& sw) const {
  std::string needle = Lower(sw);
  for (const std::string& p : params_) {
    if (Lower(p).find(needle) == std::string::npos) continue;
    size_t eq = p.find('=');
    return eq == std::string::npos ? std::string() : p.substr(eq + 1);
  }
  return std::string();
}

int CommandLine::Port() const {
  int port = kDefaultPort;
  if (HasSwitch("-port")) {
    int value = 0;
    if (ParseInt32(GetSwitchValue("-port"), &value)) port = value;
  }
  return port;
}

std::vector<std::string> CommandLine::ListenAddresses() const {
  std::vector<std::string> out;
  if (HasSwitch("-listen")) {
    std::string list = GetSwitchValue("-listen");
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string item = list.substr(start, comma - start);
      if (!item.empty()) out.push_back(item);
      start = comma + 1;
    }
  }
  if (out.empty()) out = {"127.0.0.1", "::1"};
  return out;
}

bool ParseInt32(std::string_view text, int* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  uint64_t value = 0;
  if (hex) {
    if (text.size() - i > 8) return false;
    for (; i < text.size(); ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) return false;
      value = value * 16 + static_cast<uint64_t>(d);
    }
    uint32_t bits = static_cast<uint32_t>(value);
    if (negative) bits = 0u - bits;
    *out = static_cast<int32_t>(bits);
    return true;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > 2147483648ull) return false;
  }
  if (!negative && value > 2147483647ull) return false;
  int64_t v = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace caldre::host
