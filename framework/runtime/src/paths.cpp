// Paths, URLs and file-name tests.
#include "runtime/paths.h"

#include <string>

#include "pathcore.h"
#include "textutil.h"

using namespace caldre::runtime::detail;

namespace caldre::runtime::detail {

bool UrlSchemeLocate(const OLECHAR* text, const OLECHAR* expected, size_t* schemeLength, const OLECHAR** rest) {
  if (!text) return false;
  const OLECHAR* colon = text;
  while (*colon && *colon != u':') ++colon;
  if (*colon != u':' || colon[1] != u'/' || colon[2] != u'/') return false;
  const size_t n = static_cast<size_t>(colon - text);
  if (expected && *expected) {
    size_t i = 0;
    for (; i < n; ++i) {
      if (!expected[i] || Lower(expected[i]) != Lower(text[i])) return false;
    }
    if (expected[i]) return false;
  }
  if (schemeLength) *schemeLength = n;
  if (rest) *rest = colon + 3;
  return true;
}

bool PathJoinCore(const OLECHAR* base, const OLECHAR* relative, std::u16string& out) {
  // Nothing is written without an absolute base, whatever the relative text.
  if (!base || !relative || !PathIsAbsolute(base)) return false;
  if (PathIsAbsolute(relative)) {
    out.assign(relative);
    return true;
  }
  const OLECHAR* rel = relative;
  while (IsSep(*rel)) ++rel;
  if (!*rel) return false;
  // Parent steps, one at a time while more than two characters remain.
  int steps = 0;
  while (WLen(rel) > 2 && rel[0] == u'.' && rel[1] == u'.' && IsSep(rel[2])) {
    rel += 3;
    ++steps;
  }
  if (!*rel) return false;
  // The base is a file path: its last separator is the folder it lies in;
  // every parent step moves one separator further back.
  const size_t baseLength = WLen(base);
  size_t cut = 0;
  bool found = false;
  for (size_t i = baseLength; i-- > 1;) {
    if (!IsSep(base[i])) continue;
    if (steps > 0) {
      --steps;
    } else {
      cut = i;
      found = true;
      break;
    }
  }
  if (steps > 0) {
    out.assign(relative);  // climbs above the base's root
    return true;
  }
  if (!found) {
    // Every separator after the first character was used by a step. The
    // root '/' of a path of this system is the folder left; anything else
    // would climb above the base's root.
    if (base[0] != u'/') {
      out.assign(relative);
      return true;
    }
    cut = 0;
  }
  out.assign(base, cut + 1);
  out.append(rel);
  return true;
}

}  // namespace caldre::runtime::detail

bool PathIsAbsolute(const OLECHAR* text) {
  if (!text) return false;
  if (UrlSchemeLocate(text, nullptr, nullptr, nullptr)) return true;
  if (text[0] == u'/') return true;  // the root of this system's file tree
  if (WLen(text) < 4) return false;
  const OLECHAR c = text[0];
  if (((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) && text[1] == u':' && IsSep(text[2])) return true;
  if (text[0] == u'\\' && text[1] == u'\\') {
    const OLECHAR d = text[2];
    if ((d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z') || (d >= u'0' && d <= u'9') || d == u'.') return true;
  }
  return false;
}

const OLECHAR* PathExtensionFind(const OLECHAR* text) {
  if (!text || !*text) return text;
  const size_t n = WLen(text);
  for (size_t i = n - 1; i >= 1; --i) {
    const OLECHAR c = text[i];
    if (c == u'.') return text + i;
    if (IsSep(c) || c == u':') break;
  }
  return text + n;
}

OLECHAR* PathExtensionFind(OLECHAR* text) {
  return const_cast<OLECHAR*>(PathExtensionFind(static_cast<const OLECHAR*>(text)));
}

const OLECHAR* PathFileNameGet(const OLECHAR* text) {
  if (!text || !*text) return text;
  const size_t n = WLen(text);
  const OLECHAR* colon = nullptr;
  for (size_t i = n - 1; i >= 1; --i) {
    const OLECHAR c = text[i];
    if (IsSep(c)) return text + i + 1;
    if (c == u':') colon = text + i;  // the leftmost one wins
  }
  if (colon) return colon + 1;
  // On this system a leading '/' is the root folder, not part of the name.
  if (text[0] == u'/' && n > 1) return text + 1;
  return text;
}

OLECHAR* PathFileNameGet(OLECHAR* text) {
  return const_cast<OLECHAR*>(PathFileNameGet(static_cast<const OLECHAR*>(text)));
}

const OLECHAR* PathSegmentsSkip(const OLECHAR* path, int n) {
  if (!path) return path;
  const OLECHAR* at = path;
  for (const OLECHAR* p = path; n > 0 && *p; ++p) {
    if (p[0] == u':' && p[1] == u':') {
      at = p + 2;
      ++p;
      --n;
    }
  }
  return at;
}

bool PrefixStripNoCase(const OLECHAR* text, const OLECHAR* prefix, const OLECHAR** rest) {
  if (!text || !prefix) return false;
  if (!StartsWithNoCase(text, prefix)) return false;
  if (rest) *rest = text + WLen(prefix);
  return true;
}

namespace {

bool IsControl(OLECHAR c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool ValidChars(const OLECHAR* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const OLECHAR c = s[i];
    if (IsControl(c) || c == u'"' || c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'|') return false;
  }
  return true;
}

bool ValidFileName(const std::u16string& s) { return FileNameIsValid(s.c_str()); }

struct ExtensionKind {
  const char16_t* ext;
  int kind;
};

const ExtensionKind kMediaExtensions[] = {
    {u".swf", eFRK_Media}, {u".bmp", eFRK_Media}, {u".jpg", eFRK_Media},  {u".jpeg", eFRK_Media},
    {u".tga", eFRK_Media}, {u".tif", eFRK_Media}, {u".tiff", eFRK_Media}, {u".png", eFRK_Media},
    {u".gif", eFRK_Media}, {u".wmf", eFRK_Media}, {u".emf", eFRK_Media},  {u".ico", eFRK_Media},
    {u".exif", eFRK_Media}, {u".srt", eFRK_Media},
};

const ExtensionKind kDocumentExtensions[] = {
    {u".txt", eFRK_Text},
    {u".csv", eFRK_Table},
    {u".xml", eFRK_Xml},
    {u".cg_item", eFRK_Xml},
};

// The shared test of NameIsMediaReference and NameIsFileReference.
bool ReferenceTest(const OLECHAR* text, bool documents, int* kind) {
  if (!text) return false;
  std::u16string copy(text);
  const size_t query = copy.find(u'?');
  if (query != std::u16string::npos) copy.resize(query);
  // Asterisks (wildcards in picture names) are tested as letters; a run of
  // them at the end is dropped.
  std::u16string starless = copy;
  bool lastReplaced = false;
  for (char16_t& c : starless) {
    lastReplaced = c == u'*';
    if (lastReplaced) c = u'x';
  }
  if (lastReplaced) {
    while (!starless.empty() && starless.back() == u'x') starless.pop_back();
  }
  if (!ValidFileName(copy) && !ValidFileName(starless)) {
    const bool http = UrlIsHttp(copy.c_str());
    if (http && kind) *kind = eFRK_Absolute;
    return http;
  }
  const OLECHAR* ext = PathExtensionFind(starless.c_str());
  for (const ExtensionKind& e : kMediaExtensions) {
    if (EqualNoCase(ext, e.ext)) {
      if (kind) *kind = e.kind;
      return true;
    }
  }
  if (documents) {
    for (const ExtensionKind& e : kDocumentExtensions) {
      if (EqualNoCase(ext, e.ext)) {
        if (kind) *kind = e.kind;
        return true;
      }
    }
  }
  const bool absolute = PathIsAbsolute(starless.c_str());
  if (absolute && kind) *kind = eFRK_Absolute;
  return absolute;
}

}  // namespace

bool FileNameIsValid(const OLECHAR* name) {
  if (!name) return false;
  size_t n = WLen(name);
  if (name[0] == u'"') {
    if (n < 3 || name[n - 1] != u'"') return false;
    return ValidChars(name + 1, n - 2);
  }
  return ValidChars(name, n);
}

bool UrlIsHttp(const OLECHAR* name) {
  if (!name || WLenLimited(name, 8) < 8) return false;
  return StartsWithNoCase(name, u"http://") || StartsWithNoCase(name, u"https://");
}

bool NameIsMediaReference(const OLECHAR* text) { return ReferenceTest(text, false, nullptr); }

bool NameIsFileReference(const OLECHAR* text, int* kind) { return ReferenceTest(text, true, kind); }

namespace caldre::runtime::detail {

std::u16string ModulePath(HMODULE module) {
  std::u16string path(260, u'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::u16string();
    if (n < path.size() - 1 || path.size() >= 0x100000) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace caldre::runtime::detail

OLECHAR* ModuleFileNameGet(OLECHAR* buffer, size_t size, HMODULE* module) {
  // The runtime is compiled into every module, so the module that holds
  // this function is the caller's.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ModuleFileNameGet), &self);
  if (module) *module = self;
  if (buffer && size > 0) {
    buffer[0] = 0;
    if (self) GetModuleFileNameW(self, buffer, static_cast<DWORD>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
  }
  return buffer;
}
