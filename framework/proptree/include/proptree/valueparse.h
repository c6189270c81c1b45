// Value text of the property tree: every property is text, and these
// functions turn that text into flags, scaled numbers, colours, pixel-format
// codes, dates, lists and GUIDs, and (where the system writes it back) values
// into text. All are pure functions over caller data: no state, no locks,
// and unreadable text gives the caller's default or a neutral value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <typelib/types.h>

#include "runtime/colors.h"
#include "runtime/valuetext.h"

// ---------------------------------------------------------------------------
// Flags and numbers
// ---------------------------------------------------------------------------

// 0 or 1 for the flag words ("0", "false", "off", "no" / "1", "true", "yes",
// "on", trimmed, words in any case); else the non-zero base-10 integer the
// text starts with; else `defaultValue`.
int BoolFromString(const OLECHAR* text, int defaultValue);

// A floating number followed directly by K, M, G or T (either case) as a
// decimal multiplier, rounded half away from zero; 0 for null text.
int64_t ScaledNumberFromString(const OLECHAR* text);

// Two integers separated by one character ("16:9", "1920x1080"), packed as
// first in the low and second in the high 32 bits. Missing numbers are 0.
int64_t IntPairParse(const OLECHAR* text, int* first, int* second);
int64_t IntPairParse(const OLECHAR* text);

// ---------------------------------------------------------------------------
// Colours (0xAABBGGRR)
// ---------------------------------------------------------------------------

// The shortest text that reads back to the same value with ColorFromString:
// the colour's name when it is named and opaque ("Red"), "Name(alpha)",
// "#RRGGBB(alpha)" or "#RRGGBB". `buffer` holds at least 32 characters;
// the result is either a constant name or the buffer.
inline constexpr size_t kColorTextSize = 32;
const OLECHAR* ColorToText(uint32_t color, OLECHAR* buffer);

// Appends one colour per list entry (opaque white for unreadable entries);
// returns the first separator met, 0 when none.
OLECHAR ColorListParse(const OLECHAR* text, std::vector<uint32_t>& colors);

// ---------------------------------------------------------------------------
// Pixel formats
// ---------------------------------------------------------------------------

uint32_t FourccFromName(const OLECHAR* text);
bool FourccEqual(uint32_t a, uint32_t b, bool hdycIsUyvy);
uint32_t FourccToDxgiFormat(uint32_t fcc);

// ---------------------------------------------------------------------------
// Date and time
// ---------------------------------------------------------------------------

// "y/m/d h:m:s.ms", "y-m-d h:m:s.ms", a date alone (its midnight) or a time
// alone; the digits after "." are milliseconds as an integer ("12:00:00.5"
// is 5 ms, as stored files have it). All zero for null text.
K_DATETIME DateTimeFromString(const OLECHAR* text);
// Time of a record without date, in 100-ns units.
int64_t DateTimeToTime(const K_DATETIME& dt);

// ---------------------------------------------------------------------------
// Lists and strings
// ---------------------------------------------------------------------------

// Integers with automatic base, each followed by an optional label.
// E_INVALIDARG for null or empty text.
HRESULT IntListParse(const OLECHAR* text, std::vector<int>& values, std::vector<std::u16string>* labels, bool unique);
HRESULT FloatListParse(const OLECHAR* text, std::vector<float>& values);
HRESULT DoubleListParse(const OLECHAR* text, std::vector<double>& values);
// Split bits of a list of track sizes: for every size si in order the bit
// of its group's last channel, s1 + ... + si - 1. Sizes below 1 are passed
// over and the list ends at the 32nd channel. `total` (optional) receives
// the channels covered.
uint32_t TrackGroupsToSplit(const std::vector<int>& sizes, int* total = nullptr);
// The same for a list text (IntListParse); 0 for no text.
uint32_t GroupSizesToSplitMask(const OLECHAR* text);
// Index of the first entry of a null-terminated list equal to the text
// (case-insensitive); -1 when none.
int NameListLookup(const OLECHAR* const* list, const OLECHAR* text);
// Pieces of `text` around every `separator`; -1 for null input.
int StringSplit(const OLECHAR* text, const OLECHAR* separator, std::vector<std::u16string>& pieces, bool noCase);
// Replaces every occurrence of `find` (case-insensitive) in place, never
// writing past `capacity` characters (negative: the text's own length, and
// then only replacements that do not grow the text). A result that would not
// fit leaves the text unchanged.
OLECHAR* StringReplaceAll(OLECHAR* text, const OLECHAR* find, const OLECHAR* replacement, int capacity);
HRESULT DoubleListText(const std::vector<double>& values, std::u16string* out);
HRESULT IntListText(const int* values, int count, std::u16string* out, const OLECHAR* separator);
OLECHAR* StringConcat3(const OLECHAR* a, const OLECHAR* b, const OLECHAR* c, OLECHAR* buffer, int capacity);

// ---------------------------------------------------------------------------
// Text bytes of unknown encoding
// ---------------------------------------------------------------------------

// 2 / -2 for a UTF-16 byte-order mark (little / big endian), 1 / -1 when a
// zero byte shows the byte order, 0 otherwise.
int Utf16Sniff(const uint8_t* bytes, size_t count, double fraction);
void Utf16ByteSwap(OLECHAR* dst, const OLECHAR* src, int count);
// Decodes `count` bytes into `buffer` (room for count + 1 characters): BOMs,
// UTF-8, UTF-16 either order, else strict UTF-8, else Windows-1252. Returns
// the number of characters written (terminated).
size_t TextBytesToWide(const uint8_t* bytes, size_t count, OLECHAR* buffer);
std::u16string TextBytesToString(const uint8_t* bytes, size_t count);
inline std::u16string TextFromBytes(const uint8_t* bytes, size_t count) { return TextBytesToString(bytes, count); }
// The same as a new BSTR (empty when nothing decodes; null only when memory
// runs out).
BSTR TextBytesToBstr(const uint8_t* bytes, size_t count);
// The code page named by an XML declaration at the start of the bytes
// (encoding="utf-8" 65001, "utf-7" 65000, "windows-1252" 1252, ...); 0 when
// none is named.
UINT XmlEncodingCodePage(const uint8_t* bytes, size_t count);

// TAB -> "<tab/>", LF -> "<br/>", CR dropped.
std::u16string TextToLineMarkup(const OLECHAR* text);

// ---------------------------------------------------------------------------
// Typed attribute values
// ---------------------------------------------------------------------------

// Kinds of a typed attribute value.
enum XMLValueKind : int32_t {
  eXVK_Text = 0,
  eXVK_Bool = 1,
  eXVK_Int32 = 2,
  eXVK_UInt32 = 3,
  eXVK_Int64 = 4,
  eXVK_UInt64 = 5,
  eXVK_Size = 6,
  eXVK_Double = 7,
  eXVK_Guid = 8,
  eXVK_Fourcc = 9,
  eXVK_Color = 10,
  eXVK_DateTime = 11,
  eXVK_Timer = 12,
};

// The 16-byte value of a typed attribute.
union XMLValue {
  uint8_t bytes[16];
  uint8_t flag;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  SizeValue size;
  double dbl;
  GUID guid;
  uint32_t fcc;
  uint32_t color;
  SYSTEMTIME time;
};
static_assert(sizeof(XMLValue) == 16);

// 0.0 for null or empty text; "%" after the number divides by 100.
double DoubleFromText(const OLECHAR* text);
// Number and unit ("%" 1, "px" 2, "pt" 3, else 0); the value is not divided.
SizeValue DimensionFromText(const OLECHAR* text);
// Pairs of hexadecimal digits in GUID text order; GUID_NULL unless all 16
// bytes were found.
GUID GuidFromString(const OLECHAR* text);
// 0-15, or 0xFF for anything else.
uint8_t HexDigitValue(OLECHAR c);
// Kind-11 reading: time from the end backwards ("1h30m", "12:30.5"), date
// before a blank.
SYSTEMTIME DateTimeValueFromText(const OLECHAR* text);

// Parses `text` as `kind` into `value` (empty or null text: all zero).
void XMLValueParse(const OLECHAR* text, int32_t kind, XMLValue& value);
// The text of a typed value (kinds 1 to 11).
std::u16string XMLValueText(int32_t kind, const XMLValue& value);
