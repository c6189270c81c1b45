// The packer part on frames of the runtime module: pass-through, channel
// roles, the output time line, audio gathered per span from the inputs,
// the side-by-side join, ends, flushes, receivers and the stop.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "transport/packer.h"
#include "transporttest.h"

using namespace ttest;

namespace {

class ATL_NO_VTABLE CPackerOwner : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CPackerOwner, IKPropsDual>,
                                   public IKPackerImpl<CPackerOwner> {
 public:
  BEGIN_COM_MAP(CPackerOwner)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  END_COM_MAP()

  static CComPtr<CComObject<CPackerOwner>> Make() {
    CComObject<CPackerOwner>* o = nullptr;
    CComObject<CPackerOwner>::CreateInstance(&o);
    return CComPtr<CComObject<CPackerOwner>>(o);
  }
};

constexpr LONGLONG kFrame = 400000;  // 25 frames per second

class Packer : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    packer = CPackerOwner::Make();
    out = CRecorder::Make();
    ASSERT_EQ(packer->PackerStart(out), S_OK);
  }
  void TearDown() override {
    if (packer) packer->PackerStop();
  }
  HRESULT Push(const char16_t* channel, IKFrame_I* f) {
    CComBSTR id(channel);
    return packer->MediaReceive(id, nullptr, f);
  }
  HRESULT Announce(const char16_t* channel, const K_AV_PROPS& p) {
    CComBSTR id(channel);
    K_AV_PROPS copy = p;
    return packer->PackerFormatCheck(id, nullptr, &copy);
  }
  static K_AV_PROPS VideoOnly(bool locked = false) {
    K_AV_PROPS p{};
    p.vidProps = Video();
    p.bLocked = locked;
    return p;
  }
  static K_AV_PROPS AudioOnly(int channels) {
    K_AV_PROPS p{};
    p.audProps = Audio(channels);
    return p;
  }

  CComPtr<CComObject<CPackerOwner>> packer;
  CComPtr<CComObject<CRecorder>> out;
};

TEST_F(Packer, CompleteFramesPassThroughUnchangedInTime) {
  K_AV_PROPS p{};
  p.vidProps = Video();
  p.audProps = Audio(2);
  for (int i = 0; i < 3; ++i) {
    auto f = MakeFrame(p, 10 * kFrame + i * kFrame, 11 * kFrame + i * kFrame, 0, i, 1920, i * 1920);
    ASSERT_EQ(Push(u"av", f), S_OK);
  }
  auto got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].number, i);
    EXPECT_EQ(got[i].start, 10 * kFrame + i * kFrame);  // not re-stamped
    EXPECT_EQ(got[i].channel, u"KPacker");
    EXPECT_EQ(got[i].audio.size(), 1920u * 4);
  }
  EXPECT_EQ(got[0].flags & 0x31, eKFF_Break);  // the first frame to a new receiver
  EXPECT_EQ(got[1].flags & 0x31, 0);
  EXPECT_FALSE(packer->PackerMixing());  // each complete frame clears the inputs
  K_VID_PROPS v{};
  K_AUD_PROPS a{};
  packer->PackerFormatGet(&v, &a);
  EXPECT_EQ(v.nWidth, 64);
  EXPECT_EQ(a.nChannels, 2);
}

TEST_F(Packer, ChannelRolesAndTheMixingTest) {
  EXPECT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  EXPECT_FALSE(packer->PackerMixing());  // one audio channel alone: its own main channel
  EXPECT_EQ(Announce(u"v", VideoOnly()), S_OK);
  EXPECT_TRUE(packer->PackerMixing());   // audio input beside a video channel
  EXPECT_EQ(Announce(u"w", VideoOnly()), S_OK);        // the second picture
  EXPECT_EQ(Announce(u"x", VideoOnly()), E_UNEXPECTED);  // a third one
  CComBSTR name(u"KPacker");
  packer->PackerSourceSet(FALSE, nullptr, nullptr, name);
  EXPECT_FALSE(packer->PackerMixing());  // one input and a video channel no longer mix
  EXPECT_EQ(Announce(u"b", AudioOnly(1)), S_OK);
  EXPECT_TRUE(packer->PackerMixing());   // two inputs always mix
}

TEST_F(Packer, VideoAndAudioChannelsJoinOnOneTimeLine) {
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  ASSERT_EQ(Announce(u"v", VideoOnly()), S_OK);
  // The audio of four frames arrives first (its own thread in real use).
  K_AV_PROPS ap = AudioOnly(2);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(Push(u"a", MakeFrame(ap, 5 * kFrame + i * kFrame, 6 * kFrame + i * kFrame, i == 0 ? eKFF_Break : 0, 0,
                                   1920, int64_t{i} * 1920)),
              S_OK);
  EXPECT_EQ(out->frames.Get(), 0);  // audio of another channel waits for the main channel
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(Push(u"v", MakeFrame(VideoOnly(), 5 * kFrame + i * kFrame, 6 * kFrame + i * kFrame,
                                   i == 0 ? eKFF_Break : 0, 100 + i)),
              S_OK)
        << i;
  auto got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 4u);
  int64_t counter = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].number, 100 + i);
    EXPECT_EQ(got[i].end - got[i].start, kFrame);
    if (i > 0) {
      EXPECT_EQ(got[i].start, got[i - 1].end);  // continuous
    }
    EXPECT_EQ(got[i].props.audProps.nChannels, 2);
    ASSERT_EQ(got[i].audio.size(), 1920u * 4) << i;  // exactly the span's samples
    const int16_t* s = reinterpret_cast<const int16_t*>(got[i].audio.data());
    for (int k = 0; k < 1920; ++k, ++counter) {
      ASSERT_EQ(s[2 * k], RampSample(counter, 0)) << i << " " << k;
      ASSERT_EQ(s[2 * k + 1], RampSample(counter, 1));
    }
  }
}

// The re-stamping rules, on a video channel whose props are locked (a
// missing input then gives silence instead of a dropped frame).
TEST_F(Packer, TimeLineRules) {
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  ASSERT_EQ(Announce(u"v", VideoOnly(true)), S_OK);
  struct Step {
    const char* name;
    LONGLONG start, end;
    int flags;
    const char* gap;  // "network.max_video_gap", when set
    LONGLONG outStart, outEnd;
  };
  constexpr LONGLONG S = 10000000, K = kFrame;
  const Step steps[] = {
      {"a first frame that is no break starts at 0", 100 * S, 100 * S + K, 0, nullptr, 0, K},
      {"the next continues", 100 * S + K, 100 * S + 2 * K, 0, nullptr, K, 2 * K},
      // A jump of exactly 2 s keeps the offset; the frame then lasts 2.4 s
      // and keeps its last 1.5 s.
      {"a jump of exactly 2 s keeps the offset", 102 * S + 2 * K, 102 * S + 3 * K, 0, nullptr, 3 * K + S / 2,
       2 * S + 3 * K},
      {"a larger jump moves the offset", 200 * S, 200 * S + K, 0, nullptr, 2 * S + 3 * K, 2 * S + 4 * K},
      {"a break keeps its own times", 500 * K, 501 * K, eKFF_Break, nullptr, 500 * K, 501 * K},
      {"a live frame too", 700 * K, 701 * K, eKFF_Live, nullptr, 700 * K, 701 * K},
      {"end = start takes the rate's period", 701 * K, 701 * K, 0, nullptr, 701 * K, 702 * K},
      {"a network frame 79 ms away snaps", 702 * K + 790000, 703 * K + 790000, eKFF_Net, nullptr, 702 * K,
       703 * K + 790000},
      {"80 ms away keeps its times", 703 * K + 1590000, 704 * K + 1590000, eKFF_Net, nullptr, 703 * K + 1590000,
       704 * K + 1590000},
      {"a wider gap snaps it", 704 * K + 3090000, 705 * K + 3090000, eKFF_Net, "200", 704 * K + 1590000,
       705 * K + 3090000},
      {"a 2 s frame keeps its last 1.5 s", 0, 2 * S, eKFF_Break, nullptr, S / 2, 2 * S},
  };
  int n = 0;
  for (const Step& s : steps) {
    if (s.flags == eKFF_Net && n == 7) {
      // Network frames wait up to 3 s for their audio: it is there.
      K_AV_PROPS ap = AudioOnly(2);
      ASSERT_EQ(Push(u"a", MakeFrame(ap, 702 * K, 702 * K + 3 * S, eKFF_Net, 0, 144000)), S_OK);
    }
    if (s.gap) packer->PropsSet(CComBSTR(u"network.max_video_gap"), CComBSTR(u"200"));
    ASSERT_EQ(Push(u"v", MakeFrame(VideoOnly(true), s.start, s.end, s.flags, n)), S_OK) << s.name;
    auto got = out->Calls(Received::kFrame);
    ASSERT_EQ(got.size(), size_t(n + 1)) << s.name;
    EXPECT_EQ(got[n].start, s.outStart) << s.name;
    EXPECT_EQ(got[n].end, s.outEnd) << s.name;
    const double samples = double(s.outEnd - s.outStart) * 48000 / 1e7;  // silence for the span
    EXPECT_NEAR(double(got[n].audio.size()) / 4, samples, 1.0) << s.name;
    ++n;
  }
  // A video frame with end = start and rate 0 lasts 333,667.
  K_AV_PROPS p = VideoOnly(true);
  p.vidProps.dblRate = 0;
  ASSERT_EQ(Push(u"v", MakeFrame(p, 30000000, 30000000, eKFF_Break, 99)), S_OK);
  auto got = out->Calls(Received::kFrame);
  EXPECT_EQ(got.back().end - got.back().start, 333667);
}

TEST_F(Packer, MergedFormatsAndSplitBits) {
  struct Case {
    std::vector<int> channels;
    int total;
    int split;
  };
  const Case cases[] = {{{2, 2}, 4, 0b1010}, {{1, 1}, 2, 0b10}, {{1, 2}, 3, 0b101}, {{2, 1, 1}, 4, 0b1000}};
  for (const Case& c : cases) {
    auto p = CPackerOwner::Make();
    int i = 0;
    for (int ch : c.channels) {
      std::u16string id = u"a" + std::u16string(1, char16_t(u'0' + i++));
      CComBSTR b(id.c_str());
      K_AV_PROPS props = AudioOnly(ch);
      ASSERT_EQ(p->PackerFormatCheck(b, nullptr, &props), S_OK);
    }
    K_AUD_PROPS merged = p->MultiInputFormatGet();
    EXPECT_EQ(merged.nChannels, c.total);
    EXPECT_EQ(merged.nTrackSplitBits, c.split);
  }
}

// Two inputs: the frame carries all channels interleaved; an input without
// audio in time gives silence for its channels; the first failing fails.
TEST_F(Packer, SeveralInputsInterleave) {
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  ASSERT_EQ(Announce(u"b", AudioOnly(1)), S_OK);
  ASSERT_EQ(Announce(u"v", VideoOnly()), S_OK);
  K_AV_PROPS a2 = AudioOnly(2), a1 = AudioOnly(1);
  ASSERT_EQ(Push(u"a", MakeFrame(a2, 0, kFrame, eKFF_Break, 0, 1920, 0)), S_OK);
  ASSERT_EQ(Push(u"b", MakeFrame(a1, 0, kFrame, eKFF_Break, 0, 1920, 50000)), S_OK);
  ASSERT_EQ(Push(u"v", MakeFrame(VideoOnly(), 0, kFrame, eKFF_Break, 1)), S_OK);
  auto got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].props.audProps.nChannels, 3);
  EXPECT_EQ(got[0].props.audProps.nTrackSplitBits, 0b100);  // a mono input joins the group before it
  ASSERT_EQ(got[0].audio.size(), 1920u * 6);
  const int16_t* s = reinterpret_cast<const int16_t*>(got[0].audio.data());
  EXPECT_EQ(s[0], RampSample(0, 0));
  EXPECT_EQ(s[1], RampSample(0, 1));
  EXPECT_EQ(s[2], RampSample(50000, 0));
  EXPECT_EQ(s[3 * 100 + 2], RampSample(50100, 0));
  // Only "a" has audio for the next span: "b"'s channel is silent.
  ASSERT_EQ(Push(u"a", MakeFrame(a2, kFrame, 2 * kFrame, 0, 0, 1920, 1920)), S_OK);
  ASSERT_EQ(Push(u"v", MakeFrame(VideoOnly(), kFrame, 2 * kFrame, 0, 2)), S_OK);
  got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 2u);
  s = reinterpret_cast<const int16_t*>(got[1].audio.data());
  EXPECT_EQ(s[0], RampSample(1920, 0));
  EXPECT_EQ(s[2], 0);
  // Nothing in "a" either: the frame is dropped.
  EXPECT_EQ(Push(u"v", MakeFrame(VideoOnly(), 2 * kFrame, 3 * kFrame, 0, 3)), S_FALSE);
}

TEST_F(Packer, SideBySideJoin) {
  // Main frames with room for twice the width: rows of 256 bytes for 64 pixels.
  K_AV_PROPS wide{};
  wide.vidProps = Video(64, 8);
  wide.vidProps.nRowBytes = 256;
  wide.bLocked = 1;
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  ASSERT_EQ(Announce(u"v", wide), S_OK);
  ASSERT_EQ(Announce(u"w", VideoOnly(true)), S_OK);
  auto second = MakeFrame(VideoOnly(true), 0, kFrame, eKFF_Break, 777);
  BYTE* pic = nullptr;
  second->FrameVideoPointerGet(&pic);
  for (int y = 0; y < 8; ++y) std::memset(pic + y * 128 + 4, 0x40 + y, 124);
  std::thread offer([&] { EXPECT_EQ(Push(u"w", second), S_OK); });
  ASSERT_EQ(Push(u"v", MakeFrame(wide, 0, kFrame, eKFF_Break, 1)), S_OK);
  offer.join();
  auto got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].props.vidProps.nWidth, 128);
  EXPECT_EQ(got[0].props.vidProps.eVideoFormat & 0x200, 0x200);
  // A planar or another pixel format: the main frame leaves unchanged.
  auto other = MakeFrame([] {
    K_AV_PROPS p{};
    p.vidProps = Video(64, 8, 25.0, eKXCC_YUY2);
    p.bLocked = 1;
    return p;
  }(), kFrame, 2 * kFrame, 0, 778);
  std::thread offer2([&] { Push(u"w", other); });
  ASSERT_EQ(Push(u"v", MakeFrame(wide, kFrame, 2 * kFrame, 0, 2)), S_OK);
  offer2.join();
  got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].props.vidProps.nWidth, 64);
}

// Main frames whose rows take the row bytes of twice the width: the second
// picture joins only where two single rows fit one main row. v210 widths
// whose remainder modulo 48 lies in 1..24 and odd UYVY widths round up, so
// two single rows are longer than the doubled row: such a pair is not
// joined and no byte of the main picture changes. The main pictures fill
// their pool blocks exactly, so a write past the last row is a heap
// overflow under the address sanitizer.
TEST_F(Packer, SideBySideJoinOnlyWhereTwoRowsFit) {
  struct Case {
    const char* name;
    eKXCC fcc;
    int width, height;
    bool joined;
  };
  const Case cases[] = {
      {"v210 50: 2 x 256 bytes > 384", eKXCC_v210, 50, 8, false},
      {"v210 1282: 2 x 3456 bytes = 6912", eKXCC_v210, 1282, 4, true},
      {"UYVY 63: 2 x 128 bytes > 252", eKXCC_UYVY, 63, 16, false},
      {"UYVY 64: 2 x 128 bytes = 256", eKXCC_UYVY, 64, 8, true},
  };
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  LONGLONG start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_AV_PROPS main{};
    main.vidProps = Video(c.width, c.height, 25.0, c.fcc);
    main.vidProps.nRowBytes = VideoRowBytes(c.fcc, 2 * c.width);
    main.bLocked = 1;
    K_AV_PROPS single{};
    single.vidProps = Video(c.width, c.height, 25.0, c.fcc);
    single.bLocked = 1;
    ASSERT_EQ(Announce(u"v", main), S_OK);
    ASSERT_EQ(Announce(u"w", single), S_OK);
    const int64_t stride = main.vidProps.nRowBytes, row = VideoRowBytes(c.fcc, c.width);
    const int64_t secondStride = VideoRowBytes(c.fcc, c.width);
    auto first = MakeFrame(main, start, start + kFrame, eKFF_Break, 1);
    auto second = MakeFrame(single, start, start + kFrame, eKFF_Break, 2);
    start += kFrame;
    BYTE *left = nullptr, *right = nullptr;
    first->FrameVideoPointerGet(&left);
    second->FrameVideoPointerGet(&right);
    ASSERT_TRUE(left && right);
    for (int y = 0; y < c.height; ++y) {
      std::memset(left + y * stride, 0x10 + y, static_cast<size_t>(stride));
      std::memset(right + y * secondStride, 0x80 + y, static_cast<size_t>(secondStride));
    }
    const std::vector<BYTE> before(left, left + stride * c.height);
    std::thread offer([&] { EXPECT_EQ(Push(u"w", second), S_OK); });
    ASSERT_EQ(Push(u"v", first), S_OK);
    offer.join();
    const auto got = out->Calls(Received::kFrame);
    ASSERT_FALSE(got.empty());
    const K_VID_PROPS& v = got.back().props.vidProps;
    EXPECT_EQ(v.nWidth, c.joined ? 2 * c.width : c.width);
    EXPECT_EQ(v.eVideoFormat & 0x200, c.joined ? 0x200 : 0);
    for (int y = 0; y < c.height; ++y) {
      const BYTE* r = left + y * stride;
      for (int64_t x = 0; x < stride; ++x) {
        const BYTE want = (c.joined && x >= row && x < 2 * row) ? BYTE(0x80 + y) : before[size_t(y * stride + x)];
        if (r[x] != want) {
          ADD_FAILURE() << "row " << y << " byte " << x << ": " << int(r[x]) << " instead of " << int(want);
          break;
        }
      }
    }
  }
}

TEST_F(Packer, EndsFlushesAndReceivers) {
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  ASSERT_EQ(Announce(u"v", VideoOnly(true)), S_OK);
  CComBSTR v(u"v"), a(u"a");
  EXPECT_EQ(packer->MediaEnd(v, nullptr, 7), S_OK);
  EXPECT_EQ(packer->MediaEnd(v, nullptr, 7), S_OK);
  EXPECT_EQ(out->ends.Get(), 1);  // the main channel's end is sent once
  EXPECT_EQ(packer->MediaEnd(a, nullptr, 0), S_FALSE);  // another channel: its input's end mark
  const int flushes = out->flushes.Get();  // the start sent a flush end already
  packer->MediaFlush(v, nullptr, TRUE);
  packer->MediaFlush(v, nullptr, FALSE);
  EXPECT_EQ(out->flushes.Get(), flushes + 2);
  EXPECT_EQ(packer->MediaEnd(v, nullptr, 7), S_OK);  // a flush re-arms the end
  EXPECT_EQ(out->ends.Get(), 2);
  CComBSTR none(u"nothing");
  EXPECT_EQ(packer->MultiInputEnd(none), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // The same receiver: S_FALSE, nothing sent. Another: the old one ends,
  // the new one gets a flush end before it is put in place (no frame can
  // reach it ahead of the flush), and its first frame is a break.
  EXPECT_EQ(packer->PackerReceiverSet(out, FALSE), S_FALSE);
  auto next = CRecorder::Make();
  bool placedBeforeFlush = true;
  next->onFlush = [&] {
    CComPtr<IUnknown> now;
    packer->PackerStateGet(nullptr, &now);
    placedBeforeFlush = ComObjectsEqual(now, next->GetUnknown());
  };
  EXPECT_EQ(packer->PackerReceiverSet(next, FALSE), S_OK);
  next->onFlush = nullptr;
  EXPECT_FALSE(placedBeforeFlush);
  EXPECT_EQ(out->ends.Get(), 3);
  EXPECT_EQ(next->flushes.Get(), 1);
  ASSERT_EQ(Push(u"v", MakeFrame(VideoOnly(true), 0, kFrame, 0, 5)), S_OK);
  auto got = next->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags & 0x31, eKFF_Break);
}

TEST_F(Packer, StateBusyReceiverAndRefusals) {
  eKState state;
  CComPtr<IUnknown> r;
  auto fresh = CPackerOwner::Make();
  EXPECT_EQ(fresh->PackerStateGet(&state, &r), S_FALSE);
  EXPECT_EQ(state, eKS_Stopped);
  K_AV_PROPS p{};
  p.vidProps = Video();
  p.audProps = Audio(2);
  CComBSTR id(u"x");
  EXPECT_EQ(fresh->MediaReceive(id, nullptr, MakeFrame(p, 0, kFrame, 0, 1, 1920)), VFW_E_NOT_RUNNING);
  EXPECT_EQ(fresh->MediaReceive(id, nullptr, nullptr), E_INVALIDARG);
  fresh->PackerStart(nullptr);
  EXPECT_EQ(fresh->PackerStateGet(&state, &r), S_FALSE);  // running, no receiver
  EXPECT_EQ(state, eKS_Running);
  K_AV_PROPS live = p;
  EXPECT_EQ(fresh->MediaReceive(id, nullptr, MakeFrame(live, 0, kFrame, eKFF_Live, 1, 1920)), S_FALSE);  // dropped
  EXPECT_EQ(fresh->PackerReserved(nullptr, nullptr), E_NOTIMPL);
  fresh->PackerStop();

  // A busy receiver is asked again until it takes the frame.
  out->busyAnswers = 3;
  ASSERT_EQ(Push(u"av", MakeFrame(p, 0, kFrame, 0, 9, 1920)), S_OK);
  EXPECT_EQ(out->Calls(Received::kFrame).size(), 1u);
  EXPECT_EQ(out->entered.Get(), 4);
  // A source set: non-live frames of other senders are refused.
  auto src = CRecorder::Make(), other = CRecorder::Make();
  CComBSTR name(u"KPacker");
  packer->PackerSourceSet(TRUE, nullptr, src, name);
  CComBSTR av(u"av");
  EXPECT_EQ(packer->MediaReceive(av, other, MakeFrame(p, kFrame, 2 * kFrame, 0, 10, 1920)), VFW_E_INVALID_DIRECTION);
  EXPECT_EQ(packer->MediaReceive(av, src, MakeFrame(p, kFrame, 2 * kFrame, 0, 10, 1920)), S_OK);
}

// A stop while a delivery blocks inside the receiver returns, the owner
// stays alive until the delivery comes back, and producers on several
// threads end cleanly.
// The wait of a forwarding step for its output receiver: it blocks until a
// receiver is there; a stop, a flush and a new source end or change it; the
// receiver change is reported once.
TEST_F(Packer, OutputWait) {
  auto source = CRecorder::Make();
  auto other = CRecorder::Make();
  ASSERT_EQ(packer->PackerReceiverSet(nullptr, TRUE), S_OK);
  // No receiver: with no-wait S_FALSE, no caller check.
  EXPECT_EQ(packer->PackerSourceSet(0, nullptr, source->GetUnknown(), nullptr), S_OK);
  EXPECT_EQ(packer->PackerOutputWait(true, other->GetUnknown(), nullptr, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(packer->PackerOutputWait(false, other->GetUnknown(), nullptr, nullptr, nullptr),
            VFW_E_INVALID_DIRECTION);
  struct Case {
    const char* what;
    std::function<void()> act;
    HRESULT answer;
  } cases[] = {
      {"a receiver arrives", [&] { packer->PackerReceiverSet(out, TRUE); }, S_OK},
      {"a stop", [&] { packer->PackerStop(); }, VFW_E_NOT_RUNNING},
      {"a flush", [&] { packer->MediaFlush(nullptr, nullptr, TRUE); }, E_ABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packer->PackerStart(nullptr);
    packer->PackerReceiverSet(nullptr, TRUE);
    packer->MediaFlush(nullptr, nullptr, FALSE);
    packer->PackerSourceSet(0, nullptr, source->GetUnknown(), nullptr);
    std::promise<HRESULT> result;
    std::thread waiter([&] {
      CComPtr<IKReceiver_I> receiver;
      CComPtr<IUnknown> sender;
      bool changed = false;
      const HRESULT hr = packer->PackerOutputWait(false, source->GetUnknown(), &receiver, &sender, &changed);
      if (hr == S_OK) {
        EXPECT_TRUE(ComObjectsEqual(receiver, out->GetUnknown()));
        EXPECT_TRUE(ComObjectsEqual(sender, packer->GetUnknown()));  // no source object: the packer itself
        EXPECT_TRUE(changed);
      }
      result.set_value(hr);
    });
    c.act();
    EXPECT_EQ(result.get_future().get(), c.answer);
    waiter.join();
  }
  // The change is reported once.
  packer->PackerStart(nullptr);
  packer->MediaFlush(nullptr, nullptr, FALSE);
  packer->PackerReceiverSet(out, TRUE);
  bool changed = false;
  EXPECT_EQ(packer->PackerOutputWait(false, nullptr, nullptr, nullptr, &changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(packer->PackerOutputWait(false, nullptr, nullptr, nullptr, &changed), S_OK);
  EXPECT_FALSE(changed);
  // A new source during the wait: the old producer is refused.
  packer->PackerReceiverSet(nullptr, TRUE);
  std::promise<HRESULT> refused;
  std::thread oldProducer(
      [&] { refused.set_value(packer->PackerOutputWait(false, source->GetUnknown(), nullptr, nullptr, nullptr)); });
  packer->PackerSourceSet(0, nullptr, other->GetUnknown(), nullptr);  // absorbed by a wait, the caller checked again
  EXPECT_EQ(refused.get_future().get(), VFW_E_INVALID_DIRECTION);
  oldProducer.join();
  // Stop and receiver both signalled: the stop counts.
  packer->PackerReceiverSet(out, TRUE);
  SetEvent(packer->PackerStoppedEvent());
  EXPECT_EQ(packer->PackerOutputWait(false, nullptr, nullptr, nullptr, nullptr), VFW_E_NOT_RUNNING);
}

TEST_F(Packer, StopWhileDelivering) {
  K_AV_PROPS p{};
  p.vidProps = Video();
  p.audProps = Audio(2);
  out->block = true;
  auto frame = MakeFrame(p, 0, kFrame, 0, 1, 1920);
  IKReceiver_I* input = packer;
  std::thread producer([&] {
    CComBSTR id(u"av");
    input->MediaReceive(id, nullptr, frame);
  });
  ASSERT_TRUE(out->entered.WaitFor(1));
  CComPtr<IKPacker_I> keep(packer);
  packer.Release();  // the test's reference only; the delivery holds the owner
  EXPECT_EQ(keep->PackerStop(), S_OK);  // returns although the receiver still blocks
  keep.Release();
  out->gate.Open();
  producer.join();
  EXPECT_EQ(out->ends.Get(), 1);
}

TEST_F(Packer, SeveralProducers) {
  ASSERT_EQ(Announce(u"a", AudioOnly(2)), S_OK);
  ASSERT_EQ(Announce(u"v", VideoOnly()), S_OK);
  constexpr int kFrames = 40;
  std::thread audio([&] {
    K_AV_PROPS ap = AudioOnly(2);
    for (int i = 0; i < kFrames; ++i)
      Push(u"a", MakeFrame(ap, i * kFrame, (i + 1) * kFrame, i == 0 ? eKFF_Break : 0, 0, 1920, int64_t{i} * 1920));
  });
  std::thread video([&] {
    for (int i = 0; i < kFrames; ++i)
      Push(u"v", MakeFrame(VideoOnly(), i * kFrame, (i + 1) * kFrame, i == 0 ? eKFF_Break : 0, i));
  });
  audio.join();
  video.join();
  auto got = out->Calls(Received::kFrame);
  // Every delivered frame carries exactly its span of the ramp.
  for (auto& r : got) {
    ASSERT_EQ(r.audio.size(), 1920u * 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(r.audio.data());
    const int64_t first = r.start / kFrame * 1920;
    EXPECT_EQ(s[0], RampSample(first, 0)) << r.number;
  }
  EXPECT_GT(got.size(), 0u);
  packer->PackerStop();
}

}  // namespace

// --- the A/V packing of separate audio and video ------------------------------------

class Restamp : public Packer {
 protected:
  HRESULT Pack(const char16_t* channel, IKFrame_I* f) {
    CComBSTR id(channel);
    return packer->PackerFrameRestamp(id, nullptr, f);
  }
};

TEST_F(Restamp, PicturesWaitAudioCarriesThem) {
  // A picture alone is kept, not delivered.
  auto picture = MakeFrame(VideoOnly(), 0, kFrame, eKFF_Break, 7);
  EXPECT_EQ(Pack(u"v", picture), S_OK);
  EXPECT_EQ(out->frames.Get(), 0);
  // 1920 samples at 48 kHz: a 40 ms frame with a reference of the picture.
  auto sound = MakeFrame(AudioOnly(2), 0, kFrame, eKFF_Break, -1, 1920, 0);
  EXPECT_EQ(Pack(u"a", sound), S_OK);
  auto calls = out->Calls(Received::kFrame);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].number, 7);
  EXPECT_EQ(calls[0].end - calls[0].start, kFrame);
  EXPECT_EQ(calls[0].audio.size(), 1920u * 4);
  EXPECT_EQ(Pack(u"a", nullptr), E_INVALIDARG);
}

TEST_F(Restamp, TimeLine) {
  struct Step {
    const char* what;
    LONGLONG start;  // of the producer frame (40 ms of audio)
    int flags;
    LONGLONG packedStart;
  };
  // The time line continues from 0; a jump of 1 s keeps the offset (the
  // frame still goes on at the next packed time), one of 3 s re-anchors it;
  // a network frame 100 ms away keeps its own times.
  const Step steps[] = {
      {"first, a break", 0, eKFF_Break, 0},
      {"next", kFrame, 0, kFrame},
      {"jump of 1 s", 12000000, 0, 2 * kFrame},
      {"jump of 3 s", 50000000, 0, 3 * kFrame},
      {"network frame 100 ms away", 4 * kFrame + 1000000, eKFF_Net, 4 * kFrame + 1000000},
  };
  int n = 0;
  int64_t counter = 0;
  for (const Step& s : steps) {
    auto f = MakeFrame(AudioOnly(2), s.start, s.start + kFrame, s.flags, -1, 1920, counter);
    counter += 1920;
    ASSERT_GE(Pack(u"a", f), 0) << s.what;
    ASSERT_TRUE(out->frames.WaitFor(++n));
    EXPECT_EQ(out->Calls(Received::kFrame).back().start, s.packedStart) << s.what;
  }
}

TEST_F(Restamp, LongFramesKeepTheirLastSecondAndAHalf) {
  // 3 s of picture and audio: the span is cut to its last 1.5 s.
  K_AV_PROPS p{};
  p.vidProps = Video();
  p.audProps = Audio(2);
  auto f = MakeFrame(p, 0, 30000000, eKFF_Break, 3, 48000 * 3, 0);
  ASSERT_GE(Pack(u"av", f), 0);
  auto calls = out->Calls(Received::kFrame);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].end, 30000000);
  EXPECT_EQ(calls[0].start, 15000000);
  // A stopped packer packs nothing.
  packer->PackerStop();
  auto g = MakeFrame(p, 30000000, 30400000, 0, 4, 1920, 48000 * 3);
  EXPECT_EQ(Pack(u"av", g), S_FALSE);
}
