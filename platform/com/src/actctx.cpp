// Activation contexts: manifests made active per thread.
//
// A context handle points at a counted context record; handles are checked
// against the set of live records, so a released or made-up handle is
// refused instead of followed. Each thread has a stack of activations; the
// context in effect is the top of that stack, or the process default context
// (the executable's manifest) when the stack is empty or its top is null.
#include "manifest.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <windows.h>

#include "internal.h"

namespace {

using caldre::com::detail::LoadManifest;
using caldre::com::detail::Manifest;

struct Context {
  long refs = 1;  // guarded by g_lock
  std::shared_ptr<const Manifest> manifest;
};

std::mutex g_lock;
std::unordered_set<Context*>& Live() {
  static auto* live = new std::unordered_set<Context*>;  // lives as long as the process
  return *live;
}
std::atomic<ULONG_PTR> g_nextCookie{0};

thread_local std::string t_diagnostic;

Context* FromHandle(HANDLE h) { return static_cast<Context*>(h); }

bool AddRefIfLive(Context* c) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!Live().count(c)) return false;
  ++c->refs;
  return true;
}

void ReleaseContext(Context* c) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!Live().count(c) || --c->refs > 0) return;
    Live().erase(c);
  }
  delete c;
}

struct Frame {
  ULONG_PTR cookie;
  Context* context;  // null: the process default
};

struct ThreadStack {
  std::vector<Frame> frames;
  ~ThreadStack() {
    for (const Frame& f : frames)
      if (f.context) ReleaseContext(f.context);
  }
};
thread_local ThreadStack t_stack;

std::shared_ptr<const Manifest> LoadDefault() {
  std::u16string path = caldre::com::DefaultManifestPath();
  if (path.empty()) return nullptr;
  std::shared_ptr<const Manifest> m;
  std::string diagnostic;
  DWORD err = LoadManifest(path, std::u16string(), &m, &diagnostic);
  if (err == ERROR_SXS_MANIFEST_PARSE_ERROR) {
    // The program runs on without its manifest; say why once.
    t_diagnostic = diagnostic;
    std::fprintf(stderr, "caldre: the application manifest is not used: %s\n", diagnostic.c_str());
  }
  return err ? nullptr : m;
}

std::shared_ptr<const Manifest> ProcessDefault() {
  static std::shared_ptr<const Manifest>* manifest = new std::shared_ptr<const Manifest>(LoadDefault());
  return *manifest;
}

}  // namespace

namespace caldre::com {

std::string LastManifestDiagnostic() { return t_diagnostic; }

std::u16string DefaultManifestPath() {
  OLECHAR path[4096];
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  if (n == 0 || n >= 4096) return {};
  return std::u16string(path, n) + u".manifest";
}

namespace detail {

std::shared_ptr<const Manifest> EffectiveManifest() {
  const auto& frames = t_stack.frames;
  if (!frames.empty() && frames.back().context) {
    std::lock_guard<std::mutex> guard(g_lock);
    return frames.back().context->manifest;
  }
  return ProcessDefault();
}

}  // namespace detail
}  // namespace caldre::com

HANDLE WINAPI CreateActCtxW(PCACTCTXW pActCtx) {
  if (!pActCtx || pActCtx->cbSize < sizeof(ACTCTXW) || !pActCtx->lpSource || !pActCtx->lpSource[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (pActCtx->dwFlags & (ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_SET_PROCESS_DEFAULT)) {
    // Manifests inside modules and replacing the process default are not
    // provided.
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string baseDir;
  if ((pActCtx->dwFlags & ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID) && pActCtx->lpAssemblyDirectory)
    baseDir = pActCtx->lpAssemblyDirectory;
  auto* c = new (std::nothrow) Context;
  if (!c) {
    SetLastError(ERROR_OUTOFMEMORY);
    return INVALID_HANDLE_VALUE;
  }
  DWORD err = caldre::com::detail::LoadManifest(pActCtx->lpSource, baseDir, &c->manifest, &t_diagnostic);
  if (err) {
    delete c;
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Live().insert(c);
  }
  return c;
}

void WINAPI AddRefActCtx(HANDLE hActCtx) {
  if (hActCtx) AddRefIfLive(FromHandle(hActCtx));
}

void WINAPI ReleaseActCtx(HANDLE hActCtx) {
  if (hActCtx) ReleaseContext(FromHandle(hActCtx));
}

BOOL WINAPI ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie) {
  if (!lpCookie) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpCookie = 0;
  Context* c = FromHandle(hActCtx);
  if (c && !AddRefIfLive(c)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const ULONG_PTR cookie = g_nextCookie.fetch_add(1, std::memory_order_relaxed) + 1;
  t_stack.frames.push_back(Frame{cookie, c});
  *lpCookie = cookie;
  return TRUE;
}

BOOL WINAPI DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie) {
  if (dwFlags & ~DWORD{DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION}) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& frames = t_stack.frames;
  size_t at = frames.size();
  for (size_t i = frames.size(); i-- > 0;) {
    if (frames[i].cookie == ulCookie) {
      at = i;
      break;
    }
  }
  if (at == frames.size()) {
    SetLastError(ERROR_SXS_INVALID_DEACTIVATION);
    return FALSE;
  }
  if (at + 1 != frames.size() && !(dwFlags & DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION)) {
    // Activations above it are still in effect: nothing changes.
    SetLastError(ERROR_SXS_EARLY_DEACTIVATION);
    return FALSE;
  }
  std::vector<Frame> popped(frames.begin() + static_cast<std::ptrdiff_t>(at), frames.end());
  frames.resize(at);
  for (const Frame& f : popped)
    if (f.context) ReleaseContext(f.context);
  return TRUE;
}

BOOL WINAPI GetCurrentActCtx(HANDLE* lphActCtx) {
  if (!lphActCtx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lphActCtx = nullptr;
  const auto& frames = t_stack.frames;
  if (!frames.empty() && frames.back().context && AddRefIfLive(frames.back().context))
    *lphActCtx = frames.back().context;
  return TRUE;
}
