// The ST 2110 set-up of DELTACAST IP boards.
#include "ipconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include <deltacast/vhd.h>

#include <proptree/nodepath.h>
#include <win32/text.h>

#include "dcformats.h"

namespace dc {

namespace {

bool Letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool Digit(char16_t c) { return c >= u'0' && c <= u'9'; }

void CopyText(char (&to)[32], const std::string& text) {
  std::memset(to, 0, sizeof to);
  std::memcpy(to, text.data(), std::min<size_t>(text.size(), sizeof to - 1));
}

}  // namespace

bool IpConfigIsFileName(const std::u16string& t) {
  const size_t colon = t.find(u':');
  if (colon != std::u16string::npos && t.compare(colon + 1, 2, u"//") == 0) return true;
  if (t.size() >= 4 && Letter(t[0]) && t[1] == u':' && (t[2] == u'/' || t[2] == u'\\')) return true;
  if (t.size() >= 3 && t[0] == u'\\' && t[1] == u'\\' && (t[2] == u'.' || Digit(t[2]) || Letter(t[2]))) return true;
  return !t.empty() && t[0] == u'/';
}

bool IpConfigFileRead(const std::u16string& path, std::string* content) {
  std::string name = caldre::Utf16ToUtf8(path);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kIpConfigFileLimit;
  if (ok) {
    content->clear();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      content->append(buffer, static_cast<size_t>(n));
      if (content->size() > kIpConfigFileLimit) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

IpConfigResult IpConfigParseText(const std::string& text, const char* member) {
  IpConfigResult r;
  r.published = true;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return r;
  r.normalized = j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!j.is_object() || !member) return r;
  auto it = j.find(member);
  if (it == j.end() || !it->is_object()) return r;
  const nlohmann::json& s = *it;
  auto has = [&](const char* key) { return s.find(key) != s.end(); };
  for (const char* key : {"ethPort", "DHCP", "ipAddress", "subnetMask", "gateWay", "ipAddressMulticast", "udpPort"})
    if (!has(key)) return r;
  if (!s["ethPort"].is_number_integer() || !s["udpPort"].is_number_integer()) return r;
  for (const char* key : {"ipAddress", "subnetMask", "gateWay", "ipAddressMulticast"})
    if (!s[key].is_string()) return r;
  const nlohmann::json& dhcp = s["DHCP"];
  if (!dhcp.is_boolean() && !dhcp.is_string() && !dhcp.is_null()) return r;
  const int64_t port = s["ethPort"].get<int64_t>(), udp = s["udpPort"].get<int64_t>();
  if (port < INT32_MIN || port > INT32_MAX || udp < INT32_MIN || udp > INT32_MAX) return r;
  r.setup.ethPort = static_cast<int32_t>(port);
  r.setup.dhcp = dhcp.is_boolean() ? dhcp.get<bool>() : dhcp.is_string() ? dhcp.get<std::string>() == "true" : false;
  CopyText(r.setup.ipAddress, s["ipAddress"].get<std::string>());
  CopyText(r.setup.subnetMask, s["subnetMask"].get<std::string>());
  CopyText(r.setup.gateWay, s["gateWay"].get<std::string>());
  CopyText(r.setup.ipAddressMulticast, s["ipAddressMulticast"].get<std::string>());
  r.setup.udpPort = static_cast<int32_t>(udp);
  r.valid = true;
  r.haveSetup = true;
  return r;
}

bool IpConfigEvaluate(XMLParse::CoXMLNode* props, const char* member, Ip2110Setup* out) {
  if (!props) return false;
  const std::u16string config = XMLParse::NodeAttributeStringGet(props, u"dc.ip_config", u"");
  if (config.empty()) return false;
  std::string text;
  if (IpConfigIsFileName(config)) {
    if (!IpConfigFileRead(config, &text)) return false;  // nothing published
  } else {
    text = caldre::Utf16ToUtf8(config);
  }
  const IpConfigResult r = IpConfigParseText(text, member);
  XMLParse::NodeAttributeStringSet(props, u"dc.ip_config.state", r.valid ? u"valid" : u"not_valid");
  if (r.normalized.empty()) {
    XMLParse::NodeAttributeRemove(props, u"dc.ip_config.string");
  } else {
    const std::u16string wide = caldre::Utf8ToUtf16(r.normalized);
    XMLParse::NodeAttributeStringSet(props, u"dc.ip_config.string", wide.c_str());
  }
  if (!r.haveSetup) return false;
  if (out) *out = r.setup;
  return true;
}

void IpPortSetup(HANDLE board, const Ip2110Setup& setup) {
  const ULONG port = static_cast<ULONG>(setup.ethPort);
  bool obtained = false;
  if (setup.dhcp) {
    VHD_EnableDHCP(board, port);
    for (int i = 0; i < 100 && !obtained; ++i) {
      ULONG status[2] = {};
      VHD_GetDHCPStatus(board, port, status);
      obtained = status[1] != 0;
      if (!obtained) Sleep(100);
    }
  }
  if (obtained) {
    // The port's own address stays (read back only).
    ULONG v = 0;
    VHD_GetEthernetPortProperty(board, port, kVhdEthAddress, &v);
    VHD_GetEthernetPortProperty(board, port, kVhdEthGateway, &v);
    VHD_GetEthernetPortProperty(board, port, kVhdEthSubnetMask, &v);
    return;
  }
  VHD_DisableDHCP(board, port);
  VHD_SetEthernetPortProperty(board, port, kVhdEthAddress, Ipv4FromText(setup.ipAddress));
  VHD_SetEthernetPortProperty(board, port, kVhdEthSubnetMask, Ipv4FromText(setup.subnetMask));
  VHD_SetEthernetPortProperty(board, port, kVhdEthGateway, Ipv4FromText(setup.gateWay));
}

}  // namespace dc
