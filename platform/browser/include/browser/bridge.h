// The page bridge's texts and byte formats, shared by the page engine, the
// web-process extension and the overlay: pure functions, no WebKit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldre::browser {

// The pseudo-host: a custom scheme with one host word. Pages reach it as
// "kxoverlay://bridge/props?name=..." and "kxoverlay://bridge/data?name=...".
inline constexpr const char* kBridgeScheme = "kxoverlay";
inline constexpr const char* kBridgeHost = "bridge";
std::string BridgeAddress();  // "kxoverlay://bridge"

// Longest name or value in a pseudo-host request; longer ones are answered 414.
inline constexpr size_t kBridgeNameMax = 4096;
// Largest side of an image handed to a page.
inline constexpr uint32_t kImageSideMax = 16384;

// `text` as a JavaScript (and JSON) string literal with its double quotes:
// backslash, quotes, control characters, U+2028 and U+2029 escaped, and "</"
// written "<\/" so that the text cannot close a script element. Invalid UTF-8
// bytes become U+FFFD.
std::string JsStringLiteral(std::string_view text);

// The script `name(arg1, arg2, ...);` with every argument a string literal.
// `name` must be a dotted identifier path (letters, digits, "_", "$", ".");
// anything else gives "" (no script).
std::string JsCall(std::string_view name, const std::vector<std::string>& arguments);
bool JsIdentifierPath(std::string_view name);

// A parameter list: items name='value' or name="value" separated by anything;
// a name is made of the letters, digits and "_" written outside quotes; the
// value runs to the next occurrence of its own quote; no escapes; an item
// without closing quote is dropped; a later name replaces an earlier one.
std::map<std::string, std::string> ParameterListParse(std::string_view text);

// Percent-decoding of one query name or value; "+" stays "+". Bytes that do
// not form a valid escape stay as they are.
std::string PercentDecode(std::string_view text);

// A pseudo-host address split into its last path segment and its query items.
struct BridgeAddressParts {
  std::string segment;
  std::vector<std::pair<std::string, std::string>> items;  // decoded, in order, later ones replace earlier ones
};
// nullopt when the address has no "/" or ends in "/" (400).
std::optional<BridgeAddressParts> BridgeAddressSplit(std::string_view uri);

// The image block of a "/data" answer: width and height (unsigned 32-bit
// little-endian) and the pixels in R, G, B, A order, built whole from BGRA
// rows. Empty when a side is 0 or above kImageSideMax, or the stride is too small.
std::vector<uint8_t> ImageBlockBuild(const uint8_t* bgra, uint32_t width, uint32_t height, size_t stride);

// Items of a configuration string: split at runs of tab, line feed, carriage
// return, space, "," and ";"; an item "name=value" (exactly one "=") gives a
// name and a value, any other item is a name alone (value empty). Leading
// "--" of a name is dropped.
std::vector<std::pair<std::string, std::string>> ConfigStringParse(std::string_view text);

}  // namespace caldre::browser
