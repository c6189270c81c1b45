// Saving and loading configurations: files, strings, the hooks and the
// stream record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proptree/nodepath.h"
#include <atlbase.h>
#include <atlcom.h>
#include <combaseapi.h>

#include "proptree/persist.h"
#include "proptree/persistimpl.h"
#include "testsupport.h"

using namespace XMLParse;

namespace {

// A memory stream with the read, write and seek methods of a COM stream.
struct MemStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  HRESULT Read(void* out, ULONG n, ULONG* got) {
    const size_t k = std::min<size_t>(n, data.size() - std::min(pos, data.size()));
    std::memcpy(out, data.data() + pos, k);
    pos += k;
    if (got) *got = static_cast<ULONG>(k);
    return k < n ? S_FALSE : S_OK;
  }
  HRESULT Write(const void* in, ULONG n, ULONG* put) {
    if (data.size() < pos + n) data.resize(pos + n);
    std::memcpy(data.data() + pos, in, n);
    pos += n;
    if (put) *put = n;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) {
    const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(pos) : static_cast<int64_t>(data.size());
    pos = static_cast<size_t>(base + move.QuadPart);
    if (now) now->QuadPart = pos;
    return S_OK;
  }
};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(PersistRecord, ReadAndWrite) {
  MemStream s;
  ASSERT_EQ(PersistRecordWrite(&s, u"<a x='1'/>"), S_OK);
  ASSERT_EQ(PersistRecordWrite(&s, u""), S_OK);
  EXPECT_EQ(s.data.size(), 4u + 22u + 4u);
  s.pos = 0;
  std::u16string t;
  EXPECT_EQ(PersistRecordRead(&s, &t), S_OK);
  EXPECT_EQ(t, u"<a x='1'/>");
  EXPECT_EQ(PersistRecordRead(&s, &t), S_OK);
  EXPECT_EQ(t, u"");

  struct Bad {
    std::vector<uint8_t> bytes;
    HRESULT result;
  } bad[] = {
      {Bytes({1, 0, 0, 0, 0}), E_FAIL},                      // count 1
      {Bytes({3, 0, 0, 0, 'a', 0, 0}), E_FAIL},              // odd count
      {Bytes({6, 0, 0, 0, 'a', 0}), E_FAIL},                 // fewer bytes than announced
      {Bytes({4, 0, 0, 0, 'a', 0, 'b', 0}), E_FAIL},         // no terminator
      {Bytes({1, 0, 0x10, 0, 0, 0}), E_ACCESSDENIED},        // 0x100001 bytes
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), E_ACCESSDENIED},
      {Bytes({4, 0}), E_FAIL},                               // short count
  };
  for (const Bad& b : bad) {
    MemStream m;
    m.data = {9, 9, 9};
    m.data.insert(m.data.end(), b.bytes.begin(), b.bytes.end());
    m.pos = 3;
    EXPECT_EQ(PersistRecordRead(&m, &t), b.result);
    EXPECT_EQ(m.pos, 3u);  // moved back to where the record began
  }
  MemStream exact;
  exact.data = {0, 0, 0x10, 0};
  exact.data.resize(4 + 0x100000, 'a');
  exact.data[exact.data.size() - 1] = 0;
  exact.data[exact.data.size() - 2] = 0;
  EXPECT_EQ(PersistRecordRead(&exact, &t), S_OK);
  EXPECT_EQ(t.size(), 0x100000u / 2 - 1);
}

class Hooks : public PersistHooks {
 public:
  HRESULT saveResult = S_OK;
  std::u16string loadedName, loadedPath, paramPath;
  HRESULT ObjectConfigSave(const OLECHAR*, CoXMLNode* target, const OLECHAR* path, CoXMLNode* param) override {
    if (FAILED(saveResult)) return saveResult;
    NodeAttributeStringSet(target, u"v", u"\u00E9t\u00E9");
    NodeAttributeStringSet(target, u"base", path ? path : u"(none)");
    paramPath = NodeAttributeStringGet(param, u"path");
    return S_OK;
  }
  HRESULT ObjectConfigLoad(const OLECHAR*, CoXMLNode* loaded, const OLECHAR* path, CoXMLNode*) override {
    loadedName = loaded->NodeNameCopy();
    loadedPath = path ? path : u"(none)";
    return NodeAttributeHave(loaded, u"v") ? S_OK : S_FALSE;
  }
};

std::vector<uint8_t> ReadFileBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Persist, FilesStringsAndParameters) {
  const std::string dir = caldre::test::MakeTempDir("persist");
  const std::u16string file = W(dir + "/config.xml");
  Hooks h;
  struct Case {
    const char16_t* params;
    std::vector<uint8_t> start;
  } cases[] = {
      {u"", Bytes({'<', 'm', '_'})},
      {u"unicode=true", Bytes({'<', 0, 'm', 0})},
      {u"xml_header=1", Bytes({'<', '?', 'x', 'm', 'l', ' ', 'v'})},
      {u"xml_header=true unicode=1", Bytes({'<', 0, '?', 0, 'x', 0})},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(PersistSaveToFile(h, nullptr, file.c_str(), c.params), S_OK);
    const std::vector<uint8_t> bytes = ReadFileBytes(dir + "/config.xml");
    ASSERT_GE(bytes.size(), c.start.size());
    EXPECT_TRUE(std::equal(c.start.begin(), c.start.end(), bytes.begin())) << std::string(c.params, c.params + 5);
    EXPECT_EQ(h.paramPath, file);
    ASSERT_EQ(PersistLoad(h, nullptr, file.c_str(), nullptr), S_OK);
    EXPECT_EQ(h.loadedName, u"m_config");
    EXPECT_EQ(h.loadedPath, file);
  }
  // UTF-8 file: "é" as two bytes, no byte-order mark.
  PersistSaveToFile(h, nullptr, file.c_str(), nullptr);
  const std::vector<uint8_t> utf8 = ReadFileBytes(dir + "/config.xml");
  const uint8_t e[] = {0xC3, 0xA9};
  EXPECT_NE(std::search(utf8.begin(), utf8.end(), std::begin(e), std::end(e)), utf8.end());
  EXPECT_NE(utf8[0], 0xEF);

  // A "path" from the parameters is kept; the file is still written.
  PersistSaveToFile(h, nullptr, file.c_str(), u"path=/elsewhere");
  EXPECT_EQ(h.paramPath, u"/elsewhere");

  std::u16string xml;
  EXPECT_EQ(PersistSaveToString(h, nullptr, &xml, u"xml_header=true unicode=true path=/p"), S_OK);
  EXPECT_EQ(xml.rfind(u"<m_config", 0), 0u);
  EXPECT_NE(xml.find(u"base='/p'"), std::u16string::npos);
  EXPECT_EQ(PersistSaveToString(h, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(PersistLoad(h, nullptr, xml.c_str(), u"path=/q"), S_OK);
  EXPECT_EQ(h.loadedPath, u"/q");

  EXPECT_EQ(PersistLoad(h, nullptr, W(dir + "/missing.xml").c_str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(PersistLoad(h, nullptr, u"", nullptr), E_INVALIDARG);
  EXPECT_EQ(PersistSaveToFile(h, nullptr, u"", nullptr), E_INVALIDARG);
  h.saveResult = E_ABORT;
  EXPECT_EQ(PersistSaveToFile(h, nullptr, W(dir + "/not-written.xml").c_str(), nullptr), E_ABORT);
  EXPECT_TRUE(ReadFileBytes(dir + "/not-written.xml").empty());
  EXPECT_NE(PersistSaveToFile(h = Hooks(), nullptr, W(dir + "/no/such/folder/x.xml").c_str(), nullptr), S_OK);
}

// A class with the persistence part over a configuration of its own.
class ATL_NO_VTABLE Configured : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IKPersistImpl<Configured> {
 public:
  BEGIN_COM_MAP(Configured)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IPersistStream)
  END_COM_MAP()

  std::u16string value = u"initial";
  void MakeDirty() { dirty_ = true; }
  XMLNodePtr PersistNodeGet() { return {}; }
  HRESULT ObjectConfigSave(const OLECHAR*, CoXMLNode* target, const OLECHAR*, CoXMLNode*) {
    NodeAttributeStringSet(target, u"value", value.c_str());
    return S_OK;
  }
  HRESULT ObjectConfigLoad(const OLECHAR*, CoXMLNode* loaded, const OLECHAR*, CoXMLNode*) {
    bool found = false;
    const std::u16string v = NodeAttributeStringGet(loaded, u"value", nullptr, &found);
    if (!found) return E_INVALIDARG;
    value = v;
    return S_OK;
  }
};

ULONGLONG StreamPos(IStream* s) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{};
  s->Seek(zero, STREAM_SEEK_CUR, &pos);
  return pos.QuadPart;
}

TEST(PersistStream, RecordsThroughComStreams) {
  CComObject<Configured>* object = nullptr;
  ASSERT_EQ(CComObject<Configured>::CreateInstance(&object), S_OK);
  CComPtr<IPersistStream> persist;
  ASSERT_EQ(object->QueryInterface(__uuidof(IPersistStream), reinterpret_cast<void**>(&persist)), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  object->MakeDirty();
  EXPECT_EQ(persist->IsDirty(), S_OK);
  CLSID id;
  EXPECT_EQ(persist->GetClassID(&id), E_NOTIMPL);

  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  object->value = u"it's <saved> & \"quoted\"";
  ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  ULARGE_INTEGER size{};
  EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
  EXPECT_EQ(StreamPos(stream) + 16 - 4 - 2, size.QuadPart);  // text bytes + 16; the record adds count and zero

  object->value = u"changed";
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(persist->Load(stream), S_OK);
  EXPECT_EQ(object->value, u"it's <saved> & \"quoted\"");

  // A malformed record leaves the stream where the record began.
  struct Bad {
    std::vector<uint8_t> bytes;
    HRESULT result;
  } bad[] = {{{1, 0, 0, 0, 0, 0}, E_FAIL}, {{1, 0, 0x10, 0}, E_ACCESSDENIED}, {{0, 0, 0, 0}, E_INVALIDARG}};
  for (const Bad& b : bad) {
    CComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    s->Write("xy", 2, nullptr);
    s->Write(b.bytes.data(), static_cast<ULONG>(b.bytes.size()), nullptr);
    LARGE_INTEGER two{};
    two.QuadPart = 2;
    s->Seek(two, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(persist->Load(s), b.result);
    if (b.result != E_INVALIDARG) {
      EXPECT_EQ(StreamPos(s), 2u);
    }
  }
  EXPECT_EQ(persist->Load(nullptr), E_POINTER);
  EXPECT_EQ(persist->Save(nullptr, FALSE), E_POINTER);

  CComPtr<IKPersist> kp;
  ASSERT_EQ(object->QueryInterface(__uuidof(IKPersist), reinterpret_cast<void**>(&kp)), S_OK);
  CComBSTR xml;
  ASSERT_EQ(kp->PersistSaveToString(nullptr, &xml, nullptr), S_OK);
  EXPECT_EQ(std::u16string(xml, SysStringLen(xml)).rfind(u"<m_config value=", 0), 0u);
  EXPECT_EQ(kp->PersistLoad(nullptr, CComBSTR(u"<m_config value='loaded'/>"), nullptr), S_OK);
  EXPECT_EQ(object->value, u"loaded");
}

TEST(Persist, NodeFilesBlocksAndFileUrls) {
  const std::string dir = caldre::test::MakeTempDir("nodefile");
  const std::u16string file = W(dir + "/a b.xml");
  XMLNodePtr n = XMLNodePtrFromText(u"<cfg v='\u00E9'><c/></cfg>", 3);
  std::u16string text;
  ASSERT_EQ(NodeSaveToFile(n.Get(), file.c_str(), false, &text, false, nullptr), S_OK);
  EXPECT_EQ(text, u"<cfg v='\u00E9'>\r\n\t<c/>\r\n</cfg>");
  // Without a file name only the text is made.
  std::u16string only;
  EXPECT_EQ(NodeSaveToFile(n.Get(), nullptr, false, &only), S_OK);
  EXPECT_EQ(only, text);
  // A text node has no text to write.
  XMLNodePtr tn;
  NodeTextCreate(&tn, u"t", nullptr);
  EXPECT_EQ(NodeSaveToFile(tn.Get(), W(dir + "/text.xml").c_str(), false), E_UNEXPECTED);

  struct Load {
    std::u16string name;
    HRESULT result;
  } loads[] = {
      {file, S_OK},
      {u"file://" + file, S_OK},
      {u"file://localhost" + W(dir) + u"/a%20b.xml", S_OK},
      {u"FILE:" + W(dir) + u"/a%20b.xml", S_OK},
      {u"file://elsewhere" + file, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
      {u"http://example.invalid/a.xml", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
      {W(dir) + u"/missing.xml", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {u"", E_INVALIDARG},
  };
  for (const Load& l : loads) {
    XMLNodePtr back(u"x", nullptr, nullptr);
    EXPECT_EQ(NodeLoadFile(back.Get(), l.name.c_str()), l.result) << std::string(l.name.begin(), l.name.end());
    if (l.result == S_OK) {
      EXPECT_EQ(NodeAttributeStringGet(back.Get(), u"v"), u"\u00E9");
      EXPECT_TRUE(NodeByPathGet(back.Get(), u"c"));
    }
  }

  // Blocks: the bytes (at most the limit) and zero bytes after them.
  struct Block {
    size_t extra, limit;
    size_t size;
  } blocks[] = {{0, 0, 0}, {2, 0, 0}, {2, 5, 5}, {0, 1000000, 0}};
  const std::vector<uint8_t> bytes = ReadFileBytes(dir + "/a b.xml");
  for (const Block& b : blocks) {
    std::vector<uint8_t> block(3, 0xEE);
    size_t size = 99;
    ASSERT_EQ(FileReadToBlob(block, &size, file.c_str(), b.extra, b.limit), S_OK);
    const size_t want = b.limit && b.limit < bytes.size() ? b.limit : bytes.size();
    EXPECT_EQ(size, want);
    ASSERT_EQ(block.size(), want + b.extra);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + static_cast<long>(want), bytes.begin()));
    EXPECT_TRUE(std::all_of(block.begin() + static_cast<long>(want), block.end(), [](uint8_t x) { return x == 0; }));
  }
  std::vector<uint8_t> block;
  size_t size = 7;
  EXPECT_EQ(FileReadToBlob(block, &size, W(dir + "/missing").c_str(), 0, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(size, 0u);
  // A file that decodes to nothing holds no element.
  std::ofstream(dir + "/empty.xml").close();
  XMLNodePtr e(u"e", nullptr, nullptr);
  EXPECT_EQ(NodeFileLoad(e.Get(), W(dir + "/empty.xml").c_str()), E_INVALIDARG);
}

}  // namespace
