// The playlist module, the file class and the composer module's source
// factory, made by class identifier and fed the media fixtures.
#include "playlisttest.h"

#include "classfactory.h"
#include "sinewav.h"

#include <object/crossthread.h>
#include <object/objectimpl.h>
#include <typelib/devices.h>
#include <object/propsimpl.h>

using namespace pltest;

namespace {

class PlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override { ComEnter(); }
};

CComPtr<IKSourceFactory_I> Factory() {
  CComPtr<IKSourceFactory_I> f;
  EXPECT_EQ(CoCreateInstance(CLSID_KSourceFactory_I, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKSourceFactory_I),
                             reinterpret_cast<void**>(&f)),
            S_OK);
  return f;
}

std::u16string PropGet(IUnknown* object, const char16_t* name) {
  CComQIPtr<IKProps> props(object);
  CComBSTR v;
  if (!props || props->PropsGet(CComBSTR(name), &v) != S_OK || !v.m_str) return u"<none>";
  return v.m_str;
}

}  // namespace

// The factory's kinds: a path makes a file entry (not started), a playlist
// text a playlist entry with its entries, a command a command entry; bad
// input is refused and makes nothing.
TEST_F(PlaylistTest, FactoryKinds) {
  CComPtr<IKSourceFactory_I> f = Factory();
  ASSERT_TRUE(f);
  CComPtr<IKItem> file;
  ASSERT_EQ(f->FactoryEntryCreate(nullptr, Media("odd.mov"), nullptr, nullptr, &file), S_OK);
  eKItemType type = eKPIT_Command;
  file->ItemTypeGet(&type);
  EXPECT_EQ(type, eKPIT_File);
  CComPtr<IUnknown> inner;
  file->ItemInnerGet(&inner);
  EXPECT_EQ(PropGet(inner, u"object::auto_start"), u"false");
  eKState state = eKS_Error;
  file->FileStateGet(&state, nullptr);
  EXPECT_LE(state, eKS_Stopped);

  const std::u16string text = u"<playlist><file path='" + U(caldre::test::MediaFile("odd.mov")) + u"'/></playlist>";
  CComPtr<IKItem> nested;
  ASSERT_EQ(f->FactoryEntryCreate(nullptr, CComBSTR(text.c_str()), nullptr, nullptr, &nested), S_OK);
  nested->ItemTypeGet(&type);
  EXPECT_EQ(type, eKPIT_Playlist);
  CComPtr<IUnknown> list;
  nested->ItemInnerGet(&list);
  CComQIPtr<IKPlaylist> playlist(list);
  ASSERT_TRUE(playlist);
  INT count = 0;
  playlist->PlaylistGetCount(&count, nullptr);
  EXPECT_EQ(count, 1);
  CComQIPtr<IKObject>(list)->ObjectClose();

  CComPtr<IKItem> command;
  ASSERT_EQ(f->FactoryCommandCreate(CComBSTR(u"play"), CComBSTR(u"speed=2"), nullptr, nullptr, &command), S_OK);
  command->ItemTypeGet(&type);
  EXPECT_EQ(type, eKPIT_Command);

  struct Bad {
    const char* what;
    HRESULT expected;
    std::function<HRESULT(IKItem**)> call;
  } bad[] = {
      {"no path, no object", E_INVALIDARG, [&](IKItem** o) { return f->FactoryEntryCreate(nullptr, nullptr, nullptr, nullptr, o); }},
      {"empty command", E_INVALIDARG, [&](IKItem** o) { return f->FactoryCommandCreate(CComBSTR(u""), nullptr, nullptr, nullptr, o); }},
      {"empty playlist text", HRESULT_FROM_WIN32(1006),
       [&](IKItem** o) { return f->FactoryEntryCreate(nullptr, CComBSTR(u"<playlist></playlist>"), nullptr, nullptr, o); }},
      {"no live class", REGDB_E_CLASSNOTREG,
       [&](IKItem** o) { return f->FactoryEntryCreate(nullptr, CComBSTR(u"cam"), CComBSTR(u"live"), nullptr, o); }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    IKItem* out = reinterpret_cast<IKItem*>(1);
    EXPECT_EQ(b.call(&out), b.expected);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(f->FactoryEntryCreate(nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);
  CComQIPtr<IKObject>(inner)->ObjectClose();
}

// Playlist text detection: text with both brackets, a list file by its
// contents; anything else is no list.
TEST_F(PlaylistTest, TextDetect) {
  CComPtr<IKSourceFactory_I> f = Factory();
  struct Case {
    const char16_t* source;
    HRESULT expected;
  } cases[] = {
      {u"<file path='a.mov'/>", S_OK},
      {u"a.mov", S_FALSE},
      {u"<only one bracket", S_FALSE},
      {u"", S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.source));
    CComBSTR text;
    EXPECT_EQ(f->PlaylistTextDetect(CComBSTR(c.source), &text), c.expected);
    if (c.expected == S_OK) EXPECT_EQ(std::u16string(text.m_str), c.source);
  }
  EXPECT_EQ(f->PlaylistTextDetect(Media("odd.mov"), nullptr), S_FALSE);
  EXPECT_EQ(f->PlaylistTextDetect(nullptr, nullptr), S_FALSE);
}

// A document of entries read back: paths, the command and its parameter,
// start times, and one inner object for entries of one written "ref_id".
TEST_F(PlaylistTest, DocumentRoundTrip) {
  CComPtr<IKSourceFactory_I> f = Factory();
  CComPtr<IKItem> a, b, c;
  ASSERT_EQ(f->FactoryEntryCreate(nullptr, Media("odd.mov"), nullptr, nullptr, &a), S_OK);
  ASSERT_EQ(f->FactoryCommandCreate(CComBSTR(u"play"), CComBSTR(u"speed"), nullptr, nullptr, &b), S_OK);
  CComPtr<IUnknown> inner;
  a->ItemInnerGet(&inner);
  ASSERT_EQ(f->FactoryEntryCreate(inner, nullptr, nullptr, nullptr, &c), S_OK);  // the same source again
  K_DATETIME at{0, 0, 0, 20, 0, 0, 0};
  ASSERT_EQ(c->ItemStartTimeSet(&at, eKST_Specified), S_OK);
  IKItem* items[] = {a, b, c};
  CComBSTR text;
  ASSERT_EQ(f->FactoryEntriesSave(3, items, nullptr, &text), S_OK);
  INT count = 0;
  ASSERT_EQ(f->FactoryEntriesLoad(text, nullptr, nullptr, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 3);
  IKItem* loaded[3] = {};
  ASSERT_EQ(f->FactoryEntriesLoad(text, nullptr, nullptr, 3, loaded, &count), S_OK);
  ASSERT_EQ(count, 3);
  CComPtr<IKItem> l[3];
  for (int i = 0; i < 3; ++i) l[i].Attach(loaded[i]);
  CComBSTR path;
  l[0]->FileNameGet(&path);
  EXPECT_EQ(std::u16string(path.m_str), U(caldre::test::MediaFile("odd.mov")));
  CComBSTR command, param;
  CComPtr<IUnknown> target;
  ASSERT_EQ(l[1]->ItemCommandGet(&command, &param, &target), S_OK);
  EXPECT_EQ(std::u16string(command.m_str), u"play");
  EXPECT_EQ(std::u16string(param.m_str), u"speed");
  CComPtr<IUnknown> i0, i2;
  l[0]->ItemInnerGet(&i0);
  l[2]->ItemInnerGet(&i2);
  EXPECT_TRUE(i0.IsEqualObject(i2));
  K_DATETIME start{};
  eKStartType st = eKST_Off;
  l[2]->ItemTimesGet(&start, nullptr, &st);
  EXPECT_EQ(st, eKST_Specified);
  EXPECT_EQ(start.nHour, 20);
  // Hostile text: refused or nothing made, nothing half-made.
  for (const char16_t* junk : {u"<", u"<playlist><unknown/><file/></playlist>", u"<command></command>", u"plain"}) {
    SCOPED_TRACE(N(junk));
    INT n = -1;
    IKItem* none[2] = {};
    const HRESULT hr = f->FactoryEntriesLoad(CComBSTR(junk), nullptr, nullptr, 2, none, &n);
    if (SUCCEEDED(hr))
      for (int k = 0; k < n; ++k) none[k]->Release();
    EXPECT_TRUE(FAILED(hr) || n <= 1);
  }
  CComQIPtr<IKObject>(inner)->ObjectClose();
}

// KFile: a name and a start read the duration without playing.
TEST_F(PlaylistTest, FileClassReadsDuration) {
  CComPtr<IKFile> file;
  ASSERT_EQ(CoCreateInstance(CLSID_KFile, nullptr, CLSCTX_ALL, __uuidof(IKFile), reinterpret_cast<void**>(&file)), S_OK);
  auto out = CRecorder::Make();
  CComQIPtr<IKSender_I> sender(file);
  ASSERT_EQ(sender->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), nullptr, nullptr), S_OK);
  ASSERT_EQ(file->FileNameSet(Media("h264.mov"), nullptr), S_OK);
  CComQIPtr<IKObject> object(file);
  ASSERT_EQ(object->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(PropGet(file, u"file::info::duration").substr(0, 3), u"4.0");
  eKState state = eKS_Error;
  file->FileStateGet(&state, nullptr);
  EXPECT_EQ(state, eKS_Stopped);
  EXPECT_EQ(out->Frames().size(), 0u);
  object->ObjectClose();
  IUnknown* aggregated = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KFile, file, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
}

// Three entries play every frame and every sample once, on one time line
// without a gap; then "EOL" "stop" and the list stops.
TEST_F(PlaylistTest, ThreeEntriesGapless) {
  PlaylistUnderTest t;
  EXPECT_EQ(t.State(), eKS_Stopped);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.Count(), 3);
  double total = 0;
  t.list->PlaylistGetCount(nullptr, &total);
  EXPECT_NEAR(total, 3.0, 0.001);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  ASSERT_TRUE(t.out->Ends().WaitFor(1));
  const std::vector<Got> f = t.out->Frames();
  std::vector<int64_t> expected;
  for (int i = 0; i < 3; ++i)
    for (int64_t n : Span(0, 24)) expected.push_back(n);
  EXPECT_EQ(Numbers(f), expected);
  int64_t samples = 0;
  for (size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(k);
    if (k % 25 == 0) samples = 0;  // each entry counts from its own start
    EXPECT_EQ(f[k].counter, samples);
    samples += f[k].samples;
    if (k > 0) EXPECT_EQ(f[k].start, f[k - 1].end);  // no gap, no overlap
  }
  EXPECT_EQ(samples, 48000);
  EXPECT_EQ(t.State(), eKS_Stopped);
  EXPECT_EQ(t.events->CountOf("EOL/stop"), 1);
}

// With "loop" the list goes round: "EOL" "loop", then entry 0 again.
TEST_F(PlaylistTest, LoopGoesRound) {
  PlaylistUnderTest t;
  ASSERT_EQ(t.Set(u"loop", u"true"), S_OK);
  ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.Add("odd.mov", u"in=0.4"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/loop", 2));
  ASSERT_TRUE(t.out->WaitFrames(25 + 15 + 25 + 15 + 5));
  t.file->FilePlayStop(0);
  const std::vector<int64_t> n = Numbers(t.out->Frames());
  std::vector<int64_t> round = Span(0, 24);
  for (int64_t k : Span(10, 24)) round.push_back(k);
  ASSERT_GE(n.size(), 2 * round.size());
  EXPECT_EQ(std::vector<int64_t>(n.begin(), n.begin() + round.size()), round);
  EXPECT_EQ(std::vector<int64_t>(n.begin() + round.size(), n.begin() + 2 * round.size()), round);
  EXPECT_EQ(t.events->CountOf("EOL/stop"), 0);
}

// The background plays while no entry does: started empty, the list shows
// it round and round (no "EOL"); the first entry added cuts in at once and
// the list ends with it; an empty background leaves a list with nothing to
// play stopped. A background that does not open keeps the list running
// until an entry comes.
TEST_F(PlaylistTest, BackgroundPlaysWhileNoEntryDoes) {
  PlaylistUnderTest t;
  ASSERT_EQ(t.list->PlaylistBackgroundSet(nullptr, Media("odd.mov"), CComBSTR(u"in=0.8"), nullptr), S_OK);
  // A client's play rewinds first: an empty list has nothing to cue, and
  // that is no failure.
  ASSERT_EQ(t.file->FilePosSet(0, 0), S_FALSE);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(12));  // the background's five frames more than twice
  EXPECT_EQ(t.State(), eKS_Running);
  INT index = -9, next = -9;
  ASSERT_EQ(t.list->PlaylistPosGet(&index, &next, nullptr, nullptr), S_OK);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(t.events->CountOf("EOL/stop"), 0);
  ASSERT_EQ(t.Add("odd.mov", u"in=0.4"), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  EXPECT_EQ(t.State(), eKS_Stopped);
  const std::vector<Got> f = t.out->Frames();
  const std::vector<int64_t> n = Numbers(f);
  // The background round by round, cut where the entry came; then the entry whole.
  const std::vector<int64_t> entry = Span(10, 24);
  ASSERT_GT(n.size(), entry.size() + 12);
  EXPECT_EQ(std::vector<int64_t>(n.end() - entry.size(), n.end()), entry);
  for (size_t k = 0; k + entry.size() < n.size(); ++k) EXPECT_EQ(n[k], 20 + static_cast<int64_t>(k % 5)) << k;
  for (size_t k = 1; k < f.size(); ++k) EXPECT_EQ(f[k].start, f[k - 1].end) << k;  // one time line, no gap
  EXPECT_EQ(t.events->CountOf("EOL/stop"), 1);

  // A background that does not open: running, nothing sent, until an entry.
  PlaylistUnderTest broken;
  ASSERT_EQ(broken.list->PlaylistBackgroundSet(nullptr, Media("text.mp4"), nullptr, nullptr), S_OK);
  ASSERT_EQ(broken.file->FilePlayStart(), S_OK);
  EXPECT_EQ(broken.State(), eKS_Running);
  ASSERT_EQ(broken.Add("odd.mov", u"in=0.8"), S_OK);
  ASSERT_TRUE(broken.events->WaitFor("EOL/stop"));
  EXPECT_EQ(Numbers(broken.out->Frames()), Span(20, 24));

  // Without a background an empty list has nothing to play and stops.
  PlaylistUnderTest empty;
  ASSERT_EQ(empty.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(empty.events->WaitFor("EOL/stop"));
  EXPECT_EQ(empty.State(), eKS_Stopped);
  EXPECT_TRUE(empty.out->Frames().empty());
}

// A conversion format chosen on the list reaches its output through the
// active converter: every frame of two entries of another size comes out
// in it, on one time line; without one the entries' own format passes.
TEST_F(PlaylistTest, ConversionFormatReachesTheOutput) {
  PlaylistUnderTest t;
  ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.Add("odd.mov", u"in=0.4"), S_OK);
  CComQIPtr<IKFormat> format(t.list);
  K_VID_PROPS video{};
  CComBSTR name;
  ASSERT_EQ(format->FormatVideoGetByIndex(eKFT_Convert, 0, &video, &name), S_OK);
  video.nWidth = 160;
  video.nHeight = 90;
  video.nRowBytes = 0;
  video.dblRate = 25;
  video.eInterlace = static_cast<eKInterlace>(0);
  video.fccType = eKXCC_UYVY;
  ASSERT_EQ(format->FormatVideoSet(eKFT_Convert, &video), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<Got> f = t.out->Frames();
  ASSERT_EQ(f.size(), 40u);
  for (size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(f[k].props.vidProps.nWidth, 160);
    EXPECT_EQ(f[k].props.vidProps.nHeight, 90);
    EXPECT_EQ(f[k].props.vidProps.fccType, eKXCC_UYVY);
    if (k > 0) EXPECT_EQ(f[k].start, f[k - 1].end);
  }

  PlaylistUnderTest plain;
  ASSERT_EQ(plain.Add("odd.mov"), S_OK);
  ASSERT_EQ(plain.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(plain.events->WaitFor("EOL/stop"));
  const std::vector<Got> g = plain.out->Frames();
  ASSERT_EQ(Numbers(g), Span(0, 24));
  EXPECT_EQ(g.front().props.vidProps.nWidth, 322);
  EXPECT_EQ(g.front().props.vidProps.nHeight, 182);
}

// Command entries run when they are reached, in order, in no time.
TEST_F(PlaylistTest, CommandsInOrder) {
  PlaylistUnderTest t;
  auto target = CCommandLog::Make();
  ASSERT_EQ(t.list->PlaylistCommandAdd(CComBSTR(u"first"), CComBSTR(u"a"), target->GetUnknown(), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.list->PlaylistCommandAdd(CComBSTR(u"second"), CComBSTR(u"b"), target->GetUnknown(), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(t.list->PlaylistCommandAdd(CComBSTR(u"third"), CComBSTR(u"c"), target->GetUnknown(), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  EXPECT_EQ(target->Calls(), (std::vector<std::string>{"first(a)", "second(b)", "third(c)"}));
  EXPECT_EQ(Numbers(t.out->Frames()).size(), 50u);
}

// Breaks play at their keys inside their entry: the content gives way at
// the key and goes on from there after the break; a command break runs as
// its key goes out; a negative time counts back from the end. Every frame
// once, each with its own samples, on one time line without a gap.
TEST_F(PlaylistTest, BreaksAtTheirKeys) {
  PlaylistUnderTest t;
  auto target = CCommandLog::Make();
  CComPtr<IKItem> programme;
  ASSERT_EQ(t.Add("h264.mov", u"", &programme), S_OK);
  CComQIPtr<IKBreaks> breaks(programme);
  ASSERT_TRUE(breaks);
  ASSERT_EQ(breaks->BreaksAdd(1.0, nullptr, Media("odd.mov"), CComBSTR(u""), nullptr), S_OK);
  ASSERT_EQ(breaks->BreaksCommandAdd(2.0, CComBSTR(u"mid"), CComBSTR(u"x"), target->GetUnknown(), nullptr), S_OK);
  ASSERT_EQ(breaks->BreaksAdd(-1.0, nullptr, Media("odd.mov"), CComBSTR(u"in=0.4"), nullptr), S_OK);
  // A break at the very start plays before the content.
  CComPtr<IKItem> second;
  ASSERT_EQ(t.Add("odd.mov", u"", &second), S_OK);
  CComQIPtr<IKBreaks> early(second);
  ASSERT_EQ(early->BreaksAdd(0, nullptr, Media("odd.mov"), CComBSTR(u"out=0.2"), nullptr), S_OK);
  double total = 0;
  t.list->PlaylistGetCount(nullptr, &total);
  EXPECT_NEAR(total, 4.0 + 1.0 + 0.6 + 1.0 + 0.2, 0.001);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<Got> f = t.out->Frames();
  std::vector<int64_t> expected = Span(0, 24);                     // the programme up to 1 s
  for (int64_t n : Span(0, 24)) expected.push_back(n);              // the first break
  for (int64_t n : Span(25, 74)) expected.push_back(n);             // on to 3 s
  for (int64_t n : Span(10, 24)) expected.push_back(n);             // the break from its in point
  for (int64_t n : Span(75, 99)) expected.push_back(n);             // the programme's rest
  for (int64_t n : Span(0, 4)) expected.push_back(n);               // the second entry's break
  for (int64_t n : Span(0, 24)) expected.push_back(n);              // and its content
  EXPECT_EQ(Numbers(f), expected);
  for (size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(f[k].counter, f[k].number * 1920 % 65536);  // each picture with its own sound
    if (k > 0) EXPECT_EQ(f[k].start, f[k - 1].end);
  }
  EXPECT_EQ(target->Calls(), (std::vector<std::string>{"mid(x)"}));
}

// Cue: entry 1 at 0.4 s starts with frame 10; positions count from the
// entry's in point and on the list's time line.
TEST_F(PlaylistTest, CueAndPositions) {
  PlaylistUnderTest t;
  ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.Add("h264.mov"), S_OK);
  ASSERT_EQ(t.list->PlaylistPosSet(1, 0.4, 0), S_OK);
  INT index = -9, next = -9;
  double entry = -1, listTime = -1;
  ASSERT_EQ(t.list->PlaylistPosGet(&index, &next, &entry, &listTime), S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(next, -1);
  EXPECT_DOUBLE_EQ(entry, 0.4);
  EXPECT_DOUBLE_EQ(listTime, 1.4);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<int64_t> n = Numbers(t.out->Frames());
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.front(), 10);
  EXPECT_EQ(n.back(), 99);
  // A list time finds its entry.
  INT at = -1;
  double offset = -1;
  ASSERT_EQ(t.list->PlaylistGetByOffset(2.5, &at, &offset, nullptr), S_OK);
  EXPECT_EQ(at, 1);
  EXPECT_DOUBLE_EQ(offset, 1.0);
  EXPECT_EQ(t.list->PlaylistGetByOffset(99, &at, &offset, nullptr), HRESULT_FROM_WIN32(1413));
  EXPECT_EQ(t.list->PlaylistPosSet(2, 0, 0), HRESULT_FROM_WIN32(1413));
  EXPECT_EQ(t.list->PlaylistPosSet(0, NAN, 0), E_INVALIDARG);
}

// "pause_in": the entry holds its first frame until the list is started
// again.
TEST_F(PlaylistTest, PauseIn) {
  PlaylistUnderTest t;
  CComPtr<IKItem> first;
  ASSERT_EQ(t.Add("odd.mov", u"", &first), S_OK);
  CComQIPtr<IKProps>(first)->PropsSet(CComBSTR(u"pause_in"), CComBSTR(u"true"));
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(1));
  EXPECT_EQ(t.State(), eKS_Paused);
  EXPECT_EQ(Numbers(t.out->Frames()), std::vector<int64_t>{0});
  eKState entryState = eKS_Error;
  first->FileStateGet(&entryState, nullptr);
  EXPECT_EQ(entryState, eKS_Paused);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  EXPECT_EQ(Numbers(t.out->Frames()), Span(0, 24));

  // A cue: "pause_in" set for one start through the entry and cleared at
  // once after it; the start holds, whenever the worker makes the run.
  PlaylistUnderTest cue;
  CComPtr<IKItem> second;
  ASSERT_EQ(cue.Add("odd.mov"), S_OK);
  ASSERT_EQ(cue.Add("odd.mov", u"in=0.4", &second), S_OK);
  CComQIPtr<IKProps> props(second);
  ASSERT_EQ(cue.list->PlaylistPosSet(1, 0, 0), S_OK);
  props->PropsSet(CComBSTR(u"pause_in"), CComBSTR(u"true"));
  ASSERT_EQ(second->FilePlayStart(), S_OK);
  props->PropsSet(CComBSTR(u"pause_in"), CComBSTR(u"false"));
  ASSERT_TRUE(cue.out->WaitFrames(1));
  EXPECT_EQ(cue.State(), eKS_Paused);
  EXPECT_EQ(Numbers(cue.out->Frames()), std::vector<int64_t>{10});
  ASSERT_EQ(cue.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(cue.events->WaitFor("EOL/stop"));
  EXPECT_EQ(Numbers(cue.out->Frames()), Span(10, 24));
}

// The list as the container of its entries: the state of each, a failed
// source as an error; rate 2 plays every other frame.
TEST_F(PlaylistTest, ContainerAndRate) {
  PlaylistUnderTest t;
  ASSERT_EQ(t.Set(u"object::file.check_at_add", u"false"), S_OK);
  CComPtr<IKItem> missing, good;
  ASSERT_EQ(t.list->PlaylistAdd(nullptr, CComBSTR(u"/nonexistent/x.mov"), nullptr, nullptr, &missing), S_OK);
  ASSERT_EQ(t.Add("h264.mov", u"", &good), S_OK);
  ASSERT_EQ(t.file->FileRateSet(2.0), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  eKState state = eKS_Running;
  missing->FileStateGet(&state, nullptr);
  EXPECT_EQ(state, eKS_Error);
  good->FileStateGet(&state, nullptr);
  EXPECT_EQ(state, eKS_Stopped);
  const std::vector<int64_t> n = Numbers(t.out->Frames());
  ASSERT_GE(n.size(), 40u);
  for (size_t k = 1; k < n.size(); ++k) EXPECT_EQ(n[k] - n[k - 1], 2) << k;
  // With the file check an entry that does not open is never added.
  ASSERT_EQ(t.Set(u"object::file.check_at_add", u"true"), S_OK);
  const int before = t.Count();
  EXPECT_TRUE(FAILED(t.list->PlaylistAdd(nullptr, CComBSTR(u"/nonexistent/y.mov"), nullptr, nullptr, nullptr)));
  EXPECT_EQ(t.Count(), before);
}

// The newest output frame, and the list's document read back into another
// list.
TEST_F(PlaylistTest, FrameGetAndDocument) {
  PlaylistUnderTest t;
  ASSERT_EQ(t.Add("odd.mov"), S_OK);
  ASSERT_EQ(t.list->PlaylistCommandAdd(CComBSTR(u"cmd"), CComBSTR(u"x"), nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  CComPtr<IKFrame> frame;
  ASSERT_EQ(t.object->ObjectFrameGet(&frame, nullptr), S_OK);
  ASSERT_TRUE(frame);
  CComQIPtr<IKPersist> persist(t.list);
  CComBSTR text;
  ASSERT_EQ(persist->PersistSaveToString(nullptr, &text, nullptr), S_OK);
  PlaylistUnderTest copy;
  CComQIPtr<IKPersist> into(copy.list);
  ASSERT_EQ(into->PersistLoad(nullptr, text, nullptr), S_OK);
  ASSERT_EQ(copy.Count(), 2);
  CComBSTR path;
  copy.list->PlaylistGetByIndex(1, nullptr, &path, nullptr);
  EXPECT_EQ(std::u16string(path.m_str), u"cmd");
  EXPECT_EQ(into->PersistLoad(nullptr, CComBSTR(u"not a list"), nullptr), HRESULT_FROM_WIN32(1006));
  EXPECT_EQ(copy.Count(), 2);  // a refused document leaves the list as it was
}

// List changes: removal codes, reorder, the current and next entry by -1
// and -2.
TEST_F(PlaylistTest, ListChanges) {
  PlaylistUnderTest t;
  EXPECT_EQ(t.list->PlaylistRemoveByIndex(0, 0), HRESULT_FROM_WIN32(4306));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Add(i == 1 ? "h264.mov" : "odd.mov"), S_OK);
  INT at = 0;
  ASSERT_EQ(t.list->PlaylistCommandAdd(CComBSTR(u"c"), nullptr, nullptr, &at, nullptr), S_OK);
  EXPECT_EQ(at, 0);
  ASSERT_EQ(t.list->PlaylistReorder(0, 10), S_OK);  // to the end
  CComBSTR path;
  t.list->PlaylistGetByIndex(3, nullptr, &path, nullptr);
  EXPECT_EQ(std::u16string(path.m_str), u"c");
  EXPECT_EQ(t.list->PlaylistRemoveByIndex(4, 0), HRESULT_FROM_WIN32(1413));
  EXPECT_EQ(t.list->PlaylistRemoveByIndex(-1, 0), S_OK);
  EXPECT_EQ(t.Count(), 3);
  double offset = -1;
  ASSERT_EQ(t.list->PlaylistGetByIndex(2, &offset, nullptr, nullptr), S_OK);
  EXPECT_NEAR(offset, 5.0, 0.001);
  EXPECT_EQ(t.list->PlaylistGetByIndex(-1, nullptr, nullptr, nullptr), HRESULT_FROM_WIN32(1413));  // nothing plays
  ASSERT_EQ(t.list->PlaylistRemoveByIndex(0, 32767), S_OK);
  EXPECT_EQ(t.Count(), 0);
}

// Clients change, cue and query a playing list from four threads while it
// switches entries; then starts, stops and the close race each other.
// Nothing hangs, nothing is freed under a delivery, the list stays whole.
TEST_F(PlaylistTest, ClientsRaceAPlayingList) {
  auto t = std::make_unique<PlaylistUnderTest>();
  ASSERT_EQ(t->Set(u"loop", u"true"), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t->Add("odd.mov", u"in=0.6"), S_OK);
  ASSERT_EQ(t->file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t->events->WaitFor("EOL/loop"));
  std::atomic<int> added{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      ComEnter();
      for (int k = 0; k < 12; ++k) {
        switch ((c + k) % 4) {
          case 0:
            if (t->list->PlaylistCommandAdd(CComBSTR(u"noop"), nullptr, nullptr, nullptr, nullptr) == S_OK) ++added;
            break;
          case 1:
            t->list->PlaylistRemoveByIndex(-1, 0);
            break;
          case 2:
            t->list->PlaylistReorder(0, 1);
            t->list->PlaylistPosSet(k % 3, 0.1, 0);
            break;
          default: {
            INT index = 0, next = 0;
            double a = 0, b = 0;
            t->list->PlaylistPosGet(&index, &next, &a, &b);
            t->list->PlaylistGetCount(nullptr, &a);
            CComPtr<IKItem> item;
            t->list->PlaylistGetByIndex(-1, nullptr, nullptr, &item);
            break;
          }
        }
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_GE(t->Count(), 0);
  // Starts and stops racing a switch, then the close racing a start.
  const int before = t->out->Frames().size();
  std::thread starter([&] {
    ComEnter();
    for (int k = 0; k < 6; ++k) t->file->FilePlayStart();
  });
  std::thread stopper([&] {
    ComEnter();
    for (int k = 0; k < 6; ++k) t->file->FilePlayStop(0);
  });
  starter.join();
  stopper.join();
  std::thread closer([&] {
    ComEnter();
    t->object->ObjectClose();
  });
  t->file->FilePlayStart();
  closer.join();
  t->object->ObjectClose();
  eKState state = eKS_Running;
  t->file->FileStateGet(&state, nullptr);
  EXPECT_EQ(state, eKS_Closed);
  EXPECT_GE(static_cast<int>(t->out->Frames().size()), before);
  t.reset();  // the list goes with frames maybe still on their way
}

// The sine fixture in a folder of its own.
std::string SineWav() {
  const std::string path = caldre::test::MakeTempDir("plsine") + "/sine.wav";
  caldre::test::SineWavWrite(path);
  return path;
}

// Levels in each output frame's record: a sine at half of full scale
// (-6.02 dBFS) reads -6.0 within 0.1 dB.
TEST_F(PlaylistTest, LevelsOfASine) {
  const std::string path = SineWav();
  PlaylistUnderTest t;
  ASSERT_EQ(t.list->PlaylistAdd(nullptr, CComBSTR(U(path).c_str()), nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<Got> f = t.out->Frames();
  ASSERT_GE(f.size(), 10u);
  int measured = 0;
  for (size_t k = 1; k + 1 < f.size(); ++k) {
    if (f[k].samples < 1000) continue;
    SCOPED_TRACE(k);
    EXPECT_NEAR(f[k].props.ancData.audOutput.arrRMS[0], -6.0, 0.1);
    EXPECT_NEAR(f[k].props.ancData.audOutput.arrRMS[1], -6.0, 0.1);
    ++measured;
  }
  EXPECT_GT(measured, 5);
}

// "Fade" transitions: in from black and silence, out to them at the
// entry's end, over their times; the rest of the entry untouched.
TEST_F(PlaylistTest, FadeInAndOut) {
  PlaylistUnderTest t;
  CComPtr<IKItem> picture, sound;
  ASSERT_EQ(t.Add("odd.mov", u"", &picture), S_OK);
  ASSERT_EQ(t.list->PlaylistAdd(nullptr, CComBSTR(U(SineWav()).c_str()), nullptr, nullptr, &sound), S_OK);
  CComQIPtr<IKProps> p(picture), q(sound);
  p->PropsSet(CComBSTR(u"transition_in::type"), CComBSTR(u"Fade"));
  p->PropsSet(CComBSTR(u"transition_in::time"), CComBSTR(u"0.4"));
  q->PropsSet(CComBSTR(u"transition_out::type"), CComBSTR(u"fade"));
  q->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(u"0.4"));
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  const std::vector<Got> f = t.out->Frames();
  ASSERT_GE(f.size(), 26u);
  // Half way in the picture is half as bright: its barcode's white bands
  // read neither dark nor light.
  EXPECT_EQ(f[5].number, -1);
  for (size_t k = 10; k < 25; ++k) EXPECT_EQ(f[k].number, static_cast<int64_t>(k)) << k;
  // The sound's frames: full level in the middle, falling over the last
  // 0.4 s to silence.
  std::vector<float> rms;
  for (size_t k = 25; k < f.size(); ++k)
    if (f[k].samples > 0) rms.push_back(f[k].props.ancData.audOutput.arrRMS[0]);
  ASSERT_GE(rms.size(), 20u);
  EXPECT_NEAR(rms[rms.size() / 3], -6.0, 0.1);
  EXPECT_LT(rms.back(), -20.0);
  EXPECT_LT(rms[rms.size() - 3], rms[rms.size() - 8]);
}

// "mix" out: the last 0.4 s of an entry crossfade with the first 0.4 s of
// the next one. Pictures: the outgoing frames up to the mix, then mixed
// ones, then the incoming entry from 0.4 s on, without a gap. Sound: two
// sines in phase crossfade at a steady level (the two ramps add up to one)
// and the list is 0.4 s shorter.
#if defined(__SANITIZE_THREAD__)
// Unpaced, the outgoing entry reaches its mix window before the slowed
// worker has started the next entry; its frames until then go out unmixed
// (the designed cut). Only the time line is judged there.
constexpr bool kMixOnTime = false;
#else
constexpr bool kMixOnTime = true;
#endif

TEST_F(PlaylistTest, MixBetweenEntries) {
  struct Case {
    std::string media;
    bool pictures;
  };
  const std::string sine = SineWav();
  for (const Case& c : {Case{"odd.mov", true}, Case{sine, false}}) {
    SCOPED_TRACE(c.media);
    PlaylistUnderTest t;
    CComPtr<IKItem> first;
    const CComBSTR path = c.pictures ? Media(c.media.c_str()) : CComBSTR(U(c.media).c_str());
    ASSERT_EQ(t.list->PlaylistAdd(nullptr, path, nullptr, nullptr, &first), S_OK);
    ASSERT_EQ(t.list->PlaylistAdd(nullptr, path, nullptr, nullptr, nullptr), S_OK);
    CComQIPtr<IKProps> p(first);
    p->PropsSet(CComBSTR(u"transition_out::type"), CComBSTR(u"mix"));
    p->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(u"0.4"));
    // The list's time line: the second entry starts under the first mixed
    // frame, and the total is the 0.4 s shorter.
    double total = 0, offset = 0;
    t.list->PlaylistGetCount(nullptr, &total);
    EXPECT_NEAR(total, 1.6, 1e-9);
    ASSERT_EQ(t.list->PlaylistGetByIndex(1, &offset, nullptr, nullptr), S_OK);
    EXPECT_NEAR(offset, 0.6, 1e-9);
    INT at = -1;
    ASSERT_EQ(t.list->PlaylistGetByOffset(0.7, &at, &offset, nullptr), S_OK);
    EXPECT_EQ(at, 1);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
    const std::vector<Got> f = t.out->Frames();
    int64_t samples = 0;
    for (size_t k = 0; k < f.size(); ++k) {
      samples += f[k].samples;
      if (k > 0) EXPECT_EQ(f[k].start, f[k - 1].end) << k;
    }
    if (!kMixOnTime) continue;
    EXPECT_EQ(samples, 48000 * 2 - 19200);
    if (c.pictures) {
      ASSERT_EQ(f.size(), 40u);
      for (size_t k = 0; k <= 15; ++k) EXPECT_EQ(f[k].number, static_cast<int64_t>(k)) << k;
      EXPECT_EQ(f[20].number, -1);  // half and half
      for (size_t k = 25; k < 40; ++k) {
        EXPECT_EQ(f[k].number, static_cast<int64_t>(k - 15)) << k;
        EXPECT_EQ(f[k].counter, static_cast<int64_t>(k - 15) * 1920) << k;
      }
    } else {
      for (size_t k = 0; k < f.size(); ++k)
        if (f[k].samples > 0) EXPECT_NEAR(f[k].props.ancData.audOutput.arrRMS[0], -6.0, 0.1) << k;
    }
  }
}

// A stop with "transition_out" "Fade" set just before it (the host's fade
// stop): the list fades to silence over that time from where it is, then
// stops, without playing the entry to its end or reaching "EOL".
TEST_F(PlaylistTest, FadeAtStop) {
  PlaylistUnderTest t;
  CComPtr<IKItem> sound;
  ASSERT_EQ(t.list->PlaylistAdd(nullptr, CComBSTR(U(SineWav()).c_str()), nullptr, nullptr, &sound), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(5));
  CComQIPtr<IKProps> q(sound);
  q->PropsSet(CComBSTR(u"transition_out::type"), CComBSTR(u"Fade"));
  q->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(u"0.4"));
  ASSERT_EQ(t.file->FilePlayStop(0), S_OK);
  // The fade's last frame (falling from a tenth to silence) ends it; the
  // list runs unpaced, so a count of frames says nothing of where the fade
  // stands.
  ASSERT_TRUE(t.out->WaitWhere([](const Got& g) { return g.samples > 0 && g.props.ancData.audOutput.arrRMS[0] < -25; }));
  t.object->ObjectClose();  // its delivery has ended after this
  const std::vector<Got> f = t.out->Frames();
  std::vector<float> rms;
  for (const Got& g : f)
    if (g.samples > 0) rms.push_back(g.props.ancData.audOutput.arrRMS[0]);
  ASSERT_GE(rms.size(), 15u);
  EXPECT_LT(rms.size(), 25u);  // not to the entry's end
  EXPECT_NEAR(rms[0], -6.0, 0.1);
  EXPECT_LT(rms.back(), -20.0);
  size_t fading = 0;
  for (size_t k = 1; k < rms.size(); ++k)
    if (rms[k] < -6.1) {
      ++fading;
      EXPECT_LT(rms[k], rms[k - 1] + 0.01) << k;
    }
  EXPECT_EQ(fading, 10u);  // 0.4 s of frames
  EXPECT_EQ(t.events->CountOf("EOL/stop"), 0);
}

// Track 0's gain acts on the output: -6 dB on a -6 dBFS sine reads -12;
// muted, the output is silent.
TEST_F(PlaylistTest, TrackGains) {
  struct Case {
    double gain;
    int mute;
    double rms;  // upper bound with `mute`
  };
  const std::string sine = SineWav();
  for (const Case& c : {Case{-6.0, 0, -12.04}, Case{0.0, 1, -90.0}}) {
    SCOPED_TRACE(c.gain);
    PlaylistUnderTest t;
    CComQIPtr<IKAudio> audio(t.list);
    ASSERT_TRUE(audio);
    CComPtr<IKAudioTrack> track;
    ASSERT_EQ(audio->AudioTrackGetByIndex(0, nullptr, &track), S_OK);
    ASSERT_EQ(track->TrackGainSet(-1, c.gain, 0), S_OK);
    ASSERT_EQ(track->TrackMuteSet(-1, c.mute, 0), S_OK);
    ASSERT_EQ(t.list->PlaylistAdd(nullptr, CComBSTR(U(sine).c_str()), nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
    const std::vector<Got> f = t.out->Frames();
    ASSERT_GE(f.size(), 20u);
    for (size_t k = 2; k + 2 < f.size(); ++k) {
      const double rms = f[k].props.ancData.audOutput.arrRMS[0];
      if (c.mute) EXPECT_LT(rms, c.rms) << k;
      else EXPECT_NEAR(rms, c.rms, 0.1) << k;
    }
  }
}

// "duration.recalc_on_open": on (the default), an entry's play time is
// what its file's open reads, at the add or, without the check at add, at
// its first play; "=0" keeps the duration it had.
TEST_F(PlaylistTest, DurationRecalcOnOpen) {
  PlaylistUnderTest t;
  auto playTime = [](IKItem* item) {
    double seconds = -1;
    item->ItemPlayTimeGet(&seconds);
    return seconds;
  };
  ASSERT_EQ(t.Set(u"object::file.check_at_add", u"false"), S_OK);
  CComPtr<IKItem> later, kept, keptChecked, checked;
  ASSERT_EQ(t.Add("odd.mov", u"", &later), S_OK);
  ASSERT_EQ(t.Add("odd.mov", u"duration.recalc_on_open=0", &kept), S_OK);
  const double given = playTime(later);
  ASSERT_NE(given, 1.0);  // nothing read yet
  EXPECT_EQ(playTime(kept), given);
  ASSERT_EQ(t.Set(u"object::file.check_at_add", u"true"), S_OK);
  ASSERT_EQ(t.Add("odd.mov", u"duration.recalc_on_open=0", &keptChecked), S_OK);
  ASSERT_EQ(t.Add("odd.mov", u"", &checked), S_OK);
  EXPECT_EQ(playTime(keptChecked), given);
  EXPECT_NEAR(playTime(checked), 1.0, 1e-6);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
  EXPECT_EQ(Numbers(t.out->Frames()).size(), 100u);  // each file to its end
  EXPECT_NEAR(playTime(later), 1.0, 1e-6);
  EXPECT_EQ(playTime(kept), given);
  EXPECT_EQ(playTime(keptChecked), given);
}

// The preview interface goes to the preview object; this program's
// manifest has no preview module, so there is none to answer.
TEST_F(PlaylistTest, PreviewWithoutItsModule) {
  PlaylistUnderTest t;
  CComQIPtr<IKPreview> preview(t.list);
  ASSERT_TRUE(preview);
  INT audio = -1, video = -1;
  EXPECT_EQ(preview->PreviewEnable(nullptr, 1, 1), E_NOINTERFACE);
  EXPECT_EQ(preview->PreviewIsEnabled(nullptr, &audio, &video), E_NOINTERFACE);
  EXPECT_EQ(preview->PreviewWindowSetVB6(nullptr, -1), E_NOINTERFACE);
}

// A stand-in of the preview object, put in place of its class while one
// test runs: it keeps what is set on it.
class ATL_NO_VTABLE CPreviewStandIn : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKObjectImpl<CPreviewStandIn>,
                                      public IKPropsImpl<CPreviewStandIn, IKPropsDual>,
                                      public IConnectionPointContainerImpl<CPreviewStandIn> {
 public:
  BEGIN_COM_MAP(CPreviewStandIn)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CPreviewStandIn)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  END_CONNECTION_POINT_MAP()
  HRESULT FinalConstruct() {
    made.store(this);
    return S_OK;
  }
  void FinalRelease() { made.store(nullptr); }
  HRESULT OnObjectStart(IUnknown*, CComBSTR&, eKState& state) {
    state = eKS_Running;
    return S_OK;
  }
  HRESULT OnObjectClose() { return S_OK; }
  static inline std::atomic<CPreviewStandIn*> made{nullptr};
};

// The preview's settings set on the list reach its preview object as they
// are set (the list keeps them too); names of the list's own, and names
// written in another case, stay with the list.
TEST_F(PlaylistTest, PreviewSettingsReachThePreviewObject) {
  pltest::ComEnter();
  caldre::test::FunctionClassFactory factory(caldre::test::ComObjectMake<CPreviewStandIn>);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_KPreview, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  {
    PlaylistUnderTest t;
    CPreviewStandIn* preview = CPreviewStandIn::made.load();
    ASSERT_NE(preview, nullptr);
    struct Case {
      const char16_t* name;
      const char16_t* value;
      bool forwarded;
    };
    const Case cases[] = {
        {u"preview.crop", u"10.5%,%,%,%", true},
        {u"preview.audio_gain", u"-6", true},
        {u"audio_renderer", u"Speakers", true},
        {u"PREVIEW.CROP", u"1%,1%,1%,1%", false},
        {u"loop", u"true", false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(pltest::N(k.name));
      EXPECT_EQ(t.props->PropsSet(CComBSTR(k.name), CComBSTR(k.value)), S_OK);
      CComBSTR own, there;
      EXPECT_EQ(t.props->PropsGet(CComBSTR(k.name), &own), S_OK);
      EXPECT_EQ(pltest::N(own), pltest::N(k.value));
      preview->PropsGet(CComBSTR(k.name), &there);
      if (k.forwarded) EXPECT_EQ(pltest::N(there), pltest::N(k.value));
      else EXPECT_NE(pltest::N(there), pltest::N(k.value));
    }
    CComBSTR crop;
    preview->PropsGet(CComBSTR(u"preview.crop"), &crop);
    EXPECT_EQ(pltest::N(crop), "10.5%,%,%,%") << "the other case did not overwrite it";
  }
  CoRevokeClassObject(cookie);
}

// Transition times that are no positive number make no transition: the
// two entries follow each other whole, every picture readable.
TEST_F(PlaylistTest, TransitionTimesThatAreNoTimes) {
  for (const char16_t* time : {u"", u"-1", u"nan", u"inf", u"0", u"abc"}) {
    SCOPED_TRACE(pltest::N(time));
    PlaylistUnderTest t;
    CComPtr<IKItem> first;
    ASSERT_EQ(t.Add("odd.mov", u"", &first), S_OK);
    ASSERT_EQ(t.Add("odd.mov"), S_OK);
    CComQIPtr<IKProps> p(first);
    p->PropsSet(CComBSTR(u"transition_out::type"), CComBSTR(u"mix"));
    p->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(time));
    p->PropsSet(CComBSTR(u"transition_in::type"), CComBSTR(u"Fade"));
    p->PropsSet(CComBSTR(u"transition_in::time"), CComBSTR(time));
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    ASSERT_TRUE(t.events->WaitFor("EOL/stop"));
    std::vector<int64_t> expected = Span(0, 24);
    for (int64_t n : Span(0, 24)) expected.push_back(n);
    EXPECT_EQ(Numbers(t.out->Frames()), expected);
  }
}

// Breaks, crossfades and fading stops of a looping list raced by clients
// that cue, start, stop with a fade, query and close: nothing waits for
// ever, the list ends closed.
TEST_F(PlaylistTest, BreaksAndCrossfadesRaceStopsAndClose) {
  auto t = std::make_unique<PlaylistUnderTest>();
  ASSERT_EQ(t->Set(u"loop", u"true"), S_OK);
  CComPtr<IKItem> a, b;
  ASSERT_EQ(t->Add("odd.mov", u"in=0.4", &a), S_OK);
  ASSERT_EQ(t->Add("odd.mov", u"in=0.4", &b), S_OK);
  ASSERT_EQ(CComQIPtr<IKBreaks>(a)->BreaksAdd(0.2, nullptr, Media("odd.mov"), CComBSTR(u"out=0.2"), nullptr), S_OK);
  CComQIPtr<IKProps> p(b);
  p->PropsSet(CComBSTR(u"transition_out::type"), CComBSTR(u"mix"));
  p->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(u"0.2"));
  ASSERT_EQ(t->file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t->events->WaitFor("EOL/loop"));
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      ComEnter();
      for (int k = 0; k < 10; ++k) {
        switch ((c + k) % 4) {
          case 0:
            t->list->PlaylistPosSet(k % 2, 0.05 * k, 0);
            break;
          case 1:
            t->file->FilePlayStart();
            break;
          case 2:
            p->PropsSet(CComBSTR(u"transition_out::time"), CComBSTR(u"0.1"));
            t->file->FilePlayStop(0);
            break;
          default: {
            INT index = 0, next = 0;
            double x = 0, y = 0;
            t->list->PlaylistPosGet(&index, &next, &x, &y);
            break;
          }
        }
      }
    });
  }
  for (auto& th : clients) th.join();
  std::thread closer([&] {
    ComEnter();
    t->object->ObjectClose();
  });
  t->file->FilePlayStart();
  closer.join();
  t->object->ObjectClose();
  eKState state = eKS_Running;
  t->file->FileStateGet(&state, nullptr);
  EXPECT_EQ(state, eKS_Closed);
  t.reset();
}

// The list is listed among the senders under the name given to it after
// its creation (it starts itself when made), and cross-process access
// follows "external_access" (root or "object::") at any time once started:
// set before the play, while it plays or while it stands stopped, the list
// is found by its name ("od://" + name finds it); switched off, it is
// gone; a closed list is never listed.
TEST_F(PlaylistTest, ExternalAccessPublishesTheListWhenSetAtAnyTime) {
  struct Case {
    const char16_t* name;
    const char* when;  // "before", "playing", "stopped"
  };
  const Case cases[] = {
      {u"object::external_access", "before"}, {u"object::external_access", "playing"},
      {u"object::external_access", "stopped"}, {u"external_access", "playing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << N(c.name) << " " << c.when);
    const std::u16string name = u"ext-list-" + U(std::to_string(n++));
    auto listed = [&] {
      CComPtr<IUnknown> found;
      return SUCCEEDED(SenderGetByName(name.c_str(), &found, true)) && found;
    };
    PlaylistUnderTest t;
    ASSERT_EQ(t.object->ObjectNameSet(CComBSTR(name.c_str())), S_OK);
    ASSERT_EQ(t.Set(u"loop", u"true"), S_OK);
    ASSERT_EQ(t.Add("odd.mov"), S_OK);
    if (std::string(c.when) == "before") ASSERT_TRUE(SUCCEEDED(t.Set(c.name, u"true")));
    ASSERT_EQ(t.file->FilePlayStart(), S_OK);
    if (std::string(c.when) == "stopped") ASSERT_EQ(t.file->FilePlayStop(0), S_OK);
    if (std::string(c.when) != "before") {
      EXPECT_FALSE(listed());
      ASSERT_TRUE(SUCCEEDED(t.Set(c.name, u"true")));
    }
    EXPECT_TRUE(listed());
    ASSERT_TRUE(SUCCEEDED(t.Set(c.name, u"false")));
    EXPECT_FALSE(listed());
    ASSERT_TRUE(SUCCEEDED(t.Set(c.name, u"true")));
    EXPECT_TRUE(listed());
    t.object->ObjectClose();
    EXPECT_FALSE(listed());
    // A closed list stays withdrawn whatever is set.
    t.Set(c.name, u"true");
    EXPECT_FALSE(listed());
  }
}
