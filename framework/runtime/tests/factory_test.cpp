// The process-wide runtime object, reached through the host's manifest
// (this program's manifest lists the test runtime module) or, in the
// folder variant, loaded by name from the program's own folder.
#include "runtime/runtimeobj.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <caldrecom.h>

#include "fakeframe.h"
#include "runtime/autoobj.h"
#include "runtime/frameaccess.h"
#include "runtime/pairlist.h"
#include "testsupport.h"
#include "typelib/classes.h"

namespace {

namespace fs = std::filesystem;
using caldre::com::Utf8ToUtf16;
using caldre::test::FakeFrame;

std::u16string ModuleString(IKXFactory* factory) {
  CComQIPtr<IKXSideData> side(factory);
  CComBSTR key(u"module"), value;
  if (!side || FAILED(side->KXStrGet(key, &value)) || !value) return {};
  return std::u16string(value);
}

// The tests' threads are in the multithreaded apartment, as the threads of
// framework objects are.
struct Apartment : ::testing::Environment {
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};
const auto* const kApartment = ::testing::AddGlobalTestEnvironment(new Apartment);

struct FakeBuffer : AutoObjBase<FakeBuffer, IKXBuffer> {
  DWORD pid = GetCurrentProcessId();
  STDMETHODIMP BufferSharedIdGet(LONGLONG* id, DWORD* p, DWORD* flags) override {
    if (id) *id = 1;
    if (p) *p = pid;
    if (flags) *flags = 0;
    return S_OK;
  }
};

#if defined(CALDRE_FACTORY_VIA_FOLDER)

std::string ProgramFolder() { return caldre::test::ProgramDir(); }

// Without a manifest and without the runtime module, nothing creates the
// runtime object; once the module lies in the program's folder, loading by
// name finds it (a failed attempt is not remembered).
TEST(RuntimeObject, LoadedByNameFromTheModuleFolder) {
  const fs::path target = fs::path(ProgramFolder()) / "Korvane.Runtime.x64.so";
  fs::remove(target);
  ASSERT_FALSE(fs::exists(fs::path(ProgramFolder()) / "runtime_factory_folder_test.manifest"));

  EXPECT_EQ(KXFactoryGet(), nullptr);
  EXPECT_EQ(RuntimeFrameServiceGet(), nullptr);
  CComPtr<IKFrame> clone;
  CComPtr<IKXFrame> frame;
  FakeFrame* local = FakeFrame::Make();
  EXPECT_EQ(FrameCloneViaFactory(static_cast<IKXFrame*>(local), &clone, eKFC_Reference, eKXCC(0)),
            CO_E_CLASS_CREATE_FAILED);
  EXPECT_EQ(FactoryFrameMakeLocal(static_cast<IKXFrame*>(local), &frame, true), E_UNEXPECTED);
  EXPECT_EQ(RuntimeFrameCreate(16, &frame), E_UNEXPECTED);
  IKFrame* untouched = reinterpret_cast<IKFrame*>(&clone);
  IKFrame* loaded = untouched;
  EXPECT_EQ(RuntimeFrameLoad(u"/pictures/a.png", &loaded), E_UNEXPECTED);
  EXPECT_EQ(loaded, untouched);  // the out frame is left alone
  CComBSTR settings;
  EXPECT_EQ(RuntimeSettingsLoad(u"Saved", &settings), E_NOINTERFACE);
  EXPECT_EQ(StoreValueSet(nullptr, u"x", 1), E_NOINTERFACE);
  EXPECT_EQ(StoreValueGet(nullptr, u"x", nullptr, 9), 9);
  EXPECT_EQ(StoreDataRemove(nullptr, u"x"), E_NOINTERFACE);
  EXPECT_TRUE(RuntimePropBoolGet(u"gpu_pipeline", true));
  local->Release();

  fs::copy_file(CALDRE_TEST_FACTORY_PATH, target);
  IKXFactory* runtime = KXFactoryGet();
  fs::remove(target);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(ModuleString(runtime), Utf8ToUtf16(target.string()));
  EXPECT_EQ(KXFactoryGet(), runtime);
  EXPECT_NE(RuntimeFrameServiceGet(), nullptr);  // the earlier null was not kept
}

#else

// Every thread gets the one object, created once through the manifest.
TEST(RuntimeObject, CreatedOnceThroughTheManifest) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<IKXFactory*> seen(kThreads);
  std::vector<IKXFrameService_I*> services(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      go.arrive_and_wait();
      seen[i] = KXFactoryGet();
      services[i] = RuntimeFrameServiceGet();
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (IKXFactory* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_NE(services[0], nullptr);
  for (IKXFrameService_I* p : services) EXPECT_EQ(p, services[0]);
  // The manifest's file, not a copy found by name.
  EXPECT_EQ(ModuleString(seen[0]), Utf8ToUtf16(CALDRE_TEST_FACTORY_PATH));
  EXPECT_EQ(RuntimeObjectGet(), seen[0]);
}

TEST(ActivationContext, ActivateAndDeactivate) {
  ActCtxRecord record;
  EXPECT_EQ(ActCtxActivate(record), S_OK);
  EXPECT_NE(record.context, nullptr);
  EXPECT_NE(record.cookie, 0u);
  const ActCtxRecord before = record;
  EXPECT_EQ(ActCtxActivate(record), S_FALSE);  // already holds one: nothing changes
  EXPECT_EQ(record.context, before.context);
  EXPECT_EQ(record.cookie, before.cookie);
  ActCtxDeactivate(record);
  EXPECT_EQ(record.context, nullptr);
  EXPECT_EQ(record.cookie, 0u);
  HANDLE current = nullptr;
  GetCurrentActCtx(&current);
  EXPECT_EQ(current, nullptr);  // never left active on the thread

  const std::string dir = caldre::test::MakeTempDir("actctx");
  const std::u16string missing = Utf8ToUtf16(dir + "/missing.manifest");
  EXPECT_EQ(ActCtxActivate(record, missing.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const std::string bad = dir + "/bad.manifest";
  std::ofstream(bad) << "this is no manifest";
  EXPECT_EQ(ActCtxActivate(record, Utf8ToUtf16(bad).c_str()), E_INVALIDARG);
  EXPECT_EQ(record.context, nullptr);

  {
    ActCtxScope scope;
    EXPECT_EQ(scope.Result(), S_OK);
    EXPECT_TRUE(scope.Active());
  }
  GetCurrentActCtx(&current);
  EXPECT_EQ(current, nullptr);
}

TEST(RuntimeObject, SettingsSideDataAndProperties) {
  CComBSTR settings;
  EXPECT_EQ(RuntimeSettingsLoad(u"Saved", &settings), S_OK);
  EXPECT_EQ(std::u16string(settings), u"volume=0.5");
  CComBSTR none;
  EXPECT_EQ(ConfigSettingsLoad(u"Other", &none), S_FALSE);

  // Side data of the runtime object is process-wide.
  EXPECT_EQ(StoreValueSet(nullptr, u"file.open", 3), S_OK);
  INT size = 7;
  EXPECT_EQ(StoreValueGet(nullptr, u"file.open", &size, -1), 3);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(StoreDataRemove(nullptr, u"file.open"), S_OK);
  EXPECT_EQ(StoreValueGet(nullptr, u"file.open", &size, -1), -1);
  EXPECT_EQ(size, -1);
  // Objects too: what one module stores there, every caller finds.
  CComPtr<IUnknown> shared(static_cast<IKXFrame*>(FakeFrame::Make()));
  shared.p->Release();  // the holder keeps the one reference Make gave
  EXPECT_EQ(StoreObjectSet(nullptr, u"d3d11device", shared), S_OK);
  CComPtr<IUnknown> found;
  EXPECT_EQ(StoreObjectGet(nullptr, u"d3d11device", &found), S_OK);
  EXPECT_EQ(found.p, shared.p);
  EXPECT_EQ(StoreObjectSet(nullptr, u"d3d11device", nullptr), S_OK);

  // Creation by class identifier through the manifest.
  CComPtr<IKObject> object;
  EXPECT_EQ(ObjectCreateInstance(&object, CLSID_KXFactory), E_NOINTERFACE);
  CComPtr<IKXConfig> config;
  EXPECT_EQ(InternalObjectCreate(reinterpret_cast<void**>(&config), CLSID_KXFactory, __uuidof(IKXConfig)), S_OK);
  EXPECT_TRUE(config);

  EXPECT_TRUE(RuntimePropBoolGet(u"gpu_pipeline", false));
  EXPECT_TRUE(RuntimePropBoolGet(u"gpu_supported", true));  // absent: the default
  EXPECT_FALSE(RuntimePropBoolGet(u"gpu_supported", false));
  GdiplusStartOnce();
  GdiplusStartOnce();
}

TEST(RuntimeObject, FramesAndBuffersMadeLocal) {
  FakeFrame* local = FakeFrame::Make();
  FakeFrame* foreign = FakeFrame::Make();
  foreign->pid = GetCurrentProcessId() + 1;
  IUnknown* localUnk = static_cast<IKXFrame*>(local);
  IUnknown* foreignUnk = static_cast<IKXFrame*>(foreign);

  struct Case {
    const char* name;
    IUnknown* frame;
    bool always;
    LONGLONG madeLocal;  // 0: the frame itself
  };
  const Case cases[] = {
      {"local frame kept", localUnk, false, 0},
      {"forced copy", localUnk, true, 2},
      {"other process", foreignUnk, false, 1},
  };
  for (const Case& c : cases) {
    CComPtr<IKXFrame> out;
    ASSERT_EQ(FactoryFrameMakeLocal(c.frame, &out, c.always), S_OK) << c.name;
    if (c.madeLocal == 0) {
      EXPECT_EQ(out.p, static_cast<IKXFrame*>(local)) << c.name;
    } else {
      EXPECT_EQ(StoreValueGet(out, u"made_local"), c.madeLocal) << c.name;
    }
  }
  CComPtr<IKXFrame> none;
  EXPECT_EQ(FactoryFrameMakeLocal(nullptr, &none, false), E_INVALIDARG);

  // A side-data store marked with another process is not local.
  local->data[u"_process_pid_"] = {0, GetCurrentProcessId()};
  EXPECT_TRUE(FrameIsLocal(localUnk));
  EXPECT_FALSE(FrameIsLocal(foreignUnk));
  // The narrow test: the frame face alone decides; without one nothing is local.
  EXPECT_TRUE(ObjectIsLocal(localUnk));
  EXPECT_FALSE(ObjectIsLocal(foreignUnk));
  EXPECT_FALSE(ObjectIsLocal(nullptr));

  auto* buffer = new FakeBuffer;
  buffer->AddRef();
  CComPtr<IKXBuffer> kept;
  ASSERT_EQ(BufferMakeLocal(buffer, &kept, false), S_OK);
  EXPECT_EQ(kept.p, static_cast<IKXBuffer*>(buffer));
  kept.Release();
  ASSERT_EQ(BufferMakeLocal(buffer, &kept, true), S_OK);
  EXPECT_EQ(StoreValueGet(nullptr, u"transfer_flags"), eKXTF_SideDataCopy | eKXTF_CopyLocal);
  kept.Release();
  EXPECT_FALSE(ObjectIsLocal(buffer));  // a buffer has no frame face
  buffer->pid += 1;
  ASSERT_EQ(BufferMakeLocal(buffer, &kept, false), S_OK);
  EXPECT_EQ(StoreValueGet(nullptr, u"transfer_flags"), eKXTF_SideDataCopy);
  kept.Release();
  EXPECT_EQ(BufferMakeLocal(localUnk, &kept, true), E_NOINTERFACE);  // a frame without IKXBuffer
  buffer->Release();

  CComPtr<IKFrame> clone;
  ASSERT_EQ(FrameCloneViaFactory(localUnk, &clone, eKFC_Reference, eKXCC(0)), S_OK);
  EXPECT_EQ(StoreValueGet(clone, u"clone_type"), eKFC_Reference);
  clone.Release();
  EXPECT_EQ(FrameCloneViaFactory(nullptr, &clone, eKFC_Reference, eKXCC(0)), E_INVALIDARG);

  CComPtr<IKXFrame> plain;
  ASSERT_EQ(RuntimeFrameCreate(4096, &plain), S_OK);
  EXPECT_EQ(StoreValueGet(plain, u"plain_bytes"), 4096);

  // Plain frames through the runtime object's frame service, reached by
  // their internal interface.
  IKXFrameService_I* service = RuntimeFrameServiceGet();
  ASSERT_NE(service, nullptr);
  CComPtr<IKFrame> served;
  ASSERT_EQ(service->FrameServiceCreate(64, 0, 0, &served), S_OK);
  EXPECT_EQ(StoreValueGet(served, u"service_bytes"), 64);
  // Picture files through the same service: path and options passed on,
  // the service's failure returned.
  CComPtr<IKFrame> picture;
  ASSERT_EQ(RuntimeFrameLoad(u"/pictures/fade.png", &picture, u"opt"), S_OK);
  EXPECT_EQ(StoreValueGet(picture, u"load_path_length"), 18);
  EXPECT_EQ(StoreValueGet(picture, u"load_options_length"), 3);
  picture.Release();
  EXPECT_EQ(RuntimeFrameLoadFile(u"missing", &picture), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(picture.p, nullptr);
  CComPtr<IKFrame_I> internal;
  ASSERT_EQ(FrameExQuery(served, &internal), S_OK);
  EXPECT_TRUE(UnknownPtrIsEqualObject(internal, served));
  internal.Release();
  auto* notAFrame = new FakeBuffer;
  notAFrame->AddRef();
  EXPECT_EQ(FrameExQuery(notAFrame, &internal), E_NOINTERFACE);
  EXPECT_EQ(internal.p, nullptr);
  notAFrame->Release();
  EXPECT_EQ(FrameExQuery(nullptr, &internal), E_NOINTERFACE);
  EXPECT_EQ(FrameExQuery(served, nullptr), E_POINTER);

  local->Release();
  foreign->Release();
}

#endif

}  // namespace
