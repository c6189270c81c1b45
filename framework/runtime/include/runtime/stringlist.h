// String lists and small text helpers.
//
// A null-terminated list is any array of wide-string pointers ended by a null
// pointer: the `items` of a StringList, or a constant table.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atlbase.h>
#include <windows.h>

// An owned, growable array of wide strings whose last element is always a
// null pointer. `count` includes the terminator. Each string is an owned
// copy. Growth doubles the capacity from 1; 0x10000000 elements or more are
// refused.
struct StringList {
  OLECHAR** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  StringList();
  ~StringList();
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
};

// Makes the list hold one element, the terminator (freeing what it held).
// False when memory runs out (the list is then empty, count 0).
bool StringListInit(StringList& list);
// Frees every string; the list holds the terminator only.
void StringListClear(StringList& list);

// Adds a copy of `text` (its first `length` characters; all of it for a
// negative length) in front of the terminator. Returns its index, or -1 for
// a null text or when the list cannot grow.
int32_t StringListAdd(StringList& list, const OLECHAR* text, int length = -1);

// Inserts a copy of `value` at `index` (0 up to the terminator's position),
// moving the later elements up. False for a position after the terminator
// (the list must stay null-terminated) or when the list cannot grow.
bool StringListInsertAt(StringList& list, int32_t index, const OLECHAR* value);

// Position of the first entry of a null-terminated list equal to the text,
// case-sensitively / ignoring case. False for a missing text or list.
// Reorders `count` names in place: entry i becomes the old entry at
// order[i] (the pointers move, the texts are neither copied nor freed).
// False, with the names unchanged, when `order` is no permutation of
// 0..count-1 (an index out of range or given twice) or an array is null.
bool NameListReorder(OLECHAR** names, const int32_t* order, int32_t count);
bool StringListFind(const OLECHAR* text, const OLECHAR* const* list, int32_t* index = nullptr);
bool StringListFindNoCase(const OLECHAR* text, const OLECHAR* const* list, int32_t* index = nullptr);
inline bool StringListFind(const OLECHAR* text, OLECHAR* const* list, int32_t* index = nullptr) {
  return StringListFind(text, const_cast<const OLECHAR* const*>(list), index);
}
inline bool StringListFindNoCase(const OLECHAR* text, OLECHAR* const* list, int32_t* index = nullptr) {
  return StringListFindNoCase(text, const_cast<const OLECHAR* const*>(list), index);
}

// False for a missing text; true for a missing list (no list accepts every
// text); else whether an entry equals the text ignoring case.
bool StringListContainsNoCase(const OLECHAR* text, const OLECHAR* const* list);

// Index of the first of the list's strings equal to the text, -1 when none.
int32_t StringArrayIndexOf(const StringList& list, const OLECHAR* text, bool caseSensitive);
inline int32_t ListIndexOf(const StringList& list, const OLECHAR* name, bool withCase) {
  return StringArrayIndexOf(list, name, withCase);
}
// Whether any name of a null-terminated list is in `list`; the names found
// are added to `found` when it is given.
bool ListIntersects(const StringList& list, const OLECHAR* const* names, bool withCase, StringList* found = nullptr);

// 1-based position of the first prefix (of a null-terminated list) that the
// text begins with, ignoring case; `rest` receives the text after it. 0 when
// none, or for a missing text or list.
int PrefixListMatch(const OLECHAR* text, const OLECHAR* const* prefixes, const OLECHAR** rest = nullptr);

// Position (0-based) of the first scheme of a null-terminated list for which
// UrlSchemeSplit(text, scheme, schemeOut, restOut) succeeds; -1 when none.
int UrlSchemeListMatch(const OLECHAR* text, const OLECHAR* const* schemes, BSTR* scheme = nullptr,
                       BSTR* rest = nullptr);

// Case-insensitive equality under the system's comparison.
bool TextEqualsNoCase(const OLECHAR* a, const OLECHAR* b);

// Tab, LF, CR, space, ',' and ';'.
bool IsOptionDelimiter(OLECHAR c);

// Escapes text for XML in place and returns it: '<' "&lt;", '>' "&gt;", '&'
// "&amp;", and with quotes also '\'' "&apos;" and '"' "&quot;". `quotes`:
// negative automatic (on when the text holds a quote), 0 off, positive on.
// Null for a null text; null (text unchanged) when memory runs out.
BSTR XmlTextEscape(CComBSTR& text, int quotes);

// Reads one token: a text in single or double quotes up to the same quote
// (closed only before `limit`), else up to the first blank (space, tab, CR,
// LF, U+FDEF..U+FFFF); never past `limit` (optional end position). `next`
// receives the end, after the closing quote when there is one. False for a
// missing or empty text.
bool TokenParse(const OLECHAR* text, CComBSTR& token, const OLECHAR* limit = nullptr, const OLECHAR** next = nullptr);

// Reads one attribute value at `position`: in single or double quotes up to
// the same quote, else up to the next blank (space, tab, LF, CR); a closing
// quote missing or at or beyond `end` (optional) lets the value run to `end`
// or the end of the text. Nothing is decoded. `next` receives the position
// after the closing quote, else the end of the value. False only for a null
// or empty position.
bool AttributeValueScan(const OLECHAR* position, CComBSTR& value, const OLECHAR* end = nullptr,
                        const OLECHAR** next = nullptr);

// Bytes a BSTR takes on the wire: its byte length + 6; 4 for null.
uint32_t BstrWireSize(BSTR text);

// A copy of the held string into *out: E_POINTER for no out-parameter,
// E_OUTOFMEMORY when a string cannot be copied, else S_OK (null copies as
// null).
HRESULT BstrCopyTo(const CComBSTR& holder, BSTR* out);

// Holder assignment (the old string freed, the text copied, null stays null;
// running out of memory throws CAtlException(E_OUTOFMEMORY)) and null test.
inline void BstrAssign(CComBSTR& holder, const OLECHAR* text) { holder = text; }
inline bool BstrIsNull(const CComBSTR& holder) { return holder.m_str == nullptr; }

// Whether the held string equals the text, character for character; a null
// string equals the empty text (and null).
bool BstrEquals(const CComBSTR& holder, const OLECHAR* text);

// Copies `source` into a buffer of `capacity` characters, writing every
// single quote twice while room remains; always terminates (capacity > 0).
void CopyDoublingQuotes(OLECHAR* destination, size_t capacity, const OLECHAR* source);

// Copies at most 63 characters and a terminator (the destination holds 64);
// a missing source gives the empty text. Returns the destination.
OLECHAR* CopyBounded64(OLECHAR* destination, const OLECHAR* source);

// `depth` tab characters (64 at most; none for a negative depth) and a
// terminator; the buffer holds 65. Returns the buffer.
OLECHAR* IndentTabs(int depth, OLECHAR* buffer);

// The code page named by the XML declaration of a byte text (its first
// 4095 bytes): 65001 for "utf-8", 65000 for "utf-7" (any case), -1 when the
// declaration does not end ("?>") or names neither.
int XmlDeclCodePage(const char* text);
inline int XmlDeclarationCodePage(const char* text) { return XmlDeclCodePage(text); }
