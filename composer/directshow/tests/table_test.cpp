// The decoder table: Find by a table of names (extensions, schemes, query
// strings, image names, content signatures), the signature rule with its
// 64-bit offsets, the registry overlay, CreateFilterByName forms, and the
// texts of identifiers and failed graph-building steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <dshow.h>
#include <proptree/nodepath.h>

#include "directshow/decodeparser.h"
#include "directshow/filechain.h"
#include "directshow/graphutil.h"
#include "mediacheck.h"
#include "testsupport.h"

namespace {

std::u16string W(const std::string& s) { return caldre::Utf8ToUtf16(s); }

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

std::u16string EntryName(const XMLParse::XMLNodePtr& node) { return node ? node->NodeNameCopy() : u""; }

class DecodeTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ComApartment com;
    ASSERT_TRUE(SUCCEEDED(DecodeParser().Update(false, u"Software\\Caldre\\DirectShowTest")));
  }
  std::string Write(const char* name, const std::string& bytes) {
    const std::string path = caldre::test::MakeTempDir("sig") + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(DecodeTable, FindByName) {
  struct Case {
    const char* name;
    const char* entry;
  } cases[] = {
      {"", "IMG"},
      {"BARS", "IMG"},
      {"black", "IMG"},
      {"c:\\media\\clip.WAV", "WAV"},
      {"/media/clip.mp3", "MP3"},
      {"/media/x.ts", "MPEG-TS"},
      {"/media/x.M2TS", "MPEG-TS-H264"},
      {"/media/x.mpg", "MPEG-PS"},
      {"/media/x.avi", "AVI"},
      {"/media/x.f4v", "F4V"},
      {"kvbridge://anything.mp4", "KVBRIDGE"},
      {"mms://host/stream", "ASF"},
      // scheme and extension first, then the scheme, never the extension alone
      {"http://host/a.wmv?user=1", "ASF"},
      {"http://host/a.mp4", ""},
      {"/media/dir.v2/noext", ""},
      {"/media/x.unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryName(DecodeParser().Find(W(c.name).c_str())), W(c.entry));
  }
}

TEST_F(DecodeTable, FindBySignatureOfTheFile) {
  // Names without a known extension: the first 512 bytes decide.
  const std::string ps = Write("noext1", std::string("\x00\x00\x01\xBA", 4) + std::string(60, '\0'));
  const std::string mp4 = Write("noext2", std::string("\0\0\0\x18" "ftypisom", 12) + std::string(60, '\0'));
  const std::string avi = Write("noext3", std::string("RIFF\0\0\0\0AVI LIST", 16) + std::string(60, '\0'));
  const std::string shortFile = Write("noext4", std::string("\0\0\0\x18" "ftypis", 10));
  EXPECT_EQ(EntryName(DecodeParser().Find(W(ps).c_str())), u"MPEG-PS");
  EXPECT_EQ(EntryName(DecodeParser().Find(W(mp4).c_str())), u"MP4");
  EXPECT_EQ(EntryName(DecodeParser().Find(W(avi).c_str())), u"AVI");
  // "0x08:isom" needs bytes 8..11: a 10-byte file never matches it.
  EXPECT_EQ(EntryName(DecodeParser().Find(W(shortFile).c_str())), u"");
  EXPECT_EQ(EntryName(DecodeParser().Find(u"/nonexistent/file")), u"");
}

TEST(DecodeSignature, Rules) {
  const std::string head = std::string("\x00\x00\x01\xBA" "ABCDmp42", 12) + std::string(20, 'z');
  const auto* d = reinterpret_cast<const uint8_t*>(head.data());
  struct Case {
    const char16_t* token;
    size_t size;
    bool match;
  } cases[] = {
      {u"0x00:0x000001BA", head.size(), true},
      {u"0:0x000001BB", head.size(), false},
      {u"4:ABCD", head.size(), true},
      {u"4:ABCDEF", head.size(), true},  // four characters at most are compared
      {u"4:AB", head.size(), true},      // two letters compare two bytes
      {u"4:AX", head.size(), false},
      {u"0x08:mp42", head.size(), true},
      {u"010:mp42", head.size(), true},  // octal 8
      {u"8:mp42", 11, false},            // offset + 4 beyond the bytes read
      {u"9:", head.size(), false},       // an empty text compares one zero byte
      {u"-4:ABCD", head.size(), false},  // negative offsets are refused
      // offsets that wrapped in 32 bits: 2^32 + 4 is not offset 4
      {u"4294967300:ABCD", head.size(), false},
      {u"0x100000004:ABCD", head.size(), false},
      {u"18446744073709551620:ABCD", head.size(), false},  // beyond 64 bits
      {u"0x:ABCD", head.size(), false},
      {u"4x:ABCD", head.size(), false},
      {u"noColon", head.size(), false},
      {u"0:0x1000000000", head.size(), false},  // a value beyond 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.token));
    EXPECT_EQ(DecodeSignatureMatch(c.token, d, c.size), c.match);
  }
  const std::string zero("\x41\x41\x41\x41\x00\x41\x41\x41\x41\x41", 10);
  EXPECT_TRUE(DecodeSignatureMatch(u"4:", reinterpret_cast<const uint8_t*>(zero.data()), zero.size()));
}

TEST_F(DecodeTable, DefaultEntriesAndNodes) {
  XMLParse::XMLNodePtr fcc = DecodeParser().Child(u"FCC");
  ASSERT_TRUE(fcc);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(fcc.Get(), u"h264"),
            u"Korvane H.264/AVC Decoder, IVS H264 Decoder, Microsoft DTV-DVD Video Decoder");
  XMLParse::XMLNodePtr avi = DecodeParser().Find(u"a.avi");
  ASSERT_TRUE(avi);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(avi.Get(), u"XVID"), u"{64697678-0000-0010-8000-00AA00389B71}");
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(avi.Get(), u"Decode"), u"ffmpeg");
  EXPECT_TRUE(DecodeParser().Child(u"DV"));
  // Families naming filters carry the whole rule (a missing list present and
  // empty); the others the path and its parameters only.
  XMLParse::XMLNodePtr mp3 = DecodeParser().Find(u"a.mp3");
  ASSERT_TRUE(mp3);
  EXPECT_TRUE(XMLParse::NodeAttributeHave(mp3.Get(), u"VideoDecoder"));
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(mp3.Get(), u"VideoDecoder"), u"");
  XMLParse::XMLNodePtr asf = DecodeParser().Find(u"a.wmv");
  ASSERT_TRUE(asf);
  EXPECT_FALSE(XMLParse::NodeAttributeHave(asf.Get(), u"Splitter"));
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(asf.Get(), u"Parameters"), u"KVASFReader=0");
  EXPECT_EQ(ByteSwap32(0x000001BAu), 0xBA010000u);
  EXPECT_FALSE(DecodeParser().Child(u"ACM"));
  // A second update without force does nothing.
  EXPECT_EQ(DecodeParser().Update(false, u"Software\\Caldre\\DirectShowTest"), S_FALSE);
}

TEST_F(DecodeTable, RegistryOverlayReplacesAList) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Caldre\\TableTest\\Decode", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string list = u"Caldre Media Splitter";
  RegSetValueExW(key, u"MPEG-TS.Splitter", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                 static_cast<DWORD>((list.size() + 1) * 2));
  RegCloseKey(key);
  CDecodeParser table;
  ASSERT_EQ(table.Update(false, u"Software\\Caldre\\TableTest"), S_OK);
  XMLParse::XMLNodePtr ts = table.Find(u"x.ts");
  ASSERT_TRUE(ts);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(ts.Get(), u"Splitter"), list);
  // The merged table is written back: the key lists the whole table.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Caldre\\TableTest\\Decode", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR value[256];
  DWORD size = sizeof value, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"WAV.Splitter", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(DecodeTable, CreateFilterByNameForms) {
  struct Case {
    const char16_t* item;
    HRESULT result;
    const char16_t* name;  // the filter name after a role name of "splitter"
  } cases[] = {
      {u"avi splitter", S_OK, u"avi splitter"},
      {u"AVI Splitter", S_OK, u"AVI Splitter"},
      {u"{1B544C20-FD0B-11CE-8C63-00AA0044B51E}", S_OK, u"splitter - {1B544C20-FD0B-11CE-8C63-00AA0044B51E}"},
      {u"{not a class}", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"splitter"},
      // a class that is not a filter is never created from data
      {u"{E436EBB3-524F-11CE-9F53-0020AF0BA770}", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"splitter"},
      {u"No Such Filter", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"splitter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.item));
    CComPtr<IBaseFilter> filter;
    std::u16string name = u"splitter";
    EXPECT_EQ(DecodeParser().CreateFilterByName(c.item, &filter, &name), c.result);
    EXPECT_EQ(filter != nullptr, c.result == S_OK);
    EXPECT_EQ(name, c.name);
  }
  // A display name binds; extra characters after it do not.
  FilterNameBlock* block = nullptr;
  ASSERT_EQ(GetAllFilters(CLSID_LegacyAmFilterCategory, &block, nullptr), S_OK);
  ASSERT_GT(block->count, 0u);
  const std::u16string display = block->items[0].displayName;
  CoTaskMemFree(block);
  CComPtr<IBaseFilter> byMoniker;
  std::u16string name = u"videodecoder";
  EXPECT_EQ(DecodeParser().CreateFilterByName(display.c_str(), &byMoniker, &name), S_OK);
  EXPECT_EQ(name, u"videodecoder - " + display);
  CComPtr<IBaseFilter> bad;
  EXPECT_TRUE(FAILED(GetFilter((display + u"x").c_str(), &bad)));
  EXPECT_TRUE(FAILED(GetFilter(u"clsid:E436EBB3-524F-11CE-9F53-0020AF0BA770", &bad)));  // only "@device:"
}

// An instance of the legacy filter category in the user's registry.
void FilterInstanceAdd(const char16_t* key, const char16_t* friendly, REFCLSID clsid) {
  const std::u16string path =
      std::u16string(u"Software\\Classes\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\") + key;
  HKEY hkey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
            ERROR_SUCCESS);
  WCHAR id[64];
  StringFromGUID2(clsid, id, 64);
  const std::u16string name = friendly, text = id;
  RegSetValueExW(hkey, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                 static_cast<DWORD>((name.size() + 1) * 2));
  RegSetValueExW(hkey, u"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(hkey);
}

TEST_F(DecodeTable, RefreshKeepsTheFirstOfANameAndForcedAddsNewFilters) {
  // The same friendly name in another case: the subset's filter (listed
  // first) keeps the entry.
  FilterInstanceAdd(u"dup", u"avi splitter", CLSID_NullRenderer);
  CDecodeParser table;
  ASSERT_EQ(table.Refresh(false, nullptr), S_OK);
  CComPtr<IBaseFilter> filter;
  std::u16string name = u"splitter";
  ASSERT_EQ(table.CreateFilterByName(u"AVI SPLITTER", &filter, &name), S_OK);
  CLSID clsid{};
  filter->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_AviSplitter);
  // Installed after the refresh: found only after a forced one.
  FilterInstanceAdd(u"late", u"Late Filter", CLSID_NullRenderer);
  filter.Release();
  EXPECT_EQ(table.Refresh(false, nullptr), S_FALSE);
  EXPECT_EQ(table.CreateFilterByName(u"late filter", &filter, &name), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const size_t before = table.NameCount();
  EXPECT_EQ(table.Refresh(true, nullptr), S_OK);
  EXPECT_EQ(table.NameCount(), before + 1);
  EXPECT_EQ(table.CreateFilterByName(u"late filter", &filter, &name), S_OK);
  EXPECT_EQ(name, u"late filter");
  EXPECT_TRUE(table.Find(u"x.avi"));  // the defaults are written again
}

TEST(DecodeHelpers, CompressorWarmUpOfEmptyCategories) {
  static ComApartment com;
  // No compressor is installed here: the warm-up is no error (else no
  // decoder table could be built).
  EXPECT_EQ(CompressorWarmUp(true), S_OK);
  CComPtr<IEnumMoniker> none;
  EXPECT_EQ(EnumCategory(CLSID_VideoCompressorCategory, &none), E_FAIL);
}

TEST(DecodeHelpers, GuidTexts) {
  WCHAR text[64];
  const GUID mp3 = {0x55, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  EXPECT_EQ(std::u16string(GuidToText(mp3, text, 64)), u"TAG_0x55(MP3)");
  EXPECT_EQ(std::u16string(GuidToText(MEDIASUBTYPE_UYVY, text, 64)), u"FCC_UYVY");
  EXPECT_EQ(std::u16string(GuidToText(CLSID_AsyncReader, text, 64)), u"Async Reader");
  EXPECT_EQ(std::u16string(GuidToText(CLSID_AsyncReader, text, 6)), u"Async");
  EXPECT_EQ(std::u16string(GuidToText(MEDIASUBTYPE_MPEG2_VIDEO, text, 64)), u"{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}");
  WCHAR fcc[5];
  EXPECT_EQ(std::u16string(FourccToText(MEDIASUBTYPE_UYVY.Data1, fcc)), u"UYVY");
  EXPECT_EQ(std::u16string(FourccToText(0x01020304, fcc)), u"");
}

TEST(ChainSteps, ErrorTexts) {
  CKFileChain chain;
  struct Case {
    int step;
    HRESULT hr;
    const char16_t* name;
    GUID clsid;
    const char16_t* second;
    size_t capacity;
    const char16_t* text;
  } cases[] = {
      {0, E_FAIL, u"Async Reader", GUID_NULL, nullptr, 512, u"Graph building error, Create=0x80004005, filter: Async Reader"},
      {5, E_NOINTERFACE, nullptr, CLSID_AsyncReader, nullptr, 512,
       u"Graph building error, QI=0x80004002, filter: {E436EBB5-524F-11CE-9F53-0020AF0BA770}"},
      {3, E_FAIL, u"", GUID_NULL, nullptr, 512, u"Graph building error, Render=0x80004005, filter: ???"},
      {2, E_ABORT, u"Interface Out", GUID_NULL, nullptr, 512,
       u"Graph building error, Connect=0x80004004, filters: Interface Out -> ???"},
      {9, E_FAIL, u"x", GUID_NULL, nullptr, 512, u"Graph building error, ??" u"?=0x80004005"},
      {0, E_FAIL, u"Async Reader", GUID_NULL, nullptr, 20, u"Graph building erro"},
      {0, E_FAIL, u"Async Reader", GUID_NULL, nullptr, 55, u"Graph building error, Create=0x80004005, filter: Async"},
  };
  for (const Case& c : cases) {
    ChainStepInfo info;
    info.name = c.name;
    info.clsid = c.clsid;
    info.secondName = c.second;
    WCHAR text[512];
    CKFileChain::StepErrorText(&chain, c.step, c.hr, info, text, c.capacity);
    EXPECT_EQ(std::u16string(text), c.text);
  }
  WCHAR untouched[4] = {u'a', 0};
  CKFileChain::StepErrorText(&chain, 0, E_FAIL, ChainStepInfo{}, untouched, 0);
  EXPECT_EQ(untouched[0], u'a');
}

}  // namespace
