// The playlist inside the objects that host it, all made from their modules
// through a manifest beside the program: as a composer stream (added as an
// object and as a list file; its pictures and sound on the composer's
// output across an entry switch, the stream's pause and seek reaching the
// list) and as the host of the HTML overlay (its "host::current",
// "host::next" and "host::background" names read from the list's items).
#include "playlisttest.h"

#include <typelib/composer.h>
#include <typelib/devices.h>
#include <typelib/plugins.h>

#include <cstdio>

using namespace pltest;

namespace {

// Entry 0 plays the fixture's pictures 5..14, entry 1 its pictures 50..59
// (black, read as 0, is neither).
constexpr int64_t kFirstIn = 5, kFirstOut = 14, kSecondIn = 50, kSecondOut = 59;
constexpr const char16_t* kFirstParams = u"in=0.2 out=0.6";
constexpr const char16_t* kSecondParams = u"in=2 out=2.4";

bool InFirst(int64_t n) { return n >= kFirstIn && n <= kFirstOut; }
bool InSecond(int64_t n) { return n >= kSecondIn && n <= kSecondOut; }

struct Output {
  int64_t number = -1;
  int64_t counter = -1;  // channel 0's count at the frame's first sample
  int samples = 0;
};

// A composer whose full-frame video element shows stream 0, its output
// (UYVY 320 x 180, 25p, the fixture's own size) read through its source.
class ComposerHost {
 public:
  ComposerHost() {
    EXPECT_EQ(
        CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKProps), reinterpret_cast<void**>(&props)),
        S_OK);
    if (!props) return;
    Set(u"last_scene.save", u"0");
    Set(u"object::opengl.fsaa", u"0");
    Set(u"object::debug.def_items", u"0");
    K_VID_PROPS v{};
    v.fccType = eKXCC_UYVY;
    v.nWidth = 320;
    v.nHeight = 180;
    v.eInterlace = eKI_Progressive;
    v.nAspectX = 16;
    v.nAspectY = 9;
    v.dblRate = 25;
    EXPECT_EQ(CComQIPtr<IKFormat>(props)->FormatVideoSet(eKFT_Convert, &v), S_OK);
    source = props;
    EXPECT_TRUE(
        SUCCEEDED(source->SourceFrameGetEx(&reader, 0, nullptr, static_cast<eFrameGetFlags>(eFGT_Sync | (32 << 8)))));
    object = props;
    EXPECT_EQ(object->ObjectStart(nullptr), S_OK);
    CComQIPtr<IKElements> scene(props);
    CComPtr<IKElement> layer, made;
    EXPECT_TRUE(scene && scene->ElementsGetByID(CComBSTR(u"background"), &layer) == S_OK && layer);
    if (CComQIPtr<IKElements> children = layer) {
      EXPECT_EQ(children->ElementsAdd(nullptr, CComBSTR(u"video"), CComBSTR(u"stream_idx=0 h=1"), &made, 0), S_OK);
    }
    streams = props;
  }
  ~ComposerHost() {
    if (object) object->ObjectClose();
  }
  void Set(const char16_t* name, const char16_t* value) {
    EXPECT_EQ(props->PropsSet(CComBSTR(name), CComBSTR(value)), S_OK);
  }
  // The next output frame's barcode and sound counter.
  bool Read(Output* out) {
    CComPtr<IKFrame> frame;
    if (source->SourceFrameGetEx(&reader, 50000000, &frame, static_cast<eFrameGetFlags>(0)) != S_OK || !frame)
      return false;
    K_AV_PROPS av{};
    frame->FrameAVPropsGet(&av);
    INT size = 0;
    BYTE* bytes = nullptr;
    const K_VID_PROPS& v = av.vidProps;
    if (SUCCEEDED(frame->FrameVideoGetBytes(&size, &bytes)) && bytes)
      out->number = caldre::test::MediaBarcode(bytes, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes);
    size = 0;
    bytes = nullptr;
    const K_AUD_PROPS& a = av.audProps;
    const int frameBytes = a.nChannels > 0 ? a.nChannels * ((std::abs(a.nBitsPerSample) + 7) / 8) : 0;
    if (SUCCEEDED(frame->FrameAudioGetBytes(&size, &bytes)) && bytes && frameBytes > 0) {
      out->samples = size / frameBytes;
      out->counter = caldre::test::MediaCounterStart(bytes, out->samples, a.nChannels, a.nBitsPerSample);
    }
    return true;
  }
  // Output frames until `until` holds for one (at most `limit` frames).
  std::vector<Output> ReadUntil(const std::function<bool(const Output&)>& until, int limit = 400) {
    std::vector<Output> got;
    Output o;
    while (static_cast<int>(got.size()) < limit && Read(&o)) {
      got.push_back(o);
      if (until(o)) break;
      o = Output{};
    }
    return got;
  }

  CComPtr<IKProps> props;
  CComQIPtr<IKSource> source;
  CComQIPtr<IKObject> object;
  CComQIPtr<IKStreams> streams;
  LONGLONG reader = 0;
};

// The pictures of a composer's output across the list's switch: from the
// first entry's pictures straight to the second's, each entry's in order,
// no black between them; the sound every sample once across the switch.
// The output frames of one switch: from the first frame of the first entry
// read to the second entry's last picture (empty, with a failure, when
// either never shows).
std::vector<Output> SwitchRun(ComposerHost& host) {
  std::vector<Output> seen = host.ReadUntil([](const Output& o) { return InFirst(o.number); });
  if (seen.empty() || !InFirst(seen.back().number)) {
    ADD_FAILURE() << "the first entry never showed (" << seen.size() << " frames, the last "
                  << (seen.empty() ? -2 : seen.back().number) << ")";
    return {};
  }
  std::vector<Output> run = host.ReadUntil([](const Output& o) { return o.number == kSecondOut; }, 200);
  run.insert(run.begin(), seen.back());
  if (!InSecond(run.back().number)) {
    ADD_FAILURE() << "the second entry never showed";
    return {};
  }
  return run;
}

// A picture shown twice in a row: the composer's wait for the list ended at
// its budget (the machine starved the list's threads) and it showed the
// last picture again over silence.
bool PictureRepeated(const std::vector<Output>& run) {
  for (size_t k = 1; k < run.size(); ++k)
    if (run[k].number == run[k - 1].number) return true;
  return false;
}

void ExpectSwitchOnOutput(ComposerHost& host) {
  // A round in which the composer had to repeat a picture says nothing
  // about the switch (its sound has the composer's silence and catch-up):
  // the list loops, so its switch is read again, up to eight rounds (the
  // address sanitizer's build under a full suite starved three in a row);
  // the last is judged whatever it holds.
  std::vector<Output> run;
  for (int round = 0; round < 8; ++round) {
    run = SwitchRun(host);
    if (run.empty() || !PictureRepeated(run)) break;
    std::printf("a picture repeated in round %d of the switch: read again\n", round);
  }
  ASSERT_FALSE(run.empty());
  size_t firstOfSecond = 0;
  for (size_t k = 0; k < run.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(InFirst(run[k].number) || InSecond(run[k].number)) << "picture " << run[k].number;
    if (k == 0) continue;
    EXPECT_GE(run[k].number, run[k - 1].number) << "the pictures go back";
    if (!firstOfSecond && InSecond(run[k].number)) firstOfSecond = k;
  }
  ASSERT_GT(firstOfSecond, 0u);
  EXPECT_EQ(run[firstOfSecond - 1].number, kFirstOut) << "the first entry's end was cut";
  EXPECT_EQ(run[firstOfSecond].number, kSecondIn) << "the second entry's start was cut";
  // The sound as one stream: entry 0's samples, then entry 1's, then round
  // again (the composer loops its streams). Channel 0 counts (sample n holds
  // n mod 65536); a block that straddles the switch counts on no further.
  constexpr int64_t kFrameSamples = 1920, kEntrySamples = 10 * kFrameSamples;
  auto expected = [&](int64_t p) {
    p %= 2 * kEntrySamples;
    return (p < kEntrySamples ? kFirstIn * kFrameSamples + p : kSecondIn * kFrameSamples + p - kEntrySamples) % 65536;
  };
  int64_t at = -1;  // the output's place in that stream
  int counted = 0;
  for (const Output& o : run) {
    if (at < 0) {
      if (o.counter < kFirstIn * kFrameSamples || o.counter >= (kFirstOut + 1) * kFrameSamples) continue;
      at = o.counter - kFirstIn * kFrameSamples;
    }
    EXPECT_EQ(o.samples, kFrameSamples);
    if (o.counter >= 0) {
      ++counted;
      EXPECT_EQ(o.counter, expected(at)) << "sound lost or repeated under picture " << o.number;
    } else {
      EXPECT_GT(at % kEntrySamples + kFrameSamples, kEntrySamples) << "sound broken under picture " << o.number;
    }
    at += o.samples;
  }
  EXPECT_GT(counted, 0) << "no sound of the list reached the output";
  if (::testing::Test::HasFailure()) {
    std::string seenText;  // picture:counter/samples of each output frame read
    for (const Output& o : run)
      seenText += std::to_string(o.number) + ":" + std::to_string(o.counter) + "/" + std::to_string(o.samples) + " ";
    ADD_FAILURE() << "the output frames read: " << seenText;
  }
}

// A list as a client makes it, paced by its own sender.
struct List {
  List() {
    EXPECT_EQ(
        CoCreateInstance(CLSID_KPlaylist, nullptr, CLSCTX_ALL, __uuidof(IKPlaylist), reinterpret_cast<void**>(&list)),
        S_OK);
  }
  ~List() {
    if (CComQIPtr<IKObject> o = list) o->ObjectClose();
  }
  HRESULT Add(const char* media, const char16_t* params = u"") {
    return list->PlaylistAdd(nullptr, Media(media), CComBSTR(params), nullptr, nullptr);
  }
  CComPtr<IKPlaylist> list;
};

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override { ComEnter(); }
};

// The list handed to the composer as an object, and the same entries as a
// list file: the composer plays them as one stream across the switch.
TEST_F(HostsTest, PlaylistAsAComposerStream) {
  std::string listFile;
  {
    ComposerHost host;
    ASSERT_TRUE(host.streams);
    List list;
    ASSERT_EQ(list.Add("h264.mov", kFirstParams), S_OK);
    ASSERT_EQ(list.Add("h264.mov", kSecondParams), S_OK);
    const std::string dir = caldre::test::MakeTempDir("pl-stream");
    listFile = dir + "/two.kpl";
    ASSERT_EQ(CComQIPtr<IKPersist>(list.list)->PersistSaveToFile(nullptr, CComBSTR(U(listFile).c_str()), nullptr),
              S_OK);
    // The composer starts the list before it takes its frames: round and
    // round (as the composer has the lists it makes), the first entry
    // comes again if its start went by.
    ASSERT_EQ(CComQIPtr<IKProps>(list.list)->PropsSet(CComBSTR(u"loop"), CComBSTR(u"true")), S_OK);
    CComPtr<IKItem> item;
    ASSERT_EQ(host.streams->StreamsAdd(CComBSTR(u"list"), list.list, nullptr, nullptr, &item, 0), S_OK);
    ExpectSwitchOnOutput(host);
  }
  {
    ComposerHost host;
    ASSERT_TRUE(host.streams);
    CComPtr<IKItem> item;
    ASSERT_EQ(host.streams->StreamsAdd(CComBSTR(u"file"), nullptr, CComBSTR(U(listFile).c_str()), nullptr, &item, 0),
              S_OK);
    CComPtr<IUnknown> inner;
    ASSERT_EQ(item->ItemInnerGet(&inner), S_OK);
    CComQIPtr<IKPlaylist> made(inner);
    ASSERT_TRUE(made) << "a list file makes a playlist";
    INT count = 0;
    made->PlaylistGetCount(&count, nullptr);
    EXPECT_EQ(count, 2);
    ExpectSwitchOnOutput(host);
  }
}

// The stream's pause and seek through its item reach the list: paused, the
// list's time stands and the composer shows one picture; a seek cues the
// list there and it plays on from it.
TEST_F(HostsTest, StreamPauseAndSeekReachTheList) {
  ComposerHost host;
  ASSERT_TRUE(host.streams);
  List list;
  ASSERT_EQ(list.Add("h264.mov"), S_OK);  // 4 s
  CComPtr<IKItem> item;
  ASSERT_EQ(host.streams->StreamsAdd(CComBSTR(u"list"), list.list, nullptr, nullptr, &item, 0), S_OK);
  host.ReadUntil([](const Output& o) { return o.number >= 10; });
  CComQIPtr<IKFile> stream(item);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(SUCCEEDED(stream->FilePlayPause(0)));
  host.ReadUntil([](const Output&) { return false; }, 5);  // the pause settles
  double before = -1, after = -1;
  list.list->PlaylistPosGet(nullptr, nullptr, nullptr, &before);
  const std::vector<Output> paused = host.ReadUntil([](const Output&) { return false; }, 15);
  list.list->PlaylistPosGet(nullptr, nullptr, nullptr, &after);
  EXPECT_NEAR(after, before, 0.041) << "the list plays on under a paused stream";
  ASSERT_FALSE(paused.empty());
  for (const Output& o : paused) EXPECT_EQ(o.number, paused.front().number);
  ASSERT_EQ(stream->FilePosSet(3.0, 0), S_OK);
  ASSERT_TRUE(SUCCEEDED(stream->FilePlayStart()));
  const std::vector<Output> on = host.ReadUntil([](const Output& o) { return o.number >= 80; });
  ASSERT_FALSE(on.empty());
  EXPECT_GE(on.back().number, 75) << "the seek did not reach the list";
  int64_t previous = -1;
  for (const Output& o : on)
    if (o.number >= 75) {
      EXPECT_GE(o.number, previous);
      previous = o.number;
    }
}

// The overlay in the list's plug-in chain reads the list's items through
// "host::" names: the current entry, the next one, the background; once
// the list moves on, "host::current" is the next entry and "host::next"
// (none) no longer reaches an item.
TEST_F(HostsTest, OverlayHostNamesReadThePlaylist) {
  PlaylistUnderTest list;
  CComPtr<IKItem> first, second, background;
  ASSERT_EQ(list.Add("h264.mov", kFirstParams, &first), S_OK);
  ASSERT_EQ(list.Add("h264.mov", kSecondParams, &second), S_OK);
  ASSERT_EQ(list.list->PlaylistBackgroundSet(nullptr, Media("odd.mov"), nullptr, &background), S_OK);
  ASSERT_TRUE(background);
  const std::pair<IKItem*, const char16_t*> titles[] = {
      {first, u"first"}, {second, u"second"}, {background, u"background"}};
  for (const auto& [entry, title] : titles) {
    CComQIPtr<IKProps> p(entry);
    ASSERT_EQ(p->PropsSet(CComBSTR(u"title"), CComBSTR(title)), S_OK);
  }
  for (IKItem* entry : {first.p, second.p})
    CComQIPtr<IKProps>(entry)->PropsSet(CComBSTR(u"pause_in"), CComBSTR(u"true"));
  CComPtr<IUnknown> overlay;
  ASSERT_EQ(
      CoCreateInstance(CLSID_KXOverlayHTML, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&overlay)),
      S_OK);
  CComQIPtr<IKPlugins> plugins(list.list);
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->PluginsAdd(overlay, 0), S_OK);
  CComQIPtr<IKProps> props(overlay);
  ASSERT_TRUE(props);
  auto Get = [&](const char16_t* name) {
    CComBSTR value;
    props->PropsGet(CComBSTR(name), &value);
    return N(value);
  };
  EXPECT_EQ(Get(u"host::background::title"), "background");
  ASSERT_EQ(list.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(list.out->WaitFrames(1));  // entry 0 shows its first picture and holds
  EXPECT_EQ(Get(u"host::current::title"), "first");
  EXPECT_EQ(Get(u"HOST::Current::title"), "first");
  EXPECT_EQ(Get(u"host::next::title"), "second");
  EXPECT_EQ(Get(u"host::currentx::title"), "") << "no redirection";
  // The item's own values through the redirection.
  EXPECT_EQ(Get(u"host::current::pause_in"), "true");
  ASSERT_EQ(list.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(list.out->WaitFrames(static_cast<int>(kFirstOut - kFirstIn) + 2));  // entry 1 holds its first
  EXPECT_EQ(Get(u"host::current::title"), "second");
  EXPECT_EQ(Get(u"host::next::title"), "") << "no next entry";
  EXPECT_EQ(plugins->PluginsRemove(overlay), S_OK);
  EXPECT_EQ(Get(u"host::current::title"), "") << "detached, the names reach the overlay's own tree";
}

}  // namespace
