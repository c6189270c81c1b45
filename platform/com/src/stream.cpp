// Streams in memory (CreateStreamOnHGlobal).
//
// A stream and its clones share one growable block; each has its own seek
// position. The block lives as long as any stream on it.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <objbase.h>

#include "internal.h"

namespace {

using caldre::com::detail::RefCounted;

// {6F1C2B4E-8A3D-4E59-9C27-1B5E3A7D9F10}: asks a stream whether it is one of ours.
constexpr IID kIidMemoryStream = {0x6F1C2B4E, 0x8A3D, 0x4E59, {0x9C, 0x27, 0x1B, 0x5E, 0x3A, 0x7D, 0x9F, 0x10}};

struct Block {
  std::mutex lock;
  std::vector<unsigned char> bytes;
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
    const uint64_t size = block_->bytes.size();
    ULONG n = 0;
    if (position_ < size) n = static_cast<ULONG>(std::min<uint64_t>(cb, size - position_));
    if (n) std::memcpy(pv, block_->bytes.data() + position_, n);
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
    if (end < position_ || end > block_->bytes.max_size()) return STG_E_MEDIUMFULL;
    try {
      if (end > block_->bytes.size()) block_->bytes.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    std::memcpy(block_->bytes.data() + position_, pv, cb);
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
      case STREAM_SEEK_END: base = static_cast<int64_t>(block_->bytes.size()); break;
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
    if (libNewSize.QuadPart > block_->bytes.max_size()) return STG_E_MEDIUMFULL;
    try {
      block_->bytes.resize(static_cast<size_t>(libNewSize.QuadPart));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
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
    pstatstg->cbSize.QuadPart = block_->bytes.size();
    pstatstg->grfMode = STGM_READWRITE;
    return S_OK;
  }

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

  std::shared_ptr<Block> block_;
  uint64_t position_;  // guarded by block_->lock
};

}  // namespace

STDAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL /*fDeleteOnRelease*/, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  // Streams over a caller's memory handle need the global-memory service.
  if (hGlobal) return E_INVALIDARG;
  auto block = std::make_shared<Block>();
  *ppstm = new (std::nothrow) MemoryStream(std::move(block));
  return *ppstm ? S_OK : E_OUTOFMEMORY;
}

STDAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  if (!pstm) return E_INVALIDARG;
  IUnknown* ours = nullptr;
  if (FAILED(pstm->QueryInterface(kIidMemoryStream, reinterpret_cast<void**>(&ours)))) return E_INVALIDARG;
  ours->Release();
  return E_NOTIMPL;
}
