// Activation end to end with the test server module: manifests and
// activation contexts, creation through a manifest and through the registry,
// program identifiers, registration, aggregation, unloading, connection
// points through IDispatch, objects crossing threads, and the failures.
#include <atlbase.h>
#include <atlcom.h>
#include <caldrecom.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comtest_itf.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using caldre::com::Utf16ToUtf8;
using caldre::com::Utf8ToUtf16;

const std::string kServerModule = CALDRE_COMTEST_SERVER;
const std::string kNoExportModule = CALDRE_COMTEST_NOEXPORT;

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

std::string GuidText(REFGUID g) {
  OLECHAR buf[CHARS_IN_GUID];
  StringFromGUID2(g, buf, CHARS_IN_GUID);
  return Utf16ToUtf8(buf);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A folder with a copy of the test server (and the module without exports)
// under libs/, so that each test has a module of its own.
std::string ModuleFolder() {
  std::string dir = caldre::test::MakeTempDir("app");
  fs::create_directories(dir + "/libs");
  fs::copy_file(kServerModule, dir + "/libs/ComTestServer.so");
  fs::copy_file(kNoExportModule, dir + "/libs/ComTestNoExport.so");
  return dir;
}

struct ClassLine {
  std::string file;
  CLSID clsid;
  std::string extra;  // further attributes
};

std::string ManifestText(const std::vector<ClassLine>& classes) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                     "  <assemblyIdentity name=\"Caldre.Test\" version=\"1.0.0.0\" type=\"win32\"/>\n";
  for (const ClassLine& c : classes) {
    text += "  <file name=\"" + c.file + "\">\n    <comClass clsid=\"" + GuidText(c.clsid) + "\" " + c.extra +
            "/>\n  </file>\n";
  }
  text += "</assembly>\n";
  return text;
}

std::string StandardManifest(const std::string& file = "libs/ComTestServer.so") {
  return ManifestText({
      {file, CLSID_TestWidget,
       "description=\"Test Widget\" threadingModel=\"Free\" progid=\"Caldre.TestWidget.1\""},
      {file, CLSID_TestCounter, "threadingModel=\"Both\" progid=\"Caldre.TestCounter.1\""},
  });
}

HANDLE CreateContext(const std::string& path, DWORD* error = nullptr) {
  std::u16string source = W(path);
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.lpSource = source.c_str();
  HANDLE h = CreateActCtxW(&ctx);
  if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h;
}

// Keeps a manifest active on this thread for a scope.
class ActiveManifest {
 public:
  explicit ActiveManifest(const std::string& path) {
    handle_ = CreateContext(path);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << caldre::com::LastManifestDiagnostic();
    EXPECT_TRUE(ActivateActCtx(handle_, &cookie_));
  }
  ~ActiveManifest() {
    DeactivateActCtx(0, cookie_);
    ReleaseActCtx(handle_);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
};

bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

std::u16string RegText(HKEY root, const std::u16string& key, const char16_t* value = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<missing key>";
  char16_t buf[1024];
  DWORD size = sizeof buf, type = 0;
  LSTATUS s = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(k);
  if (s != ERROR_SUCCESS) return u"<missing value>";
  return std::u16string(buf, size / 2 - (size >= 2 && buf[size / 2 - 1] == 0 ? 1 : 0));
}

bool KeyExists(HKEY root, const std::u16string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

template <class F>
F Export(const std::string& modulePath, const char* name, HMODULE* module) {
  *module = LoadLibraryW(W(modulePath).c_str());
  EXPECT_NE(*module, nullptr) << modulePath;
  return reinterpret_cast<F>(GetProcAddress(*module, name));
}

class Activation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

// --- manifests and activation contexts --------------------------------------

TEST(Manifest, CorruptManifestsNameFileAndLine) {
  const std::string w = GuidText(CLSID_TestWidget);
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* reason;
  } cases[] = {
      {"malformed clsid", "<assembly>\n<file name=\"a.so\">\n<comClass clsid=\"{1234}\"/>\n</file>\n</assembly>", 3,
       "clsid \"{1234}\""},
      {"missing clsid", "<assembly>\n<file name=\"a.so\">\n\n<comClass progid=\"x\"/></file></assembly>", 4, "clsid"},
      {"unclosed element", "<assembly>\n<file name=\"a.so\">\n</assembly>", 3, "end tag does not match"},
      {"truncated", "<assembly>\n<file name=\"a.so\">\n", 3, "not closed"},
      {"wrong root", "<?xml version=\"1.0\"?>\n<application/>", 2, "<assembly>"},
      {"document type", "<!DOCTYPE assembly>\n<assembly/>", 1, "document type"},
      {"attribute twice", "<assembly>\n<file name=\"a\" name=\"b\"/>\n</assembly>", 2, "twice"},
      {"unknown entity", "<assembly>\n\n<file name=\"&bogus;\"/></assembly>", 3, "unknown entity"},
      {"threading model",
       "<assembly><file name=\"a.so\">\n<comClass clsid=\"" + w + "\" threadingModel=\"Single\"/></file></assembly>", 2,
       "threadingModel \"Single\""},
      {"class twice",
       "<assembly><file name=\"a.so\"><comClass clsid=\"" + w + "\"/>\n\n<comClass clsid=\"" + w +
           "\"/></file></assembly>",
       3, "listed twice"},
      {"file without name", "<assembly>\n<file>\n</file></assembly>", 2, "<file> needs a name"},
      {"malformed UTF-8", "<assembly>\n<file name=\"\xC3\x28\"/></assembly>", 2, "UTF-8"},
      {"empty", "", 1, "no root element"},
      {"text after root", "<assembly/>\n<assembly/>", 2, "after the root"},
  };
  const std::string dir = caldre::test::MakeTempDir("bad");
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/case" + std::to_string(n++) + ".manifest";
    WriteFile(path, c.text);
    DWORD error = 0;
    HANDLE h = CreateContext(path, &error);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SXS_MANIFEST_PARSE_ERROR)) << c.what;
    const std::string diag = caldre::com::LastManifestDiagnostic();
    EXPECT_EQ(diag.rfind(path + ":" + std::to_string(c.line) + ": ", 0), 0u) << c.what << ": " << diag;
    EXPECT_NE(diag.find(c.reason), std::string::npos) << c.what << ": " << diag;
  }
}

TEST(Manifest, AcceptedFormsAndDescriptionErrors) {
  const std::string dir = caldre::test::MakeTempDir("good");
  // UTF-16LE with a byte-order mark, a namespace prefix, comments, entity
  // references and elements this layer does not use.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<!-- engine -->\r\n"
      "<asmv1:assembly xmlns:asmv1=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
      "  <asmv1:trustInfo><security/></asmv1:trustInfo>\r\n"
      "  <asmv1:file name=\"libs\\A&amp;B.so\">\r\n"
      "    <asmv1:comClass clsid=\"" + GuidText(CLSID_TestWidget) + "\" threadingModel=\"free\" progid=\"A.B\"/>\r\n"
      "    <asmv1:typelib tlbid=\"" + GuidText(CLSID_TestCounter) + "\" version=\"1.0\"/>\r\n"
      "  </asmv1:file>\r\n"
      "  <asmv1:comInterfaceExternalProxyStub name=\"ITestEvents\" iid=\"" + GuidText(__uuidof(ITestEvents)) +
      "\" proxyStubClsid32=\"{00020424-0000-0000-C000-000000000046}\"/>\r\n"
      "</asmv1:assembly>\r\n";
  std::u16string wide = W(text);
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : wide) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  WriteFile(dir + "/utf16.manifest", utf16);
  HANDLE h = CreateContext(dir + "/utf16.manifest");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << caldre::com::LastManifestDiagnostic();
  EXPECT_EQ(caldre::com::LastManifestDiagnostic(), "");
  ULONG_PTR cookie = 0;
  ASSERT_TRUE(ActivateActCtx(h, &cookie));
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"a.b", &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestWidget));
  ASSERT_TRUE(DeactivateActCtx(0, cookie));
  ReleaseActCtx(h);

  struct Bad {
    const char* what;
    ACTCTXW ctx;
    DWORD error;
  };
  std::u16string missing = W(dir + "/missing.manifest");
  std::u16string good = W(dir + "/utf16.manifest");
  Bad bad[] = {
      {"missing file", {sizeof(ACTCTXW), 0, missing.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr},
       ERROR_FILE_NOT_FOUND},
      {"no source", {sizeof(ACTCTXW), 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr}, ERROR_INVALID_PARAMETER},
      {"short description", {8, 0, good.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr}, ERROR_INVALID_PARAMETER},
      {"manifest in a module",
       {sizeof(ACTCTXW), ACTCTX_FLAG_RESOURCE_NAME_VALID, good.c_str(), 0, 0, nullptr, u"#1", nullptr, nullptr},
       ERROR_NOT_SUPPORTED},
  };
  for (Bad& b : bad) {
    SetLastError(0);
    EXPECT_EQ(CreateActCtxW(&b.ctx), INVALID_HANDLE_VALUE) << b.what;
    EXPECT_EQ(GetLastError(), b.error) << b.what;
  }
  EXPECT_EQ(CreateActCtxW(nullptr), INVALID_HANDLE_VALUE);
}

TEST(Manifest, ActivationIsAPerThreadStack) {
  const std::string dir = caldre::test::MakeTempDir("stack");
  WriteFile(dir + "/a.manifest", ManifestText({{"a.so", CLSID_TestWidget, "progid=\"In.A\""}}));
  WriteFile(dir + "/b.manifest", ManifestText({{"b.so", CLSID_TestWidget, "progid=\"In.B\""}}));
  HANDLE a = CreateContext(dir + "/a.manifest");
  HANDLE b = CreateContext(dir + "/b.manifest");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  auto progid = [] {
    LPOLESTR p = nullptr;
    std::u16string s = ProgIDFromCLSID(CLSID_TestWidget, &p) == S_OK ? p : u"";
    CoTaskMemFree(p);
    return s;
  };
  ULONG_PTR ca = 0, cb = 0;
  ASSERT_TRUE(ActivateActCtx(a, &ca));
  ASSERT_TRUE(ActivateActCtx(b, &cb));
  EXPECT_EQ(progid(), u"In.B");  // the top of the stack
  HANDLE current = nullptr;
  ASSERT_TRUE(GetCurrentActCtx(&current));
  EXPECT_EQ(current, b);
  ReleaseActCtx(current);
  std::thread([&] {
    HANDLE none = reinterpret_cast<HANDLE>(1);
    EXPECT_TRUE(GetCurrentActCtx(&none));
    EXPECT_EQ(none, nullptr);  // another thread has its own stack
    EXPECT_EQ(progid(), u"");
  }).join();

  // A context released by its creator lives while it is active.
  ReleaseActCtx(b);
  EXPECT_EQ(progid(), u"In.B");
  // Deactivating below the top is refused, unless forced.
  EXPECT_FALSE(DeactivateActCtx(0, ca));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SXS_EARLY_DEACTIVATION));
  EXPECT_EQ(progid(), u"In.B");
  EXPECT_FALSE(DeactivateActCtx(0, 0xDEAD));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SXS_INVALID_DEACTIVATION));
  ASSERT_TRUE(DeactivateActCtx(DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION, ca));
  EXPECT_EQ(progid(), u"");
  ASSERT_TRUE(GetCurrentActCtx(&current));
  EXPECT_EQ(current, nullptr);
  ReleaseActCtx(a);
  // A released context is no longer a handle.
  ULONG_PTR c = 0;
  EXPECT_FALSE(ActivateActCtx(a, &c));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// --- creation ------------------------------------------------------------------

TEST_F(Activation, CreationThroughTheManifest) {
  const std::string dir = ModuleFolder();
  struct Variant {
    const char* what;
    std::string file;
  } variants[] = {
      {"relative to the manifest's folder", "libs/ComTestServer.so"},
      {"backslashes", "libs\\ComTestServer.so"},
      {"absolute", dir + "/libs/ComTestServer.so"},
  };
  for (const Variant& v : variants) {
    WriteFile(dir + "/app.manifest", StandardManifest(v.file));
    ActiveManifest active(dir + "/app.manifest");
    CComPtr<ITestWidget> widget;
    ASSERT_EQ(widget.CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER), S_OK) << v.what;
    LONG sum = 0;
    ASSERT_EQ(widget->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
  }

  WriteFile(dir + "/app.manifest", StandardManifest());
  {
    ActiveManifest active(dir + "/app.manifest");
    // Program identifiers, in any letter case, through the manifest.
    CComPtr<ITestCounter> counter;
    ASSERT_EQ(counter.CoCreateInstance(u"caldre.testcounter.1"), S_OK);
    LONG v = 0;
    counter->Increment(&v);
    counter->Increment(&v);
    EXPECT_EQ(v, 2);
    LPOLESTR progid = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progid), S_OK);
    EXPECT_EQ(std::u16string(progid), u"Caldre.TestWidget.1");
    CoTaskMemFree(progid);
    // Out-of-process requests are served in process.
    CComPtr<ITestWidget> local;
    EXPECT_EQ(local.CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  }
  // Without the context and without registry entries the class is unknown.
  CComPtr<ITestWidget> none;
  EXPECT_EQ(none.CoCreateInstance(CLSID_TestWidget), REGDB_E_CLASSNOTREG);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Caldre.TestWidget.1", &clsid), CO_E_CLASSSTRING);
}

TEST_F(Activation, CreationFailures) {
  const std::string dir = ModuleFolder();
  WriteFile(dir + "/app.manifest",
            ManifestText({
                {"libs/ComTestServer.so", CLSID_TestWidget, ""},
                {"libs/ComTestServer.so", CLSID_TestCounter, ""},
                {"libs/ComTestNoExport.so", CLSID_TestNowhere, ""},
            }));
  WriteFile(dir + "/missing.manifest", ManifestText({{"libs/Missing.so", CLSID_TestNowhere, ""}}));
  WriteFile(dir + "/wrongclass.manifest", ManifestText({{"libs/ComTestServer.so", CLSID_TestNowhere, ""}}));
  const CLSID unknown = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  struct Case {
    const char* what;
    const char* manifest;
    CLSID clsid;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"unknown class", "app", unknown, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"module without DllGetClassObject", "app", CLSID_TestNowhere, IID_IUnknown, CO_E_ERRORINDLL},
      {"module missing", "missing", CLSID_TestNowhere, IID_IUnknown, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"class the module does not serve", "wrongclass", CLSID_TestNowhere, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
      {"unknown interface", "app", CLSID_TestWidget, __uuidof(ITestCounter), E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    ActiveManifest active(dir + "/" + c.manifest + ".manifest");
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, c.iid, &p), c.hr) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
  }
  ActiveManifest active(dir + "/app.manifest");
  CComPtr<IUnknown> outer;
  ASSERT_EQ(outer.CoCreateInstance(CLSID_TestWidget), S_OK);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, outer, CLSCTX_INPROC_SERVER, __uuidof(ITestWidget), &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
}

// An object of the test program that aggregates the module's widget.
class ATL_NO_VTABLE CWidgetHolder : public CComObjectRootEx<CComMultiThreadModel>, public ITestCounter {
 public:
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  BEGIN_COM_MAP(CWidgetHolder)
  COM_INTERFACE_ENTRY(ITestCounter)
  COM_INTERFACE_ENTRY_AGGREGATE_BLIND(m_inner.p)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    return CoCreateInstance(CLSID_TestWidget, GetControllingUnknown(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&m_inner.p));
  }
  void FinalRelease() { m_inner.Release(); }
  STDMETHODIMP Increment(LONG* v) override {
    *v = 100;
    return S_OK;
  }
  CComPtr<IUnknown> m_inner;
};

TEST_F(Activation, AggregationAcrossTheModule) {
  const std::string dir = ModuleFolder();
  WriteFile(dir + "/app.manifest", StandardManifest());
  ActiveManifest active(dir + "/app.manifest");
  CComObject<CWidgetHolder>* raw = nullptr;
  ASSERT_EQ(CComObject<CWidgetHolder>::CreateInstance(&raw), S_OK);
  CComPtr<ITestCounter> holder(raw);
  CComQIPtr<ITestWidget> widget(holder.p);
  ASSERT_TRUE(widget);
  LONG sum = 0;
  widget->Add(20, 22, &sum);
  EXPECT_EQ(sum, 42);
  // The inner object answers with the outer object's identity and interfaces.
  EXPECT_TRUE(widget.IsEqualObject(holder));
  CComQIPtr<ITestCounter> back(widget.p);
  LONG v = 0;
  back->Increment(&v);
  EXPECT_EQ(v, 100);
  // The inner object's free-threaded marshaler answers for the aggregate.
  CComPtr<IMarshal> marshal;
  EXPECT_EQ(holder->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
}

TEST_F(Activation, ModulesUnloadWhenTheyCan) {
  const std::string dir = ModuleFolder();
  const std::string module = dir + "/libs/ComTestServer.so";
  WriteFile(dir + "/app.manifest", StandardManifest());
  ActiveManifest active(dir + "/app.manifest");
  EXPECT_FALSE(IsLoaded(module));
  CComPtr<ITestWidget> widget;
  ASSERT_EQ(widget.CoCreateInstance(CLSID_TestWidget), S_OK);
  ASSERT_TRUE(IsLoaded(module));
  HMODULE h = GetModuleHandleW(W(module).c_str());
  ASSERT_NE(h, nullptr);
  auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(h, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);

  EXPECT_EQ(canUnload(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(module));  // the object keeps its module
  widget.Release();
  EXPECT_EQ(canUnload(), S_OK);
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(IsLoaded(module));
  // The next creation loads it again.
  ASSERT_EQ(widget.CoCreateInstance(CLSID_TestWidget), S_OK);
  EXPECT_TRUE(IsLoaded(module));
}

// --- registration ------------------------------------------------------------

TEST_F(Activation, RegistrationAndCreationThroughTheRegistry) {
  const std::string dir = ModuleFolder();
  const std::string module = dir + "/libs/ComTestServer.so";
  HMODULE h = nullptr;
  auto reg = Export<LPFNCANUNLOADNOW>(module, "DllRegisterServer", &h);
  auto unreg = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(h, "DllUnregisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(unreg, nullptr);
  OLECHAR path[1024];
  ASSERT_GT(GetModuleFileNameW(h, path, 1024), 0u);

  // A key of someone else under CLSID stays through everything.
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);

  const std::u16string w = u"CLSID\\" + W(GuidText(CLSID_TestWidget));
  const std::u16string c = u"CLSID\\" + W(GuidText(CLSID_TestCounter));
  ASSERT_EQ(reg(), S_OK);
  ASSERT_EQ(reg(), S_OK);  // twice: one set of keys
  struct Expect {
    std::u16string key;
    const char16_t* value;
    std::u16string text;
  } expect[] = {
      {w, nullptr, u"Caldre Test Widget"},
      {w + u"\\InprocServer32", nullptr, path},
      {w + u"\\InprocServer32", u"ThreadingModel", u"Free"},
      {w + u"\\ProgID", nullptr, u"Caldre.TestWidget.1"},
      {w + u"\\VersionIndependentProgID", nullptr, u"Caldre.TestWidget"},
      {u"Caldre.TestWidget.1\\CLSID", nullptr, W(GuidText(CLSID_TestWidget))},
      {u"Caldre.TestWidget\\CLSID", nullptr, W(GuidText(CLSID_TestWidget))},
      {u"Caldre.TestWidget\\CurVer", nullptr, u"Caldre.TestWidget.1"},
      {c + u"\\InprocServer32", u"ThreadingModel", u"Both"},
      {u"Caldre.TestCounter.1\\CLSID", nullptr, W(GuidText(CLSID_TestCounter))},
  };
  for (const Expect& e : expect)
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, e.key, e.value), e.text) << Utf16ToUtf8(e.key);
  DWORD subkeys = 0;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, w.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(k);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + w));  // machine-wide

  // No manifest is active: creation goes through the registry.
  CComPtr<ITestWidget> widget;
  ASSERT_EQ(widget.CoCreateInstance(u"Caldre.TestWidget"), S_OK);
  LONG sum = 0;
  widget->Add(1, 1, &sum);
  EXPECT_EQ(sum, 2);
  widget.Release();

  ASSERT_EQ(unreg(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, w));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, c));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Caldre.TestWidget.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Caldre.TestWidget"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}"));
  EXPECT_EQ(widget.CoCreateInstance(CLSID_TestWidget), REGDB_E_CLASSNOTREG);
  FreeLibrary(h);
}

TEST_F(Activation, PerUserRegistration) {
  typedef HRESULT(STDAPICALLTYPE * Install)(BOOL, LPCWSTR);
  const std::u16string w = u"Software\\Classes\\CLSID\\" + W(GuidText(CLSID_TestWidget));
  struct Case {
    const char16_t* command;
    bool perUser;
  } cases[] = {{u"users", false}, {nullptr, false}, {u"USER", true}, {u"user", true}};
  for (const Case& c : cases) {
    // A module of its own for each case: the per-user switch lasts for the
    // module's life.
    const std::string module = ModuleFolder() + "/libs/ComTestServer.so";
    HMODULE h = nullptr;
    auto install = Export<Install>(module, "DllInstall", &h);
    ASSERT_NE(install, nullptr);
    ASSERT_EQ(install(TRUE, c.command), S_OK);
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, w), c.perUser);
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, w), !c.perUser);
    ASSERT_EQ(install(FALSE, nullptr), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, w));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, w));
    FreeLibrary(h);
    // Keys left under the user's classes (the CLSID key is never removed)
    // would draw later machine-wide writes through the merged view.
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Classes");
  }
}

TEST(Registrar, ScriptsAndReplacements) {
  using caldre::com::RegScriptKey;
  std::vector<RegScriptKey> keys = {
      {u"Caldre.Script", caldre::com::kRegKeyNormal, u"%MODULE% %% done", {{u"Size", REG_DWORD, u"", 42}},
       {{u"Inner", caldre::com::kRegKeyNormal, u"x", {}, {}}}},
  };
  ASSERT_EQ(caldre::com::RegistryScriptRun(HKEY_CLASSES_ROOT, keys, {{u"MODULE", u"/m.so"}}, true, false), S_OK);
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, u"Caldre.Script"), u"/m.so % done");
  // A key that gained a subkey of someone else stays at unregistration.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Caldre.Script\\Foreign", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(caldre::com::RegistryScriptRun(HKEY_CLASSES_ROOT, keys, {{u"MODULE", u"/m.so"}}, false, false), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Caldre.Script\\Foreign"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Caldre.Script\\Inner"));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Caldre.Script"), ERROR_SUCCESS);

  std::vector<RegScriptKey> unknown = {{u"%NOPE%", 0, std::nullopt, {}, {}}};
  EXPECT_EQ(caldre::com::RegistryScriptRun(HKEY_CLASSES_ROOT, unknown, {}, true, false), E_INVALIDARG);
}

// --- events and threads ------------------------------------------------------

struct Received {
  DISPID member;
  std::u16string channel, name, param;
  CComPtr<IUnknown> object;
};

class ATL_NO_VTABLE CEventSink : public CComObjectRootEx<CComMultiThreadModel>, public ITestEvents {
 public:
  BEGIN_COM_MAP(CEventSink)
  COM_INTERFACE_ENTRY(ITestEvents)
  COM_INTERFACE_ENTRY2(IDispatch, ITestEvents)
  END_COM_MAP()
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  STDMETHODIMP Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT* argErr) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    Received r{member, {}, {}, {}, {}};
    auto text = [&](UINT pos, std::u16string* out) {
      CComVariant v;
      HRESULT hr = DispGetParam(params, pos, VT_BSTR, &v, argErr);
      if (SUCCEEDED(hr)) *out = std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
      return hr;
    };
    auto object = [&](UINT pos) {
      CComVariant v;
      HRESULT hr = DispGetParam(params, pos, VT_UNKNOWN, &v, argErr);
      if (SUCCEEDED(hr)) r.object = v.punkVal;
      return hr;
    };
    HRESULT hr;
    if (member == kDispIdOnEvent) {
      if (params->cArgs != 4) return DISP_E_BADPARAMCOUNT;
      if (FAILED(hr = text(0, &r.channel)) || FAILED(hr = text(1, &r.name)) || FAILED(hr = text(2, &r.param)) ||
          FAILED(hr = object(3)))
        return hr;
    } else if (member == kDispIdOnFrame) {
      if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
      if (FAILED(hr = text(0, &r.channel)) || FAILED(hr = object(1))) return hr;
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    std::lock_guard<std::mutex> guard(lock);
    received.push_back(std::move(r));
    return S_OK;
  }
  std::mutex lock;
  std::vector<Received> received;
};

TEST_F(Activation, ConnectionPointsDeliverThroughDispatch) {
  const std::string dir = ModuleFolder();
  WriteFile(dir + "/app.manifest", StandardManifest());
  ActiveManifest active(dir + "/app.manifest");
  CComPtr<ITestWidget> widget;
  ASSERT_EQ(widget.CoCreateInstance(CLSID_TestWidget), S_OK);

  CComObject<CEventSink>* sinks[2];
  CComPtr<IUnknown> keep[2];
  DWORD cookies[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CComObject<CEventSink>::CreateInstance(&sinks[i]), S_OK);
    keep[i] = sinks[i]->GetUnknown();
    ASSERT_EQ(AtlAdvise(widget, keep[i], __uuidof(ITestEvents), &cookies[i]), S_OK);
  }
  EXPECT_EQ(cookies[0], 1u);
  EXPECT_EQ(cookies[1], 2u);
  ASSERT_EQ(widget->Fire(CComBSTR(u"ch1"), CComBSTR(u"EOL"), CComBSTR(u"p")), S_OK);
  for (auto* sink : sinks) {
    ASSERT_EQ(sink->received.size(), 2u);
    const Received& ev = sink->received[0];
    EXPECT_EQ(ev.member, kDispIdOnEvent);
    EXPECT_EQ(ev.channel, u"ch1");
    EXPECT_EQ(ev.name, u"EOL");
    EXPECT_EQ(ev.param, u"p");
    EXPECT_TRUE(ev.object.IsEqualObject(widget));
    const Received& frame = sink->received[1];
    EXPECT_EQ(frame.member, kDispIdOnFrame);
    EXPECT_EQ(frame.channel, u"ch1");
    EXPECT_TRUE(frame.object.IsEqualObject(widget));
  }

  EXPECT_EQ(AtlUnadvise(widget, __uuidof(ITestEvents), 77), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(AtlUnadvise(widget, __uuidof(ITestEvents), cookies[0]), S_OK);
  EXPECT_EQ(AtlUnadvise(widget, __uuidof(ITestEvents), cookies[0]), CONNECT_E_NOCONNECTION);
  widget->Fire(CComBSTR(u"ch2"), CComBSTR(u"x"), nullptr);
  EXPECT_EQ(sinks[0]->received.size(), 2u);
  ASSERT_EQ(sinks[1]->received.size(), 4u);
  EXPECT_EQ(sinks[1]->received[2].param, u"");  // a null text arrives as empty

  // A sink without the event interface cannot connect.
  CComPtr<ITestCounter> notASink;
  ASSERT_EQ(notASink.CoCreateInstance(CLSID_TestCounter), S_OK);
  DWORD cookie = 0;
  EXPECT_EQ(AtlAdvise(widget, notASink, __uuidof(ITestEvents), &cookie), CONNECT_E_CANNOTCONNECT);
  AtlUnadvise(widget, __uuidof(ITestEvents), cookies[1]);
}

TEST_F(Activation, ObjectsCrossThreads) {
  const std::string dir = ModuleFolder();
  WriteFile(dir + "/app.manifest", StandardManifest());
  ActiveManifest active(dir + "/app.manifest");
  CComPtr<ITestWidget> widget;
  ASSERT_EQ(widget.CoCreateInstance(CLSID_TestWidget), S_OK);
  ASSERT_EQ(widget->SetName(CComBSTR(u"shared")), S_OK);

  // Marshalled to another thread through a stream.
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(ITestWidget), widget, &stream), S_OK);
  LONG sum = 0;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<ITestWidget> there;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, __uuidof(ITestWidget), reinterpret_cast<void**>(&there)), S_OK);
    there->Add(40, 2, &sum);
    there.Release();
    CoUninitialize();
  }).join();
  EXPECT_EQ(sum, 42);

  // Registered in the running-object table, found from another thread.
  CComPtr<IRunningObjectTable> rot;
  ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
  CComPtr<IMoniker> name;
  ASSERT_EQ(CreateItemMoniker(u"!", u"Caldre.Widget.Shared", &name), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, widget, name, &cookie), S_OK);
  std::u16string seen;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IRunningObjectTable> table;
    GetRunningObjectTable(0, &table);
    CComPtr<IMoniker> m;
    CreateItemMoniker(u"!", u"caldre.widget.shared", &m);
    CComPtr<IUnknown> found;
    ASSERT_EQ(table->GetObject(m, &found), S_OK);
    CComQIPtr<ITestWidget> w(found.p);
    CComBSTR text;
    ASSERT_EQ(w->GetName(&text), S_OK);
    seen.assign(text.m_str, text.Length());
    CoUninitialize();
  }).join();
  EXPECT_EQ(seen, u"shared");
  ASSERT_EQ(rot->Revoke(cookie), S_OK);
}

TEST_F(Activation, RegisteredClassObjects) {
  const std::string dir = ModuleFolder();
  WriteFile(dir + "/app.manifest", StandardManifest());
  CComPtr<IClassFactory> factory;
  {
    ActiveManifest active(dir + "/app.manifest");
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
  }
  const CLSID local = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(local, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  for (DWORD ctx : {DWORD{CLSCTX_LOCAL_SERVER}, DWORD{CLSCTX_INPROC_SERVER}, DWORD{CLSCTX_ALL}}) {
    CComPtr<ITestWidget> w;
    EXPECT_EQ(w.CoCreateInstance(local, nullptr, ctx), S_OK) << ctx;
  }
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  CComPtr<ITestWidget> w;
  EXPECT_EQ(w.CoCreateInstance(local), REGDB_E_CLASSNOTREG);

  // A single-use class object serves one request.
  ASSERT_EQ(CoRegisterClassObject(local, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  EXPECT_EQ(w.CoCreateInstance(local, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  w.Release();
  EXPECT_EQ(w.CoCreateInstance(local, nullptr, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
  CoRevokeClassObject(cookie);
}

}  // namespace
