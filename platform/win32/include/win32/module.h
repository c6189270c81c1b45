// Modules: LoadLibrary / GetProcAddress / GetModuleFileName over dlopen,
// dlsym and dladdr.
//
// An HMODULE is the address at which the module's file is mapped (its ELF
// header), as on Windows where it is the image base: the same value comes
// back from LoadLibraryW, GetModuleHandleW, GetModuleHandleExW (also from an
// address inside the module) and the instance handle given to DllMain.
//
// Search: a name with a path ('/' or '\' inside) is loaded from that path; a
// relative path counts from the executable's folder, never from the current
// directory. A bare file name is looked for in the executable's folder, then
// in its libs/ subfolder, then by the system's default library search
// (LD_LIBRARY_PATH, the run path, the system folders). A file name without
// an extension gets ".so", as Windows adds ".dll". The file name is matched
// ignoring letter case, as on Windows: when the exact file is missing, its
// folder is searched for a name that differs only in case. Module names come
// from the manifest or the module folder, never from a client.
//
// Entry point: a module may export extern "C" BOOL DllMain(HINSTANCE, DWORD,
// LPVOID). The load that maps the module calls it with DLL_PROCESS_ATTACH; a
// FALSE answer unloads it again and the load fails with
// ERROR_DLL_INIT_FAILED. The FreeLibrary that drops the last reference taken
// through these functions calls it with DLL_PROCESS_DETACH before unmapping.
// Thread notifications are never sent. Loads, frees and entry points are
// serialised by one process-wide loader lock, which the thread that runs an
// entry point may take again.
#pragma once

#include "win32/base.h"

// Windows declares FARPROC as returning INT_PTR; here it returns nothing,
// the one function type that converts to any other without a warning, since
// every caller casts it to the export's real type.
typedef void(WINAPI* FARPROC)();

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// LoadLibraryExW flags that are accepted. They change nothing here: a
// module's own dependencies are found through its run path (the folder it
// lies in and libs/), which is what these flags ask for on Windows.
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Errors: ERROR_MOD_NOT_FOUND when no file is found (or a library it needs
// is missing), ERROR_BAD_EXE_FORMAT for a file that is not a loadable ELF
// shared object of this machine, ERROR_PROC_NOT_FOUND for a symbol it needs
// that nothing defines, ERROR_DLL_INIT_FAILED when DllMain refuses.
HMODULE LoadLibraryW(LPCWSTR fileName);
// hFile must be null; other flags than those above, and
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR with a name that is not an absolute path,
// or LOAD_WITH_ALTERED_SEARCH_PATH together with a LOAD_LIBRARY_SEARCH_*
// flag, give ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE hFile, DWORD flags);
// Takes back one reference from LoadLibrary or GetModuleHandleExW. TRUE for
// the executable and for modules this process did not load through these
// functions (nothing is unloaded). ERROR_MOD_NOT_FOUND for a value that is
// no module.
BOOL FreeLibrary(HMODULE module);
// The module's own exported symbol (not one of a library it uses); names
// given as ordinals (below 0x10000) and unknown names give
// ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// null: the executable. A bare name is matched against the file names of
// the loaded modules ignoring case, a name with a path against their full
// paths exactly;
// ".so" is added when the name has no extension. ERROR_MOD_NOT_FOUND when
// none matches. No reference is taken.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// FROM_ADDRESS: moduleName is an address inside the module. Without
// UNCHANGED_REFCOUNT a reference is taken (free it with FreeLibrary); PIN
// keeps the module loaded for good. *module is null on failure.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
// The full path of the module (null: the executable, read from
// /proc/self/exe), with '/' separators. When it does not fit, the path is
// cut to size - 1 characters and terminated, size is returned and the last
// error is ERROR_INSUFFICIENT_BUFFER (size 0: 0 and that error). An HMODULE
// that is no module gives 0 and ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// Nothing to turn off: thread notifications are never sent. TRUE.
BOOL DisableThreadLibraryCalls(HMODULE module);
