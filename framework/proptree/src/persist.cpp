// Saving and loading configurations.
#include "proptree/persist.h"

#include "proptree/nodepath.h"
#include "proptree/valueparse.h"
#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

std::string Utf8(const std::u16string& t) {
  if (t.empty()) return {};
  std::string out(t.size() * 4 + 2, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

HRESULT LastError() {
  const DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

bool WriteAll(HANDLE h, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

}  // namespace

HRESULT NodeSaveToFile(CoXMLNode* node, const OLECHAR* fileName, bool utf16, std::u16string* textOut, bool rich,
                       const OLECHAR* header) {
  std::u16string text;
  HRESULT hr = NodeSaveText(node, &text, 0, rich);
  if (FAILED(hr)) return hr;
  if (fileName && *fileName) {
    if (text.empty()) return E_UNEXPECTED;
    FileHandle f(CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!f.ok()) return LastError();
    const std::u16string head = header ? header : u"";
    bool ok = true;
    if (utf16) {
      std::vector<uint8_t> bytes;
      bytes.reserve(2 * (head.size() + text.size()));
      for (const std::u16string* part : std::initializer_list<const std::u16string*>{&head, &text}) {
        for (char16_t c : *part) {
          bytes.push_back(static_cast<uint8_t>(c));
          bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
      }
      ok = WriteAll(f.get(), bytes.data(), bytes.size());
    } else {
      const std::string h8 = Utf8(head);
      const std::string t8 = Utf8(text);
      ok = WriteAll(f.get(), h8.data(), h8.size()) && WriteAll(f.get(), t8.data(), t8.size());
    }
    // A short write loses the configuration: report it.
    if (!ok) return LastError();
  }
  if (textOut) *textOut = std::move(text);
  return S_OK;
}

HRESULT FileReadToBlob(std::vector<uint8_t>& block, size_t* size, const OLECHAR* fileName, size_t extra, size_t limit) {
  if (size) *size = 0;
  FileHandle f(CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return LastError();
  LARGE_INTEGER fileSize{};
  if (!GetFileSizeEx(f.get(), &fileSize)) return LastError();
  const uint64_t total = static_cast<uint64_t>(fileSize.QuadPart);
  const uint64_t want = limit == 0 ? total : std::min<uint64_t>(total, limit);
  if (want > (uint64_t{1} << 40)) return E_OUTOFMEMORY;
  try {
    block.assign(static_cast<size_t>(want) + extra, 0);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  size_t done = 0;
  while (done < want) {
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(want - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(f.get(), block.data() + done, chunk, &got, nullptr)) return LastError();
    if (got == 0) break;
    done += got;
  }
  if (size) *size = done;
  return S_OK;
}

HRESULT NodeFileLoad(CoXMLNode* node, const OLECHAR* fileName, NodeReadMaker* maker) {
  std::vector<uint8_t> block;
  size_t size = 0;
  HRESULT hr = FileReadToBlob(block, &size, fileName, 2, 0);
  if (FAILED(hr)) return hr;
  const std::u16string text = TextBytesToString(block.data(), size);
  if (text.empty()) return E_INVALIDARG;
  return NodeParseTextWith(node, text.c_str(), maker);
}

namespace {

// "scheme:" at the start of a text (letters, digits, "+", "-", "." after a
// letter, at least two characters so that a drive letter is none).
size_t SchemeLength(const OLECHAR* t) {
  if (!t || !((t[0] >= u'a' && t[0] <= u'z') || (t[0] >= u'A' && t[0] <= u'Z'))) return 0;
  size_t i = 1;
  for (; t[i]; ++i) {
    const OLECHAR c = t[i];
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' ||
                    c == u'-' || c == u'.';
    if (!ok) break;
  }
  return (t[i] == u':' && i >= 2) ? i : 0;
}

}  // namespace

HRESULT NodeLoadFile(CoXMLNode* node, const OLECHAR* pathOrUrl) {
  if (!node || !pathOrUrl || !*pathOrUrl) return E_INVALIDARG;
  const size_t scheme = SchemeLength(pathOrUrl);
  if (scheme == 0) return NodeFileLoad(node, pathOrUrl);
  if (!EqualNoCase(std::u16string_view(pathOrUrl, scheme), u"file")) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  std::u16string_view rest(pathOrUrl + scheme + 1);
  // "file://host/path": only the local host (empty or "localhost").
  if (rest.substr(0, 2) == u"//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find(u'/');
    const std::u16string_view host = rest.substr(0, slash);
    if (!host.empty() && !EqualNoCase(host, u"localhost")) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash);
  }
  // %XX escapes are bytes of UTF-8.
  const std::string bytes = Utf8(std::u16string(rest));
  std::string decoded;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && HexDigitValue(static_cast<unsigned char>(bytes[i + 1])) < 16 &&
        HexDigitValue(static_cast<unsigned char>(bytes[i + 2])) < 16) {
      decoded += static_cast<char>(HexDigitValue(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                   HexDigitValue(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else {
      decoded += bytes[i];
    }
  }
  std::u16string path(decoded.size() + 1, u'\0');
  const int n = decoded.empty() ? 0
                                : MultiByteToWideChar(CP_UTF8, 0, decoded.data(), static_cast<int>(decoded.size()),
                                                      path.data(), static_cast<int>(path.size()));
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (path.empty()) return E_INVALIDARG;
  return NodeFileLoad(node, path.c_str());
}

namespace {

XMLNodePtr ParamNode(const OLECHAR* params) {
  XMLNodePtr p(u"param", nullptr, nullptr);
  if (p && params && *params) NodeAttributesParse(p.Get(), params, nullptr, false, eKUT_Update, false);
  return p;
}

}  // namespace

HRESULT PersistSaveToFile(PersistHooks& hooks, const OLECHAR* object, const OLECHAR* fileName, const OLECHAR* saveParam) {
  if (!fileName || !*fileName) return E_INVALIDARG;
  XMLNodePtr param = ParamNode(saveParam);
  if (!param) return E_OUTOFMEMORY;
  NodeAttributeStringSet(param.Get(), u"path", fileName, false, true, -1);
  XMLNodePtr target = hooks.PersistNodeGet();
  if (!target) target = XMLNodePtr(u"m_config", nullptr, nullptr);
  if (!target) return E_OUTOFMEMORY;
  HRESULT hr = hooks.ObjectConfigSave(object, target.Get(), fileName, param.Get());
  if (FAILED(hr)) return hr;
  const bool header = NodeAttributeBoolGet(param.Get(), u"xml_header", false);
  const bool unicode = NodeAttributeBoolGet(param.Get(), u"unicode", false);
  return NodeSaveToFile(target.Get(), fileName, unicode, nullptr, false, header ? u"<?xml version=\"1.0\"?>\r\n" : nullptr);
}

HRESULT PersistSaveToString(PersistHooks& hooks, const OLECHAR* object, std::u16string* xml, const OLECHAR* saveParam) {
  if (!xml) return E_POINTER;
  XMLNodePtr param = ParamNode(saveParam);
  if (!param) return E_OUTOFMEMORY;
  bool found = false;
  const std::u16string path = NodeAttributeStringGet(param.Get(), u"path", nullptr, &found);
  HRESULT hr = hooks.ObjectConfigSaveText(object, xml, found ? path.c_str() : nullptr, param.Get());
  if (hr != E_NOTIMPL) return hr;
  XMLNodePtr target = hooks.PersistNodeGet();
  if (!target) target = XMLNodePtr(u"m_config", nullptr, nullptr);
  if (!target) return E_OUTOFMEMORY;
  hr = hooks.ObjectConfigSave(object, target.Get(), found ? path.c_str() : nullptr, param.Get());
  if (FAILED(hr)) return hr;
  return NodeSaveText(target.Get(), xml, 0, false);
}

HRESULT PersistLoad(PersistHooks& hooks, const OLECHAR* object, const OLECHAR* xmlOrFile, const OLECHAR* loadParam) {
  if (!xmlOrFile || !*xmlOrFile) return E_INVALIDARG;
  XMLNodePtr param = ParamNode(loadParam);
  XMLNodePtr target = hooks.PersistNodeGet();
  if (!target) target = XMLNodePtr(u"kv-root", nullptr, nullptr);
  if (!param || !target) return E_OUTOFMEMORY;
  std::u16string base;
  bool hasBase = false;
  if (GetFileAttributesW(xmlOrFile) == INVALID_FILE_ATTRIBUTES) {
    HRESULT hr = NodeParseTextWith(target.Get(), xmlOrFile, hooks.PersistReadMaker());
    if (FAILED(hr)) return hr;
    base = NodeAttributeStringGet(param.Get(), u"path", nullptr, &hasBase);
  } else {
    HRESULT hr = NodeFileLoad(target.Get(), xmlOrFile, hooks.PersistReadMaker());
    if (FAILED(hr)) return hr;
    NodeAttributeStringSet(param.Get(), u"path", xmlOrFile, false, true, -1);
    base = xmlOrFile;
    hasBase = true;
  }
  return hooks.ObjectConfigLoad(object, target.Get(), hasBase ? base.c_str() : nullptr, param.Get());
}

}  // namespace XMLParse
