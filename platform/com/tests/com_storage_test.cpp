// Structured storage: compound files written and read back, and what is
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <atlbase.h>
#include <objbase.h>

#include "testsupport.h"

namespace {

std::u16string Path(const char* name) { return caldre::Utf8ToUtf16(caldre::test::MakeTempDir("stg") + "/" + name); }

std::string ReadAll(IStream* s) {
  STATSTG st{};
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  std::string bytes(static_cast<size_t>(st.cbSize.QuadPart), '\0');
  ULONG got = 0;
  if (!bytes.empty()) EXPECT_EQ(s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got), S_OK);
  return bytes.substr(0, got);
}

TEST(ComStorage, WrittenStreamsAndStoragesReadBack) {
  const std::u16string path = Path("graph.grf");
  const CLSID cls = {0x12345678, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::string big(70000, '\0');  // past the small-block limit of compound files
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  {
    CComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root), S_OK);
    ASSERT_EQ(root->SetClass(cls), S_OK);
    CComPtr<IStream> a, b;
    ASSERT_EQ(root->CreateStream(u"ActiveMovieGraph", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &a), S_OK);
    ASSERT_EQ(a->Write("hello", 5, nullptr), S_OK);
    EXPECT_EQ(root->CreateStream(u"ActiveMovieGraph", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &b),
              STG_E_FILEALREADYEXISTS);
    CComPtr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(u"inner", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub), S_OK);
    ASSERT_EQ(sub->CreateStream(u"big", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &b), S_OK);
    ASSERT_EQ(b->Write(big.data(), static_cast<ULONG>(big.size()), nullptr), S_OK);
    // Written when the root goes (its last release), as a direct docfile.
  }
  CComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root), S_OK);
  STATSTG st{};
  ASSERT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(std::memcmp(&st.clsid, &cls, sizeof cls), 0);
  CComPtr<IStream> a;
  ASSERT_EQ(root->OpenStream(u"ActiveMovieGraph", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &a), S_OK);
  EXPECT_EQ(ReadAll(a), "hello");
  CComPtr<IStorage> sub;
  ASSERT_EQ(root->OpenStorage(u"inner", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub), S_OK);
  CComPtr<IStream> b;
  ASSERT_EQ(sub->OpenStream(u"big", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &b), S_OK);
  EXPECT_EQ(ReadAll(b), big);
  // A storage is no stream, and the reverse; names that do not exist.
  CComPtr<IStream> x;
  EXPECT_EQ(root->OpenStream(u"inner", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &x), STG_E_FILENOTFOUND);
  CComPtr<IStorage> y;
  EXPECT_EQ(root->OpenStorage(u"ActiveMovieGraph", nullptr, STGM_READ, nullptr, 0, &y), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStream(u"missing", nullptr, STGM_READ, 0, &x), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->CreateStream(u"new", STGM_WRITE, 0, 0, &x), STG_E_ACCESSDENIED);  // read-only
}

TEST(ComStorage, RefusedFilesAndModes) {
  CComPtr<IStorage> s;
  EXPECT_EQ(StgOpenStorage(Path("missing.grf").c_str(), nullptr, STGM_READ, nullptr, 0, &s), STG_E_FILENOTFOUND);
  // A file that is not a compound file.
  const std::u16string text = Path("text.grf");
  HANDLE f = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  WriteFile(f, "not a compound file at all, just text", 38, &put, nullptr);
  CloseHandle(f);
  EXPECT_TRUE(FAILED(StgOpenStorage(text.c_str(), nullptr, STGM_READ, nullptr, 0, &s)));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(StgOpenStorage(text.c_str(), nullptr, STGM_READWRITE, nullptr, 0, &s), STG_E_INVALIDFLAG);
  // Creating over an existing file needs STGM_CREATE.
  EXPECT_EQ(StgCreateDocfile(text.c_str(), STGM_READWRITE, 0, &s), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(StgCreateDocfile(text.c_str(), STGM_READ, 0, &s), STG_E_INVALIDFLAG);
  ASSERT_EQ(StgCreateDocfile(text.c_str(), STGM_CREATE | STGM_READWRITE, 0, &s), S_OK);
  CComPtr<IStream> x;
  EXPECT_EQ(s->CreateStream(u"a/b", STGM_WRITE, 0, 0, &x), STG_E_INVALIDNAME);
  EXPECT_EQ(s->CreateStream(u"", STGM_WRITE, 0, 0, &x), STG_E_INVALIDNAME);
}

}  // namespace
