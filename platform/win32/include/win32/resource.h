// Module resources: FindResourceW / LoadResource / LockResource /
// SizeofResource over tables that are compiled into each module.
//
// A module's resources are embedded at build time by the CMake function
// caldre_add_resources(<target> RESOURCES <id> <type> <file> ...). It
// generates a source file that holds the bytes and one table per module; the
// table registers itself here when the module is loaded (a static
// constructor, keyed by the module's base address, which is its HMODULE)
// and unregisters when the module is unloaded.
//
// Names and types are either integers (MAKEINTRESOURCEW, below 0x10000) or
// strings. A string compares ignoring letter case, and "#123" stands for the
// integer 123, as on Windows. Every embedded resource is language-neutral:
// FindResourceExW finds it whatever language is asked for.
//
// The data stays where the module maps it: LoadResource gives its address,
// LockResource gives it back, FreeResource has nothing to do. The pointer is
// valid while the module stays loaded.
#pragma once

#include "win32/base.h"

DECLARE_HANDLE(HRSRC);

// Integer names and types (other headers may define the same macros).
#ifndef IS_INTRESOURCE
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#endif
#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#endif
#ifndef MAKEINTRESOURCE
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#endif

// The predefined integer types.
#ifndef RT_RCDATA
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_FONTDIR MAKEINTRESOURCEW(7)
#define RT_FONT MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)
#endif

// hModule null: the executable. Null on failure with the last error:
// ERROR_RESOURCE_DATA_NOT_FOUND when the module has no resources (also for a
// value that is no module), ERROR_RESOURCE_TYPE_NOT_FOUND when it has no
// resource of that type, ERROR_RESOURCE_NAME_NOT_FOUND when the type has no
// resource of that name.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// Note the order: type before name. The language is not looked at.
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The resource's data (its address; an HGLOBAL only in name). hModule may be
// null or the module the resource was found in. Null with
// ERROR_INVALID_HANDLE for a resource handle that is not (or no longer) one
// of a loaded module, or that belongs to another module than hModule.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// The first byte of the data: the value itself. Null for null.
LPVOID LockResource(HGLOBAL hResData);
// The size in bytes; 0 with ERROR_INVALID_HANDLE as for LoadResource (an
// empty resource gives 0 with the last error left as it was).
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Nothing to release: FALSE, as Windows has answered since resources became
// mapped data.
BOOL FreeResource(HGLOBAL hResData);

// ---------------------------------------------------------------------------
// For the tables that caldre_add_resources generates, not for engine code.
// ---------------------------------------------------------------------------

// One resource. A string name or type (UTF-16, terminated) when the pointer
// is set, else the integer.
struct CaldreResourceEntry {
  const char16_t* typeName;
  WORD typeId;
  const char16_t* name;
  WORD nameId;
  const void* data;
  DWORD size;
};

// Registers the entries as resources of the module that holds `entries`
// (found from their address). A module may register several tables; they
// are searched in the order registered. The entries must stay valid until
// unregistered.
extern "C" void CaldreResourceTableRegister(const CaldreResourceEntry* entries, size_t count);
extern "C" void CaldreResourceTableUnregister(const CaldreResourceEntry* entries);
