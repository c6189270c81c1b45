// Creating framework objects from a module found by file name, and the
// folder listing and path helpers it shares with the other object creators.
//
// Search (CreateObjectFromModule): module files are looked for only in
// the folder of the calling module, in the host's manifest (its <file>
// entries) and, when the caller names one, in a second folder. A name is
// tried as given and in this platform's forms, in a fixed order, never by a
// wildcard: "Korvane.Runtime.dll" tries Korvane.Runtime.dll,
// Korvane.Runtime.so, Korvane.Runtime.x64.so; a name without the maker
// prefix "Korvane." then tries the same three with it. Letter case of file
// names is matched as the file layer does (the exact name first); module
// paths are never lower-cased. A module found once stays loaded for the
// life of the process and is reused for every later request by that name
// in any letter case.
#pragma once

#include <atlbase.h>
#include <windows.h>

#include "runtime/holders.h"
#include "runtime/stringlist.h"

// The maker prefix of the framework's module files.
inline constexpr OLECHAR kModuleMakerPrefix[] = u"Korvane.";

// The core of CreateObjectFromModule: `out` receives the object's interface
// `iid`. Results: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when no module
// loads, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) when it has no
// DllGetClassObject (it stays loaded), else the class factory's result.
// loadedPathOut (optional) receives the full path of the module that served.
HRESULT CreateObjectFromModuleIID(const OLECHAR* moduleName, REFCLSID clsid, REFIID iid, void** out,
                                  const OLECHAR* folder = nullptr, BSTR* loadedPathOut = nullptr);

template <class Interface>
HRESULT CreateObjectFromModule(const OLECHAR* moduleName, REFCLSID clsid, Interface** out,
                               const OLECHAR* folder = nullptr, BSTR* loadedPathOut = nullptr) {
  return CreateObjectFromModuleIID(moduleName, clsid, caldre::runtime::detail::HolderIid<Interface>(),
                                   reinterpret_cast<void**>(out), folder, loadedPathOut);
}

// The file names tried for a module name, in order (see the top).
void ModuleCandidateNames(const OLECHAR* moduleName, StringList& names);

// Appends to `list` the full paths of the files (not folders) that match a
// folder path or a wildcard pattern, at most `maximum` of them (0 or less:
// no limit). Returns the number of strings in the list afterwards; a folder
// that does not exist adds nothing.
int FolderFilesList(const OLECHAR* pathOrPattern, StringList& list, int maximum);

// Inserts `text` in front of the extension of the holder's path (appended
// when it has none), or in front of its file-name part. Nothing happens for
// an empty text or holder.
void PathInsertBeforeExtension(CComBSTR& holder, const OLECHAR* text);
void PathInsertBeforeFileName(CComBSTR& holder, const OLECHAR* text);
