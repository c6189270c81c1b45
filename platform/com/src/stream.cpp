// Streams in memory (CreateStreamOnHGlobal).
//
// A stream and its clones share one global memory block (a moveable
// HGLOBAL) and its logical size; each has its own seek position. The block
// grows geometrically, so its GlobalSize may exceed the stream's size; Stat
// gives the stream's size. When the stream was made with fDeleteOnRelease
// the block is freed with the last stream on it.
#include <cstring>
#include <memory>
#include <mutex>

#include <objbase.h>

#include "internal.h"

namespace {

using caldre::com::detail::RefCounted;

// {6F1C2B4E-8A3D-4E59-9C27-1B5E3A7D9F10}: asks a stream for its block.
constexpr IID kIidMemoryStream = {0x6F1C2B4E, 0x8A3D, 0x4E59, {0x9C, 0x27, 0x1B, 0x5E, 0x3A, 0x7D, 0x9F, 0x10}};

struct Block {
  Block(HGLOBAL h, uint64_t sz, bool del) : handle(h), size(sz), deleteOnRelease(del) {}
  ~Block() {
    if (deleteOnRelease) GlobalFree(handle);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Makes room for at least bytes; the content is kept.
  HRESULT Reserve(uint64_t bytes) {
    const uint64_t capacity = GlobalSize(handle);
    if (bytes <= capacity) return S_OK;
    uint64_t grown = capacity < 256 ? 256 : capacity * 2;
    if (grown < bytes) grown = bytes;
    if (!GlobalReAlloc(handle, static_cast<SIZE_T>(grown), GMEM_MOVEABLE) &&
        !GlobalReAlloc(handle, static_cast<SIZE_T>(bytes), GMEM_MOVEABLE))
      return E_OUTOFMEMORY;
    return S_OK;
  }

  std::mutex lock;
  HGLOBAL handle;
  uint64_t size;  // the stream's size, not more than GlobalSize(handle)
  bool deleteOnRelease;
};

// The block's memory while it is locked.
class Locked {
 public:
  explicit Locked(HGLOBAL h) : h_(h), p_(static_cast<unsigned char*>(GlobalLock(h))) {}
  ~Locked() {
    if (p_) GlobalUnlock(h_);
  }
  unsigned char* get() const { return p_; }

 private:
  HGLOBAL h_;
  unsigned char* p_;
};

class MemoryStream final : public IStream, public RefCounted<MemoryStream> {
 public:
  explicit MemoryStream(std::shared_ptr<Block> block, uint64_t position = 0)
      : block_(std::move(block)), position_(position) {}

  CALDRE_COM_REFCOUNTED

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream ||
        riid == kIidMemoryStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> guard(block_->lock);
    const uint64_t size = block_->size;
    ULONG n = 0;
    if (position_ < size) n = static_cast<ULONG>(std::min<uint64_t>(cb, size - position_));
    if (n) {
      Locked mem(block_->handle);
      if (!mem.get()) return STG_E_READFAULT;
      std::memcpy(pv, mem.get() + position_, n);
    }
    position_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard<std::mutex> guard(block_->lock);
    const uint64_t end = position_ + cb;
    if (end < position_ || end > kMaxSize) return STG_E_MEDIUMFULL;
    HRESULT hr = Grow(end);
    if (FAILED(hr)) return hr;
    Locked mem(block_->handle);
    if (!mem.get()) return STG_E_WRITEFAULT;
    std::memcpy(mem.get() + position_, pv, cb);
    position_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard<std::mutex> guard(block_->lock);
    int64_t base;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(block_->size); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target;
    if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(target);
    if (plibNewPosition) plibNewPosition->QuadPart = position_;
    return S_OK;
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override {
    std::lock_guard<std::mutex> guard(block_->lock);
    if (libNewSize.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
    if (libNewSize.QuadPart > block_->size) return Grow(libNewSize.QuadPart);
    block_->size = libNewSize.QuadPart;
    return S_OK;
  }

  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                      ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!pstm) return STG_E_INVALIDPOINTER;
    uint64_t left = cb.QuadPart, read = 0, written = 0;
    unsigned char chunk[64 * 1024];
    HRESULT hr = S_OK;
    while (left > 0) {
      ULONG want = static_cast<ULONG>(std::min<uint64_t>(left, sizeof chunk));
      ULONG got = 0;
      hr = Read(chunk, want, &got);
      if (FAILED(hr) || got == 0) break;
      read += got;
      ULONG put = 0;
      hr = pstm->Write(chunk, got, &put);
      written += put;
      if (FAILED(hr)) break;
      if (put < got) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
      left -= got;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
  }

  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    std::memset(pstatstg, 0, sizeof *pstatstg);
    pstatstg->type = STGTY_STREAM;
    std::lock_guard<std::mutex> guard(block_->lock);
    pstatstg->cbSize.QuadPart = block_->size;
    pstatstg->grfMode = STGM_READWRITE;
    return S_OK;
  }

  HGLOBAL Handle() const { return block_->handle; }

  STDMETHODIMP Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    uint64_t position;
    {
      std::lock_guard<std::mutex> guard(block_->lock);
      position = position_;
    }
    *ppstm = new (std::nothrow) MemoryStream(block_, position);
    return *ppstm ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~MemoryStream() = default;
  friend class RefCounted<MemoryStream>;

  // The stream grows to end; bytes between its old size and end read as
  // zero. Called with the block's lock held.
  HRESULT Grow(uint64_t end) {
    if (end <= block_->size) return S_OK;
    HRESULT hr = block_->Reserve(end);
    if (FAILED(hr)) return hr;
    Locked mem(block_->handle);
    if (!mem.get()) return STG_E_WRITEFAULT;
    std::memset(mem.get() + block_->size, 0, static_cast<size_t>(end - block_->size));
    block_->size = end;
    return S_OK;
  }

  // Sizes beyond what a memory block may hold are refused.
  static constexpr uint64_t kMaxSize = uint64_t{1} << 40;

  std::shared_ptr<Block> block_;
  uint64_t position_;  // guarded by block_->lock
};

}  // namespace

STDAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  uint64_t size = 0;
  if (hGlobal) {
    // The stream starts with the block's content and size.
    SetLastError(ERROR_SUCCESS);
    size = GlobalSize(hGlobal);
    if (size == 0 && GetLastError() == ERROR_INVALID_HANDLE) return E_INVALIDARG;
  } else {
    hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
  }
  std::shared_ptr<Block> block;
  try {
    block = std::make_shared<Block>(hGlobal, size, fDeleteOnRelease != FALSE);
  } catch (const std::bad_alloc&) {
    if (fDeleteOnRelease) GlobalFree(hGlobal);
    return E_OUTOFMEMORY;
  }
  *ppstm = new (std::nothrow) MemoryStream(std::move(block));
  return *ppstm ? S_OK : E_OUTOFMEMORY;
}

STDAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  if (!pstm) return E_INVALIDARG;
  IStream* ours = nullptr;
  if (FAILED(pstm->QueryInterface(kIidMemoryStream, reinterpret_cast<void**>(&ours)))) return E_INVALIDARG;
  *phglobal = static_cast<MemoryStream*>(ours)->Handle();
  ours->Release();
  return S_OK;
}
