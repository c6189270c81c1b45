// The texts the browser object builds for its page: style-sheet and script
// element injections, file addresses, the frame information line, the
// "host::" name split, the bridge's name rules and the text of page-message
// values. Pure functions; every text put into a script goes in as a string
// literal (browser/bridge.h JsStringLiteral).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <atlbase.h>

#include <browser/value.h>
#include <typelib/types.h>

namespace overlay {

// What a page-load text names: no file at all for texts that hold
// "http://", "https://" or "www.", else whether the path exists and is a
// folder. The path is tested exactly as given (no escaping first).
struct Location {
  bool file = false;
  bool folder = false;
};
Location LocationClassify(std::string_view text);

// The extension with its dot ("a/b.css" -> ".css"), "" when the last path
// part has none.
std::string FileExtensionGet(std::string_view path);

// "file://" + the absolute path, each byte outside the unreserved set and "/"
// percent-encoded ("/my pages/a.html" -> "file:///my%20pages/a.html").
// Backslashes become "/" first.
std::string FileUri(std::string_view path);

// Standard Base64 with "=" fill.
std::string Base64Encode(std::string_view bytes);

// The address of a style sheet: kind 0 an address (backslashes to "/"), 1 a
// file path (FileUri), 2 the sheet's text itself (a data address).
enum class SheetKind { Address, File, Text };
std::string StyleSheetAddress(std::string_view text, SheetKind kind);
// The script that links a style sheet into the page's head ("" for an empty
// address).
std::string StyleSheetScript(std::string_view address);
// The script that appends a script element with that source to the head.
std::string ScriptElementScript(std::string_view source);
// The script that scrolls the page by whole pixels.
std::string ScrollScript(int vertical, int horizontal);

// The frame information line handed to page functions:
// time = '<start>..<end>(<timecode>)F<flags>' timecode = '<tc>' vid_props = '<format>'
// (every "'" of the time text written "`", so the line stays a parameter list).
std::u16string FrameInfoText(const K_VID_PROPS& video, const K_TIME& time);

// A "host::" name: which item of the host it addresses and the name left
// for it. Kind None: the name is not redirected.
struct HostRoute {
  enum class Kind { None, Current, Next, Background, Stream } kind = Kind::None;
  uint32_t index = 0;  // Stream: the stream's index
  std::u16string rest; // the name inside the item ("" = its root)
};
// `playlist`: the host is a playlist (current, next, background); else an
// object with streams (stream.N, background).
HostRoute HostRouteParse(std::u16string_view name, bool playlist);

// The overlay's browser options: setting one builds a new browser object
// (the overlay closes the old one), and the page bridge never touches them.
// Null-terminated.
extern const char16_t* const kBrowserOptionNames[];
bool IsBrowserOption(std::u16string_view name);

// Whether the page bridge may read (or write) a property: 0 when it may,
// else the HTTP status to answer. `name` is the whole name exactly as it is
// handed on (a BSTR is read up to its first NUL, so a NUL inside would hand
// on another name than the one checked).
// - 404: an empty name, or a "host::" name that addresses an item itself
//   ("host::current", "host::stream.0::"): an empty name would set or read
//   the whole attribute list of the object it reaches.
// - 400: a name holding NUL or another control character (U+0000-U+001F,
//   U+007F-U+009F).
// - 403: "runtime" and "runtime::" names, the overlay's browser options,
//   "cef.*", "gpu.*", names starting with "_" and "bridge.*"; "host::" names
//   may be read, and written only when `hostWritable` (the items of
//   "bridge.host_writable", separated by blanks, "," or ";") lists them,
//   compared without regard to case.
int BridgeNameStatus(std::u16string_view name, bool write, std::u16string_view hostWritable);
// The property name a "/props" request hands on: its decoded query name
// (UTF-8) made a BSTR whole, into `out`. 0 when the bridge may use it, else
// the status to answer: BridgeNameStatus of the whole BSTR, so the name
// checked is the name the object reads.
int BridgeRequestNameTake(std::string_view name, bool write, std::u16string_view hostWritable, CComBSTR& out);

// A page-message value as the text of an event argument: booleans "true" /
// "false", integers in decimal, doubles shortest, strings themselves,
// anything else "".
std::string PageValueText(const caldre::browser::Value& value);

}  // namespace overlay
