// Out-of-process hosting with a child process standing in for the object
// server: start, announcement, time-out, early end, stop and kill, the
// in-process fall-back; client processes that end; virtual sources of ended
// processes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "objtest.h"
#include "testsupport.h"

#include <runtime/frameaccess.h>
#include <runtime/objtable.h>
#include <typelib/devices.h>
#include <typelib/internal.h>

#include "object/external.h"
#include "object/server.h"
#include "object/virtualsource.h"

using namespace objtest;

namespace {

std::u16string ChildPath() { return U((caldre::test::ProgramDir() + "/object_server_child").c_str()); }

const CLSID kReaderClass = {0x6BFE2512, 0x439E, 0x48B4, {0xA6, 0xC0, 0xC5, 0x7A, 0x94, 0xB6, 0x9F, 0x15}};

void ChildMode(const char* mode) { ::setenv("CALDRE_TEST_CHILD", mode, 1); }

// A child started directly (client processes and stop tests).
ServerProcessInfo ChildStart(const char* mode) {
  ChildMode(mode);
  std::u16string line = u"\"" + ChildPath() + u"\" {00000000-0000-0000-0000-000000000000} 1";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi));
  return ServerProcessInfo{pi.hProcess, pi.hThread, pi.dwProcessId, pi.dwThreadId};
}

// Tells a client child to end and waits until it has (the event must live
// until the child has seen it).
void ChildRelease(const ServerProcessInfo& child) {
  char name[64];
  std::snprintf(name, sizeof name, "ObjTestChild::%08X", static_cast<unsigned>(child.processId));
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, U(name).c_str());
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(child.process, 20000), WAIT_OBJECT_0);
  CloseHandle(e);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeRuntimeInstall(); }
};

TEST_F(ServerTest, StartResultsOfTheProtocol) {
  const struct {
    const char* mode;
    DWORD wait;
    HRESULT hr;
  } cases[] = {
      {"ready", 20000, E_FAIL},                                     // announced, but not in this table
      {"exit", 20000, HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED)},   // ended before announcing
      {"silent", 200, HRESULT_FROM_WIN32(ERROR_TIMEOUT)},           // never announced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildMode(c.mode);
    ExternalObjectHolder holder;
    holder.serverPath = ChildPath();
    EXPECT_EQ(ServerObjectCreate(holder, kReaderClass, c.wait, nullptr, nullptr), c.hr);
    EXPECT_TRUE(holder.Empty());
    EXPECT_EQ(holder.ServerProcessIdGet(), 0u);  // a failed start leaves no server behind
  }
  ExternalObjectHolder missing;
  missing.serverPath = U((caldre::test::ScratchDir() + "/KServer.exe").c_str());
  EXPECT_EQ(ServerObjectCreate(missing, kReaderClass, 1000, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// The server's command line: its path, the class, this process, then the
// name and the extra text when given. The extra text (a module) is made
// absolute against this module's folder and keeps its letter case; with
// neither, nothing follows the process id (the host here has no manifest).
TEST_F(ServerTest, CommandLineFields) {
  const std::string log = caldre::test::MakeTempDir("argv") + "/argv.txt";
  ::setenv("CALDRE_TEST_CHILD_LOG", log.c_str(), 1);
  ChildMode("ready");
  OLECHAR clsidText[CHARS_IN_GUID];
  StringFromGUID2(kReaderClass, clsidText, CHARS_IN_GUID);
  const std::string fixed = N(clsidText) + "|" + std::to_string(GetCurrentProcessId());
  const struct {
    const OLECHAR* name;
    const OLECHAR* extra;
    std::string fields;  // after the process id; "*" stands for the program's folder
  } cases[] = {
      {nullptr, nullptr, ""},
      {u"solo", nullptr, "|solo"},
      {u"Registered Name", u"/opt/Mods/Reader.so", "|Registered Name|/opt/Mods/Reader.so"},
      {nullptr, u"Mods/Reader.so", "|*/Mods/Reader.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    std::remove(log.c_str());
    ExternalObjectHolder holder;
    holder.serverPath = ChildPath();
    EXPECT_EQ(ServerObjectCreate(holder, kReaderClass, 20000, c.name, c.extra), E_FAIL);  // announced elsewhere
    std::string line;
    if (FILE* f = std::fopen(log.c_str(), "r")) {
      char buffer[4096] = {};
      if (std::fgets(buffer, sizeof buffer, f)) line = buffer;
      std::fclose(f);
    }
    std::string expected = fixed + c.fields;
    const size_t star = expected.find('*');
    if (star != std::string::npos) expected.replace(star, 1, caldre::test::ProgramDir());
    EXPECT_EQ(line, expected);
  }
  ::unsetenv("CALDRE_TEST_CHILD_LOG");
}

// The proxy module is registered in the running-object table once per
// process, however many servers are started.
class CountingFactory final : public IClassFactory {
 public:
  std::atomic<int> made{0};
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    ++made;
    auto object = CPropsTarget::Make();
    return object->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

TEST_F(ServerTest, ProxyRegisteredOncePerProcess) {
  static CountingFactory proxies;
  DWORD classCookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_KVProxy, &proxies, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &classCookie),
            S_OK);
  ChildMode("ready");
  for (int i = 0; i < 2; ++i) {
    ExternalObjectHolder holder;
    holder.serverPath = ChildPath();
    EXPECT_EQ(ServerObjectCreate(holder, kReaderClass, 20000, nullptr, nullptr), E_FAIL);
  }
  EXPECT_EQ(proxies.made.load(), 1);
  StringList names;
  EXPECT_EQ(ObjectTableNamesGet(u"__KVProxy", names), S_OK);
  ASSERT_EQ(StringListSize(names), 1);
  char expected[32];
  std::snprintf(expected, sizeof expected, "__KVProxy%08X__", static_cast<unsigned>(GetCurrentProcessId()));
  EXPECT_EQ(N(names.items[0]), expected);
  const LONGLONG cookie = StoreValueGet(nullptr, u"__KVProxyCookie__");
  EXPECT_NE(cookie, 0);
  CComPtr<IRunningObjectTable> table;
  ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
  EXPECT_EQ(table->Revoke(static_cast<DWORD>(cookie)), S_OK);
  StoreValueSet(nullptr, u"__KVProxyCookie__", 0);
  CoRevokeClassObject(classCookie);
}

// Before a server object is used, each interface the proxy module must
// marshal is asked for once, in a fixed order.
class ProbeRecorder final : public IUnknown {
 public:
  std::vector<IID> asked;
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    asked.push_back(iid);
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST_F(ServerTest, ServerObjectIsProbedForEveryMarshalledInterfaceInOrder) {
  const IID expected[] = {__uuidof(IKProps),   __uuidof(IKObject_I), __uuidof(IKFile),      __uuidof(IKDevice_I),
                          __uuidof(IKFormat),  __uuidof(IKSource),   __uuidof(IKSource_I),  __uuidof(IKReceiver_I),
                          __uuidof(IKWriter),  __uuidof(IKXProps),   __uuidof(IKXReader),   __uuidof(IKXDevice),
                          __uuidof(IKXFormat), __uuidof(IKXSource),  __uuidof(IKXSource_I), __uuidof(IKXExternal)};
  static ProbeRecorder recorder;
  DWORD cookie = 0;
  ASSERT_EQ(ObjectTableAdd(u"Probe Order", &recorder, &cookie, 1), S_OK);
  recorder.asked.clear();
  ChildMode("ready");
  ExternalObjectHolder holder;
  holder.serverPath = ChildPath();
  EXPECT_EQ(ServerObjectCreate(holder, kReaderClass, 20000, u"Probe Order", nullptr), E_FAIL);  // no IKFile
  ASSERT_GE(recorder.asked.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_TRUE(IsEqualGUID(recorder.asked[i], expected[i])) << "probe " << i;
  }
  CComPtr<IRunningObjectTable> table;
  ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
  EXPECT_EQ(table->Revoke(cookie), S_OK);
}

TEST_F(ServerTest, ReaderSlotStart) {
  ServerProcessInfo slot;
  CAutoCritSec lock;
  CComPtr<IUnknown> reader;
  ChildMode("exit");
  EXPECT_EQ(ReaderServerStart(slot, &lock.Section(), ChildPath().c_str(), kReaderClass, IID_IUnknown,
                              reinterpret_cast<void**>(&reader)),
            E_UNEXPECTED);
  ChildMode("ready");
  EXPECT_EQ(ReaderServerStart(slot, &lock.Section(), ChildPath().c_str(), kReaderClass, IID_IUnknown,
                              reinterpret_cast<void**>(&reader)),
            E_FAIL);
  EXPECT_EQ(slot.processId, 0u);
  EXPECT_FALSE(reader);
}

// The previous server of a slot is stopped outside the file object's lock:
// while it is asked to end (and waited for), other file operations can take
// the lock.
TEST_F(ServerTest, ReaderSlotStopsItsPreviousServerOutsideTheLock) {
  ServerProcessInfo slot = ChildStart("stubborn");  // ignores its quit event: the stop waits, then kills
  const DWORD previousId = slot.processId;
  char name[32];
  std::snprintf(name, sizeof name, "KServer::%08X", static_cast<unsigned>(previousId));
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, U(name).c_str());  // the stop sets this one
  ASSERT_NE(quit, nullptr);
  CAutoCritSec lock;
  HRESULT started = S_OK;
  ChildMode("exit");
  std::thread start([&] {
    CComPtr<IUnknown> reader;
    started = ReaderServerStart(slot, &lock.Section(), ChildPath().c_str(), kReaderClass, IID_IUnknown,
                                reinterpret_cast<void**>(&reader));
  });
  ASSERT_EQ(WaitForSingleObject(quit, 20000), WAIT_OBJECT_0);  // the old server is being stopped now
  const bool free = lock.TryLock();
  if (free) lock.Unlock();
  start.join();
  EXPECT_TRUE(free);
  EXPECT_EQ(started, E_UNEXPECTED);  // the new child ended at once
  EXPECT_EQ(slot.processId, 0u);
  CloseHandle(quit);
}

TEST_F(ServerTest, StopAsksThenKills) {
  ServerProcessInfo polite = ChildStart("silent");
  EXPECT_EQ(ServerStop(polite, 20000), S_OK);  // it ended on its quit event
  EXPECT_EQ(polite.processId, 0u);
  ServerProcessInfo stubborn = ChildStart("stubborn");
  EXPECT_EQ(ServerStop(stubborn, 100), E_ABORT);
  EXPECT_EQ(ServerStop(stubborn, 100), S_FALSE);  // nothing recorded any more
}

// A class made in this process when no server executable is found.
class ATL_NO_VTABLE CLocalFile : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IKPropsImpl<CLocalFile, IKProps>,
                                 public IKFile,
                                 public IKXExternal {
 public:
  BEGIN_COM_MAP(CLocalFile)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKXExternal)
  END_COM_MAP()
  // What a release of this process answers (S_OK: no client left).
  HRESULT removeAnswer = E_NOTIMPL;
  STDMETHODIMP ExternalProcessIdGet(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP ExternalClientAdd(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP ExternalClientRemove(DWORD) override { return removeAnswer; }
  STDMETHODIMP ExternalClientsCheck(HANDLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileNameSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FileNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGet(DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayStart() override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayPause(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FilePlayStop(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileStateGet(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateSet(DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSetTC(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGetTC(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSetTC(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGetTC(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGetByTC(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }
};

class LocalFileFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    CComObject<CLocalFile>* f = nullptr;
    CComObject<CLocalFile>::CreateInstance(&f);
    f->AddRef();
    const HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

TEST_F(ServerTest, InProcessWhenThereIsNoServer) {
  static LocalFileFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kReaderClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // A server path in the runtime's side data is not taken (data does not
  // choose the program that is started); no KServer.exe is beside this
  // program either.
  FakeRuntime()->KXStrSet(CComBSTR(u"__kserver_path_"), CComBSTR(ChildPath().c_str()));
  EXPECT_TRUE(ServerPathGet().empty());
  ExternalObjectHolder holder;
  EXPECT_EQ(ServerObjectCreate(holder, kReaderClass, 1000, nullptr, nullptr), S_OK);
  EXPECT_FALSE(holder.Empty());
  EXPECT_EQ(holder.ServerProcessIdGet(), 0u);
  CComPtr<IKProps> props;
  EXPECT_EQ(holder.Get(&props), S_OK);
  EXPECT_EQ(ExternalObjectClose(holder, 1000, true), 0u);
  EXPECT_TRUE(holder.Empty());
  EXPECT_EQ(holder.Get(&props.p), E_UNEXPECTED);
  EXPECT_EQ(ExternalObjectCreate(holder, kReaderClass, 1000, false), S_OK);
  CoRevokeClassObject(cookie);
  FakeRuntime()->KXStrSet(CComBSTR(u"__kserver_path_"), CComBSTR(u""));
  // Marking an object made in a server.
  auto obj = CTestObject::Make();
  EXPECT_EQ(ExternalModeSet(Unk(obj), true), S_OK);
  EXPECT_EQ(GetText(obj, "external_process"), "false");
  auto sink = CTestSink::Make(true);
  EXPECT_EQ(ExternalModeSet(Unk(sink), true), E_NOINTERFACE);
}

// Letting go of an object held from a server: the server is stopped only
// when this process was its last client (its id is answered); otherwise it
// goes on and the holder closes its handles to it (0 is answered).
TEST_F(ServerTest, LettingGoStopsOnlyAServerWithoutClients) {
  for (const HRESULT answer : {S_FALSE, S_OK}) {
    SCOPED_TRACE(answer);
    ServerProcessInfo child = ChildStart("silent");
    HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, child.processId);
    ASSERT_NE(watch, nullptr);
    CComObject<CLocalFile>* file = nullptr;
    CComObject<CLocalFile>::CreateInstance(&file);
    file->removeAnswer = answer;
    ExternalObjectHolder holder;
    holder.LocalSet(file->GetUnknown());
    holder.server = child;
    const DWORD id = child.processId;
    EXPECT_EQ(ExternalObjectClose(holder, 20000, true), answer == S_OK ? id : 0u);
    EXPECT_TRUE(holder.Empty());
    EXPECT_EQ(holder.ServerProcessIdGet(), 0u);
    if (answer == S_OK) {
      EXPECT_EQ(WaitForSingleObject(watch, 0), WAIT_OBJECT_0);  // stopped (it ended on its quit event)
    } else {
      EXPECT_EQ(WaitForSingleObject(watch, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // goes on for the others
      ServerProcessInfo again{watch, nullptr, id, 0};
      EXPECT_EQ(ServerStop(again, 20000), S_OK);
      watch = nullptr;
    }
    if (watch) CloseHandle(watch);
  }
}

// --- client processes that end -------------------------------------------------

class CExternalObject : public CComObjectRootEx<CComMultiThreadModel>, public IKXExternalImpl<CExternalObject> {
 public:
  BEGIN_COM_MAP(CExternalObject)
  COM_INTERFACE_ENTRY(IKXExternal)
  END_COM_MAP()
};

TEST_F(ServerTest, ClientThatEndsIsNoticedByTheWatch) {
  CComObject<CExternalObject>* object = nullptr;
  CComObject<CExternalObject>::CreateInstance(&object);
  CComPtr<IKXExternal> external(object);
  ServerProcessInfo child = ChildStart("client");
  EXPECT_EQ(external->ExternalClientAdd(child.processId), S_OK);
  HANDLE noClients = nullptr;
  EXPECT_EQ(external->ExternalClientsCheck(&noClients), S_OK);
  EXPECT_EQ(WaitForSingleObject(noClients, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ChildRelease(child);
  EXPECT_EQ(WaitForSingleObject(noClients, 20000), WAIT_OBJECT_0);  // set by the watch thread
  EXPECT_EQ(object->ExternalClients().ClientCount(), 0);
  // The watch thread ended by itself and starts again with the next client.
  while (object->ExternalClients().WatchStateGet() != 0) SwitchToThread();
  EXPECT_EQ(external->ExternalClientAdd(GetCurrentProcessId()), S_OK);
  EXPECT_NE(object->ExternalClients().WatchStateGet(), 0);
  ServerStop(child, 0);
}

TEST_F(ServerTest, VirtualSourcesOfEndedProcessesArePurged) {
  ServerProcessInfo live = ChildStart("client");
  ServerProcessInfo gone = ChildStart("exit");
  WaitForSingleObject(gone.process, 20000);
  auto entry = [](const OLECHAR* name, DWORD pid) {
    XMLNodePtr extra(u"v-props", nullptr, nullptr);
    ASSERT_EQ(VirtualSourceRegister(name, false, kVirtualSourceFilterClsid, extra.Get(), -1), S_OK);
    const std::u16string key = u"Software\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\" +
                               VirtualSourceKeyName(name);
    HKEY hkey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &hkey), ERROR_SUCCESS);
    RegSetValueExW(hkey, u"KV_PID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
    RegCloseKey(hkey);
  };
  entry(u"mine", GetCurrentProcessId());
  entry(u"live", live.processId);
  entry(u"gone", gone.processId);
  EXPECT_EQ(VirtualSourcesCleanup(0, GetCurrentProcessId(), false, -1), S_OK);
  EXPECT_FALSE(VirtualSourceExists(u"mine", false));  // this process's
  EXPECT_FALSE(VirtualSourceExists(u"gone", false));  // an ended process's
  EXPECT_TRUE(VirtualSourceExists(u"live", false));   // another live process's stays
  // The load test of a purge of all processes keeps live processes' entries.
  EXPECT_EQ(VirtualSourcesCleanup(0, 0, true, -1), S_OK);
  EXPECT_TRUE(VirtualSourceExists(u"live", false));
  ChildRelease(live);
  EXPECT_EQ(VirtualSourcesCleanup(0, 0, true, -1), S_OK);
  // A category without entries has nothing to clean.
  EXPECT_EQ(VirtualSourcesCleanup(1, 0, false, 2), S_OK);
  EXPECT_FALSE(VirtualSourceExists(u"live", false));
  ServerStop(live, 0);
  ServerStop(gone, 0);
}

}  // namespace
