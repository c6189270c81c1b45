// Frame checksums of the output stage: the list with its results and file,
// the file names per format, and two runs through the stage over the same
// frames in a temporary folder.
#include "output/checksums.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include <output/outputstage.h>
#include <proptree/nodepath.h>
#include <runtime/synchro.h>
#include <win32/text.h>

#include "fakeframe.h"
#include "testsupport.h"

namespace {

using caldre::test::FakeFrame;

std::u16string U(const std::string& s) { return caldre::Utf8ToUtf16(s); }
std::string N(const OLECHAR* s) { return caldre::Utf16ToUtf8(std::u16string(s ? s : u"")); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

K_TIME Time(LONGLONG start) {
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = start + 400000;
  t.tcFrame.nSeconds = static_cast<INT32>(start / 10000000);
  t.tcFrame.nFrames = static_cast<INT32>(start / 400000 % 25);
  return t;
}

CComPtr<FrameCS> Record(LONGLONG start, uint64_t checksum) {
  CComPtr<FrameCS> r;
  const K_TIME t = Time(start);
  EXPECT_EQ(FrameCSCreate(&t, checksum, 0, &r), S_OK);
  return r;
}

K_AV_PROPS Format(int width, int rate = 25) {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = width;
  p.vidProps.nHeight = 180;
  p.vidProps.nRowBytes = width * 2;
  p.vidProps.eInterlace = eKI_Progressive;
  p.vidProps.dblRate = rate;
  p.audProps.nChannels = 2;
  p.audProps.nSamplesPerSec = 48000;
  p.audProps.nBitsPerSample = 16;
  return p;
}

// A frame numbered n of a 25p run: video checksum 0x1000 + n, audio 0xA000 + n.
CComPtr<IKFrame_I> Frame(int n, const K_AV_PROPS& format, uint32_t videoDelta = 0, uint32_t audioDelta = 0) {
  CComPtr<FakeFrame> f;
  f.Attach(FakeFrame::Make());
  f->id = n;
  f->props = format;
  f->time = Time(n * 400000LL);
  const uint64_t video = 0x1000u + n + videoDelta, audio = 0xA000u + n + audioDelta;
  f->data[kFrameChecksumName] = {8, static_cast<LONGLONG>((audio << 32) | video)};
  return CComPtr<IKFrame_I>(f.p);
}

TEST(ChecksumList, AddResults) {
  CComPtr<KCSDeque> list;
  ASSERT_EQ(KCSDequeCreate(&list), S_OK);
  const uint64_t a = 0x0000AAAA00001111ull;
  struct Case {
    const char* name;
    LONGLONG start;
    uint64_t checksum;
    int result;
    uint64_t existing;  // checksum handed back; 0: none
  } cases[] = {
      {"new time, new checksums", 0, a, 1 | 2 | 4, a},
      {"same time, same checksums", 0, a, 0, 0},
      {"same time, audio differs", 0, a ^ (1ull << 40), -1, a},
      {"same time, video differs", 0, a ^ 1, -1, a},
      {"new time, known checksums", 400000, a, 1 | 2, a},
      {"a time before the others", -400000, a + 7, 1 | 2 | 4, a + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<FrameCS> existing;
    EXPECT_EQ(list->CS_Add(Record(c.start, c.checksum), 0, &existing), c.result);
    EXPECT_EQ(existing ? existing->checksum : 0, c.existing);
  }
  EXPECT_EQ(list->Count(), 3);
  // The mismatch left the stored record as it was.
  CComPtr<FrameCS> again;
  EXPECT_EQ(list->CS_Add(Record(0, a), 0, &again), 0);
  EXPECT_EQ(list->CS_Add(nullptr, 0, nullptr), -1);
}

TEST(ChecksumList, VideoHalf) {
  CComPtr<FrameCS> r = Record(0, 0x12345678AABBCCDDull);
  ASSERT_NE(FrameCSVideoFieldGet(r), nullptr);
  EXPECT_EQ(*FrameCSVideoFieldGet(r), 0xAABBCCDDu);
  EXPECT_EQ(FrameCSVideoFieldGet(nullptr), nullptr);
}

TEST(ChecksumList, FileRecordsAndLayout) {
  const std::string dir = caldre::test::MakeTempDir("csfile");
  const std::string file = dir + "/list:fmt";
  CComPtr<KCSDeque> list;
  ASSERT_EQ(KCSDequeCreate(&list), S_OK);
  // Added out of order; written in ascending start time.
  list->CS_Add(Record(800000, 0x0000000300000003ull), 0, nullptr);
  list->CS_Add(Record(0, 0x0102030405060708ull), 0, nullptr);
  list->CS_Add(Record(400000, 0x0000000200000002ull), 0, nullptr);
  EXPECT_EQ(list->Save(U(file).c_str()), 3);
  const std::string bytes = ReadAll(file);
  ASSERT_EQ(bytes.size(), 192u);
  const std::string first(bytes, 0, 64);
  const auto le64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(first[at + i]);
    return v;
  };
  EXPECT_EQ(le64(0), 0u);       // start
  EXPECT_EQ(le64(8), 400000u);  // end
  EXPECT_EQ(le64(48), 0x0102030405060708ull);
  EXPECT_EQ(le64(56), 0u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[64 + 0]), 400000 & 0xFF);  // second record's start
  EXPECT_EQ(static_cast<uint8_t>(bytes[128 + 48]), 3);
  EXPECT_EQ(list->SaveBytes(), bytes);

  CComPtr<KCSDeque> back;
  ASSERT_EQ(KCSDequeCreate(&back), S_OK);
  EXPECT_EQ(back->Load(U(file).c_str()), 3);
  EXPECT_EQ(back->SaveBytes(), bytes);

  struct Case {
    const char* name;
    std::string content;
    int loaded;
  } cases[] = {
      {"empty file", "", 0},
      {"torn: 100 bytes keep one whole record", bytes.substr(0, 100), 1},
      {"63 bytes: no record", bytes.substr(0, 63), 0},
      {"a start time twice: the first wins",
       bytes.substr(0, 64) + bytes.substr(64, 64) + bytes.substr(0, 48) + std::string(16, '\x7f'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(file, c.content);
    CComPtr<KCSDeque> l;
    ASSERT_EQ(KCSDequeCreate(&l), S_OK);
    EXPECT_EQ(l->Load(U(file).c_str()), c.loaded);
    if (c.loaded == 2) {
      EXPECT_EQ(l->SaveBytes(), bytes.substr(0, 128));
    }
  }

  // Files that cannot be read give -1 and leave the list as it is.
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);
  for (const std::string& bad :
       {dir + "/missing", dir + "/link", dir, std::string("relative"), dir + "/../csfile/list:fmt"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(back->Load(U(bad).c_str()), -1);
    EXPECT_EQ(back->Count(), 3);
  }
  // A save that cannot be written is -1 and writes nothing.
  EXPECT_EQ(back->Save(U(dir + "/no-folder/list").c_str()), -1);
  EXPECT_EQ(back->Save(U(dir + "/link").c_str()), -1);
  EXPECT_EQ(ReadAll(file), cases[3].content);  // the link's target untouched
}

// A list larger than one piece of the save, late records among the others:
// the file holds every record once, in ascending start time, and loads back.
TEST(ChecksumList, LargeListsAreWrittenWholeInStartTimeOrder) {
  const std::string dir = caldre::test::MakeTempDir("cslarge");
  const std::string file = dir + "/list:fmt";
  CComPtr<KCSDeque> list;
  ASSERT_EQ(KCSDequeCreate(&list), S_OK);
  constexpr int kRecords = 10007;  // 640 KB: pieces of 256 KiB end inside records' runs
  std::vector<int> late;
  for (int i = 0; i < kRecords; ++i) {
    if (i % 7 == 3) late.push_back(i);  // entered after the rest: below the last start time
    else list->CS_Add(Record(i * 400000LL, 0x100000001ull * static_cast<uint64_t>(i + 1)), 0, nullptr);
  }
  for (int i : late) list->CS_Add(Record(i * 400000LL, 0x100000001ull * static_cast<uint64_t>(i + 1)), 0, nullptr);
  ASSERT_EQ(list->Save(U(file).c_str()), kRecords);
  const std::string bytes = ReadAll(file);
  ASSERT_EQ(bytes.size(), size_t{kRecords} * 64);
  EXPECT_EQ(bytes, list->SaveBytes());
  for (int i = 0; i < kRecords; ++i) {
    int64_t start = 0;
    uint64_t checksum = 0;
    std::memcpy(&start, bytes.data() + size_t(i) * 64, 8);
    std::memcpy(&checksum, bytes.data() + size_t(i) * 64 + 48, 8);
    ASSERT_EQ(start, i * 400000LL) << i;
    ASSERT_EQ(checksum, 0x100000001ull * static_cast<uint64_t>(i + 1)) << i;
  }
  CComPtr<KCSDeque> back;
  ASSERT_EQ(KCSDequeCreate(&back), S_OK);
  EXPECT_EQ(back->Load(U(file).c_str()), kRecords);
  EXPECT_EQ(back->SaveBytes(), bytes);
  // Every record is known again: the same checksums check, others fail.
  EXPECT_EQ(back->CS_Add(Record(3 * 400000LL, 0x100000001ull * 4), 0, nullptr), 0);
  EXPECT_EQ(back->CS_Add(Record(3 * 400000LL, 1), 0, nullptr), -1);
  // The loaded checksums are held: a new start time with one of them is
  // added without the "new checksums" bit, with others with it.
  for (int i : {0, 3, 5000, kRecords - 1})
    EXPECT_EQ(back->CS_Add(Record((kRecords + i) * 400000LL, 0x100000001ull * static_cast<uint64_t>(i + 1)), 0,
                           nullptr),
              1 | 2)
        << i;
  EXPECT_EQ(back->CS_Add(Record(3 * kRecords * 400000LL, 0x5555), 0, nullptr), 1 | 2 | 4);
}

TEST(ChecksumList, FileNamePerFormat) {
  CComPtr<KCSAnalyzer> a;
  ASSERT_EQ(KCSAnalyzerCreate(&a), S_OK);
  a->PathSet(u"/data/run");
  const std::string narrow = N(a->FilePathGet(Format(320)));
  const std::string wide = N(a->FilePathGet(Format(640)));
  EXPECT_EQ(narrow.rfind("/data/run:", 0), 0u) << narrow;
  EXPECT_EQ(wide.rfind("/data/run:", 0), 0u) << wide;
  EXPECT_NE(narrow, wide);
  // Blanks and colons are replaced; nothing after the path adds a folder.
  const std::string text = narrow.substr(10);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789()@.,_|x+-"),
            std::string::npos)
      << text;
  EXPECT_EQ(text, caldre::Utf16ToUtf8(CSFormatText(Format(320))));
  EXPECT_NE(text.find("320"), std::string::npos) << text;
  EXPECT_NE(text.find("48000"), std::string::npos) << text;
}

// A media object reduced to what the output stage asks of its owner.
class StageOwner : public COutputStage<StageOwner> {
 public:
  StageOwner() {
    XMLParse::NodeCreate(&root, u"root", nullptr, nullptr);
    object = XMLParse::NodeByPathGet(root.Get(), u"object", nullptr, true);
  }
  CRITICAL_SECTION& ProxyOutputLock() { return lock.Section(); }
  HRESULT PluginChainRun(IUnknown*, IKFrame_I*, IKFrame_I** out) {
    *out = nullptr;
    ++chained;
    return S_OK;
  }
  IUnknown* GetUnknown() { return nullptr; }
  void ObjectFrameFire(const OLECHAR*, IKFrame_I*, bool, bool) { ++fired; }
  CComBSTR NameCopy() { return CComBSTR(u"stage"); }
  XMLParse::XMLNodePtr StatisticsNodeGet() { return {}; }
  int ProxyInternalModeGet() { return 0; }
  HRESULT PackerOutputDeliver(BSTR, IUnknown*, IKFrame_I*) { return S_OK; }
  IUnknown* SenderObjectGet() { return nullptr; }
  HRESULT FileSenderSend(IUnknown*, IKFrame_I*, int, int) {
    ++sent;
    return S_OK;
  }
  XMLParse::XMLNodePtr ObjectConfigNodeGet() const { return object; }
  XMLParse::XMLNodePtr PropsNodeGet() const { return root; }

  void Set(const OLECHAR* path, const std::u16string& value) {
    XMLParse::NodeAttributeStringSet(root.Get(), path, value.c_str());
  }
  int Counter(const OLECHAR* name, int fallback = -99) {
    return XMLParse::NodeAttributeIntGet(root.Get(), (std::u16string(u"cs::") + name).c_str(), fallback);
  }
  HRESULT Send(IKFrame_I* frame) { return OutputFrameSend(nullptr, nullptr, frame); }

  CAutoCritSec lock;
  XMLParse::XMLNodePtr root, object;
  int chained = 0, fired = 0, sent = 0;
};

TEST(OutputChecksums, TwoRunsOverTheSameFrames) {
  const std::string dir = caldre::test::MakeTempDir("csruns");
  const std::u16string base = U(dir + "/run.cs");
  const K_AV_PROPS fmt = Format(320);
  std::u16string listFile;
  {
    CComPtr<KCSAnalyzer> a;
    KCSAnalyzerCreate(&a);
    a->PathSet(base.c_str());
    listFile = a->FilePathGet(fmt).m_str;
  }
  // First run: every frame is new; the list is written when the stage goes.
  {
    StageOwner stage;
    stage.Set(u"object::cs.path", base);
    stage.Set(u"output.enabled", u"false");
    for (int n = 0; n < 5; ++n) EXPECT_EQ(stage.Send(Frame(n, fmt)), S_FALSE);
    EXPECT_EQ(stage.Counter(u"cs_loaded"), -1);
    EXPECT_EQ(stage.Counter(u"cs_added"), 5);
    EXPECT_EQ(stage.Counter(u"cs_checked"), -99);
    EXPECT_EQ(stage.chained, 5);
    EXPECT_EQ(stage.sent, 0);
    EXPECT_FALSE(Exists(N(listFile.c_str())));  // nothing written while frames flow
  }
  ASSERT_EQ(ReadAll(N(listFile.c_str())).size(), 5 * 64u);

  // Second run: loaded and checked; frame 2's audio and frame 3's video
  // differ; frame 5 is new; a frame without checksums counts nowhere.
  {
    StageOwner stage;
    stage.Set(u"object::cs.path", base);
    for (int n = 0; n < 6; ++n) EXPECT_EQ(stage.Send(Frame(n, fmt, n == 3 ? 0x100 : 0, n == 2 ? 0x100 : 0)), S_OK);
    CComPtr<FakeFrame> bare;
    bare.Attach(FakeFrame::Make());
    bare->props = fmt;
    bare->time = Time(7 * 400000LL);
    stage.Send(CComPtr<IKFrame_I>(bare.p));
    EXPECT_EQ(stage.Counter(u"cs_loaded"), 5);
    EXPECT_EQ(stage.Counter(u"cs_checked"), 3);
    EXPECT_EQ(stage.Counter(u"cs_audio_fail"), 1);
    EXPECT_EQ(stage.Counter(u"cs_video_fail"), 1);
    EXPECT_EQ(stage.Counter(u"cs_added"), 1);
    EXPECT_EQ(stage.sent, 7);

    // The format changes: the first list is written under its own name
    // and the counters start again against the new format's list.
    const K_AV_PROPS other = Format(640);
    stage.Send(Frame(8, other));
    EXPECT_EQ(ReadAll(N(listFile.c_str())).size(), 6 * 64u);
    EXPECT_EQ(stage.Counter(u"cs_loaded"), -1);
    EXPECT_EQ(stage.Counter(u"cs_checked"), -99);
    EXPECT_EQ(stage.Counter(u"cs_audio_fail"), -99);
    EXPECT_EQ(stage.Counter(u"cs_video_fail"), -99);
    EXPECT_EQ(stage.Counter(u"cs_added"), 1);

    // A relative path switches the check off: the second format's list is
    // written and dropped.
    stage.Set(u"object::cs.path", u"relative/run.cs");
    stage.Send(Frame(9, other));
    CComPtr<KCSAnalyzer> a;
    KCSAnalyzerCreate(&a);
    a->PathSet(base.c_str());
    EXPECT_EQ(ReadAll(N(a->FilePathGet(other).m_str)).size(), 64u);
  }

  // "cs.reset": the file's count is reported, the list starts empty and
  // overwrites the file at the end.
  {
    StageOwner stage;
    stage.Set(u"object::cs.path", base);
    stage.Set(u"object::cs.reset", u"true");
    stage.Send(Frame(0, fmt, 0x5, 0x5));
    stage.Send(Frame(1, fmt));
    EXPECT_EQ(stage.Counter(u"cs_reset"), 6);
    EXPECT_EQ(stage.Counter(u"cs_loaded"), -99);
    EXPECT_EQ(stage.Counter(u"cs_added"), 2);
    EXPECT_EQ(stage.Counter(u"cs_video_fail"), -99);
  }
  EXPECT_EQ(ReadAll(N(listFile.c_str())).size(), 2 * 64u);
}

TEST(OutputChecksums, PathsThatSwitchTheCheckOff) {
  const std::string dir = caldre::test::MakeTempDir("cspaths");
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir + "/sub/target").c_str(), (dir + "/sub/linked").c_str()), 0);
  std::u16string longPath = U(dir + "/");
  longPath.append(kCSPathLimit, u'a');
  struct Case {
    const char* name;
    std::u16string path;
  } cases[] = {
      {"relative", u"sub/run.cs"},
      {"short", u"/a"},
      {"URL", u"http://example.invalid/run.cs"},
      {"parent step", U(dir + "/sub/../run.cs")},
      {"missing folder", U(dir + "/none/run.cs")},
      {"a folder", U(dir + "/sub")},
      {"a link", U(dir + "/sub/linked")},
      {"too long", longPath},
      {"backslashes", U(dir + "\\run.cs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageOwner stage;
    stage.Set(u"object::cs.path", c.path);
    EXPECT_EQ(stage.Send(Frame(0, Format(320))), S_OK);
    EXPECT_EQ(stage.Counter(u"cs_added"), -99);
    EXPECT_EQ(stage.Counter(u"cs_loaded"), -99);
  }
  EXPECT_FALSE(Exists(dir + "/sub/target"));
  EXPECT_EQ(CSPathCheck(U(dir + "/sub/run.cs").c_str()), S_OK);
}

}  // namespace
