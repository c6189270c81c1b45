// Configuration from the settings store and the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proptree/nodepath.h"
#include "proptree/regconfig.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

const OLECHAR* kKey = u"Software\\Korvane\\Ondaxis\\KTest";

struct RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

RegValue Query(const OLECHAR* key, const OLECHAR* name) {
  RegValue v;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
  DWORD size = 0;
  if (RegQueryValueExW(h, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
    v.data.resize(size);
    RegQueryValueExW(h, name, nullptr, &v.type, v.data.data(), &size);
  } else {
    v.type = REG_NONE;
  }
  RegCloseKey(h);
  return v;
}

void Set(const OLECHAR* key, const OLECHAR* name, DWORD type, const void* data, DWORD size) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(h);
}

void SetSz(const OLECHAR* key, const OLECHAR* name, const std::u16string& s) {
  Set(key, name, REG_SZ, s.c_str(), static_cast<DWORD>((s.size() + 1) * 2));
}

uint64_t Number(const RegValue& v) {
  uint64_t n = 0;
  std::memcpy(&n, v.data.data(), std::min<size_t>(v.data.size(), 8));
  return n;
}

class Registry : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
};

TEST_F(Registry, NewMachineGetsTheDefaults) {
  XMLNodePtr node = XMLNodePtrFromText(
      u"a=1 b=text preview.type=2 neg=-5 big=0x0000000000000010 zero=0 lead=007 hex=0x10 wide=4294967296", 1);
  EXPECT_EQ(LoadFromRegistry(node.Get(), HKEY_CURRENT_USER, kKey, true, false), S_OK);
  struct Case {
    const char16_t* name;
    DWORD type;
    uint64_t number;
  } cases[] = {{u"a", REG_DWORD, 1}, {u"b", REG_SZ, 0}, {u"preview.type", REG_DWORD, 2}, {u"neg", REG_SZ, 0},
               {u"big", REG_QWORD, 16},     {u"zero", REG_DWORD, 0},   {u"lead", REG_SZ, 0},
               {u"hex", REG_SZ, 0},         {u"wide", REG_SZ, 0}};
  for (const Case& c : cases) {
    const RegValue v = Query(kKey, c.name);
    EXPECT_EQ(v.type, c.type);
    if (c.type != REG_SZ) {
      EXPECT_EQ(Number(v), c.number);
    }
  }
}

TEST_F(Registry, ValuesKeepTheirTypesOnTheRoundTrip) {
  const DWORD allOnes = 0xFFFFFFFF;
  const DWORD high = 0x80000000;
  const uint64_t q = 5000000000ull;
  const uint64_t qSmall = 7;
  Set(kKey, u"d", REG_DWORD, &allOnes, 4);
  Set(kKey, u"h", REG_DWORD, &high, 4);
  Set(kKey, u"q", REG_QWORD, &q, 8);
  Set(kKey, u"qs", REG_QWORD, &qSmall, 8);
  SetSz(kKey, u"s", u"hello");
  SetSz(kKey, u"num", u"12");
  Set(kKey, u"bin", REG_BINARY, "xy", 2);
  Set(kKey, u"multi", REG_MULTI_SZ, u"a\0b\0", 10);
  XMLNodePtr node(u"cfg", nullptr, nullptr);
  LoadFromRegistry(node.Get(), HKEY_CURRENT_USER, kKey, true, false);
  struct Case {
    const char16_t* name;
    const char16_t* text;
    DWORD type;  // after the write-back
    uint64_t number;
  } cases[] = {
      {u"d", u"-1", REG_DWORD, 0xFFFFFFFF},      {u"h", u"-2147483648", REG_DWORD, 0x80000000},
      {u"q", u"5000000000", REG_QWORD, q},       {u"qs", u"7", REG_QWORD, 7},
      {u"s", u"hello", REG_SZ, 0},               {u"num", u"12", REG_SZ, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodeAttributeStringGet(node.Get(), c.name), c.text);
    const RegValue v = Query(kKey, c.name);
    EXPECT_EQ(v.type, c.type);
    if (c.type != REG_SZ) {
      EXPECT_EQ(Number(v), c.number);
    }
  }
  EXPECT_FALSE(NodeAttributeHave(node.Get(), u"bin"));
  EXPECT_FALSE(NodeAttributeHave(node.Get(), u"multi"));
  EXPECT_EQ(Query(kKey, u"bin").type, static_cast<DWORD>(REG_BINARY));
}

TEST_F(Registry, LongNamesPathModeAndDefaultValue) {
  const std::u16string longName(600, u'n');
  SetSz(kKey, longName.c_str(), u"long");
  SetSz(kKey, u"zz", u"after");
  SetSz(kKey, u"", u"never read");
  XMLNodePtr node(u"cfg", nullptr, nullptr);
  LoadFromRegistry(node.Get(), HKEY_CURRENT_USER, kKey, false, false);
  EXPECT_EQ(NodeAttributeStringGet(node.Get(), longName.c_str()), u"long");
  EXPECT_EQ(NodeAttributeStringGet(node.Get(), u"zz"), u"after");
  EXPECT_EQ(node->AttributeCount(), 2);

  const std::u16string sub = std::u16string(kKey) + u"\\Decode";
  SetSz(sub.c_str(), u"WAV", u"child text");
  SetSz(sub.c_str(), u"MP3", u"no such child");
  SetSz(sub.c_str(), u"WAV.ffmpeg", u"1");
  SetSz(sub.c_str(), u"OGG.x.y", u"2");
  XMLNodePtr table = XMLNodePtrFromText(u"<decode><WAV/></decode>", 3);
  LoadFromRegistry(table.Get(), HKEY_CURRENT_USER, sub.c_str(), true, true);
  std::u16string t;
  NodeByPathGet(table.Get(), u"wav")->NodeTextGet(0, &t);
  EXPECT_EQ(t, u"child text");
  EXPECT_FALSE(NodeByPathGet(table.Get(), u"MP3"));
  EXPECT_EQ(NodeAttributeStringGet(table.Get(), u"WAV::ffmpeg"), u"1");
  EXPECT_EQ(NodeAttributeStringGet(table.Get(), u"OGG::x::y"), u"2");
  EXPECT_EQ(Query(sub.c_str(), u"WAV.ffmpeg").type, static_cast<DWORD>(REG_SZ));  // stays a string
}

class FakeStore : public ConfigSettingsStore {
 public:
  HRESULT loadResult = S_OK;
  std::u16string stored;
  int saves = 0;
  HRESULT LoadSettings(const OLECHAR*, std::u16string* list) override {
    *list = stored;
    return loadResult;
  }
  HRESULT SaveSettings(const OLECHAR*, const OLECHAR* list) override {
    stored = list;
    ++saves;
    return S_OK;
  }
};

TEST_F(Registry, SettingsStoreComesFirst) {
  struct Case {
    HRESULT load;
    const char* stored;        // before
    const char* node;          // the node's attributes after
    const char* storedAfter;   // the store after
    bool registryWritten;
  } cases[] = {
      {S_OK, " a='9' c::d='1'", "<cfg a='9' b='2'><c d='1'/></cfg>", " a='9' b='2'", false},
      {S_FALSE, " b='7'", "<cfg a='5' b='7'/>", " b='7'", true},
      {E_FAIL, " a='9' keep='1'", "<cfg a='1' b='2'/>", " a='9' keep='1'", false},
      {E_NOINTERFACE, "", "<cfg a='5' b='2'/>", "", true},
  };
  for (const Case& c : cases) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    const DWORD five = 5;
    Set(kKey, u"a", REG_DWORD, &five, 4);
    FakeStore store;
    store.loadResult = c.load;
    store.stored = std::u16string(c.stored, c.stored + std::strlen(c.stored));
    XMLNodePtr node = XMLNodePtrFromText(u"a=1 b=2", 1);
    node->NodeNameSet(u"cfg");
    EXPECT_EQ(LoadFromRegistry(node.Get(), HKEY_CURRENT_USER, kKey, true, false, &store), S_OK);
    std::u16string xml;
    NodeWriteXml(node.Get(), xml, -1);
    EXPECT_EQ(std::string(xml.begin(), xml.end()), c.node);
    EXPECT_EQ(std::string(store.stored.begin(), store.stored.end()), c.storedAfter);
    EXPECT_EQ(Query(kKey, u"b").type != REG_NONE, c.registryWritten);
  }
}

TEST_F(Registry, WriteBackOfAWholeTree) {
  XMLNodePtr node = XMLNodePtrFromText(u"<cfg r='1'>root text<a x='1'>a text<b y='two'/></a><c/></cfg>", 3);
  EXPECT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, u""), S_OK);
  struct Case {
    const char16_t* name;
    DWORD type;
    const char16_t* text;  // REG_SZ
    uint64_t number;       // REG_DWORD
  } cases[] = {
      {u"", REG_SZ, u"root text", 0}, {u"r", REG_DWORD, nullptr, 1},     {u"a", REG_SZ, u"a text", 0},
      {u"a.x", REG_DWORD, nullptr, 1}, {u"a.b.y", REG_SZ, u"two", 0},     {u"c", REG_NONE, nullptr, 0},
      {u"a.b", REG_NONE, nullptr, 0},
  };
  for (const Case& c : cases) {
    const RegValue v = Query(kKey, c.name);
    EXPECT_EQ(v.type, c.type) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    if (c.type == REG_SZ) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v.data.data())), c.text);
    } else if (c.type == REG_DWORD) {
      EXPECT_EQ(Number(v), c.number);
    }
  }
  // Without a prefix only the node's own attributes (and its text).
  RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  EXPECT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, nullptr), S_OK);
  EXPECT_EQ(Query(kKey, u"r").type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(Query(kKey, u"a.x").type, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(Query(kKey, u"a").type, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(RegistryWriteBack(nullptr, HKEY_CURRENT_USER, kKey, nullptr), E_POINTER);
  EXPECT_TRUE(FAILED(RegistryWriteBack(node.Get(), reinterpret_cast<HKEY>(0x1234), kKey, nullptr)));
  // Loading never fails, also without a node or a readable key.
  EXPECT_EQ(LoadFromRegistry(nullptr, HKEY_CURRENT_USER, kKey, true, false, nullptr), S_OK);
  EXPECT_EQ(LoadFromRegistry(node.Get(), reinterpret_cast<HKEY>(0x1234), kKey, true, false, nullptr), S_OK);
}

}  // namespace

namespace {

uint64_t KeyWritten(const OLECHAR* key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
  FILETIME t{};
  RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &t);
  RegCloseKey(h);
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// An object writes its settings back each time it is made: values the key
// holds already (same type, same bytes) are not written again, and every
// value that differs in any way is.
TEST_F(Registry, WriteBackWritesOnlyWhatChanged) {
  const char16_t* tree = u"<cfg n='7' big='0x0000000123456789' s='text' e='%HOME%' p='abc'>own text</cfg>";
  XMLNodePtr node = XMLNodePtrFromText(tree, 3);
  const DWORD expand = REG_EXPAND_SZ;
  Set(kKey, u"e", expand, u"%HOME%", 14);
  ASSERT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, u""), S_OK);
  const uint64_t written = KeyWritten(kKey);
  ASSERT_NE(written, 0u);
  ASSERT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, u""), S_OK);
  EXPECT_EQ(KeyWritten(kKey), written) << "an unchanged write-back wrote";
  EXPECT_EQ(Query(kKey, u"e").type, expand);

  struct Case {
    const char16_t* name;
    const char16_t* value;
    DWORD type;
  } cases[] = {
      {u"n", u"8", REG_DWORD},          // another number
      {u"big", u"0x0000000123456788", REG_QWORD},
      {u"s", u"texts", REG_SZ},         // the old text is a prefix of the new
      {u"p", u"ab", REG_SZ},            // the new text is a prefix of the old
      {u"e", u"%HOME%x", REG_EXPAND_SZ},
  };
  for (const Case& c : cases) {
    const std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    const uint64_t before = KeyWritten(kKey);
    NodeAttributeStringSet(node.Get(), c.name, c.value, true, false, -1);
    ASSERT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, u""), S_OK);
    const RegValue v = Query(kKey, c.name);
    EXPECT_EQ(v.type, c.type) << label;
    if (c.type == REG_SZ || c.type == REG_EXPAND_SZ) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v.data.data())), c.value) << label;
    }
    EXPECT_NE(KeyWritten(kKey), before) << label;
  }
  // A value whose type differs is written, though its text reads the same.
  const DWORD asText = REG_SZ;
  Set(kKey, u"n", asText, u"8", 4);
  NodeAttributeStringSet(node.Get(), u"n", u"8", true, false, -1);
  ASSERT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, u""), S_OK);
  EXPECT_EQ(Query(kKey, u"n").type, asText) << "a text value stays text";
  // The node's own text.
  const uint64_t before = KeyWritten(kKey);
  node->NodeTextSet(u"other text");
  ASSERT_EQ(RegistryWriteBack(node.Get(), HKEY_CURRENT_USER, kKey, u""), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Query(kKey, u"").data.data())), u"other text");
  EXPECT_NE(KeyWritten(kKey), before);
}

}  // namespace
