// The file source object's engine with stand-ins: a scripted reader in the
// decoder module's place (also "in a server process": a child program
// stands in for the object server, the test puts the reader in the
// running-object table for it), a one-frame delay, a doubling video filter.
// The watchdog, the delay stage, the filter stage, the frame path's edge
// cases and the mends.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "classfactory.h"
#include "filetest.h"
#include "kfile.h"
#include "scripted.h"
#include "testsupport.h"

#include <runtime/objtable.h>

using namespace filetest;

namespace {

// --- the stand-ins' registration and the server announcer -----------------------------

// Puts a scripted reader in the running-object table for every server child
// that starts, under the name the server would use, and lets the child go on.
class Announcer {
 public:
  Announcer() {
    dir_ = caldre::test::MakeTempDir("children");
    ::setenv("CALDRE_TEST_CHILD_DIR", dir_.c_str(), 1);
    ::setenv("CALDRE_TEST_CHILD", "announced", 1);
    started_ = CreateEventW(nullptr, FALSE, FALSE, u"ObjTestChild::Started");
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~Announcer() {
    SetEvent(stop_);
    thread_.join();
    for (DWORD cookie : cookies_) {
      CComPtr<IRunningObjectTable> table;
      if (SUCCEEDED(GetRunningObjectTable(0, &table))) table->Revoke(cookie);
    }
    CloseHandle(started_);
    CloseHandle(stop_);
  }
  int Announced() { return announced_.load(); }

 private:
  void Run() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HANDLE waits[2] = {stop_, started_};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".pid" || seen_.count(file)) continue;
        seen_.insert(file);
        const DWORD pid = static_cast<DWORD>(std::stoul(file));
        CComObject<CScriptedReader>* reader = nullptr;
        CComObject<CScriptedReader>::CreateInstance(&reader);
        reader->AddRef();
        reader->serverPid = pid;
        OLECHAR clsid[CHARS_IN_GUID];
        StringFromGUID2(CLSID_KFileFFM_I, clsid, CHARS_IN_GUID);
        char tail[16];
        std::snprintf(tail, sizeof tail, "::%08X", static_cast<unsigned>(pid));
        const std::u16string name = u"KServer::" + std::u16string(clsid) + U(tail);
        DWORD cookie = 0;
        if (SUCCEEDED(ObjectTableAdd(name.c_str(), reader->GetUnknown(), &cookie, ROTFLAGS_REGISTRATIONKEEPSALIVE)))
          cookies_.push_back(cookie);
        reader->Release();
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (u"ObjTestChild::Go" + U(tail)).c_str());
        SetEvent(go);
        ++announced_;
        // The child waits for the event: it must live until the child has
        // seen it (the child's ready event follows it).
        goEvents_.push_back(go);
      }
    }
    for (HANDLE h : goEvents_) CloseHandle(h);
    CoUninitialize();
  }

  std::string dir_;
  HANDLE started_ = nullptr, stop_ = nullptr;
  std::thread thread_;
  std::set<std::string> seen_;
  std::vector<DWORD> cookies_;
  std::vector<HANDLE> goEvents_;
  std::atomic<int> announced_{0};
};

caldre::test::FunctionClassFactory g_readers(&caldre::test::ComObjectMake<CScriptedReader>);
caldre::test::FunctionClassFactory g_delays(&caldre::test::ComObjectMake<CFrameDelay>);
caldre::test::FunctionClassFactory g_filters(&caldre::test::ComObjectMake<CDoublingFilter>);

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ComEnter();
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KFileFFM_I, &g_readers, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KDelay, &g_delays, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KVideoFilter, &g_filters, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    announcer = std::make_unique<Announcer>();
  }
  void TearDown() override { announcer.reset(); }
  std::unique_ptr<Announcer> announcer;
};
Environment* g_environment = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(KXFactoryGet(), nullptr);
    Script().Reset();
    CFrameDelay::Stuck() = false;
  }
};

CCoKFile* Object(FileUnderTest& t) { return static_cast<CCoKFile*>(static_cast<IKFile*>(t.file.p)); }

std::vector<int64_t> Numbers(const std::vector<Got>& f) {
  std::vector<int64_t> n;
  for (const Got& g : f) n.push_back(g.number);
  return n;
}

HRESULT OpenScript(FileUnderTest& t, const char16_t* name, const char16_t* params = u"") {
  return t.file->FileNameSet(CComBSTR(name), CComBSTR(params));
}

// --- the watchdog --------------------------------------------------------------------

// A reader in a server process that no longer answers is replaced by the
// same source opened again where it was.
TEST_F(EngineTest, WatchdogReopensAReaderThatStopsAnswering) {
  Script().frames = 5000;
  FileUnderTest t;
  t.Set(u"object::external_process", u"true");
  t.Set(u"object::watch_dog.check_time", u"20");
  ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  EXPECT_NE(Object(t)->ServerProcessIdGet(0), 0u);  // the reader came from the stand-in server
  EXPECT_NE(t.Get(u"object::kserver_pid"), u"0");
  EXPECT_EQ(Object(t)->WatchDogStateGet(), 1);
  ASSERT_TRUE(t.out->WaitFrames(20));
  // The reader (the latest made) goes dead, as one whose server died.
  Script().deadSerial = Script().created.load() - 1;
  ASSERT_TRUE(t.events->WaitFor("watch-dog/error-access"));
  ASSERT_TRUE(t.events->WaitFor("watch-dog/update"));
  const int before = t.out->Count();
  ASSERT_TRUE(t.out->WaitFrames(before + 20));
  // Playback goes on from where it was (one reopen, a tenth of a second on).
  const auto f = t.out->Frames();
  int jumps = 0;
  for (size_t k = 1; k < f.size(); ++k)
    if (f[k].number != f[k - 1].number + 1) {
      ++jumps;
      EXPECT_LE(std::abs(f[k].number - f[k - 1].number), 5) << k;
    }
  EXPECT_GE(jumps, 1);
  EXPECT_EQ(t.events->CountOf("watch-dog/update-failed"), 0);
}

// An open that hangs while holding the object lock loses its server after
// the lock time and the open wait; the open then fails.
TEST_F(EngineTest, WatchdogCutsAnOpenThatHangs) {
  Script().frames = 5;
  FileUnderTest t;
  t.Set(u"object::external_process", u"true");
  t.Set(u"object::watch_dog.check_time", u"20");
  t.Set(u"object::watch_dog.lock_maxtime", u"200");
  ASSERT_EQ(OpenScript(t, u"/media/a.mov", u"open_file.max_wait=200"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
  Script().openHangs = true;
  HRESULT replaced = S_OK;
  std::thread change([&] { replaced = OpenScript(t, u"/media/b.mov", u"change_type=replace open_file.max_wait=200"); });
  ASSERT_TRUE(t.events->WaitFor("watch-dog/object-locked"));
  change.join();
  EXPECT_TRUE(FAILED(replaced));
}

// Without a server process the watchdog ends by itself; with a period of
// 0 it never starts.
TEST_F(EngineTest, WatchdogEndsWithoutServers) {
  {
    FileUnderTest t;
    t.Set(u"object::external_process", u"true");
    t.Set(u"object::watch_dog.check_time", u"0");
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    EXPECT_EQ(Object(t)->WatchDogStateGet(), 0);
  }
  {
    // Once the object has let its readers and their servers go, the thread
    // finds nothing to watch and ends (its state is the only sign of it).
    FileUnderTest t;
    t.Set(u"object::external_process", u"true");
    t.Set(u"object::watch_dog.check_time", u"10");
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    EXPECT_EQ(Object(t)->WatchDogStateGet(), 1);
    t.object->ObjectClose();
    for (int i = 0; i < 5000 && Object(t)->WatchDogStateGet() != 4; ++i) Sleep(1);
    EXPECT_EQ(Object(t)->WatchDogStateGet(), 4);
  }
}

// The object goes while its watchdog runs: the thread never reaches it
// again.
TEST_F(EngineTest, WatchdogOutlivesNoObject) {
  Script().frames = 5000;
  for (int round = 0; round < 3; ++round) {
    auto t = std::make_unique<FileUnderTest>();
    t->Set(u"object::external_process", u"true");
    t->Set(u"object::watch_dog.check_time", u"1");
    ASSERT_EQ(OpenScript(*t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t->file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t->out->WaitFrames(5));
    t.reset();
  }
}

// --- the delay stage -------------------------------------------------------------------

TEST_F(EngineTest, DelayStage) {
  Script().frames = 400;
  {
    // Synchronous: each frame is replaced by the delay's answer to it (the
    // frame before); the first goes on as it is.
    FileUnderTest t;
    t.Set(u"object::kdelay.enabled", u"true");
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(10));
    const auto n = Numbers(t.out->Frames());
    EXPECT_EQ(std::vector<int64_t>(n.begin(), n.begin() + 5), (std::vector<int64_t>{0, 0, 1, 2, 3}));
  }
  {
    // On the worker: the first two frames go on unchanged (the hand-over
    // starts signalled), from the third on each is replaced by the answer
    // to the one before it; the third is itself when the worker took the
    // second before it had seen the first.
    FileUnderTest t;
    t.Set(u"object::kdelay.enabled", u"true");
    t.Set(u"object::kdelay.async", u"true");
    CComBSTR available;
    EXPECT_EQ(t.props->PropsGet(CComBSTR(u"object::kdelay.available"), &available), S_FALSE);
    EXPECT_EQ(std::u16string(available.m_str), u"0.00");
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(10));
    const auto n = Numbers(t.out->Frames());
    EXPECT_EQ(std::vector<int64_t>(n.begin(), n.begin() + 2), (std::vector<int64_t>{0, 1}));
    EXPECT_TRUE(n[2] == 0 || n[2] == 2) << n[2];
    EXPECT_EQ(std::vector<int64_t>(n.begin() + 3, n.begin() + 6), (std::vector<int64_t>{1, 2, 3}));
    // Settings reach the delay object without their prefix.
    EXPECT_EQ(t.Set(u"object::kdelay.time", u"2.5"), S_OK);
    EXPECT_EQ(t.Get(u"object::kdelay.time"), u"2.5");
  }
  {
    // A delay that never answers holds no frame for longer than a second:
    // the frame goes on undelayed and is counted; closing does not hang.
    caldre::test::Gate release;
    CFrameDelay::Holder() = &release;
    CFrameDelay::Stuck() = true;
    FileUnderTest t;
    t.Set(u"object::kdelay.enabled", u"true");
    t.Set(u"object::kdelay.async", u"true");
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(3));
    EXPECT_GE(Object(t)->DelayFedTimeoutsGet(), 1);
    EXPECT_EQ(Numbers(t.out->Frames())[1], 1);
    release.Open();
    CFrameDelay::Stuck() = false;
  }
}

// --- the video filter stage -------------------------------------------------------------

TEST_F(EngineTest, VideoFilterStage) {
  Script().frames = 20;
  {
    const int made = CDoublingFilter::Made().load();
    FileUnderTest t;
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->WaitNumber(19)) << ::testing::PrintToString(Numbers(t.out->Frames()));
    EXPECT_EQ(t.out->Count(), 20);
    EXPECT_EQ(CDoublingFilter::Made().load(), made);  // no filter text: no filter object
  }
  FileUnderTest t;
  t.Set(u"object::vfilter", u"double");
  ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
  ASSERT_TRUE(t.out->WaitFrames(40));
  const auto f = t.out->Frames();
  ASSERT_EQ(f.size(), 40u);
  for (size_t k = 0; k < f.size(); ++k) {
    EXPECT_EQ(f[k].number, static_cast<int64_t>(k / 2)) << k;
    EXPECT_EQ(f[k].end - f[k].start, 200000) << k;
    EXPECT_EQ(f[k].props.vidProps.dblRate, 50.0) << k;
    if (k % 2) {
      EXPECT_EQ(f[k].flags & eKFF_Break, 0) << k;
    }
  }
}

// --- the frame path -----------------------------------------------------------------------

TEST_F(EngineTest, FramePathEdgeCases) {
  {
    // A frame twice in a row: the second is dropped and counted.
    Script().frames = 10;
    Script().duplicateAt = 3;
    FileUnderTest t;
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->WaitNumber(9));
    EXPECT_EQ(Numbers(t.out->Frames()), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(t.Get(u"stat::dup_frames_skipped"), u"1");
  }
  {
    // Frames before the in point (a reader that does not seek): dropped and
    // counted; the first delivered one carries the break of the skipped.
    Script().Reset();
    Script().frames = 20;
    Script().ignoreSeeks = true;
    FileUnderTest t;
    ASSERT_EQ(OpenScript(t, u"/media/a.mov", u"in=0.4"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->WaitNumber(19)) << ::testing::PrintToString(Numbers(t.out->Frames()));
    const auto f = t.out->Frames();
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[0].number, 10);
    EXPECT_EQ(f[0].flags & eKFF_Break, eKFF_Break);
    EXPECT_EQ(t.Get(u"stat::in_frames_skipped"), u"10");
  }
  {
    // The output pause control through pause and start; an end without a
    // channel with "no_breaks" leaves it.
    Script().Reset();
    Script().frames = 5000;
    FileUnderTest t;
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(3));
    EXPECT_EQ(Object(t)->PauseControlGet(), 0);
    ASSERT_EQ(t.file->FilePlayPause(3), S_FALSE);
    EXPECT_EQ(Object(t)->PauseControlGet(), 1);
    double remaining = 0;
    t.file->FileStateGet(nullptr, &remaining);
    EXPECT_GT(remaining, 2.0);
    ASSERT_EQ(t.file->FilePlayStart(), S_FALSE);
    EXPECT_EQ(Object(t)->PauseControlGet(), 0);
    t.file->FileStateGet(nullptr, &remaining);
    EXPECT_EQ(remaining, 0.0);
    t.Set(u"file::no_breaks", u"true");
    CComQIPtr<IKReceiver_I> input(t.file);
    EXPECT_EQ(input->MediaEnd(nullptr, nullptr, 0), S_FALSE);
    EXPECT_EQ(Object(t)->PauseControlGet(), 0);
  }
  {
    // The queued intake: every frame in order, through the queue's thread.
    Script().Reset();
    Script().frames = 30;
    FileUnderTest t;
    t.Set(u"object::experimental.buffers", u"4");
    ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
    ASSERT_TRUE(t.out->WaitNumber(29));
    std::vector<int64_t> want;
    for (int k = 0; k < 30; ++k) want.push_back(k);
    EXPECT_EQ(Numbers(t.out->Frames()), want);
  }
}

// --- the mends -------------------------------------------------------------------------------

// A loop whose next source cannot be opened: "EOF" "loop", then the end as
// an end without continuation ("EOF" "stop", "eof_stop"), never "start".
TEST_F(EngineTest, StartOnlyAfterASwitch) {
  Script().frames = 10;
  Script().openFailsAfter = Script().created.load() + 1;  // the next reader opens, every later one fails
  FileUnderTest t;
  ASSERT_EQ(OpenScript(t, u"/media/a.mov", u"loop=true eof_stop=true"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOF/stop"));
  EXPECT_EQ(t.events->CountOf("EOF/loop"), 1);
  EXPECT_EQ(t.events->CountOf("start/loop"), 0);
  EXPECT_EQ(t.State(), eKS_Stopped);
}

// A close that meets the next source opening: a new selection opens the
// source again, and the slot it left is opened anew on a worker for the
// loop; the close comes during that open. The open finishes or never
// starts, and no reader is started and stopped at once.
TEST_F(EngineTest, CloseWhileTheNextSourceOpens) {
  Script().frames = 400;
  Script().openMs = 20;
  for (int i = 0; i < 8; ++i) {
    const int opens = Script().opensBegun.Get();
    FileUnderTest t;
    ASSERT_EQ(OpenScript(t, u"/media/a.mov", u"loop=true"), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.out->WaitFrames(2));
    ASSERT_EQ(t.file->FileNameSet(CComBSTR(u"/media/a.mov"), CComBSTR(u"change_type=replace")), S_OK);
    // The first source, the loop's prepared one, the replacement, then
    // the slot it left.
    ASSERT_TRUE(Script().opensBegun.WaitFor(opens + 4));
    t.object->ObjectClose();
  }
  EXPECT_EQ(Script().overlaps.load(), 0);
}

// A play set-up that fails leaves the state the object had.
TEST_F(EngineTest, StateAfterAFailedStart) {
  Script().frames = 10;
  FileUnderTest t;
  ASSERT_EQ(OpenScript(t, u"/media/a.mov"), S_OK);
  Script().connectAnswer = E_FAIL;
  EXPECT_EQ(t.file->FilePlayStart(), E_FAIL);
  EXPECT_EQ(t.State(), eKS_Stopped);
  EXPECT_EQ(t.events->CountOf("start/"), 0);
  Script().connectAnswer = S_OK;
  EXPECT_EQ(t.file->FilePlayStart(), S_OK);
  EXPECT_EQ(t.State(), eKS_Running);
}

}  // namespace
