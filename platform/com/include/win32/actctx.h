// Activation contexts: the classes an application manifest lists, made
// active per thread. The COM library looks up classes in the active context
// before the registry. The manifest format is described in docs/com.md.
#pragma once

#include "win32/base.h"

typedef WORD LANGID;

typedef struct tagACTCTXW {
  ULONG cbSize;
  DWORD dwFlags;
  LPCWSTR lpSource;
  USHORT wProcessorArchitecture;
  LANGID wLangId;
  LPCWSTR lpAssemblyDirectory;
  LPCWSTR lpResourceName;
  LPCWSTR lpApplicationName;
  HMODULE hModule;
} ACTCTXW, *PACTCTXW;
typedef const ACTCTXW* PCACTCTXW;
typedef ACTCTXW ACTCTX;
typedef PACTCTXW PACTCTX;
typedef PCACTCTXW PCACTCTX;

#define ACTCTX_FLAG_PROCESSOR_ARCHITECTURE_VALID 0x00000001
#define ACTCTX_FLAG_LANGID_VALID 0x00000002
#define ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID 0x00000004
#define ACTCTX_FLAG_RESOURCE_NAME_VALID 0x00000008
#define ACTCTX_FLAG_SET_PROCESS_DEFAULT 0x00000010
#define ACTCTX_FLAG_APPLICATION_NAME_VALID 0x00000020
#define ACTCTX_FLAG_HMODULE_VALID 0x00000080

#define DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION 0x00000001

// CreateActCtxW reads and checks the manifest file named by lpSource. On
// failure it returns INVALID_HANDLE_VALUE with the last error set:
// ERROR_FILE_NOT_FOUND when the file is missing, ERROR_SXS_MANIFEST_PARSE_ERROR
// when it is not a valid manifest (the diagnostic names the file and line; see
// caldrecom.h), ERROR_INVALID_PARAMETER for a bad description and
// ERROR_NOT_SUPPORTED for manifests in resources.
__attribute__((visibility("default"))) HANDLE WINAPI CreateActCtxW(PCACTCTXW pActCtx);
__attribute__((visibility("default"))) void WINAPI AddRefActCtx(HANDLE hActCtx);
__attribute__((visibility("default"))) void WINAPI ReleaseActCtx(HANDLE hActCtx);
// Pushes the context on the calling thread's stack; the cookie is given to
// DeactivateActCtx on the same thread. A null context stands for the process
// default context (the executable's manifest).
__attribute__((visibility("default"))) BOOL WINAPI ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie);
__attribute__((visibility("default"))) BOOL WINAPI DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie);
// The context on top of the calling thread's stack with a new reference
// (release it with ReleaseActCtx), or null when none is active.
__attribute__((visibility("default"))) BOOL WINAPI GetCurrentActCtx(HANDLE* lphActCtx);
#define CreateActCtx CreateActCtxW
