// The asynchronous file source ("File Source (Async.)"): a file as a byte
// stream on one output pin that answers IAsyncReader. Its media type is
// MEDIATYPE_Stream with the container's subtype when a probe of the first
// bytes knows it (AVI, WAVE, MPEG program and transport streams, MPEG audio,
// ASF), else a null subtype. Reads are served on the caller's thread.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal.h"

namespace caldre::dshow {
namespace {

GUID ContainerSubtype(const uint8_t* head, int size, const std::string& name) {
  AVProbeData pd{};
  std::vector<uint8_t> buf(static_cast<size_t>(size) + AVPROBE_PADDING_SIZE, 0);
  std::memcpy(buf.data(), head, static_cast<size_t>(size));
  pd.buf = buf.data();
  pd.buf_size = size;
  pd.filename = name.c_str();
  int score = 0;
  const AVInputFormat* f = av_probe_input_format2(&pd, 1, &score);
  if (!f || !f->name) return GUID_NULL;
  const std::string n = f->name;
  if (n == "avi") return MEDIASUBTYPE_Avi;
  if (n == "wav") return MEDIASUBTYPE_WAVE;
  if (n == "mpeg") return MEDIASUBTYPE_MPEG2_PROGRAM;
  if (n == "mpegts") return MEDIASUBTYPE_MPEG2_TRANSPORT;
  if (n == "mp3") return MEDIASUBTYPE_MPEG1Audio;
  if (n == "asf") return MEDIASUBTYPE_Asf;
  return GUID_NULL;
}

class CAsyncReader;

class CAsyncOutputPin : public CPinWith<CBasePin, IAsyncReader> {
 public:
  CAsyncOutputPin(CAsyncReader* owner, IUnknown* unk, IBaseFilter* filter, CComAutoCriticalSection* lock)
      : CPinWith(unk, filter, lock, u"Output", PINDIR_OUTPUT), m_reader(owner) {}

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT MediaTypeAt(LONG index, CMediaType* mt) override;

  // IAsyncReader
  STDMETHODIMP RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props, IMemAllocator** out) override {
    if (!props || !out) return E_POINTER;
    *out = nullptr;
    CComPtr<IMemAllocator> a(preferred);
    if (!a) {
      const HRESULT hr = CDshowAllocator::Create(&a);
      if (FAILED(hr)) return hr;
    }
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = a->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    *out = a.Detach();
    return S_OK;
  }
  STDMETHODIMP Request(IMediaSample* sample, DWORD_PTR user) override;
  STDMETHODIMP WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) override;
  STDMETHODIMP SyncReadAligned(IMediaSample* sample) override;
  STDMETHODIMP SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
  STDMETHODIMP Length(LONGLONG* total, LONGLONG* available) override;
  STDMETHODIMP BeginFlush() override {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_flushingReads = true;
    m_queueWake.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_flushingReads = false;
    return S_OK;
  }

 private:
  CAsyncReader* m_reader;
  std::mutex m_queueLock;
  std::condition_variable m_queueWake;
  std::deque<std::pair<CComPtr<IMediaSample>, DWORD_PTR>> m_done;
  bool m_flushingReads = false;
};

class ATL_NO_VTABLE CAsyncReader : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CAsyncReader, &CLSID_AsyncReader>,
                                   public CBaseFilter<CAsyncReader>,
                                   public IBaseFilterImpl<CAsyncReader>,
                                   public IFileSourceFilter,
                                   public IAMFilterMiscFlags {
 public:
  BEGIN_COM_MAP(CAsyncReader)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY(IFileSourceFilter)
  COM_INTERFACE_ENTRY(IAMFilterMiscFlags)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    m_pin = std::make_unique<CAsyncOutputPin>(this, GetUnknown(), this, &m_stateLock);
    MediaTypeInit(&m_mt, MEDIATYPE_Stream, GUID_NULL);
    return S_OK;
  }
  void FinalRelease() {
    m_pin.reset();
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  }

  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    if (i != 0 || !m_loaded) return S_FALSE;
    *pin = m_pin.get();
    (*pin)->AddRef();
    return S_OK;
  }

  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

  STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
    if (m_loaded) return E_UNEXPECTED;
    HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f, &size)) {
      const DWORD e = GetLastError();
      CloseHandle(f);
      return HRESULT_FROM_WIN32(e);
    }
    m_file = f;
    m_size = size.QuadPart;
    m_fileName = name;
    if (mt) {
      MediaTypeAssign(&m_mt, mt);
    } else {
      uint8_t head[4096];
      const LONG n = static_cast<LONG>(std::min<LONGLONG>(m_size, sizeof head));
      if (n > 0 && SUCCEEDED(ReadAt(0, n, head)))
        m_mt.subtype = ContainerSubtype(head, n, caldre::Utf16ToUtf8(m_fileName));
    }
    m_loaded = true;
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    CComCritSecLock<CComAutoCriticalSection> lock(m_stateLock);
    if (!m_loaded) return S_OK;
    *name = DshowTaskText(m_fileName.c_str());
    if (!*name) return E_OUTOFMEMORY;
    if (mt) MediaTypeAssign(mt, &m_mt);
    return S_OK;
  }

  HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got = nullptr) {
    if (got) *got = 0;
    if (position < 0 || length < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_readLock);
    LARGE_INTEGER at{};
    at.QuadPart = position;
    if (!SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN)) return HRESULT_FROM_WIN32(GetLastError());
    LONG total = 0;
    while (total < length) {
      DWORD n = 0;
      if (!ReadFile(m_file, buffer + total, static_cast<DWORD>(length - total), &n, nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
      if (n == 0) break;
      total += static_cast<LONG>(n);
    }
    if (got) *got = total;
    return total == length ? S_OK : S_FALSE;
  }
  LONGLONG Size() const { return m_size; }
  const AM_MEDIA_TYPE& Type() const { return m_mt; }

 private:
  std::unique_ptr<CAsyncOutputPin> m_pin;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  LONGLONG m_size = 0;
  std::u16string m_fileName;
  CMediaType m_mt;
  bool m_loaded = false;
  std::mutex m_readLock;
};

HRESULT CAsyncOutputPin::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  const AM_MEDIA_TYPE& own = m_reader->Type();
  return mt->majortype == own.majortype && (mt->subtype == own.subtype || mt->subtype == GUID_NULL) ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::MediaTypeAt(LONG index, CMediaType* mt) {
  if (index != 0) return S_FALSE;
  return MediaTypeAssign(mt, &m_reader->Type());
}

STDMETHODIMP CAsyncOutputPin::SyncRead(LONGLONG position, LONG length, BYTE* buffer) {
  if (!buffer) return E_POINTER;
  return m_reader->ReadAt(position, length, buffer);
}

// A sample's times carry its byte range (times 10^7, as the contract has it).
STDMETHODIMP CAsyncOutputPin::SyncReadAligned(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = sample->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;
  const LONGLONG pos = start / 10000000;
  LONGLONG len = (stop - start) / 10000000;
  if (len > sample->GetSize()) len = sample->GetSize();
  BYTE* p = nullptr;
  hr = sample->GetPointer(&p);
  if (FAILED(hr)) return hr;
  LONG got = 0;
  hr = m_reader->ReadAt(pos, static_cast<LONG>(len), p, &got);
  if (FAILED(hr)) return hr;
  sample->SetActualDataLength(got);
  return hr;
}

STDMETHODIMP CAsyncOutputPin::Request(IMediaSample* sample, DWORD_PTR user) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_flushingReads) return VFW_E_WRONG_STATE;
  }
  const HRESULT hr = SyncReadAligned(sample);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_done.emplace_back(sample, user);
  m_queueWake.notify_all();
  return S_OK;
}

STDMETHODIMP CAsyncOutputPin::WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) {
  if (!sample || !user) return E_POINTER;
  *sample = nullptr;
  *user = 0;
  std::unique_lock<std::mutex> lock(m_queueLock);
  auto ready = [&] { return !m_done.empty() || m_flushingReads; };
  if (timeout == INFINITE) m_queueWake.wait(lock, ready);
  else m_queueWake.wait_for(lock, std::chrono::milliseconds(timeout), ready);
  if (m_done.empty()) return m_flushingReads ? VFW_E_WRONG_STATE : VFW_E_TIMEOUT;
  *sample = m_done.front().first.Detach();
  *user = m_done.front().second;
  m_done.pop_front();
  return S_OK;
}

STDMETHODIMP CAsyncOutputPin::Length(LONGLONG* total, LONGLONG* available) {
  if (!total || !available) return E_POINTER;
  *total = *available = m_reader->Size();
  return S_OK;
}

}  // namespace

HRESULT AsyncReaderCreate(REFCLSID, REFIID iid, void** out) {
  return CAsyncReader::_CreatorClass::CreateInstance(nullptr, iid, out);
}

}  // namespace caldre::dshow
