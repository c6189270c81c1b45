// Structured storage (compound files) over libgsf: StgOpenStorage reads a
// file's storages and streams, StgCreateDocfile writes one. Files go through
// the platform's file calls (Windows path rules); libgsf works on the bytes
// in memory. A read storage hands out streams in memory holding a copy of
// the stream's bytes; a written root keeps its streams in memory and writes
// the file when it is committed or released (an uncommitted change is written
// at the last release, as a direct-mode docfile would have it on disk).
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>
#include <win32/text.h>

extern "C" {
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
}

namespace {

// Compound files hold at most this much in one stream that we read: graph
// files and the like are small; a larger stream is refused, not loaded.
constexpr int64_t kMaxStreamBytes = int64_t{256} << 20;
constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

void GsfInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

HRESULT LastErrorHr() {
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return STG_E_FILENOTFOUND;
  if (e == ERROR_ACCESS_DENIED) return STG_E_ACCESSDENIED;
  return e ? HRESULT_FROM_WIN32(e) : STG_E_READFAULT;
}

HRESULT FileRead(const WCHAR* path, std::vector<uint8_t>* out) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return LastErrorHr();
  LARGE_INTEGER size{};
  HRESULT hr = S_OK;
  if (!GetFileSizeEx(f, &size)) hr = LastErrorHr();
  else if (size.QuadPart > kMaxFileBytes) hr = STG_E_INSUFFICIENTMEMORY;
  if (SUCCEEDED(hr)) {
    out->resize(static_cast<size_t>(size.QuadPart));
    size_t got = 0;
    while (got < out->size()) {
      DWORD n = 0;
      const DWORD ask = static_cast<DWORD>(std::min<size_t>(out->size() - got, 1u << 30));
      if (!ReadFile(f, out->data() + got, ask, &n, nullptr)) {
        hr = STG_E_READFAULT;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    out->resize(got);
  }
  CloseHandle(f);
  return hr;
}

HRESULT FileWrite(const std::u16string& path, const uint8_t* data, size_t size) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return LastErrorHr();
  HRESULT hr = S_OK;
  size_t put = 0;
  while (put < size) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(size - put, 1u << 30));
    if (!WriteFile(f, data + put, ask, &n, nullptr) || n == 0) {
      hr = STG_E_WRITEFAULT;
      break;
    }
    put += n;
  }
  CloseHandle(f);
  return hr;
}

// A memory stream holding a copy of `bytes`, positioned at the start.
HRESULT MemoryStream(const uint8_t* bytes, size_t size, IStream** out) {
  CComPtr<IStream> s;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
  if (FAILED(hr)) return hr;
  if (size) {
    ULONG put = 0;
    hr = s->Write(bytes, static_cast<ULONG>(size), &put);
    if (FAILED(hr)) return hr;
    if (put != size) return STG_E_MEDIUMFULL;
  }
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  *out = s.Detach();
  return S_OK;
}

// The whole content of a stream (from its start).
HRESULT StreamBytes(IStream* s, std::vector<uint8_t>* out) {
  STATSTG st{};
  HRESULT hr = s->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  if (st.cbSize.QuadPart > static_cast<ULONGLONG>(kMaxStreamBytes)) return STG_E_MEDIUMFULL;
  out->resize(static_cast<size_t>(st.cbSize.QuadPart));
  LARGE_INTEGER zero{}, keep{};
  ULARGE_INTEGER at{};
  s->Seek(keep, STREAM_SEEK_CUR, &at);
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  hr = out->empty() ? S_OK : s->Read(out->data(), static_cast<ULONG>(out->size()), &got);
  out->resize(got);
  LARGE_INTEGER back{};
  back.QuadPart = static_cast<LONGLONG>(at.QuadPart);
  s->Seek(back, STREAM_SEEK_SET, nullptr);
  return FAILED(hr) ? hr : S_OK;
}

bool NameValid(const OLECHAR* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const OLECHAR* p = name; *p; ++p, ++n) {
    if (*p == u'/' || *p == u'\\' || *p == u':' || *p == u'!') return false;
  }
  return n < 32;  // compound-file names: at most 31 characters
}

// Written content of one storage: its streams (kept as the streams handed
// out, read at the write) and sub-storages, in creation order.
struct WriteNode {
  std::vector<std::pair<std::u16string, CComPtr<IStream>>> streams;
  std::vector<std::pair<std::u16string, std::shared_ptr<WriteNode>>> storages;
  CLSID clsid = GUID_NULL;
};

class ATL_NO_VTABLE CStorage : public CComObjectRootEx<CComMultiThreadModel>, public IStorage {
 public:
  BEGIN_COM_MAP(CStorage)
  COM_INTERFACE_ENTRY(IStorage)
  END_COM_MAP()

  // A storage being read: `file` holds the bytes libgsf reads (shared by
  // every storage of the file).
  void InitRead(std::shared_ptr<std::vector<uint8_t>> file, GsfInfile* node) {
    m_file = std::move(file);
    m_in = node;
  }
  // A storage being written: the root knows the file's path.
  void InitWrite(std::shared_ptr<WriteNode> node, std::u16string rootPath) {
    m_out = std::move(node);
    m_path = std::move(rootPath);
  }

  void FinalRelease() {
    if (m_out && !m_path.empty() && m_dirty) WriteFile();
    if (m_in) g_object_unref(m_in);
  }

  STDMETHODIMP CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!m_out) return STG_E_ACCESSDENIED;
    if (!NameValid(name)) return STG_E_INVALIDNAME;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto& list = m_out->streams;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == name; });
    if (it != list.end() && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
    CComPtr<IStream> s;
    HRESULT hr = MemoryStream(nullptr, 0, &s);
    if (SUCCEEDED(hr)) {
      if (it != list.end()) it->second = s;
      else list.emplace_back(name, s);
      m_dirty = true;
      *out = s.Detach();
    }
    return hr;
  }

  STDMETHODIMP OpenStream(const OLECHAR* name, void*, DWORD, DWORD, IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!NameValid(name)) return STG_E_INVALIDNAME;
    if (m_out) {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      for (auto& e : m_out->streams)
        if (e.first == name) return e.second.CopyTo(out);
      return STG_E_FILENOTFOUND;
    }
    GsfInput* child = gsf_infile_child_by_name(m_in, caldre::Utf16ToUtf8(name).c_str());
    if (!child) return STG_E_FILENOTFOUND;
    if (IsStorage(child)) {
      g_object_unref(child);
      return STG_E_FILENOTFOUND;
    }
    const gsf_off_t size = gsf_input_size(child);
    if (size < 0 || size > kMaxStreamBytes) {
      g_object_unref(child);
      return STG_E_READFAULT;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const bool ok = size == 0 || gsf_input_read(child, static_cast<size_t>(size), bytes.data()) != nullptr;
    g_object_unref(child);
    if (!ok) return STG_E_READFAULT;
    return MemoryStream(bytes.data(), bytes.size(), out);
  }

  STDMETHODIMP CreateStorage(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!m_out) return STG_E_ACCESSDENIED;
    if (!NameValid(name)) return STG_E_INVALIDNAME;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto& list = m_out->storages;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == name; });
    if (it != list.end() && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
    auto node = std::make_shared<WriteNode>();
    if (it != list.end()) it->second = node;
    else list.emplace_back(name, node);
    m_dirty = true;
    return MakeWrite(node, {}, out);
  }

  STDMETHODIMP OpenStorage(const OLECHAR* name, IStorage*, DWORD, SNB, DWORD, IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!NameValid(name)) return STG_E_INVALIDNAME;
    if (m_out) {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      for (auto& e : m_out->storages)
        if (e.first == name) return MakeWrite(e.second, {}, out);
      return STG_E_FILENOTFOUND;
    }
    GsfInput* child = gsf_infile_child_by_name(m_in, caldre::Utf16ToUtf8(name).c_str());
    if (!child) return STG_E_FILENOTFOUND;
    if (!IsStorage(child)) {
      g_object_unref(child);
      return STG_E_FILENOTFOUND;
    }
    return MakeRead(m_file, GSF_INFILE(child), out);
  }

  STDMETHODIMP CopyTo(DWORD, const IID*, SNB, IStorage*) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP Commit(DWORD) override {
    if (!m_out) return S_OK;
    if (m_path.empty()) return S_OK;  // a sub-storage: written with its root
    return WriteFile();
  }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP DestroyElement(const OLECHAR*) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP RenameElement(const OLECHAR*, const OLECHAR*) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP SetClass(REFCLSID clsid) override {
    if (!m_out) return STG_E_ACCESSDENIED;
    m_out->clsid = clsid;
    m_dirty = true;
    return S_OK;
  }
  STDMETHODIMP SetStateBits(DWORD, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    *st = STATSTG{};
    st->type = STGTY_STORAGE;
    st->grfMode = m_out ? STGM_READWRITE : STGM_READ;
    if (m_in) {
      guint8 clsid[16];
      if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(m_in), clsid)) std::memcpy(&st->clsid, clsid, 16);
    } else if (m_out) {
      st->clsid = m_out->clsid;
    }
    return S_OK;
  }

  static HRESULT MakeRead(std::shared_ptr<std::vector<uint8_t>> file, GsfInfile* node, IStorage** out) {
    CComObject<CStorage>* s = nullptr;
    HRESULT hr = CComObject<CStorage>::CreateInstance(&s);
    if (FAILED(hr)) {
      g_object_unref(node);
      return hr;
    }
    s->InitRead(std::move(file), node);
    return s->QueryInterface(__uuidof(IStorage), reinterpret_cast<void**>(out));
  }
  static HRESULT MakeWrite(std::shared_ptr<WriteNode> node, std::u16string path, IStorage** out) {
    CComObject<CStorage>* s = nullptr;
    HRESULT hr = CComObject<CStorage>::CreateInstance(&s);
    if (FAILED(hr)) return hr;
    s->InitWrite(std::move(node), std::move(path));
    if (!s->m_path.empty()) s->m_dirty = true;  // a new file exists even when empty
    return s->QueryInterface(__uuidof(IStorage), reinterpret_cast<void**>(out));
  }

 private:
  static bool IsStorage(GsfInput* child) {
    // libgsf gives every entry of a compound file as an infile; a stream
    // answers -1 for its number of children.
    return GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
  }

  static HRESULT WriteNodeTo(GsfOutfile* dir, const WriteNode& node) {
    if (node.clsid != GUID_NULL)
      gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(dir), reinterpret_cast<const guint8*>(&node.clsid));
    for (auto& [name, stream] : node.streams) {
      std::vector<uint8_t> bytes;
      HRESULT hr = StreamBytes(stream, &bytes);
      if (FAILED(hr)) return hr;
      GsfOutput* child = gsf_outfile_new_child(dir, caldre::Utf16ToUtf8(name).c_str(), FALSE);
      if (!child) return STG_E_WRITEFAULT;
      const bool ok = bytes.empty() || gsf_output_write(child, bytes.size(), bytes.data());
      gsf_output_close(child);
      g_object_unref(child);
      if (!ok) return STG_E_WRITEFAULT;
    }
    for (auto& [name, sub] : node.storages) {
      GsfOutput* child = gsf_outfile_new_child(dir, caldre::Utf16ToUtf8(name).c_str(), TRUE);
      if (!child) return STG_E_WRITEFAULT;
      HRESULT hr = WriteNodeTo(GSF_OUTFILE(child), *sub);
      gsf_output_close(child);
      g_object_unref(child);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT WriteFile() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    GsfOutput* mem = gsf_output_memory_new();
    GsfOutfile* root = gsf_outfile_msole_new(mem);
    HRESULT hr = root ? WriteNodeTo(root, *m_out) : E_OUTOFMEMORY;
    if (root) {
      gsf_output_close(GSF_OUTPUT(root));
      g_object_unref(root);
    }
    if (!gsf_output_is_closed(mem)) gsf_output_close(mem);
    if (SUCCEEDED(hr)) {
      const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem));
      const gsf_off_t size = gsf_output_size(mem);
      hr = FileWrite(m_path, bytes, size > 0 ? static_cast<size_t>(size) : 0);
    }
    g_object_unref(mem);
    if (SUCCEEDED(hr)) m_dirty = false;
    return hr;
  }

  std::shared_ptr<std::vector<uint8_t>> m_file;
  GsfInfile* m_in = nullptr;
  std::shared_ptr<WriteNode> m_out;
  std::u16string m_path;
  bool m_dirty = false;
  std::recursive_mutex m_mutex;
};

}  // namespace

STDAPI StgOpenStorage(const WCHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved, IStorage** out) {
  (void)priority;
  (void)exclude;
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!name || !*name || reserved) return STG_E_INVALIDPARAMETER;
  if ((mode & 3) != STGM_READ) return STG_E_INVALIDFLAG;  // read-only: graph files are written whole
  GsfInitOnce();
  auto file = std::make_shared<std::vector<uint8_t>>();
  HRESULT hr = FileRead(name, file.get());
  if (FAILED(hr)) return hr;
  GsfInput* input = gsf_input_memory_new(file->data(), static_cast<gsf_off_t>(file->size()), FALSE);
  if (!input) return STG_E_INSUFFICIENTMEMORY;
  GError* err = nullptr;
  GsfInfile* root = gsf_infile_msole_new(input, &err);
  g_object_unref(input);
  if (err) g_error_free(err);
  if (!root) return STG_E_FILEALREADYEXISTS;  // what Windows answers for a file that is not a compound file
  return CStorage::MakeRead(std::move(file), root, out);
}

STDAPI StgCreateDocfile(const WCHAR* name, DWORD mode, DWORD reserved, IStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!name || !*name || reserved) return STG_E_INVALIDPARAMETER;
  if ((mode & 3) == STGM_READ) return STG_E_INVALIDFLAG;
  GsfInitOnce();
  if (!(mode & STGM_CREATE)) {
    const DWORD attr = GetFileAttributesW(name);
    if (attr != INVALID_FILE_ATTRIBUTES) return STG_E_FILEALREADYEXISTS;
  }
  std::u16string path(name);
  // Creates (truncates) the file now, so that an unwritable place fails here.
  HRESULT hr = FileWrite(path, nullptr, 0);
  if (FAILED(hr)) return hr;
  return CStorage::MakeWrite(std::make_shared<WriteNode>(), std::move(path), out);
}
