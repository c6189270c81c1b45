// The composer as a client of the mix cycle sees it, for the tests that
// take its frames through the module: a composer created by class
// identifier (llvmpipe, no multisampling) with a reader registered before
// its start, frames read through IKSource, the transport tests' media
// objects as streams, numbered and grey UYVY frames, and the pixel
// samples and references of its output.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <typelib/composer.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include <runtime/runtimeobj.h>

#include "colourref.h"
#include "testmedia.h"

namespace mixtest {

using caldre::render::test::Code;
using caldre::render::test::MatrixOf;
using caldre::render::test::RgbToYuv;
using caldre::render::test::Vec4;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRealTime = false;
#else
inline constexpr bool kRealTime = true;
#endif

inline K_VID_PROPS Format(eKXCC fcc, int32_t width, int32_t height, eKInterlace scan, double rate) {
  K_VID_PROPS p{};
  p.fccType = fcc;
  p.nWidth = width;
  p.nHeight = height;
  p.eInterlace = scan;
  p.nAspectX = 16;
  p.nAspectY = 9;
  p.dblRate = rate;
  return p;
}

inline constexpr OLECHAR kKey[] = u"Software\\Korvane\\Ondaxis\\KComposer";

struct Picture {
  K_VID_PROPS format{};
  K_AUD_PROPS audio{};
  K_TIME time{};
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> sound;
  int caption = -1;  // the number in a CEA-608 pair
};

class MixCycleTest : public ::testing::Test {
 public:
  static std::string caldre_test_text(const OLECHAR* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
  }
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
  void TearDown() override {
    if (object) object->ObjectClose();
  }

  // A composer drawing the test picture in the format, started with its
  // reader registered first, so that every frame it sends is read.
  void Start(const K_VID_PROPS& format, int downloadSteps) {
    ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKProps),
                               reinterpret_cast<void**>(&props)),
              S_OK);
    Set(u"last_scene.save", u"0");
    Set(u"object::opengl.fsaa", u"0");
    Set(u"object::debug.def_items", u"1");
    Set(u"object::opengl.download_steps", std::u16string(1, static_cast<char16_t>(u'0' + downloadSteps)));
    CComQIPtr<IKFormat> f(props);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->FormatVideoSet(eKFT_Convert, &format), S_OK);
    source = props;
    ASSERT_TRUE(source);
    ASSERT_TRUE(SUCCEEDED(source->SourceFrameGetEx(&reader, 0, nullptr,
                                                   static_cast<eFrameGetFlags>(eFGT_Sync | (32 << 8)))));
    object = props;
    ASSERT_EQ(object->ObjectStart(nullptr), S_OK);
  }
  // An element of the type in the active scene's background layer
  // (a full-frame "video" shows stream 0 over the whole output).
  CComPtr<IKElement> BackgroundAdd(const OLECHAR* type, const OLECHAR* attributes) {
    CComQIPtr<IKElements> scene(props);
    CComPtr<IKElement> layer, made;
    EXPECT_TRUE(scene && scene->ElementsGetByID(CComBSTR(u"background"), &layer) == S_OK && layer);
    CComQIPtr<IKElements> children(layer);
    EXPECT_TRUE(children);
    if (children) {
      EXPECT_EQ(children->ElementsAdd(nullptr, CComBSTR(type), CComBSTR(attributes), &made, 0), S_OK);
    }
    return made;
  }
  // The composer closed and let go, for a case that starts another.
  void Close() {
    object->ObjectClose();
    object.Release();
    source.Release();
    props.Release();
    reader = 0;
  }
  void Set(const OLECHAR* name, const std::u16string& value) {
    ASSERT_EQ(props->PropsSet(CComBSTR(name), CComBSTR(value.c_str())), S_OK) << caldre_test_text(name);
  }
  std::vector<Picture> ReadOne() { return Read(1); }
  std::vector<Picture> Read(int count) {
    std::vector<Picture> out;
    while (static_cast<int>(out.size()) < count) {
      CComPtr<IKFrame> frame;
      const HRESULT hr = source->SourceFrameGetEx(&reader, 50000000, &frame, static_cast<eFrameGetFlags>(0));
      if (hr != S_OK || !frame) {
        CComBSTR stat;
        props->PropsGet(CComBSTR(u"stat::mix.cycle"), &stat);
        ADD_FAILURE() << "no frame after " << out.size() << " (" << std::hex << hr << ")"
                      << (stat.m_str ? " cycle " + caldre_test_text(stat.m_str) : std::string(" no cycle"));
        break;
      }
      Picture p;
      K_AV_PROPS av{};
      frame->FrameAVPropsGet(&av);
      p.format = av.vidProps;
      frame->FrameTimeGet(&p.time);
      p.audio = av.audProps;
      INT size = 0;
      BYTE* bytes = nullptr;
      if (SUCCEEDED(frame->FrameVideoGetBytes(&size, &bytes)) && bytes && size > 0) p.bytes.assign(bytes, bytes + size);
      size = 0;
      bytes = nullptr;
      if (SUCCEEDED(frame->FrameAudioGetBytes(&size, &bytes)) && bytes && size > 0) p.sound.assign(bytes, bytes + size);
      INT dataSize = 0;
      LONGLONG data = 0;
      if (frame->FrameDataGet(0x38303643u, &dataSize, &data) == S_OK && dataSize >= 4 && data)
        p.caption = static_cast<int>(*reinterpret_cast<const uint32_t*>(static_cast<intptr_t>(data)) & 0x7F);
      out.push_back(std::move(p));
    }
    return out;
  }

  CComPtr<IKProps> props;
  CComQIPtr<IKSource> source;
  CComQIPtr<IKObject> object;
  LONGLONG reader = 0;
};

// RGB (BGRA bytes) or the 4:2:2 codes of a pixel: {r, g, b} or {Y, Cb, Cr}.
inline std::array<int, 3> Sample(const Picture& p, int x, int line) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  if (p.format.fccType == eKXCC_UYVY) {
    const uint8_t* pair = &p.bytes[static_cast<size_t>(line) * p.format.nRowBytes + (x / 2) * 4];
    return {pair[1 + 2 * (x & 1)], pair[0], pair[2]};
  }
  const int row = p.format.nHeight > 0 ? h - 1 - line : line;  // bottom-up memory
  const uint8_t* px = &p.bytes[static_cast<size_t>(row) * p.format.nRowBytes + x * 4];
  (void)w;
  return {px[2], px[1], px[0]};
}

inline std::array<int, 3> Reference(const Picture& p, Vec4 rgb) {
  if (p.format.fccType == eKXCC_UYVY) {
    const Vec4 yuv = RgbToYuv(MatrixOf(eKXCC_UYVY, p.format.nWidth, p.format.nHeight), rgb);
    return {Code(yuv.x), Code(yuv.y), Code(yuv.z)};
  }
  return {Code(rgb.x), Code(rgb.y), Code(rgb.z)};
}

// The quad outside the triangle against the CPU reference, within 2 (the

// The mean RGB (or Y, Cb, Cr) of a frame's centre block.
inline std::array<int, 3> CentreMean(const Picture& p) {
  const int w = p.format.nWidth, h = std::abs(p.format.nHeight);
  std::array<long, 3> sum{};
  int n = 0;
  for (int line = h / 2 - 8; line < h / 2 + 8; ++line)
    for (int x = w / 2 - 8; x < w / 2 + 8; ++x, ++n) {
      const std::array<int, 3> v = Sample(p, x, line);
      for (int c = 0; c < 3; ++c) sum[c] += v[c];
    }
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

inline ::testing::AssertionResult Near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance)
      return ::testing::AssertionFailure() << "(" << got[0] << ", " << got[1] << ", " << got[2] << ") expected ("
                                           << want[0] << ", " << want[1] << ", " << want[2] << ")";
  return ::testing::AssertionSuccess();
}

// A numbered frame: 320 x 180 UYVY, all grey at level 16 + 8 n (n from 1:
// black is no number).
inline CComPtr<IKFrame_I> NumberedFrame(int n, eKFrameFlags flags, double rate = 25, int16_t level = 0,
                                 bool caption = false) {
  K_AV_PROPS av{};
  av.vidProps = Format(eKXCC_UYVY, 320, 180, eKI_Progressive, rate);
  av.vidProps.nRowBytes = 640;
  av.audProps.nChannels = -1;
  std::vector<int16_t> sound;
  if (level != 0) {
    // Stereo 48 kHz, one frame's samples at the level.
    av.audProps = {2, 48000, 16, 0};
    sound.assign(static_cast<size_t>(2 * 48000 / rate), level);
  }
  CComPtr<IKXFrame> made;
  CComPtr<IKFrame_I> frame;
  if (FAILED(RuntimeFrameCreate(640 * 180, &made)) || !made ||
      FAILED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))))
    return nullptr;
  frame->FrameAVPropsSet(&av);
  INT size = 0;
  BYTE* bytes = nullptr;
  frame->FrameVideoGetBytes(&size, &bytes);
  for (INT i = 0; i + 3 < size; i += 4) {
    bytes[i] = bytes[i + 2] = 128;
    bytes[i + 1] = bytes[i + 3] = static_cast<BYTE>(16 + 8 * n);
  }
  K_TIME t{};
  t.rtStartTime = n * 400000LL;
  t.rtEndTime = (n + 1) * 400000LL;
  t.eFFlags = static_cast<eKFrameFlags>(flags | (n == 1 ? eKFF_Break : 0));
  frame->FrameTimeSet(&t);
  if (!sound.empty())
    frame->FrameAudioBytesSet(static_cast<INT>(sound.size() * 2), reinterpret_cast<const BYTE*>(sound.data()));
  if (caption) {
    // A field-1 pair whose first byte holds the number.
    const uint32_t word = 0x80008080u | static_cast<uint32_t>(n) | (0x20u << 8);
    frame->FrameDataSet(0x38303643u, 4, reinterpret_cast<const BYTE*>(&word));
  }
  return frame;
}

// The number a frame's centre shows (-1: none, or black).
inline int NumberOf(const Picture& p) {
  const int y = CentreMean(p)[0];
  const int n = (y - 16 + 4) / 8;
  return n > 0 && std::abs(16 + 8 * n - y) <= 2 ? n : -1;
}

class MixIntakeTest : public MixCycleTest {
 protected:
  // A media object of the transport tests as a stream, sending the frames
  // a test puts into it.
  CComPtr<IKReceiver_I> AddMedia(const OLECHAR* id, IKItem** itemOut = nullptr) {
    CComPtr<IUnknown> media;
    EXPECT_EQ(CoCreateInstance(CLSID_TransportTestMedia, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&media)),
              S_OK);
    CComQIPtr<IKStreams> streams(props);
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsAdd(CComBSTR(id), media, nullptr, nullptr, &item, 0), S_OK);
    if (itemOut) *itemOut = item.Detach();
    return CComQIPtr<IKReceiver_I>(media);
  }
};

// Reads frames until one's centre is near the colour (at most `limit`).
inline bool ReadUntil(MixCycleTest* t, const std::array<int, 3>& want, int limit, int* index = nullptr) {
  for (int k = 0; k < limit; ++k) {
    const std::vector<Picture> one = t->ReadOne();
    if (one.empty()) return false;
    if (Near(CentreMean(one[0]), want, 2)) {
      if (index) *index = k;
      return true;
    }
  }
  return false;
}

// A live UYVY frame of 320 x 180, all grey at the code `y`, numbered for
// its time.
inline CComPtr<IKFrame_I> GreyFrame(int y, int n, eKFrameFlags flags) {
  CComPtr<IKFrame_I> frame = NumberedFrame(n, flags);
  if (!frame) return nullptr;
  INT size = 0;
  BYTE* bytes = nullptr;
  frame->FrameVideoGetBytes(&size, &bytes);
  for (INT i = 1; i < size; i += 2) bytes[i] = static_cast<BYTE>(y);
  return frame;
}

// The RGB of a studio-range grey code.
inline Vec4 GreyOf(int y, double alpha = 1) {
  const double g = (y - 16) / 219.0 * alpha;
  return Vec4{g, g, g, 1};
}

}  // namespace mixtest
