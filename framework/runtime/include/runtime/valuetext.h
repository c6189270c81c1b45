// Format and value text: the fixed notation in which statistics, traces,
// property values and error texts show times, numbers and codes, and the
// parsers that read booleans, times and dates back.
//
// Formatters write wide text into a caller buffer and return it (null when
// no buffer is given). Every formatter takes the buffer's capacity in
// characters and never writes beyond it: a text that does not fit is cut and
// always terminated. Each has an overload for character arrays that takes
// the capacity from the array.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

#include <typelib/types.h>

// Capacities that hold every text of the formatter.
inline constexpr size_t kFourccTextSize = 16;
inline constexpr size_t kTimeTextSize = 32;
inline constexpr size_t kNumberTextSize = 32;
inline constexpr size_t kSystemTimeTextSize = 48;
inline constexpr size_t kVidPropsTextSize = 128;
inline constexpr size_t kAudPropsTextSize = 64;

// One line describing a video format: width(row bytes)xheight(pixel
// format)@rate, the field order ("A" default, "iT", "iB", "p", "INV", "OF",
// "ER"), the aspect with the scale-type letter and the GPU texture format:
// "1920(3840)x1080(HDYC)@25.000iT (16:9)". "disabled" for a format without
// video, the empty text for a record with nothing set.
OLECHAR* VidPropsText(const K_VID_PROPS* props, OLECHAR* buffer, size_t capacity);

// One line describing an audio format: channels,rate,bits, "i" (integer) or
// "f" (float) and the track-split bits in binary: "2,48000,16i:11".
// "disabled" for switched-off audio, the empty text when nothing is set.
OLECHAR* AudPropsText(const K_AUD_PROPS* props, OLECHAR* buffer, size_t capacity);
// An audio format for people: "48000 Hz, 2 Ch, 16-bit", "48000 Hz, 2 Ch,
// 32-bit (float)"; "<None>" for switched-off audio, "<Auto/Not Specified>"
// for a format that fails the strict test.
OLECHAR* AudPropsDescribe(const K_AUD_PROPS* props, OLECHAR* buffer, size_t capacity);

inline OLECHAR* AudioFormatDisplayName(const K_AUD_PROPS* props, OLECHAR* buffer, size_t capacity = 128) {
  return AudPropsDescribe(props, buffer, capacity);
}
// A video format for people, as format lists name their entries: the
// standard format's name (of the low 8 bits of the format id), the pixel
// format, "%dx%d@%.2f", the field-order suffix of the caller's record ("A"
// when it leaves the order to the format) and the aspect:
// "PAL UYVY 720x576@25.00iT 4:3". The record is completed from the standard
// table first. "<None>" for a disabled format, "<Auto/Not Specified>" for
// one that fails the strict test. Null (nothing written) for a null record
// or buffer.
OLECHAR* VideoFormatDisplayName(const K_VID_PROPS* props, OLECHAR* buffer, size_t capacity = 128);

// A local date and time as statistics show it: "%02d:%02d:%02d" (with
// ".%03d" when there are milliseconds) when the date is empty (year before
// 1800 or day 0), else "%04d/%02d/%02d %02d:%02d:%02d" (".%03d" when the
// milliseconds are above 0).
OLECHAR* DateTimeFormat(const SYSTEMTIME& time, OLECHAR* buffer, size_t capacity);

// A date record as playlists, commands and statistics write it:
// "%02d:%02d:%02d" (hour, minute, second) for a record without a date (day 0
// or below), else "%04d/%02d/%02d %02d:%02d:%02d"; either with ".%03d" when
// the milliseconds are above 0 (negative milliseconds count as none). Writes
// within the capacity (kDateTimeTextSize always suffices, also for fields
// of any value); returns the buffer.
inline constexpr size_t kDateTimeTextSize = 96;
OLECHAR* DateTimeFormat(const K_DATETIME& record, OLECHAR* buffer, size_t capacity);

// The fields of a date record in a SYSTEMTIME (day of week 0).
SYSTEMTIME DateRecordToSystemTime(const K_DATETIME& record);

// A file time (100-ns units since 1 January 1601) as a date record of
// wall-clock fields: the calendar fields of the count itself, with no zone
// shift (the count is a local time, as DateTimeToFileTime makes it). A date
// before 1800 (a count below one day among them: a time of day) clears
// year, month and day and keeps the time of day. A negative count, which no
// calendar holds, gives the zero record.
K_DATETIME DateTimeFromFileTime(int64_t fileTime);
inline K_DATETIME FileTimeToDateRecord(int64_t fileTime) { return DateTimeFromFileTime(fileTime); }

// The four bytes of a FOURCC in memory order (lowest first) when all are
// printable ASCII (0x20 to 0x7E); else the empty text.
OLECHAR* FourccChars(uint32_t code, OLECHAR* buffer, size_t capacity);

// The FOURCC's characters, else the name of a bitmap compression code or
// DirectShow RGB subtype ("BI_RGB", "RGB32", ...), else "0x%X".
OLECHAR* FourccText(uint32_t code, OLECHAR* buffer, size_t capacity);

// A time in 100-ns units as seconds with milliseconds and, when present, the
// remaining 100-ns ticks: 12345678 is "1.234'5678", 10000000 "1.000",
// -5000000 "-0.500". The smallest value prints "-", the largest "*".
OLECHAR* TimeText(int64_t time, OLECHAR* buffer, size_t capacity);

// A double with `decimals` decimals ("%f" when negative). With more than two
// decimals (or "%f"), trailing zeros are cut, keeping one digit after the
// point: 1.5 with -1 is "1.5", 2 with 4 is "2.0".
OLECHAR* DoubleText(double value, OLECHAR* buffer, int decimals, size_t capacity);

OLECHAR* HexText(uint32_t value, OLECHAR* buffer, size_t capacity);    // "0x%08X"
OLECHAR* Hex64Text(uint64_t value, OLECHAR* buffer, size_t capacity);  // "0x%016I64X"
OLECHAR* Int64Text(int64_t value, OLECHAR* buffer, size_t capacity);   // "%I64d"
OLECHAR* IntToString(int value, OLECHAR* buffer, size_t capacity);     // "%d"

// Digits in groups of three separated by blanks: 1234567 is "1 234 567".
// The smallest 64-bit value gives the constant text "MINLONGLONG" (the
// buffer is not written).
const OLECHAR* Int64ToGroupedText(int64_t value, OLECHAR* buffer, size_t capacity);

// "YYYY-MM-DD hh:mm:ss[.mmm]", or the time alone when `timeOnly` is set or
// the year is 0.
OLECHAR* SystemTimeText(const SYSTEMTIME& time, OLECHAR* buffer, bool timeOnly, size_t capacity);

// Reads a time of day, and unless `timeOnly` a date before it, into `time`:
// the time is read from the end of the text backwards ("10:20:30.250",
// "12:30" for 12 h 30 min, "1h", "30m"); a date part before a blank is read
// as "%d-%d-%d" (year, month, day), "%d/%d/%d" or "%d.%d.%d" (day, month,
// year). Year, month and day stay 0 when there is none; the day of the week
// is not touched. E_POINTER for a missing text or record, else S_OK.
HRESULT SystemTimeFromString(const OLECHAR* text, SYSTEMTIME* time, bool timeOnly);
inline HRESULT DateTimeFromString(const OLECHAR* text, SYSTEMTIME* time, bool timeOnly) {
  return SystemTimeFromString(text, time, timeOnly);
}

// A text as a boolean: trimmed of blanks, CR, LF and TAB; "0", "false",
// "off", "no" are false and "1", "true", "yes", "on" true (words in any
// case); any other text is true when it reads as a number above 0. A null or
// empty text is false.
bool BoolTextParse(const OLECHAR* text);

// '0' to '9', '.' and '-': the characters a number may begin with.
inline bool IsNumberChar(OLECHAR c) { return (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'; }

// "%d%c%d" of a pair and a separator ("16:9"); returns the buffer, which
// holds at least 24 characters.
inline OLECHAR* IntPairText(int32_t first, int32_t second, OLECHAR* buffer, OLECHAR separator) {
  swprintf(buffer, 24, u"%d%c%d", first, separator, second);
  return buffer;
}

// A size with its unit.
struct SizeValue {
  double dblValue;
  uint32_t eUnit;  // 0 plain number, 1 percent, 2 pixels, 3 points
};

// "%dpt", "%dpx", "%.03f%%" or "%.02f" by unit.
OLECHAR* SizeValueText(const SizeValue& value, OLECHAR* buffer, size_t capacity);
// A percentage of a non-zero reference, else the value itself.
double SizeValueResolve(const SizeValue& value, double reference);

// "empty", "video", "audio", "sub", "data" for the stream-type flags 0, 1,
// 2, 4, 8; the empty text for any other value.
const OLECHAR* StreamTypeName(int type);

// Greatest common divisor; 1 when both are 0; the sign of the remaining
// operand is kept.
int64_t Gcd64(int64_t a, int64_t b);
// floor(x + 0.5).
double RoundHalfUp(double x);
// floor for positive values, ceil otherwise.
double TruncTowardZero(double x);

// Overloads for character arrays.
template <size_t N>
OLECHAR* FourccChars(uint32_t code, OLECHAR (&buffer)[N]) {
  return FourccChars(code, buffer, N);
}
template <size_t N>
OLECHAR* FourccText(uint32_t code, OLECHAR (&buffer)[N]) {
  return FourccText(code, buffer, N);
}
template <size_t N>
OLECHAR* TimeText(int64_t time, OLECHAR (&buffer)[N]) {
  return TimeText(time, buffer, N);
}
template <size_t N>
OLECHAR* DoubleText(double value, OLECHAR (&buffer)[N], int decimals) {
  return DoubleText(value, buffer, decimals, N);
}
template <size_t N>
OLECHAR* HexText(uint32_t value, OLECHAR (&buffer)[N]) {
  return HexText(value, buffer, N);
}
template <size_t N>
OLECHAR* Hex64Text(uint64_t value, OLECHAR (&buffer)[N]) {
  return Hex64Text(value, buffer, N);
}
template <size_t N>
OLECHAR* Int64Text(int64_t value, OLECHAR (&buffer)[N]) {
  return Int64Text(value, buffer, N);
}
template <size_t N>
OLECHAR* IntToString(int value, OLECHAR (&buffer)[N]) {
  return IntToString(value, buffer, N);
}
template <size_t N>
const OLECHAR* Int64ToGroupedText(int64_t value, OLECHAR (&buffer)[N]) {
  return Int64ToGroupedText(value, buffer, N);
}
template <size_t N>
OLECHAR* SystemTimeText(const SYSTEMTIME& time, OLECHAR (&buffer)[N], bool timeOnly) {
  return SystemTimeText(time, buffer, timeOnly, N);
}
template <size_t N>
OLECHAR* VidPropsText(const K_VID_PROPS* props, OLECHAR (&buffer)[N]) {
  return VidPropsText(props, buffer, N);
}
template <size_t N>
OLECHAR* AudPropsText(const K_AUD_PROPS* props, OLECHAR (&buffer)[N]) {
  return AudPropsText(props, buffer, N);
}
template <size_t N>
OLECHAR* AudPropsDescribe(const K_AUD_PROPS* props, OLECHAR (&buffer)[N]) {
  return AudPropsDescribe(props, buffer, N);
}
template <size_t N>
OLECHAR* SizeValueText(const SizeValue& value, OLECHAR (&buffer)[N]) {
  return SizeValueText(value, buffer, N);
}
