// Saving and loading configurations: node trees to and from files and XML
// strings, the persistence operations of a class over its save and load
// hooks, and the stream record (a 32-bit byte count, then UTF-16LE XML text
// with its terminating zero).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proptree/xmlnode.h"
#include "proptree/xmltext.h"

namespace XMLParse {

// Writes the node's text (indentation 0) as UTF-16LE or UTF-8, no byte-order
// mark, the header first when given. An empty file name only produces the
// text. E_UNEXPECTED when there is no text to write.
HRESULT NodeSaveToFile(CoXMLNode* node, const OLECHAR* fileName, bool utf16, std::u16string* text = nullptr,
                       bool rich = false, const OLECHAR* header = nullptr);
// Reads a file (any of the encodings of TextBytesToString) into the node.
HRESULT NodeFileLoad(CoXMLNode* node, const OLECHAR* fileName, NodeReadMaker* maker = nullptr);
// The same for a file name or a "file:" URL ("file:///folder/name.xml",
// %XX escapes decoded). Other URL schemes are not fetched:
// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
HRESULT NodeLoadFile(CoXMLNode* node, const OLECHAR* pathOrUrl);
// The bytes of a file (at most `limit`, 0: all) followed by `extra` zero
// bytes; `size` receives the number of bytes read.
HRESULT FileReadToBlob(std::vector<uint8_t>& block, size_t* size, const OLECHAR* fileName, size_t extra, size_t limit);

// The class side of persistence: what goes into a saved tree and what is
// done with a loaded one.
class PersistHooks {
 public:
  virtual ~PersistHooks() = default;
  // The class's own persistence node; empty: the operations use fresh nodes.
  virtual XMLNodePtr PersistNodeGet() { return {}; }
  virtual HRESULT ObjectConfigSave(const OLECHAR* object, CoXMLNode* target, const OLECHAR* path, CoXMLNode* param) = 0;
  virtual HRESULT ObjectConfigLoad(const OLECHAR* object, CoXMLNode* loaded, const OLECHAR* path, CoXMLNode* param) = 0;
  // The saved text made without a saved tree, for a class that can; E_NOTIMPL:
  // ObjectConfigSave and the tree's text.
  virtual HRESULT ObjectConfigSaveText(const OLECHAR* /*object*/, std::u16string* /*xml*/, const OLECHAR* /*path*/,
                                       CoXMLNode* /*param*/) {
    return E_NOTIMPL;
  }
  // The maker a loaded text is read through (null: plain nodes); the loaded
  // tree is then the hooks' to take apart.
  virtual NodeReadMaker* PersistReadMaker() { return nullptr; }
};

// Save parameters: "path", "xml_header" (bool), "unicode" (bool).
HRESULT PersistSaveToFile(PersistHooks& hooks, const OLECHAR* object, const OLECHAR* fileName, const OLECHAR* saveParam);
HRESULT PersistSaveToString(PersistHooks& hooks, const OLECHAR* object, std::u16string* xml, const OLECHAR* saveParam);
// `xmlOrFile`: a file name when such a file exists, else XML text.
HRESULT PersistLoad(PersistHooks& hooks, const OLECHAR* object, const OLECHAR* xmlOrFile, const OLECHAR* loadParam);

// Largest text a stream record may announce.
inline constexpr uint32_t kPersistRecordMaxBytes = 0x100000;

// Reads one record from a stream with the IStream methods Read and Seek.
// E_FAIL for a short or malformed record (a count of 1, missing bytes, a
// non-zero terminator), E_ACCESSDENIED for a count above 1 MiB; on failure
// the stream is moved back to where the record began.
template <class Stream>
HRESULT PersistRecordRead(Stream* stream, std::u16string* text);
// Writes one record (count 0 and nothing else for an empty text).
template <class Stream>
HRESULT PersistRecordWrite(Stream* stream, const std::u16string& text);

// --- implementation --------------------------------------------------------

template <class Stream>
HRESULT PersistRecordRead(Stream* stream, std::u16string* text) {
  if (!stream || !text) return E_POINTER;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER start{};
  HRESULT hr = stream->Seek(zero, 1 /* STREAM_SEEK_CUR */, &start);
  if (FAILED(hr)) return hr;
  auto fail = [&](HRESULT result) {
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(start.QuadPart);
    stream->Seek(back, 0 /* STREAM_SEEK_SET */, nullptr);
    return result;
  };
  uint8_t countBytes[4] = {};
  ULONG got = 0;
  hr = stream->Read(countBytes, 4, &got);
  if (FAILED(hr)) return fail(hr);
  if (got < 4) return fail(E_FAIL);
  const uint32_t n = static_cast<uint32_t>(countBytes[0]) | static_cast<uint32_t>(countBytes[1]) << 8 |
                     static_cast<uint32_t>(countBytes[2]) << 16 | static_cast<uint32_t>(countBytes[3]) << 24;
  text->clear();
  if (n == 0) return S_OK;
  if (n > kPersistRecordMaxBytes) return fail(E_ACCESSDENIED);
  if (n < 2 || (n & 1)) return fail(E_FAIL);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(n);
  } catch (...) {
    return fail(E_OUTOFMEMORY);
  }
  got = 0;
  hr = stream->Read(bytes.data(), n, &got);
  if (FAILED(hr)) return fail(hr);
  if (got < n || bytes[n - 1] != 0 || bytes[n - 2] != 0) return fail(E_FAIL);
  const size_t units = n / 2 - 1;
  text->resize(units);
  for (size_t i = 0; i < units; ++i) (*text)[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  // The text ends at its first zero unit.
  const size_t z = text->find(u'\0');
  if (z != std::u16string::npos) text->resize(z);
  return S_OK;
}

template <class Stream>
HRESULT PersistRecordWrite(Stream* stream, const std::u16string& text) {
  if (!stream) return E_POINTER;
  const uint64_t bytes = text.empty() ? 0 : 2 * static_cast<uint64_t>(text.size()) + 2;
  if (bytes > 0xFFFFFFFFu) return E_INVALIDARG;
  const uint32_t n = static_cast<uint32_t>(bytes);
  const uint8_t count[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 24)};
  HRESULT hr = stream->Write(count, 4, nullptr);
  if (FAILED(hr) || n == 0) return hr;
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return stream->Write(out.data(), n, nullptr);
}

}  // namespace XMLParse
