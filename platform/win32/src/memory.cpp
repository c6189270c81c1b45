// Virtual memory over mmap, the process heap over malloc with a size
// header, global/local handles, aligned blocks and debugger output.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include <windows.h>

namespace {

// Larger single blocks are refused before the allocator sees them (the
// sanitizer allocators abort on such requests instead of failing).
constexpr uint64_t kMaxBlock = uint64_t{1} << 40;

// --- Virtual memory ----------------------------------------------------------

struct Reservations {
  std::mutex lock;
  std::map<uintptr_t, size_t> regions;  // base -> length in bytes
};

Reservations& reservations() {
  static Reservations* r = new Reservations;
  return *r;
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

bool ProtectionOf(DWORD protect, int* prot) {
  switch (protect) {
    case PAGE_NOACCESS: *prot = PROT_NONE; return true;
    case PAGE_READONLY: *prot = PROT_READ; return true;
    case PAGE_READWRITE: *prot = PROT_READ | PROT_WRITE; return true;
    default: return false;
  }
}

// The reservation that holds [start, end), or regions.end().
std::map<uintptr_t, size_t>::iterator FindRegion(Reservations& r, uintptr_t start, uintptr_t end) {
  auto it = r.regions.upper_bound(start);
  if (it == r.regions.begin()) return r.regions.end();
  --it;
  if (start < it->first || end > it->first + it->second) return r.regions.end();
  return it;
}

// --- Heap blocks --------------------------------------------------------------

constexpr uint64_t kHeapMagic = 0x4B50414548524443ull;  // tags a live block
constexpr uintptr_t kProcessHeap = 0x50000;             // the process heap's handle

struct alignas(16) BlockHeader {
  uint64_t size;
  uint64_t magic;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(LPCVOID mem) {
  if (!mem || (reinterpret_cast<uintptr_t>(mem) & 15) != 0) return nullptr;
  auto* h = reinterpret_cast<BlockHeader*>(const_cast<void*>(mem)) - 1;
  return h->magic == kHeapMagic ? h : nullptr;
}

void* BlockAlloc(SIZE_T bytes, bool zero) {
  if (bytes > kMaxBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t total = sizeof(BlockHeader) + bytes;
  void* raw = zero ? std::calloc(1, total) : std::malloc(total);
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(raw);
  h->size = bytes;
  h->magic = kHeapMagic;
  return h + 1;
}

void BlockFree(BlockHeader* h) {
  h->magic = 0;
  std::free(h);
}

// Resizes a block; inPlace forbids moving it. Returns the block or null
// (the old block stays valid then).
void* BlockResize(void* mem, SIZE_T bytes, bool zero, bool inPlace) {
  BlockHeader* h = HeaderOf(mem);
  if (!h) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes > kMaxBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uint64_t old = h->size;
  if (inPlace) {
    size_t room = malloc_usable_size(h) - sizeof(BlockHeader);
    if (bytes > room) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  } else {
    auto* moved = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + bytes));
    if (!moved) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    h = moved;
  }
  h->size = bytes;
  if (zero && bytes > old) std::memset(reinterpret_cast<char*>(h + 1) + old, 0, bytes - old);
  return h + 1;
}

bool IsProcessHeap(HANDLE heap) {
  if (heap == reinterpret_cast<HANDLE>(kProcessHeap)) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// --- Moveable global/local blocks ----------------------------------------------

struct alignas(16) Moveable {
  void* data = nullptr;  // heap block, null while discarded (size 0)
  SIZE_T size = 0;
  unsigned locks = 0;
};

struct MoveableTable {
  std::mutex lock;
  std::unordered_set<Moveable*> live;
};

MoveableTable& moveables() {
  static MoveableTable* t = new MoveableTable;
  return *t;
}

// Handles of moveable blocks are the record's address + 4; fixed handles are
// heap blocks, always 16-byte aligned.
constexpr uintptr_t kMoveableTag = 4;

HGLOBAL HandleOf(Moveable* m) { return reinterpret_cast<HGLOBAL>(reinterpret_cast<uintptr_t>(m) + kMoveableTag); }

// The record of a moveable handle (table lock held), or null.
Moveable* FindMoveable(MoveableTable& t, HGLOBAL h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if ((v & 15) != kMoveableTag) return nullptr;
  auto* m = reinterpret_cast<Moveable*>(v - kMoveableTag);
  return t.live.count(m) ? m : nullptr;
}

bool IsMoveableHandle(HGLOBAL h) { return (reinterpret_cast<uintptr_t>(h) & 15) == kMoveableTag; }

constexpr UINT kGlobalFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_SHARE;

bool DebugOutputOn() {
  const char* v = std::getenv("CALDRE_DEBUG_OUTPUT");
  return v && *v && std::strcmp(v, "0") != 0;
}

void WriteAll(const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// --- Virtual memory ------------------------------------------------------------

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  int prot;
  if (size == 0 || !(allocationType & (MEM_COMMIT | MEM_RESERVE)) ||
      (allocationType & ~static_cast<DWORD>(MEM_COMMIT | MEM_RESERVE)) || !ProtectionOf(protect, &prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t page = PageSize();
  uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  uintptr_t reqEnd = reinterpret_cast<uintptr_t>(address) + size;
  if (size > SIZE_MAX - page || reqEnd < reinterpret_cast<uintptr_t>(address) || reqEnd > UINTPTR_MAX - page) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uintptr_t end = (reqEnd + page - 1) & ~(page - 1);
  Reservations& r = reservations();

  if (!(allocationType & MEM_RESERVE) && address) {
    // Commit inside an existing reservation.
    std::lock_guard guard(r.lock);
    if (FindRegion(r, start, end) == r.regions.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
      SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    return reinterpret_cast<LPVOID>(start);
  }

  // Reserve (and commit, for MEM_COMMIT, also without MEM_RESERVE and address).
  size_t length = end - start;
  bool commit = (allocationType & MEM_COMMIT) != 0;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (commit ? 0 : MAP_NORESERVE);
  if (address) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(address ? reinterpret_cast<void*>(start) : nullptr, length, commit ? prot : PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(errno == EEXIST ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (address && p != reinterpret_cast<void*>(start)) {  // kernels without MAP_FIXED_NOREPLACE
    munmap(p, length);
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  std::lock_guard guard(r.lock);
  r.regions[reinterpret_cast<uintptr_t>(p)] = length;
  return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if ((freeType != MEM_RELEASE && freeType != MEM_DECOMMIT) || (freeType == MEM_RELEASE && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Reservations& r = reservations();
  std::lock_guard guard(r.lock);
  auto base = reinterpret_cast<uintptr_t>(address);
  if (freeType == MEM_RELEASE) {
    auto it = r.regions.find(base);
    if (it == r.regions.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    munmap(address, it->second);
    r.regions.erase(it);
    return TRUE;
  }
  const size_t page = PageSize();
  uintptr_t start = base & ~(page - 1);
  uintptr_t end;
  if (size == 0) {
    auto it = r.regions.find(base);
    if (it == r.regions.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    end = base + it->second;
  } else {
    if (size > UINTPTR_MAX - page - base) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    end = (base + size + page - 1) & ~(page - 1);
  }
  if (FindRegion(r, start, end) == r.regions.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);  // reads zero when committed again
  mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE);
  return TRUE;
}

// --- Heap ------------------------------------------------------------------------

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(kProcessHeap); }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!IsProcessHeap(heap)) return nullptr;
  return BlockAlloc(bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
  if (!IsProcessHeap(heap)) return nullptr;
  return BlockResize(mem, bytes, (flags & HEAP_ZERO_MEMORY) != 0, (flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
  if (!IsProcessHeap(heap)) return FALSE;
  if (!mem) return TRUE;
  BlockHeader* h = HeaderOf(mem);
  if (!h) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BlockFree(h);
  return TRUE;
}

SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID mem) {
  if (!IsProcessHeap(heap)) return static_cast<SIZE_T>(-1);
  BlockHeader* h = HeaderOf(mem);
  if (!h) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  return h->size;
}

// --- Global / local ----------------------------------------------------------------

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (flags & ~kGlobalFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool zero = (flags & GMEM_ZEROINIT) != 0;
  if (!(flags & GMEM_MOVEABLE)) return BlockAlloc(bytes, zero);
  auto* m = new (std::nothrow) Moveable;
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (bytes > 0) {
    m->data = BlockAlloc(bytes, zero);
    if (!m->data) {
      delete m;
      return nullptr;
    }
    m->size = bytes;
  }
  MoveableTable& t = moveables();
  std::lock_guard guard(t.lock);
  t.live.insert(m);
  return HandleOf(m);
}

HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  if (flags & ~kGlobalFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool zero = (flags & GMEM_ZEROINIT) != 0;
  if (IsMoveableHandle(mem)) {
    MoveableTable& t = moveables();
    std::lock_guard guard(t.lock);
    Moveable* m = FindMoveable(t, mem);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!m->data) {
      if (bytes > 0) {
        void* data = BlockAlloc(bytes, zero);
        if (!data) return nullptr;
        m->data = data;
      }
    } else if (bytes == 0 && m->locks == 0) {
      BlockFree(HeaderOf(m->data));  // discarded
      m->data = nullptr;
    } else {
      void* data = BlockResize(m->data, bytes, zero, m->locks > 0);
      if (!data) return nullptr;
      m->data = data;
    }
    m->size = bytes;
    return mem;
  }
  if (!HeaderOf(mem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return BlockResize(mem, bytes, zero, (flags & GMEM_MOVEABLE) == 0);
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  if (!mem) return nullptr;
  if (IsMoveableHandle(mem)) {
    MoveableTable& t = moveables();
    Moveable* m;
    {
      std::lock_guard guard(t.lock);
      m = FindMoveable(t, mem);
      if (m) t.live.erase(m);
    }
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return mem;
    }
    if (m->data) BlockFree(HeaderOf(m->data));
    delete m;
    return nullptr;
  }
  BlockHeader* h = HeaderOf(mem);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return mem;
  }
  BlockFree(h);
  return nullptr;
}

LPVOID GlobalLock(HGLOBAL mem) {
  if (IsMoveableHandle(mem)) {
    MoveableTable& t = moveables();
    std::lock_guard guard(t.lock);
    Moveable* m = FindMoveable(t, mem);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!m->data) {
      SetLastError(ERROR_DISCARDED);
      return nullptr;
    }
    ++m->locks;
    return m->data;
  }
  if (!HeaderOf(mem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return mem;
}

BOOL GlobalUnlock(HGLOBAL mem) {
  if (IsMoveableHandle(mem)) {
    MoveableTable& t = moveables();
    std::lock_guard guard(t.lock);
    Moveable* m = FindMoveable(t, mem);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (m->locks == 0) {
      SetLastError(ERROR_NOT_LOCKED);
      return FALSE;
    }
    if (--m->locks > 0) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
  }
  if (!HeaderOf(mem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(NO_ERROR);  // a fixed block has no lock count
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL mem) {
  if (IsMoveableHandle(mem)) {
    MoveableTable& t = moveables();
    std::lock_guard guard(t.lock);
    Moveable* m = FindMoveable(t, mem);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    return m->size;
  }
  BlockHeader* h = HeaderOf(mem);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return h->size;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags, bytes); }
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) { return GlobalReAlloc(mem, bytes, flags); }
HLOCAL LocalFree(HLOCAL mem) { return GlobalFree(mem); }
LPVOID LocalLock(HLOCAL mem) { return GlobalLock(mem); }
BOOL LocalUnlock(HLOCAL mem) { return GlobalUnlock(mem); }
SIZE_T LocalSize(HLOCAL mem) { return GlobalSize(mem); }

// --- Aligned blocks -----------------------------------------------------------------

void* _aligned_malloc(size_t size, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (size > kMaxBlock || alignment > kMaxBlock) {
    errno = ENOMEM;
    return nullptr;
  }
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  int rc = posix_memalign(&p, alignment, size ? size : 1);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return p;
}

void _aligned_free(void* block) { std::free(block); }

// --- Debugger output ----------------------------------------------------------------

void OutputDebugStringA(LPCSTR text) {
  if (!text || !DebugOutputOn()) return;
  WriteAll(text, std::strlen(text));
}

void OutputDebugStringW(LPCWSTR text) {
  if (!text || !DebugOutputOn()) return;
  std::string utf8 = caldre::Utf16ToUtf8(text);
  WriteAll(utf8.data(), utf8.size());
}
