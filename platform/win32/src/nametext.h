// Internal: UTF-16 names as the registry and the file functions need them.
//
// Conversion to 8-bit text uses the generalised form of UTF-8 that also
// encodes an unpaired surrogate (as three bytes), so that every UTF-16 name,
// valid or not, survives the trip to the file system or the database and
// back unchanged (the code-page conversions of win32/text.h replace such
// units, which is right for text but not for names). Case folding is by
// UTF-16 code unit, as Windows compares names: each unit is mapped to its
// upper-case form (the simple mapping of win32/text.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace caldre::win32::nametext {

// Length in code units of a zero-terminated UTF-16 string (0 for null).
size_t Length(const char16_t* s);

// UTF-16 -> 8-bit text (see above). Never fails.
std::string ToUtf8(std::u16string_view s);

// 8-bit text -> UTF-16. Byte sequences that are not UTF-8 become U+FFFD;
// encoded unpaired surrogates come back as the unit they stand for.
std::u16string FromUtf8(std::string_view s);

// The upper-case form of one UTF-16 code unit.
char16_t Upper(char16_t c);

// Case-insensitive equality of two UTF-16 strings, unit by unit.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// The upper-cased name as big-endian UTF-16 bytes: equal for names that
// differ only in case, and ordered by code unit under a byte comparison.
std::string FoldKey(std::u16string_view s);

}  // namespace caldre::win32::nametext
