// Additions of our COM layer that Windows has no name for.
#pragma once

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

// UTF-8 <-> UTF-16 (the narrow code page is UTF-8 here). Malformed input
// becomes U+FFFD.
CALDRE_EXPORT std::u16string Utf8ToUtf16(std::string_view text);
CALDRE_EXPORT std::string Utf16ToUtf8(std::u16string_view text);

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

}  // namespace caldre::com
