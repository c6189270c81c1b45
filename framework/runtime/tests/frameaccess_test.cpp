// Frame accessors and side data over a small fake frame.
#include "runtime/frameaccess.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakeframe.h"
#include "runtime/autoobj.h"
#include "runtime/clock.h"

namespace {

using caldre::test::FakeFrame;

struct NotAFrame : AutoObjBase<NotAFrame, IUnknown> {};

struct FakePacket : AutoObjBase<FakePacket, IKXPacket> {
  STDMETHODIMP PacketInfoGet(K_PACKET_INFO* info) override {
    std::memset(info, 0x11, sizeof *info);
    return S_OK;
  }
  STDMETHODIMP PacketTimeGet(K_TIME* time) override {
    *time = K_TIME{};
    time->rtStartTime = 42;
    return S_OK;
  }
  STDMETHODIMP PacketStreamInfoGet(K_STREAM_INFO* stream) override {
    std::memset(stream, 0x22, sizeof *stream);
    return S_OK;
  }
};

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = FakeFrame::Make();
    other_ = new NotAFrame;
    other_->AddRef();
  }
  void TearDown() override {
    frame_->Release();
    other_->Release();
  }
  IUnknown* Frame() { return static_cast<IKXFrame*>(frame_); }
  FakeFrame* frame_;
  NotAFrame* other_;
};

TEST_F(Frames, NoFrameGivesZeros) {
  for (IUnknown* object : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(other_)}) {
    INT samples = 5, isFrame = 5;
    BYTE* video = reinterpret_cast<BYTE*>(1);
    BYTE* audio = reinterpret_cast<BYTE*>(1);
    const K_AV_PROPS props = KXFrameAVPropsGet(object, &samples, &video, &audio, &isFrame);
    EXPECT_EQ(isFrame, 0);
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(video, nullptr);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(props.vidProps.nWidth, 0);

    struct Rate {
      double rate;
      LONGLONG period;
    };
    for (const Rate& r : {Rate{0, 400000}, Rate{-1, 400000}, Rate{50, 200000}, Rate{30000.0 / 1001, 333667}}) {
      LONGLONG duration = -1;
      const K_TIME t = KXFrameTimeGet(object, &duration, r.rate);
      EXPECT_EQ(t.rtStartTime, 0);
      EXPECT_EQ(t.rtEndTime, 0);
      EXPECT_EQ(duration, r.period) << r.rate;
    }
    EXPECT_EQ(FrameGPUTypeGet(object), 0);
    EXPECT_EQ(FrameFieldViewCheck(object), 0);
    EXPECT_EQ(FrameLoudnessSet(object, LUFS_METERS{}), E_INVALIDARG);
    EXPECT_EQ(FrameSideDataCopy(object, Frame()), E_NOINTERFACE);
    EXPECT_EQ(FrameTrace(object, nullptr), 0);
  }
  // An object without side data: the default, and the setters refuse.
  INT size = 77;
  EXPECT_EQ(StoreValueGet(other_, u"x", &size, 42), 42);
  EXPECT_EQ(size, 77);
  EXPECT_EQ(StoreValueSet(other_, u"x", 1), E_NOINTERFACE);
  EXPECT_EQ(StoreObjectSet(other_, u"x", other_), E_NOINTERFACE);
  CComPtr<IUnknown> stored;
  EXPECT_EQ(StoreObjectGet(other_, u"x", &stored), E_NOINTERFACE);
  EXPECT_EQ(stored.p, nullptr);
  CComPtr<IKXFrame> query;
  EXPECT_EQ(KXFrameQuery(other_, &query), E_NOINTERFACE);
  EXPECT_EQ(KXFrameQuery(Frame(), &query), S_OK);
}

TEST_F(Frames, PropsPlanesAndAudio) {
  frame_->props.vidProps.nWidth = 1920;
  frame_->samples = 1920;
  frame_->audio.assign(16, 1);
  static BYTE picture[64];
  frame_->planes.lpVideoPlanes[0] = reinterpret_cast<LONGLONG>(picture);
  frame_->planes.cbVideoRowBytes[0] = 8;
  INT samples = 0, isFrame = 0;
  BYTE *video = nullptr, *audio = nullptr;
  const K_AV_PROPS props = KXFrameAVPropsGet(Frame(), &samples, &video, &audio, &isFrame);
  EXPECT_EQ(props.vidProps.nWidth, 1920);
  EXPECT_EQ(samples, 1920);
  EXPECT_EQ(isFrame, 1);
  EXPECT_EQ(video, picture);
  EXPECT_EQ(audio, frame_->audio.data());

  // Plane addresses: clamped indexes, bottom-up planes start at their last row.
  KX_VID_PTR planes{};
  planes.lpVideoPlanes[0] = 0x100000;
  planes.lpVideoPlanes[2] = 0x200000;
  planes.szVideoPlanes[2].cy = 1080;
  planes.cbVideoRowBytes[2] = -3840;
  planes.lpVideoPlanes[3] = 0x300000;
  struct Case {
    int plane;
    LONGLONG address;
    INT rowBytes;
  };
  const Case cases[] = {{-3, 0x100000, 99}, {5, 0x200000 + 1079LL * -3840, 3840}, {2, 0x200000 + 1079LL * -3840, 3840}};
  for (const Case& c : cases) {
    INT rowBytes = 99;
    EXPECT_EQ(reinterpret_cast<LONGLONG>(FramePlanePtrGet(&planes, c.plane, &rowBytes)), c.address) << c.plane;
    EXPECT_EQ(rowBytes, c.rowBytes) << c.plane;
  }
  EXPECT_EQ(FramePlanePtrGet(nullptr, 0), nullptr);
  EXPECT_EQ(VideoPlanePointerGet(&planes, 1), nullptr);
}

TEST_F(Frames, TimeAndDuration) {
  struct Case {
    LONGLONG start, end;
    double frameRate;
    LONGLONG duration;
    INT samples = 0;
    INT sampleRate = 0;
  };
  const Case cases[] = {
      {0, 400000, 0, 400000},
      {1000, 11000, 25, 400000},   // exactly 1 ms: the period, not the span
      {1000, 11001, 25, 10001},
      {500, 500, 50, 200000},      // the frame's own rate wins over the default
      {500, 500, 0, 400000},       // nothing of its own: the default rate
      // Without a video rate the period is the frame's own: its short span,
      // else the duration of its audio.
      {1000, 6000, 0, 5000},
      {500, 500, 0, 213333, 1024, 48000},
      {500, 500, 0, 400000, 1920, 48000},
      {500, 500, 30, 333333, 1024, 48000},  // a video rate goes first
  };
  for (const Case& c : cases) {
    frame_->time.rtStartTime = c.start;
    frame_->time.rtEndTime = c.end;
    frame_->props.vidProps.dblRate = c.frameRate;
    frame_->samples = c.samples;
    frame_->props.audProps.nSamplesPerSec = c.sampleRate;
    LONGLONG duration = 0;
    const K_TIME t = KXFrameTimeGet(Frame(), &duration, 25.0);
    EXPECT_EQ(t.rtStartTime, c.start);
    EXPECT_EQ(duration, c.duration) << c.start << ".." << c.end;
  }
}

TEST_F(Frames, GpuType) {
  struct Case {
    int flags, type, dxgi;
  };
  for (const Case& c : {Case{0x2057, 2, 87}, Case{0x57, 1, 87}, Case{0, 0, 0}}) {
    frame_->props.vidProps.eGPUFlags = static_cast<eGPUTextureFormat>(c.flags);
    INT dxgi = -1;
    EXPECT_EQ(FrameGPUTypeGet(Frame(), &dxgi), c.type) << c.flags;
    EXPECT_EQ(dxgi, c.dxgi) << c.flags;
  }
}

TEST_F(Frames, SideDataAgeAndCarryOver) {
  INT size = 0;
  EXPECT_EQ(StoreValueGet(Frame(), u"hwtm", &size, 5), 5);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(StoreValueSet(Frame(), u"hwtm", 123, 8), S_OK);
  EXPECT_EQ(StoreValueGet(Frame(), u"hwtm", &size), 123);
  EXPECT_EQ(size, 8);

  LONGLONG stamp = -1;
  EXPECT_EQ(FrameAgeGet(Frame(), &stamp), 0);
  EXPECT_EQ(stamp, 0);
  const LONGLONG made = LocalTimeGet() - 20000000;  // two seconds ago
  StoreValueSet(Frame(), kFrameCreationStamp, made);
  EXPECT_GE(FrameAgeGet(Frame(), &stamp), 2000.0);
  EXPECT_EQ(stamp, made);

  // Carry-over: nothing to carry, then the store object under the empty name.
  FakeFrame* from = FakeFrame::Make();
  IUnknown* fromUnk = static_cast<IKXFrame*>(from);
  EXPECT_EQ(FrameSideDataCopy(fromUnk, Frame()), S_FALSE);
  EXPECT_EQ(StoreObjectSet(fromUnk, u"", other_), S_OK);
  EXPECT_EQ(FrameSideDataCopy(fromUnk, Frame()), S_OK);
  EXPECT_EQ(frame_->objects[u""].p, static_cast<IUnknown*>(other_));
  // The matching lookup: the stored object with its own reference, or none.
  CComPtr<IUnknown> stored;
  EXPECT_EQ(StoreObjectGet(Frame(), u"", &stored), S_OK);
  EXPECT_EQ(stored.p, static_cast<IUnknown*>(other_));
  stored.Release();
  EXPECT_EQ(StoreObjectGet(Frame(), u"absent", &stored), S_FALSE);
  EXPECT_EQ(stored.p, nullptr);
  EXPECT_EQ(StoreObjectGet(Frame(), u"", nullptr), E_POINTER);
  from->Release();
}

TEST_F(Frames, FieldViews) {
  // A 1920-wide UYVY picture: 3840 row bytes; a field view keeps every other
  // row, so its row bytes are 7680.
  frame_->props.vidProps.fccType = eKXCC_UYVY;
  frame_->props.vidProps.nWidth = 1920;
  frame_->props.vidProps.nHeight = 540;
  const LONGLONG base = 0x10000000;
  struct Case {
    const char* name;
    INT rowBytes;
    bool hasBase;
    LONGLONG video;
    int result;
    LONGLONG offset;
  };
  const Case cases[] = {
      {"second field", 7680, true, base + 3840, 2, 3840},
      {"first field", 7680, true, base, 1, 0},
      {"other offset", 7680, true, base + 100, 0, 100},
      {"full frame", 3840, true, base + 3840, 0, 3840},
      {"no full-frame address", 7680, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    frame_->props.vidProps.nRowBytes = c.rowBytes;
    frame_->lpVideo = c.video;
    frame_->data.erase(kFrameViewBase);
    if (c.hasBase) frame_->data[kFrameViewBase] = {0, base};
    LONGLONG offset = -1;
    EXPECT_EQ(FrameFieldViewCheck(Frame(), &offset), c.result) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
  }
}

TEST_F(Frames, PacketInformation) {
  auto* packet = new FakePacket;
  packet->AddRef();
  K_PACKET_INFO info;
  K_TIME time;
  K_STREAM_INFO stream;
  EXPECT_TRUE(ObjectPacketInfoGet(packet, &info, &time, &stream));
  EXPECT_EQ(reinterpret_cast<const BYTE*>(&info)[0], 0x11);
  EXPECT_EQ(time.rtStartTime, 42);
  EXPECT_EQ(reinterpret_cast<const BYTE*>(&stream)[5], 0x22);
  EXPECT_TRUE(ObjectPacketInfoGet(packet, &info));  // time and stream not asked
  packet->Release();

  EXPECT_FALSE(ObjectPacketInfoGet(Frame(), &info, &time, &stream));
  const K_PACKET_INFO zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  EXPECT_EQ(time.rtStartTime, 0);
}

TEST_F(Frames, LoudnessOverride) {
  LUFS_METERS lufs{};
  lufs.fI = -23.0f;
  lufs.arrTPL[3] = -1.5f;
  ASSERT_EQ(FrameLoudnessSet(Frame(), lufs), S_OK);
  EXPECT_EQ(frame_->lastRemap, u"override");
  EXPECT_EQ(frame_->props.ancData.audOriginal.lufs.fI, -23.0f);
  EXPECT_EQ(frame_->props.ancData.audOutput.lufs.arrTPL[3], -1.5f);
}

}  // namespace
