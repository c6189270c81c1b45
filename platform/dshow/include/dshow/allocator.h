// The sample allocator and its media samples:
// CMemoryAllocatorT<CBufferOnVirtualAlloc> hands out
// CComSampleObject<CMemoryAllocatorT<...>, CMediaSample> samples carved from
// one virtual-memory block per commit.
//
// States: Uninitialized, PropertiesNotSet, Decommitted, CommittedIdle (every
// buffer free), CommittedInUse, CommittedExhausted (callers found none free),
// DecommitPending (decommit asked while buffers are out). A committed
// allocator holds a reference to itself until every buffer is back after a
// decommit, so it outlives its samples. Callers that find no free buffer
// sleep on a semaphore without time-out; a released sample wakes them.
//
// Sizes are computed in 64 bits: a request whose adjusted buffer size does
// not fit a LONG is refused with VFW_E_SIZENOTSET, and a commit whose block
// would not fit the address space answers E_OUTOFMEMORY. The release
// notification (IMemAllocatorNotifyCallbackTemp::NotifyRelease) is called
// after the allocator lock is left, so a callback may call the allocator.
//
// Samples are constructed in place in pooled blocks: no allocation per
// delivered buffer once the pool has grown to the number of buffers.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include "dshow/mediatype.h"

// The allocator's own interface: the media type stamped on the next
// delivered sample.
struct IMemAllocatorEx : public IUnknown {
  STDMETHOD(SetPendingMediaType)(const AM_MEDIA_TYPE* type) = 0;

 protected:
  ~IMemAllocatorEx() = default;
};
CALDRE_DEFINE_UUID(IMemAllocatorEx, 0x6b1c3f3e, 0x3c7b, 0x4a8e, 0x9d, 0x61, 0x5e, 0x2a, 0x0f, 0x87, 0xc4, 0x93);

enum AllocatorState : int32_t {
  Uninitialized = 0,
  PropertiesNotSet = 1,
  Decommitted = 2,
  CommittedIdle = 3,
  CommittedInUse = 4,
  CommittedExhausted = 5,
  DecommitPending = 6,
};

// Buffers in one committed read-write virtual-memory block.
class CBufferOnVirtualAlloc {
 public:
  static bool AlignmentAccepted(LONG) { return true; }
  static void* Allocate(uint64_t size) {
    if (size > std::numeric_limits<SIZE_T>::max()) return nullptr;
    return VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  }
  static void Release(void* block) {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
  }
  static uint64_t Granularity() { return 65536; }
};

// The buffer store: one block, the buffers' addresses, and the free ones as
// a last-in-first-out stack (entries [0, free count) of the address array).
template <class Policy>
class CAllocatorBuffers {
 public:
  ~CAllocatorBuffers() { FreeAll(); }

  // Carves `props.cBuffers` buffers out of one new block.
  HRESULT Allocate(const ALLOCATOR_PROPERTIES& props) {
    uint64_t align = props.cbAlign < 1 ? 1 : static_cast<uint64_t>(props.cbAlign);
    if (align < 16) align = 16;
    FreeAll();
    const uint64_t count = static_cast<uint64_t>(props.cBuffers);
    auto* addrs = static_cast<BYTE**>(std::calloc(count, sizeof(BYTE*)));
    if (!addrs) return E_OUTOFMEMORY;
    const uint64_t span = static_cast<uint64_t>(props.cbPrefix) + static_cast<uint64_t>(props.cbBuffer);
    const uint64_t stride = (span + align - 1) / align * align;
    // count <= 2^31, stride < 2^33: no 64-bit overflow.
    uint64_t size = (count - 1) * stride + span;
    if (align > Policy::Granularity()) size += align - Policy::Granularity();
    BYTE* block = static_cast<BYTE*>(Policy::Allocate(size));
    if (!block) {
      std::free(addrs);
      return E_OUTOFMEMORY;
    }
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + align - 1) / align * align + props.cbPrefix;
    for (uint64_t i = 0; i < count; ++i) addrs[i] = reinterpret_cast<BYTE*>(first + i * stride);
    // The stack pops from the top: buffer 0 is handed out first.
    for (uint64_t i = 0; i < count / 2; ++i) std::swap(addrs[i], addrs[count - 1 - i]);
    m_base = block;
    m_addrs = addrs;
    m_count = static_cast<uint32_t>(count);
    m_free = m_count;
    return S_OK;
  }
  void FreeAll() {
    Policy::Release(m_base);
    std::free(m_addrs);
    m_base = nullptr;
    m_addrs = nullptr;
    m_count = m_free = 0;
  }
  BYTE* Pop() { return m_free ? m_addrs[--m_free] : nullptr; }
  void Push(BYTE* buffer) {
    if (m_free < m_count) m_addrs[m_free++] = buffer;
  }
  uint32_t FreeCount() const { return m_free; }
  bool AllFree() const { return m_free == m_count; }

 private:
  BYTE* m_base = nullptr;
  BYTE** m_addrs = nullptr;
  uint32_t m_count = 0;
  uint32_t m_free = 0;
};

// IMediaSample2 with the class-name query after the interface's slots.
struct IMediaSample2Wrapper : public IMediaSample2 {
  virtual const WCHAR* ClassNameGet() const = 0;

 protected:
  ~IMediaSample2Wrapper() = default;
};

// One media sample over an allocator buffer. Its IUnknown comes from
// CComSampleObject, which returns it to the allocator at its final release.
class ATL_NO_VTABLE CMediaSample : public IMediaSample2Wrapper,
                                   public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CMediaSample, &GUID_NULL> {
 public:
  static constexpr DWORD kMediaTimeValid = 0x20;
  static constexpr DWORD kFlagsSettable = 0x1DF;

  BEGIN_COM_MAP(CMediaSample)
  COM_INTERFACE_ENTRY(IMediaSample)
  COM_INTERFACE_ENTRY(IMediaSample2)
  END_COM_MAP()

  const WCHAR* ClassNameGet() const override { return u"CMediaSample"; }

  STDMETHODIMP GetPointer(BYTE** p) override {
    if (!p) return E_POINTER;
    *p = m_buffer;
    return m_buffer ? S_OK : E_FAIL;
  }
  STDMETHODIMP_(LONG) GetSize() override { return m_size; }
  STDMETHODIMP GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    if (!start || !stop) return E_INVALIDARG;
    if (m_flags & AM_SAMPLE_STOPVALID) {
      *start = m_start;
      *stop = m_stop;
      return S_OK;
    }
    if (!(m_flags & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
    *start = m_start;
    *stop = m_start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    if (!start) {
      m_flags &= ~static_cast<DWORD>(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
      m_start = m_stop = 0;
      return S_OK;
    }
    if (stop && *stop < *start) return E_INVALIDARG;
    if (stop) {
      m_stop = *stop;
      m_flags |= AM_SAMPLE_STOPVALID;
    } else {
      m_flags &= ~static_cast<DWORD>(AM_SAMPLE_STOPVALID);
      m_stop = 0;
    }
    m_start = *start;
    m_flags |= AM_SAMPLE_TIMEVALID;
    return S_OK;
  }
  STDMETHODIMP IsSyncPoint() override { return FlagTest(AM_SAMPLE_SPLICEPOINT); }
  STDMETHODIMP SetSyncPoint(BOOL b) override { return FlagSet(AM_SAMPLE_SPLICEPOINT, b); }
  STDMETHODIMP IsPreroll() override { return FlagTest(AM_SAMPLE_PREROLL); }
  STDMETHODIMP SetPreroll(BOOL b) override { return FlagSet(AM_SAMPLE_PREROLL, b); }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return m_actual; }
  STDMETHODIMP SetActualDataLength(LONG n) override {
    if (n > m_size || n < 0) return VFW_E_BUFFER_OVERFLOW;
    m_actual = n;
    return S_OK;
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** p) override {
    if (!p) return E_POINTER;
    if (m_flags & AM_SAMPLE_TYPECHANGED) {
      *p = MediaTypeCreateCopy(m_type);
      return *p ? S_OK : E_OUTOFMEMORY;
    }
    *p = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* type) override {
    MediaTypeDelete(m_type);
    m_type = nullptr;
    m_flags &= ~static_cast<DWORD>(AM_SAMPLE_TYPECHANGED);
    if (!type) return S_OK;
    m_type = MediaTypeCreateCopy(type);
    if (!m_type) return E_OUTOFMEMORY;
    m_flags |= AM_SAMPLE_TYPECHANGED;
    return S_OK;
  }
  STDMETHODIMP IsDiscontinuity() override { return FlagTest(AM_SAMPLE_DATADISCONTINUITY); }
  STDMETHODIMP SetDiscontinuity(BOOL b) override { return FlagSet(AM_SAMPLE_DATADISCONTINUITY, b); }
  STDMETHODIMP GetMediaTime(LONGLONG* start, LONGLONG* stop) override {
    if (!start || !stop) return E_INVALIDARG;
    if (m_flags & kMediaTimeValid) {
      *start = m_mediaStart;
      *stop = m_mediaStop;
      return S_OK;
    }
    *start = *stop = 0;
    return VFW_E_MEDIA_TIME_NOT_SET;
  }
  STDMETHODIMP SetMediaTime(LONGLONG* start, LONGLONG* stop) override {
    if (!start) {
      m_flags &= ~kMediaTimeValid;
      m_mediaStart = m_mediaStop = 0;
      return S_OK;
    }
    if (!stop || *stop < *start) return E_INVALIDARG;
    m_mediaStart = *start;
    m_mediaStop = *stop;
    m_flags |= kMediaTimeValid;
    return S_OK;
  }
  STDMETHODIMP GetProperties(DWORD size, BYTE* record) override {
    if (size == 0) return S_OK;
    if (!record) return E_POINTER;
    AM_SAMPLE2_PROPERTIES p{};
    p.cbData = size < sizeof p ? size : static_cast<DWORD>(sizeof p);
    p.dwTypeSpecificFlags = m_typeFlags;
    p.dwSampleFlags = m_flags & ~kMediaTimeValid;
    p.lActual = m_actual;
    p.tStart = m_start;
    p.tStop = m_stop;
    p.dwStreamId = m_streamId;
    p.pMediaType = (m_flags & AM_SAMPLE_TYPECHANGED) ? m_type : nullptr;
    p.pbBuffer = m_buffer;
    p.cbBuffer = m_size;
    std::memcpy(record, &p, p.cbData);
    return S_OK;
  }
  STDMETHODIMP SetProperties(DWORD size, const BYTE* record) override {
    constexpr size_t kEndFlags = offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags) + sizeof(DWORD);
    constexpr size_t kEndActual = offsetof(AM_SAMPLE2_PROPERTIES, lActual) + sizeof(LONG);
    constexpr size_t kEndStart = offsetof(AM_SAMPLE2_PROPERTIES, tStart) + sizeof(REFERENCE_TIME);
    constexpr size_t kEndStop = offsetof(AM_SAMPLE2_PROPERTIES, tStop) + sizeof(REFERENCE_TIME);
    constexpr size_t kEndStream = offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof(DWORD);
    constexpr size_t kEndType = offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) + sizeof(void*);
    constexpr size_t kEndBuffer = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) + sizeof(void*);
    constexpr size_t kEndSize = offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) + sizeof(LONG);
    if (size < 8) return S_OK;
    if (!record) return E_POINTER;
    AM_SAMPLE2_PROPERTIES p{};
    std::memcpy(&p, record, size < sizeof p ? size : sizeof p);
    const size_t n = size < p.cbData ? size : p.cbData;
    if (n > sizeof p) return E_INVALIDARG;
    const DWORD newFlags0 = n >= kEndFlags ? p.dwSampleFlags : (m_flags & ~kMediaTimeValid);
    if (n >= kEndFlags && (p.dwSampleFlags & ~kFlagsSettable)) return E_INVALIDARG;
    if (n < kEndStop && (newFlags0 & AM_SAMPLE_TIMEVALID) && !(m_flags & AM_SAMPLE_STOPVALID)) return E_INVALIDARG;
    if (n >= kEndBuffer && p.pbBuffer && p.pbBuffer != m_buffer) return E_INVALIDARG;
    if (n >= kEndSize && p.cbBuffer != 0 && p.cbBuffer != m_size) return E_INVALIDARG;
    if (n >= kEndSize && p.cbBuffer < p.lActual) return E_INVALIDARG;
    // An actual length is never taken beyond the sample's own buffer (or
    // below 0), whether or not the record also gives the buffer size.
    if (n >= kEndActual && (p.lActual < 0 || p.lActual > m_size)) return E_INVALIDARG;
    DWORD newFlags = newFlags0;
    AM_MEDIA_TYPE* copied = nullptr;
    bool replaceType = false;
    if (n >= kEndType) {
      if (p.pMediaType) {
        copied = MediaTypeCreateCopy(p.pMediaType);
        if (!copied) return E_OUTOFMEMORY;
        newFlags |= AM_SAMPLE_TYPECHANGED;
        replaceType = true;
      } else {
        newFlags &= ~static_cast<DWORD>(AM_SAMPLE_TYPECHANGED);
        MediaTypeDelete(m_type);
        m_type = nullptr;
      }
    } else if (!m_type) {
      newFlags &= ~static_cast<DWORD>(AM_SAMPLE_TYPECHANGED);
    }
    m_typeFlags = p.dwTypeSpecificFlags;
    if (n >= kEndFlags || replaceType || n >= kEndType) m_flags = newFlags | (m_flags & kMediaTimeValid);
    if (n >= kEndActual) m_actual = p.lActual;
    if (n >= kEndStart) m_start = p.tStart;
    if (n >= kEndStop) m_stop = p.tStop;
    if (n >= kEndStream) m_streamId = p.dwStreamId;
    if (replaceType) {
      MediaTypeDelete(m_type);
      m_type = copied;
    }
    return S_OK;
  }

 protected:
  HRESULT FlagTest(DWORD flag) const { return (m_flags & flag) ? S_OK : S_FALSE; }
  HRESULT FlagSet(DWORD flag, BOOL on) {
    if (on) m_flags |= flag;
    else m_flags &= ~flag;
    return S_OK;
  }

  BYTE* m_buffer = nullptr;
  LONG m_size = 0;
  LONG m_actual = 0;
  DWORD m_flags = 0;
  DWORD m_typeFlags = 0;
  AM_MEDIA_TYPE* m_type = nullptr;
  REFERENCE_TIME m_start = 0, m_stop = 0;
  LONGLONG m_mediaStart = 0, m_mediaStop = 0;
  DWORD m_streamId = 0;
};

// A sample of allocator A: its final release gives its buffer and its block
// back to the allocator.
template <class A, class Sample>
class CComSampleObject final : public Sample {
 public:
  CComSampleObject(A* allocator, BYTE* buffer, LONG size) {
    this->m_allocator = allocator;
    this->m_buffer = buffer;
    this->m_size = size;
  }
  ~CComSampleObject() { MediaTypeDelete(this->m_type); }

  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG l = this->InternalRelease();
    if (l == 0) m_allocator->SampleFinalRelease(this);
    return l;
  }
  BYTE* Buffer() const { return this->m_buffer; }

 private:
  A* m_allocator = nullptr;  // uncounted: the allocator outlives its samples
};

// The allocator's class-name query after the callback interface's slots.
template <class T>
class ATL_NO_VTABLE IMemAllocatorImpl : public IMemAllocatorCallbackTemp {
 public:
  virtual const WCHAR* ClassNameGet() const { return u"CMemoryAllocatorT"; }
};

template <class T, class Buffers, class Sample>
class ATL_NO_VTABLE CMemAllocBase : public IMemAllocatorImpl<T> {
 protected:
  Buffers m_store;
};

template <class Policy>
class ATL_NO_VTABLE CMemoryAllocatorT
    : public CMemAllocBase<CMemoryAllocatorT<Policy>, CAllocatorBuffers<Policy>, CMediaSample>,
      public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CMemoryAllocatorT<Policy>, &GUID_NULL>,
      public IMemAllocatorEx {
 public:
  typedef CComSampleObject<CMemoryAllocatorT<Policy>, CMediaSample> SampleObject;

  BEGIN_COM_MAP(CMemoryAllocatorT)
  COM_INTERFACE_ENTRY(IMemAllocator)
  COM_INTERFACE_ENTRY(IMemAllocatorCallbackTemp)
  COM_INTERFACE_ENTRY(IMemAllocatorEx)
  END_COM_MAP()

  CMemoryAllocatorT() { MediaTypeInit(&m_pending, GUID_NULL, GUID_NULL); }

  HRESULT FinalConstruct() {
    m_semaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!m_semaphore) return E_OUTOFMEMORY;
    m_state = PropertiesNotSet;
    return S_OK;
  }
  void FinalRelease() {
    if (m_semaphore) CloseHandle(m_semaphore);
    m_semaphore = nullptr;
    m_state = Uninitialized;
    PoolFree();
    this->m_store.FreeAll();
    m_notify.Release();
    MediaTypeFree(&m_pending);
  }

  // A new allocator with one reference.
  static HRESULT Create(IMemAllocator** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CComObject<CMemoryAllocatorT>* a = nullptr;
    HRESULT hr = CComObject<CMemoryAllocatorT>::CreateInstance(&a);
    if (FAILED(hr)) return hr;
    return a->QueryInterface(__uuidof(IMemAllocator), reinterpret_cast<void**>(out));
  }

  AllocatorState State() const { return m_state; }

  // IMemAllocator
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    if (!request || !actual) return E_POINTER;
    ObjectLockGuard lock(this);
    HRESULT hr = S_OK;
    switch (m_state) {
      case Uninitialized: hr = E_ABORT; break;
      case CommittedIdle:
      case CommittedInUse:
      case CommittedExhausted: hr = VFW_E_ALREADY_COMMITTED; break;
      case DecommitPending: hr = VFW_E_BUFFERS_OUTSTANDING; break;
      default: break;
    }
    ALLOCATOR_PROPERTIES adjusted = *request;
    if (SUCCEEDED(hr)) hr = Adjust(&adjusted);
    if (FAILED(hr)) {
      *actual = ALLOCATOR_PROPERTIES{};
      return hr;
    }
    m_props = adjusted;
    *actual = adjusted;
    if (m_state == PropertiesNotSet) m_state = Decommitted;
    return S_OK;
  }

  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override {
    if (!props) return E_POINTER;
    ObjectLockGuard lock(this);
    if (m_state == Uninitialized) return E_ABORT;
    if (m_state == PropertiesNotSet) return VFW_E_BUFFER_NOTSET;
    *props = m_props;
    return S_OK;
  }

  STDMETHODIMP Commit() override {
    ObjectLockGuard lock(this);
    switch (m_state) {
      case Uninitialized: return E_ABORT;
      case PropertiesNotSet: return E_FAIL;
      case Decommitted: {
        if (FAILED(PoolMake()) || FAILED(this->m_store.Allocate(m_props))) {
          PoolFree();
          return E_OUTOFMEMORY;
        }
        this->InternalAddRef();  // the self-reference: released when decommitted with every buffer back
        m_state = CommittedIdle;
        return S_OK;
      }
      case DecommitPending: m_state = this->m_store.FreeCount() ? CommittedInUse : CommittedExhausted; return S_OK;
      default: return S_OK;
    }
  }

  STDMETHODIMP Decommit() override {
    bool releaseSelf = false;
    {
      ObjectLockGuard lock(this);
      switch (m_state) {
        case Uninitialized: return E_ABORT;
        case PropertiesNotSet: return E_FAIL;
        case Decommitted: return S_OK;
        case DecommitPending: break;
        default: m_state = DecommitPending; break;
      }
      if (this->m_store.AllFree()) {
        m_state = Decommitted;
        releaseSelf = true;
      }
      WakeWaiting();
    }
    if (releaseSelf) SelfRelease();
    return S_OK;
  }

  STDMETHODIMP GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    for (;;) {
      {
        ObjectLockGuard lock(this);
        switch (m_state) {
          case Uninitialized: return E_ABORT;
          case PropertiesNotSet: return VFW_E_BUFFER_NOTSET;
          case Decommitted:
          case DecommitPending: return VFW_E_NOT_COMMITTED;
          case CommittedIdle:
          case CommittedInUse: {
            BYTE* buffer = this->m_store.Pop();
            if (buffer) return Deliver(buffer, sample);
            if (m_state == CommittedIdle) return E_FAIL;
            m_state = CommittedExhausted;
            break;
          }
          default: break;
        }
        // CommittedExhausted
        if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
        ++m_waiting;
      }
      WaitForSingleObject(m_semaphore, INFINITE);
    }
  }

  STDMETHODIMP ReleaseBuffer(IMediaSample* sample) override {
    if (!sample) return E_POINTER;
    CComPtr<IMemAllocatorNotifyCallbackTemp> notify;
    bool releaseSelf = false;
    HRESULT hr;
    {
      ObjectLockGuard lock(this);
      hr = ReleaseBufferLocked(notify, &releaseSelf);
    }
    if (notify) notify->NotifyRelease();
    if (releaseSelf) SelfRelease();
    return hr;
  }

  // IMemAllocatorCallbackTemp
  STDMETHODIMP SetNotify(IMemAllocatorNotifyCallbackTemp* callback) override {
    ObjectLockGuard lock(this);
    m_notify = callback;
    return S_OK;
  }
  STDMETHODIMP GetFreeCount(LONG* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    ObjectLockGuard lock(this);
    switch (m_state) {
      case Uninitialized: return E_ABORT;
      case PropertiesNotSet: return VFW_E_BUFFER_NOTSET;
      case Decommitted:
      case DecommitPending: return VFW_E_NOT_COMMITTED;
      default: *count = static_cast<LONG>(this->m_store.FreeCount()); return S_OK;
    }
  }

  // IMemAllocatorEx
  STDMETHODIMP SetPendingMediaType(const AM_MEDIA_TYPE* type) override {
    ObjectLockGuard lock(this);
    return MediaTypeAssign(&m_pending, type);
  }

  // The final release of one of our samples (CComSampleObject).
  void SampleFinalRelease(SampleObject* sample) {
    CComPtr<IMemAllocatorNotifyCallbackTemp> notify;
    bool releaseSelf = false;
    this->InternalAddRef();
    {
      ObjectLockGuard lock(this);
      this->m_store.Push(sample->Buffer());
      ReleaseBufferLocked(notify, &releaseSelf);
      sample->~SampleObject();
      m_pool[m_poolFree++] = sample;
      if (m_state == DecommitPending && this->m_store.AllFree()) {
        m_state = Decommitted;
        releaseSelf = true;
      }
      WakeWaiting();
    }
    if (notify) notify->NotifyRelease();
    if (releaseSelf) SelfRelease();
    SelfRelease();
  }

 private:
  struct ObjectLockGuard {
    explicit ObjectLockGuard(CMemoryAllocatorT* a) : a_(a) { a_->Lock(); }
    ~ObjectLockGuard() { a_->Unlock(); }
    CMemoryAllocatorT* a_;
  };

  // Releases a reference through the outer object (the CComObject).
  void SelfRelease() { static_cast<IMemAllocator*>(this)->Release(); }

  // Request adjustment, in 64 bits.
  static HRESULT Adjust(ALLOCATOR_PROPERTIES* p) {
    if (!Policy::AlignmentAccepted(p->cbAlign)) return VFW_E_BADALIGN;
    int64_t align = p->cbAlign;
    if (align < 0 || align > (int64_t{1} << 30)) return VFW_E_BADALIGN;
    if (align == 0) align = 1;
    int64_t pow2 = 1;
    while (pow2 < align) pow2 <<= 1;
    align = pow2;
    if (p->cBuffers <= 0 || p->cbBuffer <= 0) return VFW_E_SIZENOTSET;
    if (p->cbPrefix < 0) return VFW_E_SIZENOTSET;
    const int64_t buffer = (int64_t{p->cbBuffer} + p->cbPrefix - 1) / align * align + align - p->cbPrefix;
    // A buffer and its prefix must each fit a LONG, as the samples and the
    // callers see them.
    if (buffer <= 0 || buffer + p->cbPrefix > std::numeric_limits<LONG>::max()) return VFW_E_SIZENOTSET;
    p->cbAlign = static_cast<LONG>(align);
    p->cbBuffer = static_cast<LONG>(buffer);
    return S_OK;
  }

  // Under the lock: the state transitions of a returned buffer.
  HRESULT ReleaseBufferLocked(CComPtr<IMemAllocatorNotifyCallbackTemp>& notify, bool* releaseSelf) {
    switch (m_state) {
      case CommittedIdle: break;
      case CommittedExhausted: m_state = CommittedInUse; [[fallthrough]];
      case CommittedInUse:
        if (this->m_store.AllFree()) m_state = CommittedIdle;
        break;
      case DecommitPending:
        if (this->m_store.AllFree()) {
          m_state = Decommitted;
          *releaseSelf = true;
        }
        break;
      default: return E_ABORT;
    }
    notify = m_notify;
    return S_OK;
  }

  HRESULT Deliver(BYTE* buffer, IMediaSample** out) {
    if (m_poolFree == 0 && FAILED(PoolGrow())) {
      this->m_store.Push(buffer);
      return E_OUTOFMEMORY;
    }
    void* block = m_pool[--m_poolFree];
    auto* s = new (block) SampleObject(this, buffer, m_props.cbBuffer);
    s->InternalAddRef();
    *out = static_cast<IMediaSample*>(s);
    if (MediaTypeIsSet(&m_pending)) {
      s->SetMediaType(&m_pending);
      MediaTypeReset(&m_pending);
    }
    m_state = CommittedInUse;
    return S_OK;
  }

  void WakeWaiting() {
    if (m_waiting) {
      ReleaseSemaphore(m_semaphore, static_cast<LONG>(m_waiting), nullptr);
      m_waiting = 0;
    }
  }

  // The pool of sample blocks: [0, free count) are free.
  HRESULT PoolMake() {
    PoolFree();
    const uint32_t n = static_cast<uint32_t>(m_props.cBuffers);
    m_pool = static_cast<void**>(std::calloc(n, sizeof(void*)));
    if (!m_pool) return E_OUTOFMEMORY;
    m_poolCapacity = n;
    for (uint32_t i = 0; i < n; ++i) {
      m_pool[i] = ::operator new(sizeof(SampleObject), std::nothrow);
      if (!m_pool[i]) return E_OUTOFMEMORY;
      m_poolBlocks = m_poolFree = i + 1;
    }
    return S_OK;
  }
  HRESULT PoolGrow() {
    if (m_poolBlocks == m_poolCapacity) {
      const uint32_t cap = m_poolCapacity ? m_poolCapacity * 2 : 1;
      void** grown = static_cast<void**>(std::realloc(m_pool, cap * sizeof(void*)));
      if (!grown) return E_OUTOFMEMORY;
      m_pool = grown;
      m_poolCapacity = cap;
    }
    void* block = ::operator new(sizeof(SampleObject), std::nothrow);
    if (!block) return E_OUTOFMEMORY;
    m_pool[m_poolFree++] = block;
    ++m_poolBlocks;
    return S_OK;
  }
  void PoolFree() {
    // Only free blocks are here: samples still out keep their blocks until
    // they come back (a committed allocator cannot be destroyed).
    for (uint32_t i = 0; i < m_poolFree; ++i) ::operator delete(m_pool[i]);
    std::free(m_pool);
    m_pool = nullptr;
    m_poolCapacity = m_poolBlocks = m_poolFree = 0;
  }

  AllocatorState m_state = Uninitialized;
  ALLOCATOR_PROPERTIES m_props{0, 0, 1, 0};
  HANDLE m_semaphore = nullptr;
  CComPtr<IMemAllocatorNotifyCallbackTemp> m_notify;
  void** m_pool = nullptr;
  uint32_t m_poolCapacity = 0, m_poolBlocks = 0, m_poolFree = 0;
  uint32_t m_waiting = 0;
  AM_MEDIA_TYPE m_pending;
};
