// Paths, URLs and file-name tests.
//
// Paths are UTF-16 text. Both '/' and '\' separate folders; a colon ends a
// drive or scheme prefix. A URL is any text whose first colon is followed by
// two forward slashes. On this system a path that starts with '/' is
// absolute; drive paths ("C:\x", "C:/x") and network names ("\\server\x")
// are recognised as well. File names are never case-converted.
//
// Helpers that locate a part of a path return a pointer into the text they
// were given.
#pragma once

#include <cstddef>

#include <atlbase.h>
#include <windows.h>
#include <wtypes.h>

// True for a URL, a path starting with '/', a drive path (a letter, ':' and
// a separator) or a network name (two backslashes followed by a letter, a
// digit or a dot). False for null.
bool PathIsAbsolute(const OLECHAR* text);

// Splits a URL "scheme://rest": `scheme` (optional) receives a new string
// with the scheme, lower-cased (it may be empty), `rest` (optional) a new
// string with the text after the two slashes; the caller owns them (pass
// the address of an empty CComBSTR). With a non-empty `expectedScheme` the scheme must equal it
// ignoring case. False for null, for a text whose first colon is not
// followed by "//", and when memory runs out.
bool UrlSchemeSplit(const OLECHAR* text, const OLECHAR* expectedScheme = nullptr, BSTR* scheme = nullptr,
                    BSTR* rest = nullptr);

// Resolves `relative` against the file path `base` into `out` and returns
// the new string, or null when nothing was written (a null argument, a base
// that is not absolute, a relative text of separators or parent steps only).
// The base is a file path: a relative name resolves in the folder that holds
// the base file (in the base itself when it ends with a separator); each
// leading "../" or "..\" climbs one folder. An absolute relative text, or an
// empty base, gives a copy of the relative text; so does a climb above the
// base's root.
BSTR PathJoin(const OLECHAR* base, const OLECHAR* relative, CComBSTR& out);
inline BSTR PathCombine(const OLECHAR* base, const OLECHAR* relative, CComBSTR& out) {
  return PathJoin(base, relative, out);
}
inline bool PathCombineRelative(const OLECHAR* base, const OLECHAR* relative, CComBSTR& out) {
  return PathJoin(base, relative, out) != nullptr;
}

// Makes a relative path absolute against the base file path: false (and the
// path unchanged) when the path is already absolute or there is no base;
// otherwise the path is replaced by the joined one when the join gives one,
// and the result is true.
bool PathMakeAbsolute(CComBSTR& path, const OLECHAR* base);

// Makes a path relative to an absolute base file path: the common leading
// part (compared with case) is cut back to its last separator, and the path
// becomes one "../" for every separator of the base after it, followed by
// the rest of the path. False (path unchanged) when the base is not absolute
// or nothing is shared up to a separator.
bool PathMakeRelative(CComBSTR& path, const OLECHAR* base);

// A relative path resolved against the full file name of this module (flag
// 0) or of the program (flag 1) and stored back; an absolute path is left as
// it is. Returns the path, or null (path unchanged) when the join fails.
BSTR PathResolveFromModule(CComBSTR& path, int flag);

// The extension (with its dot) of the file-name part of `text`, or its
// terminating zero when there is none. A dot in the first character is not
// an extension. Null or empty input is returned unchanged.
const OLECHAR* PathExtensionFind(const OLECHAR* text);
OLECHAR* PathExtensionFind(OLECHAR* text);

// The file-name part of `text`: after the last separator, else after the
// leftmost colon, else the whole text. A path whose only separator is its
// first character is returned whole. Null or empty input is returned
// unchanged.
const OLECHAR* PathFileNameGet(const OLECHAR* text);
OLECHAR* PathFileNameGet(OLECHAR* text);

// The position just after the n-th "::" of a property path, or after the
// last one found when there are fewer (the path itself when it has none).
const OLECHAR* PathSegmentsSkip(const OLECHAR* path, int n);
inline const OLECHAR* PathSkipSegments(const OLECHAR* path, int n) { return PathSegmentsSkip(path, n); }

// True when `text` begins with `prefix` ignoring case; `rest` (optional)
// then receives the text after it. False for a null text or prefix.
bool PrefixStripNoCase(const OLECHAR* text, const OLECHAR* prefix, const OLECHAR** rest = nullptr);

// Whether a name may be used as a file name: no control characters and none
// of "*?<>|; a name in quotation marks (at least 3 characters) is tested
// without them. An empty name is valid; null is not.
bool FileNameIsValid(const OLECHAR* name);

// Whether the name starts with "http://" or "https://" (any case) and is at
// least 8 characters long.
bool UrlIsHttp(const OLECHAR* name);

// Whether a text of the ticker markup names a picture or media file rather
// than being literal text: a query part is ignored; a valid file name with
// one of the picture and subtitle extensions, or an absolute path or URL.
bool NameIsMediaReference(const OLECHAR* text);

// The kinds of file reference reported by NameIsFileReference.
enum FileReferenceKind {
  eFRK_Media = 0,     // a picture or media extension
  eFRK_Text = 1,      // ".txt"
  eFRK_Table = 2,     // ".csv"
  eFRK_Absolute = 3,  // an absolute path or URL with another extension
  eFRK_Xml = 4,       // ".xml" or ".cg_item"
};

// The file-type check of picture references: NameIsMediaReference extended
// by the text, table and XML extensions; `kind` (optional) receives the
// kind when the result is true.
bool NameIsFileReference(const OLECHAR* text, int* kind = nullptr);

// Writes the full path of the module (shared library or program) that
// contains the calling code into `buffer` (at most `size` characters, always
// terminated) when the buffer is given and the size is above 0. `module`,
// when given, receives the module's instance handle (its base address).
// Returns the buffer.
OLECHAR* ModuleFileNameGet(OLECHAR* buffer, size_t size, HMODULE* module = nullptr);
