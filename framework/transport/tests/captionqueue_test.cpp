// The caption queue: its drop policy and XDS repair on frames of the runtime
// module, and the active converter carrying numbered captions across frame
// rate changes (each input's items on at most one output frame, in order).
#include "transport/captionqueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/activeconverter.h"
#include "transport/format.h"
#include "transporttest.h"

namespace {

using ttest::MakeFrame;

K_AV_PROPS Props(double rate) {
  K_AV_PROPS p{};
  p.vidProps = ttest::Video(64, 8, rate);
  return p;
}

// A frame with a "C608" item of `bytes` bytes holding `word` (no item for
// bytes 0) and, when `tag` is set, the string "n" numbering it.
CComPtr<IKFrame_I> CaptionFrame(uint32_t word, int bytes = 4, int tag = -1, int number = 0, double rate = 25) {
  const int64_t period = static_cast<int64_t>(1e7 / rate + 0.5);
  CComPtr<IKFrame_I> f = MakeFrame(Props(rate), number * period, (number + 1) * period, number == 0 ? eKFF_Break : 0,
                                   number);
  CComQIPtr<IKXFrame> x(f);
  if (!x) return f;
  uint8_t b[8] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  if (bytes > 0) x->KXDataSet(CComBSTR(u"C608"), bytes, static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(b)));
  if (tag >= 0) {
    const std::string t = std::to_string(tag);
    x->KXStrSet(CComBSTR(u"n"), CComBSTR(std::u16string(t.begin(), t.end()).c_str()));
  }
  return f;
}

std::u16string Tag(IUnknown* frame) {
  CComQIPtr<IKXFrame> x(frame);
  CComBSTR v;
  if (!x || x->KXStrGet(CComBSTR(u"n"), &v) != S_OK || !v) return u"";
  return std::u16string(v, v.Length());
}

constexpr uint32_t kField1 = 0x80809441u;  // a caption byte pair in field 1, field 2 empty

TEST(CaptionQueue, WordsAndTheirTests) {
  ttest::ComEnter();
  struct Case {
    uint32_t word;
    bool field1, any, xds;
  };
  const Case cases[] = {
      {kCea608Null, false, false, false}, {0x80800080u, false, false, false},  // parity bits only
      {0x80808081u, true, true, false},   {0x81808080u, false, true, false},
      {0x80818080u, false, true, true},   {0x808E8080u, false, true, true},      // 0x0E with parity: XDS
      {0x800F8080u, false, true, false},  {0x80008080u, false, false, false},    // 0x00: not XDS
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Cea608HasData(c.word, true), c.field1);
    EXPECT_EQ(Cea608HasData(c.word, false), c.any);
    EXPECT_EQ(Cea608IsXdsControl(c.word), c.xds);
  }
  // Three bytes are no caption word; a missing item neither.
  EXPECT_EQ(FrameCea608WordGet(CaptionFrame(0x12345678u, 3)), kCea608Null);
  EXPECT_EQ(FrameCea608WordGet(CaptionFrame(0x12345678u, 4)), 0x12345678u);
  EXPECT_EQ(FrameCea608WordGet(nullptr), kCea608Null);
}

TEST(CaptionQueue, FramesWithoutItemsAreNotQueued) {
  ttest::ComEnter();
  CaptionQueue q;
  EXPECT_EQ(q.CaptionQueuePush(MakeFrame(Props(25), 0, 400000, 0, 0), 128), 0);
  EXPECT_EQ(q.CaptionQueuePush(nullptr, 128), 0);
  EXPECT_EQ(q.CountGet(), 0);
  EXPECT_FALSE(q.CaptionQueuePop(nullptr, true));
  // Any named item queues the frame, a 3-byte caption too.
  EXPECT_EQ(q.CaptionQueuePush(CaptionFrame(0, 3), 128), 1);
  EXPECT_EQ(q.WordAt(0), kCea608Null);
}

TEST(CaptionQueue, DropPolicyByFillAndFieldOneData) {
  ttest::ComEnter();
  struct Case {
    const char* name;
    int fill;          // entries waiting (with field-1 data) before the push
    uint32_t word;     // of the pushed frame
    int count;         // the result
    bool dropping;
  };
  const Case cases[] = {
      {"200 waiting, field-1 data: queued", 200, kField1, 201, false},
      {"200 waiting, no data: dropped", 200, kCea608Null, 200, true},
      {"256 waiting, field-1 data: still queued", 256, kField1, 257, false},
      {"257 waiting, field-1 data: dropped", 257, kField1, 257, true},
      {"3 waiting, no data: queued", 3, kCea608Null, 4, false},
      {"4 waiting, newest with data: queued", 4, kCea608Null, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptionQueue q;
    for (int i = 0; i < c.fill; ++i) ASSERT_EQ(q.CaptionQueuePush(CaptionFrame(kField1), 128), i + 1);
    EXPECT_EQ(q.CaptionQueuePush(CaptionFrame(c.word), 128), c.count);
    EXPECT_EQ(q.DroppingGet(), c.dropping);
  }
}

TEST(CaptionQueue, XdsPacketCutByADropIsEnded) {
  ttest::ComEnter();
  CaptionQueue q;
  for (int i = 0; i < 4; ++i) q.CaptionQueuePush(CaptionFrame(kCea608Null), 128);
  EXPECT_EQ(q.CountGet(), 4);
  // Newest without data and this one without: dropped (field-1 pair 0x80 0x80
  // whatever field 2 holds).
  EXPECT_EQ(q.CaptionQueuePush(CaptionFrame(0xC2C18080u), 128), 4);
  EXPECT_TRUE(q.DroppingGet());
  // The queue is popped empty; the next frame's field-2 pair is replaced by
  // the XDS end, its field-1 pair kept.
  while (q.CaptionQueuePop(nullptr, true)) {
  }
  EXPECT_EQ(q.CaptionQueuePush(CaptionFrame(0xC2C19441u), 128), 1);
  EXPECT_EQ(q.WordAt(0), 0x808F9441u);
  EXPECT_TRUE(q.DroppingGet());
  // A field-2 XDS code (0x81 with parity: 0x01) ends the repair and is kept.
  EXPECT_EQ(q.CaptionQueuePush(CaptionFrame(0x85819441u), 128), 2);
  EXPECT_EQ(q.WordAt(1), 0x85819441u);
  EXPECT_FALSE(q.DroppingGet());
  // A clear keeps nothing but the state.
  q.LockedQueueClear();
  EXPECT_EQ(q.CountGet(), 0);
}

TEST(CaptionQueue, PopCopiesTheFrontEntryOnce) {
  ttest::ComEnter();
  CaptionQueue q;
  q.CaptionQueuePush(CaptionFrame(kField1, 4, 7), 128);
  q.CaptionQueuePush(CaptionFrame(kField1, 4, 8), 128);
  CComPtr<IKFrame_I> out = MakeFrame(Props(25), 0, 400000, 0, 0);
  EXPECT_TRUE(q.CaptionQueuePop(out, false));  // peek: stays
  EXPECT_EQ(Tag(out), u"7");
  EXPECT_EQ(FrameCea608WordGet(out), kField1);
  EXPECT_TRUE(q.CaptionQueuePop(out, true));
  EXPECT_TRUE(q.CaptionQueuePop(out, true));
  EXPECT_EQ(Tag(out), u"8");
  EXPECT_FALSE(q.CaptionQueuePop(out, true));
}

// The converter's owner (as the composer and the file object give it).
class Owner {
 public:
  Owner() : converter(this) {
    ttest::ComEnter();
    XMLParse::XMLNodeCreate(&root);
    stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    XMLParse::NodeAttributeStringSet(root.Get(), u"active_frc", u"1");
    XMLParse::NodeAttributeStringSet(root.Get(), u"active_frc.force", u"true");
  }
  ~Owner() {
    converter.ConverterStop();
    CloseHandle(stopped);
  }
  XMLParse::XMLNodePtr PropsNodeGet() { return root; }
  XMLParse::XMLNodePtr StatisticsNodeGet() { return XMLParse::NodeByPathGet(root.Get(), u"stat", nullptr, true); }
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(format, in, out); }
  HRESULT ConverterFramePass(BSTR, IUnknown*, IKFrame_I* frame) {
    std::lock_guard<std::mutex> g(lock);
    tags.push_back(Tag(frame));
    words.push_back(FrameCea608WordGet(frame));
    sent.Add();
    return S_OK;
  }
  HANDLE ConverterStoppedEvent() { return stopped; }

  XMLParse::XMLNodePtr root;
  HANDLE stopped;
  FormatPart format;
  std::mutex lock;
  std::vector<std::u16string> tags;
  std::vector<uint32_t> words;
  ttest::Counter sent;
  CActiveAVConverter<Owner> converter;
};

TEST(CaptionQueue, ConverterCarriesEachInputsCaptionsToOneOutputInOrder) {
  struct Case {
    const char* name;
    double in, out;
    int frames;
    int outputs;
  };
  const Case cases[] = {{"25p -> 50p", 25, 50, 6, 12}, {"50p -> 25p", 50, 25, 12, 6}, {"25p -> 25p", 25, 25, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner o;
    o.format.override.dblRate = 0;
    o.format.convert.vidProps.dblRate = c.out;
    CComBSTR channel(u"v");
    for (int i = 0; i < c.frames; ++i) {
      // Numbered captions: field-1 data carries the frame number.
      const uint32_t word = 0x80808000u | static_cast<uint32_t>(0x80 | (i + 1));
      ASSERT_GE(o.converter.MediaReceive(channel, nullptr, CaptionFrame(word, 4, i, i, c.in)), 0) << i;
    }
    ASSERT_TRUE(o.sent.WaitFor(c.outputs));
    o.converter.ConverterStop();
    std::lock_guard<std::mutex> g(o.lock);
    std::vector<int> seen;
    for (size_t k = 0; k < o.tags.size(); ++k) {
      if (o.tags[k].empty()) {
        EXPECT_EQ(o.words[k], kCea608Null) << k;  // the picture's own caption was taken off
        continue;
      }
      const int n = std::stoi(std::string(o.tags[k].begin(), o.tags[k].end()));
      EXPECT_EQ(o.words[k], 0x80808000u | static_cast<uint32_t>(0x80 | (n + 1))) << k;  // items stay together
      seen.push_back(n);
    }
    // In order, none twice; with field-1 data on every frame nothing is dropped
    // (the queue holds what the slower output has not taken yet).
    for (size_t k = 1; k < seen.size(); ++k) EXPECT_GT(seen[k], seen[k - 1]) << k;
    if (c.in <= c.out) EXPECT_EQ(static_cast<int>(seen.size()), c.frames);
    else EXPECT_EQ(static_cast<int>(seen.size()), static_cast<int>(o.tags.size()));
  }
}

}  // namespace
