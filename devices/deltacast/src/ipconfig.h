// The ST 2110 set-up of DELTACAST IP boards: the text property
// "dc.ip_config" (a JSON text, or the name of a JSON file) evaluated when a
// device list is built, "dc.ip_config.state" and "dc.ip_config.string"
// published, and the receive ("rx2110Setup") or transmit ("tx2110Setup")
// part turned into the record every channel of the board keeps.
//
// The file is the client's choice of path: it is read only, only when it is
// a regular file of at most 1 MiB, opened without blocking; a text of the
// form scheme://... is only ever a file name (nothing is fetched).
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include <proptree/xmlnode.h>

namespace dc {

struct Ip2110Setup {
  int32_t ethPort = 0;
  int32_t dhcp = 0;
  char ipAddress[32] = {};
  char subnetMask[32] = {};
  char gateWay[32] = {};
  char ipAddressMulticast[32] = {};
  int32_t udpPort = 0;
};

inline constexpr size_t kIpConfigFileLimit = 1 << 20;

// Whether the text names a file: a ':' followed by "//" anywhere, a drive
// ("C:\..." or "C:/..."), "\\" and a server name, or a path starting "/".
bool IpConfigIsFileName(const std::u16string& text);
// The file's bytes (a regular file of at most kIpConfigFileLimit bytes);
// false when it cannot be read so.
bool IpConfigFileRead(const std::u16string& path, std::string* content);

struct IpConfigResult {
  bool published = false;   // the state was written (false: empty text, unreadable file)
  bool valid = false;       // "valid"
  std::string normalized;   // the JSON written with an indent of one blank
  bool haveSetup = false;
  Ip2110Setup setup;
};
// Evaluates a JSON text: valid when it parses and its `member` is an
// object holding the seven keys with their types ("ethPort" and "udpPort"
// integers, "DHCP" a flag, a text or null, the four addresses texts); never
// throws.
IpConfigResult IpConfigParseText(const std::string& json, const char* member);
// Evaluates the object's "dc.ip_config" and publishes "dc.ip_config.state"
// ("valid" / "not_valid") and "dc.ip_config.string" (removed when the text
// is not JSON). True with `out` filled when the set-up of `member` is valid.
bool IpConfigEvaluate(XMLParse::CoXMLNode* props, const char* member, Ip2110Setup* out);

// The Ethernet port of a set-up on an open board: with DHCP, up to 100
// polls 100 ms apart for an address; without one (or DHCP off) the static
// address, subnet mask and gateway (a malformed text gives
// 255.255.255.255).
void IpPortSetup(HANDLE board, const Ip2110Setup& setup);

}  // namespace dc
