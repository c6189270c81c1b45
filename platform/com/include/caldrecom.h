// Additions of our COM layer that Windows has no name for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unknwn.h"

namespace caldre::com {

// The diagnostic of the last manifest that failed to load on this thread
// (CreateActCtxW, or the process default manifest): "<file>:<line>: <reason>".
// Empty when the last load on this thread succeeded.
CALDRE_EXPORT std::string LastManifestDiagnostic();

// UTF-8 <-> UTF-16 (the narrow code page is UTF-8 here): the platform's one
// codec (win32/text.h). Malformed input becomes U+FFFD.
using ::caldre::Utf16ToUtf8;
using ::caldre::Utf8ToUtf16;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal: the one
// text of an identifier (StringFromGUID2 and the registry keys write it).
CALDRE_EXPORT std::u16string GuidToString(REFGUID guid);

// A name-based identifier from the 16 bytes of its hash (MD5 for version
// 3): the first three fields read in network byte order, the version in
// the top four bits of the third field and the RFC 4122 variant (binary
// 10) in the top two bits of the ninth byte. A null `out` does nothing.
CALDRE_EXPORT void UuidFromHash(GUID* out, const uint8_t (&hash)[16], unsigned version);

// The collation of VarBstrCmp and CComBSTR: -1, 0 or 1. Case-folded
// characters decide first, then length, then (unless ignoreCase) the first
// difference in letter case alone, lower case first.
CALDRE_EXPORT int TextCompare(std::u16string_view a, std::u16string_view b, bool ignoreCase);

// The path of the process default manifest: the executable's path followed
// by ".manifest".
CALDRE_EXPORT std::u16string DefaultManifestPath();

// Registration scripts given as data. Register: a key flagged ForceRemove
// is deleted with everything below it and written anew; Delete removes the
// key; otherwise the key is created or opened and its default value, named
// values and subkeys are written. Unregister: a NoRemove key stays (its
// subkeys and named values are unregistered); a ForceRemove key goes with
// everything below it; any other key loses its subkeys and values of the
// script and goes when no other subkey is left. Keys that are missing count
// as removed. Texts may hold replacements "%NAME%" ("%%" is a percent sign);
// an unknown name fails with E_INVALIDARG.
enum RegKeyFlags : int {
  kRegKeyNormal = 0,
  kRegKeyNoRemove = 1,
  kRegKeyForceRemove = 2,
  kRegKeyDelete = 4,
};
struct RegScriptValue {
  std::u16string name;
  DWORD type = REG_SZ;  // REG_SZ (text) or REG_DWORD (number)
  std::u16string text;
  DWORD number = 0;
};
struct RegScriptKey {
  std::u16string name;
  int flags = kRegKeyNormal;
  std::optional<std::u16string> value;  // the default value, as text
  std::vector<RegScriptValue> values;
  std::vector<RegScriptKey> keys;
};
struct RegScriptReplacement {
  std::u16string name;
  std::u16string value;
};

// Runs a script under root. perUser: HKEY_CLASSES_ROOT stands for
// HKEY_CURRENT_USER\Software\Classes. Returns S_OK or the first failure
// (a registry error as HRESULT_FROM_WIN32).
CALDRE_EXPORT HRESULT RegistryScriptRun(HKEY root, const std::vector<RegScriptKey>& keys,
                                        const std::vector<RegScriptReplacement>& replacements, bool bRegister,
                                        bool perUser);

// ---------------------------------------------------------------------------
// Classes listed in the host's manifest, read from the module files.
//
// A module's object map is the one place where a class is registered: each
// OBJECT_ENTRY (atlcom.h) also places the class's manifest entry, made at
// compile time from its DECLARE_REGISTRY_CLASS, in the module file's section
// CALDRE_CLASS_MANIFEST_SECTION. The build's manifest writer
// (cmake/tools/manifest_gen.cpp) reads that section from each built module
// without loading it, so the host's manifest lists exactly the classes the
// modules' object maps serve.

#define CALDRE_CLASS_MANIFEST_SECTION "caldre_classes"

// What a class's registration macro says about it.
struct ClassRegistration {
  const char16_t* description = nullptr;  // null: the class is not listed in a manifest
  const char16_t* progId = nullptr;       // null when it has none
  const char16_t* threadingModel = nullptr;
};

// One entry of the section, laid out for reading from the file: texts are
// zero-terminated UTF-16 in fixed fields, entries follow each other
// directly (size is a multiple of their alignment).
struct ClassManifestEntry {
  static constexpr uint32_t kMagic = 0x4D4C4343;  // "CCLM"
  static constexpr uint32_t kListed = 1;
  uint32_t magic;
  uint32_t flags;  // kListed, or 0 for a class without registration
  uint32_t order;  // the entry's line in the object map's source: entries are listed in map order
  uint32_t reserved;
  GUID clsid;
  char16_t description[128];
  char16_t progId[64];
  char16_t threadingModel[16];
};
static_assert(sizeof(ClassManifestEntry) == 448 && sizeof(ClassManifestEntry) % alignof(ClassManifestEntry) == 0);

namespace detail {
template <size_t N>
consteval void ManifestTextCopy(char16_t (&field)[N], const char16_t* text) {
  size_t i = 0;
  for (; text && text[i]; ++i) {
    if (i + 1 >= N) throw "a class's registration text is too long for its manifest entry";
    field[i] = text[i];
  }
  field[i] = 0;
}
}  // namespace detail

consteval ClassManifestEntry ClassManifestEntryMake(const GUID& clsid, const ClassRegistration& registration,
                                                    uint32_t order) {
  ClassManifestEntry entry{};
  entry.magic = ClassManifestEntry::kMagic;
  entry.flags = registration.description ? ClassManifestEntry::kListed : 0;
  entry.order = order;
  entry.clsid = clsid;
  detail::ManifestTextCopy(entry.description, registration.description);
  detail::ManifestTextCopy(entry.progId, registration.progId);
  detail::ManifestTextCopy(entry.threadingModel, registration.threadingModel);
  return entry;
}

}  // namespace caldre::com
