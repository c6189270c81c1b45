// Frame snapshots in shared memory.
#include "ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kxrt {

namespace {

// Blocks are written with 32-bit lengths; a snapshot is never larger.
constexpr off_t kMaxSnapshot = 0x7FFFFFFF;

std::atomic<int64_t> g_nextId{0};
std::atomic<long> g_exported{0};
std::mutex g_lock;
std::map<const Frame*, std::vector<std::string>>& Exports() {
  static auto* m = new std::map<const Frame*, std::vector<std::string>>;
  return *m;
}

// The name is made of numbers only.
std::string SnapshotName(DWORD pid, LONGLONG id) {
  char name[64];
  std::snprintf(name, sizeof name, "/caldre-kxframe-%u-%lld", static_cast<unsigned>(pid), static_cast<long long>(id));
  return name;
}

// Creates the snapshot object of a new number; -1 when it cannot.
//
// The name holds this process's id and a number it has never handed out,
// so one that exists already was left by an ended process that had the
// same id (one that crashed, or ended with frames exported): it is stale
// and goes, and the name is made anew. One that cannot go (another user's)
// is passed over for the next number.
int SnapshotCreate(LONGLONG* id, std::string* name) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *id = g_nextId.fetch_add(1) + 1;
    *name = SnapshotName(static_cast<DWORD>(getpid()), *id);
    int fd = shm_open(name->c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 && errno == EEXIST && shm_unlink(name->c_str()) == 0)
      fd = shm_open(name->c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

HRESULT SharedExport(Frame* frame, LONGLONG* id) {
  std::vector<uint8_t> block;
  HRESULT hr = frame->Save(static_cast<eKFrameClone>(eKFC_Video | eKFC_Audio | eKFC_Data), &block);
  if (FAILED(hr)) return hr;
  LONGLONG n = 0;
  std::string name;
  const int fd = SnapshotCreate(&n, &name);
  if (fd < 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  bool ok = ftruncate(fd, static_cast<off_t>(block.size())) == 0;
  if (ok && !block.empty()) {
    void* p = mmap(nullptr, block.size(), PROT_WRITE, MAP_SHARED, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      std::memcpy(p, block.data(), block.size());
      munmap(p, block.size());
    }
  }
  close(fd);
  if (!ok) {
    shm_unlink(name.c_str());
    return E_OUTOFMEMORY;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    Exports()[frame].push_back(name);
  }
  g_exported.fetch_add(1);
  *id = n;
  return S_OK;
}

HRESULT SharedImport(DWORD pid, LONGLONG id, FrameRef* out) {
  const std::string name = SnapshotName(pid, id);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return E_INVALIDARG;
  // The snapshot belongs to another process, which may change or shrink it
  // meanwhile: it is read into memory of this process (never mapped, which
  // would fault on a shrunk object) and checked there.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > kMaxSnapshot) {
    close(fd);
    return E_INVALIDARG;
  }
  std::vector<uint8_t> block(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < block.size()) {
    const ssize_t n = pread(fd, block.data() + got, block.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  block.resize(got);
  FrameRef f;
  HRESULT hr = Frame::CreatePlain(0, &f);
  if (SUCCEEDED(hr))
    hr = f->Load(static_cast<eKFrameClone>(eKFC_Video | eKFC_Audio | eKFC_Data), block.data(), block.size());
  if (FAILED(hr)) return hr;
  *out = std::move(f);
  return S_OK;
}

void SharedRemove(const Frame* frame) {
  if (g_exported.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Exports().find(frame);
    if (it == Exports().end()) return;
    names.swap(it->second);
    Exports().erase(it);
  }
  for (const std::string& n : names) shm_unlink(n.c_str());
  g_exported.fetch_sub(static_cast<long>(names.size()));
}

}  // namespace kxrt
