// The manifest written at build time from the modules' object maps: it lists
// exactly the classes each map serves with their registration (and none
// without), the classes are created through it, and the writer refuses
// modules it cannot list.
#include <atlbase.h>
#include <atlcom.h>
#include <caldrecom.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comtest_itf.h"
#include "testsupport.h"

namespace {

using caldre::com::ClassManifestEntry;
using caldre::com::Utf16ToUtf8;
using caldre::com::Utf8ToUtf16;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string GuidText(REFGUID guid) { return Utf16ToUtf8(caldre::com::GuidToString(guid)); }

// The <file> element of a module in the manifest text ("" when missing).
std::string FileBlock(const std::string& manifest, const std::string& fileName) {
  const size_t begin = manifest.find("<file name=\"" + fileName + "\">");
  if (begin == std::string::npos) return {};
  const size_t end = manifest.find("</file>", begin);
  return end == std::string::npos ? std::string() : manifest.substr(begin, end - begin);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the manifest writer; its exit code (-1 when it could not run).
int RunWriter(const std::vector<std::string>& args) {
  std::string line = "\"" CALDRE_MANIFEST_GEN "\"";
  for (const std::string& a : args) line += " \"" + a + "\"";
  std::u16string wide = Utf8ToUtf16(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

const std::string kManifest = caldre::test::ProgramDir() + "/com_manifest_test.manifest";

TEST(ManifestFromObjectMaps, ListsTheRegisteredClassesOfEachModule) {
  const std::string manifest = ReadText(kManifest);
  ASSERT_FALSE(manifest.empty());
  const struct {
    const char* file;
    std::vector<std::string> classes;  // the <comClass> elements, in map order
  } modules[] = {
      {"libs/ComTestServer.so",
       {"<comClass clsid=\"" + GuidText(CLSID_TestWidget) +
            "\" description=\"Caldre Test Widget\" threadingModel=\"Free\" progid=\"Caldre.TestWidget.1\"/>",
        "<comClass clsid=\"" + GuidText(CLSID_TestCounter) +
            "\" description=\"Caldre Test Counter\" threadingModel=\"Both\" progid=\"Caldre.TestCounter.1\"/>"}},
      // No program identifier; the description's markup characters escaped;
      // the class without registration is not listed.
      {"libs/ComTestMapped.so",
       {"<comClass clsid=\"" + GuidText(CLSID_TestMappedListed) +
        "\" description=\"Mapped &lt;listed&gt; &amp; &quot;quoted&quot;\" threadingModel=\"Neutral\"/>"}},
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.file);
    const std::string block = FileBlock(manifest, m.file);
    ASSERT_FALSE(block.empty());
    size_t at = 0;
    for (const std::string& c : m.classes) {
      const size_t found = block.find(c, at);
      EXPECT_NE(found, std::string::npos) << c;
      if (found != std::string::npos) at = found + c.size();
    }
    EXPECT_EQ(Count(block, "<comClass"), m.classes.size());
  }
  EXPECT_EQ(Count(manifest, "<file "), 2u);
  EXPECT_EQ(manifest.find(GuidText(CLSID_TestMappedUnlisted)), std::string::npos);
}

// Each module's own map against the manifest: every class with its
// registration is listed under that module with the map's data, no other is.
TEST(ManifestFromObjectMaps, AgreesWithTheMapsTheModulesServe) {
  const std::string manifest = ReadText(kManifest);
  const struct {
    const char* path;
    const char* file;
  } modules[] = {{CALDRE_COMTEST_SERVER, "libs/ComTestServer.so"}, {CALDRE_COMTEST_MAPPED, "libs/ComTestMapped.so"}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.file);
    HMODULE h = LoadLibraryW(Utf8ToUtf16(m.path).c_str());
    ASSERT_NE(h, nullptr);
    auto mapOf = reinterpret_cast<const ATL::_ATL_OBJMAP_ENTRY* (*)()>(GetProcAddress(h, "ComTestObjectMap"));
    ASSERT_NE(mapOf, nullptr);
    const std::string block = FileBlock(manifest, m.file);
    size_t listed = 0;
    for (const ATL::_ATL_OBJMAP_ENTRY* e = mapOf(); e->pclsid; ++e) {
      ASSERT_NE(e->pfnManifestEntry, nullptr);
      const ClassManifestEntry& entry = *e->pfnManifestEntry();
      EXPECT_TRUE(IsEqualGUID(entry.clsid, *e->pclsid));
      const std::string clsid = "clsid=\"" + GuidText(*e->pclsid) + "\"";
      if (entry.flags & ClassManifestEntry::kListed) {
        ++listed;
        EXPECT_NE(block.find(clsid), std::string::npos);
        EXPECT_NE(block.find("threadingModel=\"" + Utf16ToUtf8(entry.threadingModel) + "\""), std::string::npos);
      } else {
        EXPECT_EQ(manifest.find(clsid), std::string::npos);
      }
    }
    EXPECT_EQ(Count(block, "<comClass"), listed);
    FreeLibrary(h);
  }
}

// The manifest lies beside the program: its classes are created by class
// identifier with nothing registered; the class without registration is not.
TEST(ManifestFromObjectMaps, ClassesAreCreatedThroughIt) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    CComPtr<ITestWidget> widget;
    EXPECT_EQ(widget.CoCreateInstance(CLSID_TestWidget), S_OK);
    for (const CLSID* clsid : {&CLSID_TestCounter, &CLSID_TestMappedListed}) {
      CComPtr<ITestCounter> counter;
      EXPECT_EQ(counter.CoCreateInstance(*clsid), S_OK) << GuidText(*clsid);
      LONG value = 0;
      if (counter) {
        EXPECT_EQ(counter->Increment(&value), S_OK);
      }
      EXPECT_EQ(value, 1);
    }
    CComPtr<ITestCounter> unlisted;
    EXPECT_EQ(unlisted.CoCreateInstance(CLSID_TestMappedUnlisted), REGDB_E_CLASSNOTREG);
  }
  CoUninitialize();
}

// What the writer refuses fails the build and writes nothing.
TEST(ManifestFromObjectMaps, WriterRefusesWhatItCannotList) {
  const std::string dir = caldre::test::MakeTempDir("manifest");
  const std::string notElf = dir + "/notes.txt";
  std::ofstream(notElf) << "not a module";
  const struct {
    const char* why;
    std::vector<std::string> modules;
  } cases[] = {
      {"a module whose map lists no class", {CALDRE_COMTEST_NOEXPORT}},
      {"one class served by two modules", {CALDRE_COMTEST_SERVER, CALDRE_COMTEST_SERVER}},
      {"a file that is no module", {CALDRE_COMTEST_MAPPED, notElf}},
      {"a module that is missing", {dir + "/missing.so"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = dir + "/case" + std::to_string(n++) + ".manifest";
    std::vector<std::string> args = {out};
    args.insert(args.end(), c.modules.begin(), c.modules.end());
    EXPECT_EQ(RunWriter(args), 1);
    EXPECT_FALSE(std::ifstream(out).good());
  }
  // The same writer lists a module named relative to the manifest's folder.
  const std::string out = dir + "/good.manifest";
  ASSERT_EQ(RunWriter({out, CALDRE_COMTEST_MAPPED}), 0);
  const std::string text = ReadText(out);
  EXPECT_NE(text.find("<assemblyIdentity name=\"good\""), std::string::npos);
  EXPECT_EQ(Count(text, "<comClass"), 1u);
  EXPECT_NE(text.find("ComTestMapped.so\">"), std::string::npos);
}

}  // namespace
