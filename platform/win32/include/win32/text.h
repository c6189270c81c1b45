// Wide text: the wcs*-style helpers, code-page conversion and the
// printf-style formatter, for UTF-16 text in char16_t.
//
// The wide functions carry the Windows names but take char16_t (WCHAR), so
// they are C++ overloads beside the C library's wchar_t functions of the same
// names and never collide with them. The rules each function follows are
// written beside it and in docs/text.md.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "win32/base.h"

#ifndef _ERRNO_T_DEFINED
#define _ERRNO_T_DEFINED
typedef int errno_t;
#endif
#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<size_t>(-1))
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif

// ---------------------------------------------------------------------------
// Lengths, copies, comparisons and searches
// ---------------------------------------------------------------------------

size_t wcslen(const char16_t* s);
size_t wcsnlen(const char16_t* s, size_t maxCount);

// Unbounded copies as in the C library: the caller guarantees the room.
char16_t* wcscpy(char16_t* dst, const char16_t* src);
char16_t* wcscat(char16_t* dst, const char16_t* src);
// Copies at most count characters and pads with zeros up to count; no
// terminator is added when src has count characters or more.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t count);

// Bounded copies. They return 0, or EINVAL (null pointer or zero size; dst is
// emptied when it can be) or ERANGE (dst too small: dst is emptied). Where
// the Windows CRT would call its invalid-parameter handler, these return the
// error code instead. wcsncpy_s with count == _TRUNCATE copies what fits,
// always terminates and returns STRUNCATE when it had to cut.
errno_t wcscpy_s(char16_t* dst, size_t dstSize, const char16_t* src);
errno_t wcsncpy_s(char16_t* dst, size_t dstSize, const char16_t* src, size_t count);
errno_t wcscat_s(char16_t* dst, size_t dstSize, const char16_t* src);

int wcscmp(const char16_t* a, const char16_t* b);
int wcsncmp(const char16_t* a, const char16_t* b, size_t count);
// Case-insensitive: both sides are folded to lower case (simple Unicode case
// mapping of the Basic Multilingual Plane, see CharLowerW) and compared as
// unsigned code units.
int _wcsicmp(const char16_t* a, const char16_t* b);
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count);

const char16_t* wcschr(const char16_t* s, char16_t c);
char16_t* wcschr(char16_t* s, char16_t c);
const char16_t* wcsrchr(const char16_t* s, char16_t c);
char16_t* wcsrchr(char16_t* s, char16_t c);
const char16_t* wcsstr(const char16_t* s, const char16_t* find);
char16_t* wcsstr(char16_t* s, const char16_t* find);

// A copy from malloc (free it with free()); null when s is null or memory is
// short.
char16_t* _wcsdup(const char16_t* s);
// In-place case conversion; they return s.
char16_t* _wcslwr(char16_t* s);
char16_t* _wcsupr(char16_t* s);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
//
// The conversions follow the C library: leading white space (tab, LF, VT,
// FF, CR, space) and one sign are skipped; base 0 picks 16 for "0x"/"0X",
// 8 for a leading 0, else 10; base 16 accepts the "0x" prefix; bases 2..36.
// *end (when given) points after the last character used, or at s when no
// number was found. Out-of-range values saturate and set errno to ERANGE.
// As on Windows, long is 32 bits: wcstol and wcstoul return LONG and ULONG
// and saturate at the 32-bit limits. A negative text given to an unsigned
// conversion is negated in unsigned arithmetic ("-1" gives the maximum).
LONG wcstol(const char16_t* s, char16_t** end, int base);
ULONG wcstoul(const char16_t* s, char16_t** end, int base);
int64_t wcstoll(const char16_t* s, char16_t** end, int base);
uint64_t wcstoull(const char16_t* s, char16_t** end, int base);
int64_t _wcstoi64(const char16_t* s, char16_t** end, int base);
uint64_t _wcstoui64(const char16_t* s, char16_t** end, int base);
// Decimal and hexadecimal floating text, "inf", "infinity" and "nan" in any
// letter case; the decimal point is always '.'. Overflow gives +-HUGE_VAL
// and ERANGE.
double wcstod(const char16_t* s, char16_t** end);

// Base-10 readings of a text; they saturate (_wtoi at the int limits).
int _wtoi(const char16_t* s);
LONG _wtol(const char16_t* s);
int64_t _wtoi64(const char16_t* s);
double _wtof(const char16_t* s);

// Integer to text in radix 2..36 with lower-case digits; a minus sign only
// for negative values in radix 10 (other radixes show the two's complement).
// The buffer must hold 33 (32-bit) or 65 (64-bit) characters. They return buf.
char16_t* _itow(int value, char16_t* buf, int radix);
char16_t* _ltow(LONG value, char16_t* buf, int radix);
char16_t* _ultow(ULONG value, char16_t* buf, int radix);
char16_t* _i64tow(int64_t value, char16_t* buf, int radix);
char16_t* _ui64tow(uint64_t value, char16_t* buf, int radix);

// ---------------------------------------------------------------------------
// Windows string functions
// ---------------------------------------------------------------------------

int lstrlenW(LPCWSTR s);  // 0 for null
// lstrcmpW orders as Windows' word sort does for letters: letters compare
// ignoring case first, and at the first difference in case only, lower case
// sorts before upper case. lstrcmpiW ignores case (as _wcsicmp). Both return
// -1, 0 or 1; a null text sorts before any other, two nulls are equal.
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most maxCount - 1 characters and always terminates (maxCount > 0).
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int maxCount);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);

// In place, with the simple one-to-one case mappings of the Basic
// Multilingual Plane (Latin-1, Latin Extended, Greek, Cyrillic, Armenian,
// Georgian, full-width forms, ...); characters whose mapping is not a single
// BMP character (U+00DF, U+0130) stay. Surrogate pairs are kept unchanged.
// When the high word of the argument is zero it is one character, and the
// converted character is returned in the low word instead.
LPWSTR CharLowerW(LPWSTR s);
LPWSTR CharUpperW(LPWSTR s);

// ---------------------------------------------------------------------------
// Code pages
// ---------------------------------------------------------------------------

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// The ANSI code page of this system: 1252 (Windows Latin 1). CP_ACP and
// CP_THREAD_ACP name it.
UINT GetACP();

// Code pages: CP_ACP, CP_THREAD_ACP and 1252 (Windows-1252, exactly; its five
// unassigned bytes 0x81 0x8D 0x8F 0x90 0x9D map to U+0081 ... U+009D and
// back), CP_UTF8 and CP_UTF7. Others (CP_OEMCP included) fail with
// ERROR_INVALID_PARAMETER.
//
// Lengths: -1 means the source is terminated and the terminator is converted
// and counted too; a length of 0 fails with ERROR_INVALID_PARAMETER. With an
// output size of 0 the function only returns the size needed. When the
// output is too small: 0 and ERROR_INSUFFICIENT_BUFFER (what fitted has been
// written).
//
// UTF-8 input: an invalid byte, an overlong form, an encoded surrogate, a
// value above U+10FFFF or a cut sequence becomes one U+FFFD per maximal
// invalid part; with MB_ERR_INVALID_CHARS the call fails instead with
// ERROR_NO_UNICODE_TRANSLATION. UTF-16 input to UTF-8: an unpaired surrogate
// becomes U+FFFD (EF BF BD); with WC_ERR_INVALID_CHARS the call fails with
// ERROR_NO_UNICODE_TRANSLATION.
//
// Flags: MultiByteToWideChar takes MB_PRECOMPOSED and MB_ERR_INVALID_CHARS
// (UTF-8: only MB_ERR_INVALID_CHARS; UTF-7: none); WideCharToMultiByte takes
// WC_NO_BEST_FIT_CHARS for 1252 and WC_ERR_INVALID_CHARS for UTF-8 (UTF-7:
// none). Other flags fail with ERROR_INVALID_FLAGS.
//
// To 1252 there is never a best-fit mapping (as if WC_NO_BEST_FIT_CHARS were
// always given): a character outside the code page, a surrogate pair counted
// as one, becomes the default character (the first byte of defaultChar, else
// '?') and sets *usedDefaultChar. For UTF-8 and UTF-7, defaultChar and
// usedDefaultChar must be null (else ERROR_INVALID_PARAMETER).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

// ---------------------------------------------------------------------------
// Formatter
// ---------------------------------------------------------------------------
//
// One formatter behind every function below, with the Windows conversions:
//   %d %i %u %o %x %X %c %s %e %E %f %F %g %G %a %A %p %%
//   size prefixes: hh h l (32 bits, as LONG) ll I64 I32 I (pointer size) z j t
//   L (long double)
//   flags - + space # 0; width and precision as numbers or '*' (a negative
//   width left-aligns, a negative precision counts as none).
// Text width follows Windows: in a wide format %s and %c take wide text and
// %S and %C narrow; in a narrow format %s and %c take narrow text and %S and
// %C wide. %hs/%hc are always narrow; %ls/%lc/%ws/%wc always wide. Narrow
// text is read and written as UTF-8. A null string pointer prints "(null)".
// The precision of a string limits the characters written (a conversion
// between widths never cuts a UTF-8 sequence or surrogate pair).
// %p prints the pointer as 16 upper-case hexadecimal digits. '0' pads strings
// and characters with zeros too. Floating-point text is the C library's
// ("inf", "nan", never zero-padded), always with '.' as the decimal point;
// a floating-point precision above 4096 is refused.
// %n is refused. A malformed or unknown conversion makes the call fail:
// the functions below then report -1 (STRSAFE_E_INVALID_PARAMETER for the
// StringCch functions) and the bounded ones leave an empty text.
//
// Truncation rules (count and sizes in characters, terminator included
// where a size is named):
//   swprintf, vswprintf (buffer, count): write at most count - 1 characters
//     and always a terminator; -1 when the text did not fit.
//   _snwprintf, _vsnwprintf, _snprintf, _vsnprintf (buffer, count): write at
//     most count characters; when the text has exactly count characters no
//     terminator is written and count is returned; when it is longer, count
//     characters, no terminator, and -1.
//   swprintf_s, vswprintf_s, sprintf_s, vsprintf_s (buffer, size): the whole
//     text or nothing: when it does not fit the buffer is emptied and -1
//     returned (where the CRT would call its invalid-parameter handler).
//   _snwprintf_s, _vsnwprintf_s, _snprintf_s, _vsnprintf_s (buffer, size,
//     count): at most min(count, size - 1) characters and always a
//     terminator. With count == _TRUNCATE, or count below size, a longer
//     text is cut there and -1 returned; with count >= size a text that does
//     not fit empties the buffer and returns -1.
//   wsprintfW, wvsprintfW, wsprintfA, wvsprintfA (buffer): the buffer is taken
//     to hold 1024 characters; at most 1023 are written and a terminator.
//   StringCchPrintfW/A, StringCchVPrintfW/A (buffer, size) and
//     StringCbPrintfW/A (size in bytes): S_OK; a text that does not fit is
//     cut, terminated and STRSAFE_E_INSUFFICIENT_BUFFER returned; a size of 0
//     or above STRSAFE_MAX_CCH gives STRSAFE_E_INVALID_PARAMETER.
//   _scwprintf, _vscwprintf, _scprintf, _vscprintf: the length the text
//     would have, without the terminator.
// Every count-returning function returns the characters written without the
// terminator.

int swprintf(char16_t* buf, size_t count, const char16_t* format, ...);
int vswprintf(char16_t* buf, size_t count, const char16_t* format, va_list args);
int _snwprintf(char16_t* buf, size_t count, const char16_t* format, ...);
int _vsnwprintf(char16_t* buf, size_t count, const char16_t* format, va_list args);
int swprintf_s(char16_t* buf, size_t size, const char16_t* format, ...);
int vswprintf_s(char16_t* buf, size_t size, const char16_t* format, va_list args);
int _snwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* format, ...);
int _vsnwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* format, va_list args);
int _scwprintf(const char16_t* format, ...);
int _vscwprintf(const char16_t* format, va_list args);
int wsprintfW(LPWSTR buf, LPCWSTR format, ...);
int wvsprintfW(LPWSTR buf, LPCWSTR format, va_list args);

int _snprintf(char* buf, size_t count, const char* format, ...);
int _vsnprintf(char* buf, size_t count, const char* format, va_list args);
int sprintf_s(char* buf, size_t size, const char* format, ...);
int vsprintf_s(char* buf, size_t size, const char* format, va_list args);
int _snprintf_s(char* buf, size_t size, size_t count, const char* format, ...);
int _vsnprintf_s(char* buf, size_t size, size_t count, const char* format, va_list args);
int _scprintf(const char* format, ...);
int _vscprintf(const char* format, va_list args);
int wsprintfA(LPSTR buf, LPCSTR format, ...);
int wvsprintfA(LPSTR buf, LPCSTR format, va_list args);

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

HRESULT StringCchPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR format, ...);
HRESULT StringCchVPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR format, va_list args);
HRESULT StringCbPrintfW(LPWSTR dst, size_t cbDest, LPCWSTR format, ...);
HRESULT StringCchPrintfA(LPSTR dst, size_t cchDest, LPCSTR format, ...);
HRESULT StringCchVPrintfA(LPSTR dst, size_t cchDest, LPCSTR format, va_list args);
HRESULT StringCbPrintfA(LPSTR dst, size_t cbDest, LPCSTR format, ...);

// ---------------------------------------------------------------------------
// C++ helpers for the engine's own code
// ---------------------------------------------------------------------------
namespace caldre {

// UTF-8 <-> UTF-16 with replacement: invalid input becomes U+FFFD, as
// MultiByteToWideChar / WideCharToMultiByte without the error flags.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Strict forms: false (and out unchanged) on invalid input.
bool Utf8ToUtf16Strict(std::string_view utf8, std::u16string& out);
bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string& out);
// The byte offset of the first invalid sequence of a UTF-8 text (a cut
// sequence at the end counts), std::string_view::npos when it is valid:
// where a strict reader reports its error.
size_t Utf8FirstInvalid(std::string_view utf8);

// The formatter above into a new string. A malformed format gives an empty
// string.
std::u16string FormatW(const char16_t* format, ...);
std::u16string VFormatW(const char16_t* format, va_list args);
std::string FormatA(const char* format, ...);
std::string VFormatA(const char* format, va_list args);

// Case mapping of one UTF-16 code unit (see CharLowerW).
char16_t ToLower16(char16_t c);
char16_t ToUpper16(char16_t c);

}  // namespace caldre
