// The Yuan file player: the device KRenderYN over a rig "file" source on a
// stepped clock (frames in order while playing, none while paused), and
// the class KXRenderYN as the system loads it, playing real media files
// into frames of other sizes (each frame carries one of the pictures the
// ffmpeg command decodes from the file), with its properties, queue and
// refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/transport.h>

#include "cardlive.h"
#include "cardrig.h"
#include "mediacheck.h"
#include "ynrender.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/rig.h"

namespace {

class YnRender : public ::testing::Test {
 protected:
  void SetUp() override { caldre::test::ComEnterOnce(); }
  void TearDown() override { simcard::ProcessRigSet(nullptr); }
};

constexpr uint8_t kOwnLuma = 0x20;  // what a frame holds before the player writes into it

// A frame of a standard format in UYVY, its picture grey at kOwnLuma, with
// `samples` of 2 x 16-bit sound (0 for none).
CComPtr<IKXFrame> FrameMake(int format, int samples = 0) {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = static_cast<eKVideoFormat>(format);
  VidPropsComplete(&p.vidProps, true);
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nRowBytes = p.vidProps.nWidth * 2;
  p.audProps = samples ? K_AUD_PROPS{2, 48000, 16, 0} : K_AUD_PROPS{-1, 0, 0, 0};
  std::vector<uint8_t> audio(static_cast<size_t>(samples) * 4, 0x11);
  CComPtr<IKXFrame> frame;
  IKXFactory* factory = KXFactoryGet();
  if (!factory || FAILED(factory->KXFrameCreateFromMem(&p, nullptr, samples, samples ? audio.data() : nullptr, &frame, nullptr)))
    return {};
  INT cb = 0;
  BYTE* bytes = nullptr;
  frame->KXVideoGetBytes(&cb, &bytes);
  for (INT i = 0; i + 1 < cb; i += 2) bytes[i] = 0x80, bytes[i + 1] = kOwnLuma;
  return frame;
}

struct Picture {
  const uint8_t* bytes = nullptr;
  int width = 0, height = 0, rowBytes = 0;
};
Picture PictureOf(IKXFrame* f) {
  Picture p;
  K_AV_PROPS props{};
  f->KXAVPropsGet(&props, nullptr);
  INT cb = 0;
  BYTE* bytes = nullptr;
  f->KXVideoGetBytes(&cb, &bytes);
  p.bytes = bytes;
  p.width = props.vidProps.nWidth;
  p.height = props.vidProps.nHeight;
  p.rowBytes = props.vidProps.nRowBytes;
  return p;
}

// The core's band of a picture region of `width` x `height` (the frame
// number of the rig source, whose id is 7), -1 when none.
int64_t BandOf(const Picture& p, int width, int height) {
  simcard::Layout l;
  l.packing = simcard::Packing::UYVY;
  l.width = width;
  l.height = height;
  l.rowBytes = p.rowBytes;
  const simcard::BandCode b = simcard::BandRead(l, p.bytes, simcard::kBandTop);
  return b.valid && b.source == 7 ? static_cast<int64_t>(b.frame) : int64_t{-1};
}

int Luma(const Picture& p, int x, int y) { return p.bytes[static_cast<size_t>(y) * p.rowBytes + 2 * x + 1]; }

// --- the device ------------------------------------------------------------------------

// A stepped rig file source: nothing while the opened file is paused; a
// frame per step, in order, while it plays; a stop goes back to the start.
TEST_F(YnRender, DevicePlaysTheRigSourceOnlyWhilePlaying) {
  auto rig = caldre::test::RigInstall(R"({"clock": "stepped", "sources": [{"name": "clip", "id": 7, "format": "HD720_50p", "file": "clip.mov", "frames": 30}],
                        "cards": []})");
  const simcard::Raster& r = *rig->FindSource("clip")->raster;
  XMLParse::XMLNodePtr tree(u"k-props", nullptr, nullptr);
  CComPtr<yuan::KRenderYN> device;
  ASSERT_EQ(yuan::KRenderYN::CreateObject(0, tree, &device.p), S_OK);
  device->OpenParamsSet(u"volume=5 filename::clip.mov");
  ASSERT_EQ(device->Render_Open(tree), S_OK);
  ASSERT_TRUE(device->FileOpen());
  auto put = [&] {
    CComPtr<IKXFrame> f = FrameMake(eKVF_HD720_50p);
    EXPECT_EQ(device->Render_FramePut(f, tree), S_OK);
    return BandOf(PictureOf(f), 1280, 720);
  };
  // The picture of frame n reaches the frames (looked at until it does).
  auto until = [&](int64_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int64_t seen = -2;
    while (std::chrono::steady_clock::now() < end && (seen = put()) != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return seen;
  };
  rig->clock().StepFrames(r, 5);
  EXPECT_EQ(put(), -1) << "paused: the frame keeps its own picture";
  EXPECT_EQ(Luma(PictureOf(FrameMake(eKVF_HD720_50p)), 100, 100), kOwnLuma);
  ASSERT_EQ(device->Render_Start(nullptr, tree), S_OK);
  EXPECT_EQ(device->Render_StateGet(), 3);
  for (int64_t n = 0; n < 10; ++n) {
    ASSERT_EQ(until(n), n);
    rig->clock().StepFrames(r, 1);
  }
  ASSERT_EQ(until(10), 10);
  EXPECT_EQ(put(), 10) << "no new picture before the next step";
  ASSERT_EQ(device->Render_Stop(), S_OK);
  ASSERT_EQ(device->Render_Start(nullptr, tree), S_OK);
  ASSERT_EQ(until(0), 0) << "a stop goes back to the start";
  ASSERT_EQ(device->Render_Close(), S_OK);
  EXPECT_EQ(device->Render_StateGet(), 3) << "a close leaves the state";
  EXPECT_FALSE(device->FileOpen());
}

TEST_F(YnRender, DeviceOpenParametersAndRefusals) {
  simcard::ProcessRigSet(nullptr);
  XMLParse::XMLNodePtr tree(u"k-props", nullptr, nullptr);
  CComPtr<yuan::KRenderYN> device;
  ASSERT_EQ(yuan::KRenderYN::CreateObject(0, tree, &device.p), S_OK);
  // Paths of 259 bytes (the most the name holds: tried, not there) and 260
  // (refused, never cut to another path).
  std::u16string longest = u"/";
  for (int i = 0; i < 129; ++i) longest += u"a/";
  struct Case {
    std::u16string params;
    HRESULT result;
    bool open;
  } cases[] = {{u"", S_OK, false},
               {u"filename::" + longest, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
               {u"filename::" + longest + u"b", HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), false},
               {u"volume=3", S_OK, false},
               {u"filename::" + caldre::Utf8ToUtf16(caldre::test::MediaFile("missing.mov")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
               {u"filename::" + caldre::Utf8ToUtf16(caldre::test::MediaFile("text.mp4")), E_FAIL, false},
               {u"filename::/" + std::u16string(300, u'x'), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), false},
               {u"filename::" + caldre::Utf8ToUtf16(caldre::test::MediaFile("list.ffconcat")), E_FAIL, false},
               {u"a=1 filename::" + caldre::Utf8ToUtf16(caldre::test::MediaFile("h264.mov")), S_OK, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.params.substr(0, 80)));
    device->OpenParamsSet(c.params.c_str());
    EXPECT_EQ(device->Render_Open(tree), c.result);
    EXPECT_EQ(device->FileOpen(), c.open);
  }
  CComPtr<IKXFrame> f = FrameMake(eKVF_HD720_50p);
  device->Render_Close();
  EXPECT_EQ(device->Render_FramePut(f, tree), S_OK);
  EXPECT_EQ(Luma(PictureOf(f), 10, 10), kOwnLuma) << "no file: frames pass unchanged";
  EXPECT_EQ(device->Render_FramePut(nullptr, tree), E_INVALIDARG);
  K_VID_PROPS v{};
  for (int format : {6, 12, 19}) {
    v.eVideoFormat = static_cast<eKVideoFormat>(format);
    EXPECT_TRUE(device->Render_IsFormatSupported(&v)) << format;
  }
  for (int format : {0, 5, 20, 48}) {
    v.eVideoFormat = static_cast<eKVideoFormat>(format);
    EXPECT_FALSE(device->Render_IsFormatSupported(&v)) << format;
  }
  const K_AUD_PROPS good{2, 32000, 16, 0}, bad{2, 48000, 24, 0};
  EXPECT_TRUE(device->Render_IsFormatSupported(&good));
  EXPECT_FALSE(device->Render_IsFormatSupported(&bad));
  int listed = 0;
  K_VID_PROPS entry{};
  while (device->Render_EnumFormats(listed, &entry)) ++listed;
  EXPECT_EQ(listed, 14);
}

// --- the class ---------------------------------------------------------------------------

// The luma planes of every picture the ffmpeg command decodes from a file.
std::vector<std::vector<uint8_t>> Reference(const std::string& file, int width, int height) {
  std::vector<std::vector<uint8_t>> frames;
  const std::string command = "ffmpeg -nostdin -v error -i '" + file + "' -f rawvideo -pix_fmt yuv420p -";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return frames;
  const size_t luma = static_cast<size_t>(width) * height;
  std::vector<uint8_t> picture(luma + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2));
  while (std::fread(picture.data(), 1, picture.size(), pipe) == picture.size())
    frames.emplace_back(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(luma));
  pclose(pipe);
  return frames;
}

struct Render {
  CComPtr<IKXDevice> device;
  CComQIPtr<IKXReceiver> receiver;
  CComQIPtr<IKXProps> props;
  HRESULT Create() {
    const HRESULT hr = device.CoCreateInstance(CLSID_KXRenderYN);
    receiver = device;
    props = device;
    return hr;
  }
  HRESULT Play(const std::string& file) {
    const std::u16string params = u"filename::" + caldre::Utf8ToUtf16(file);
    return device->DeviceSet(0, 0, CComBSTR(params.c_str()));
  }
  std::u16string Prop(const OLECHAR* name) {
    CComBSTR v;
    props->PropsGet(CComBSTR(name), &v);
    return v.m_str ? std::u16string(v.m_str, v.Length()) : std::u16string();
  }
  ~Render() {
    if (device) device->DeviceClose();
  }
};

TEST_F(YnRender, TheClassListsItsOneDevice) {
  simcard::ProcessRigSet(nullptr);
  Render r;
  ASSERT_EQ(r.Create(), S_OK);
  INT count = 0;
  r.device->DeviceGetCount(0, &count);
  EXPECT_EQ(count, 1);
  CComBSTR name;
  r.device->DeviceGetByIndex(0, 0, &name, nullptr);
  EXPECT_EQ(std::u16string(name.m_str), u"QCAP RENDER");
  name.Empty();
  EXPECT_EQ(r.device->DeviceGetByIndex(0, 1, &name, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  INT index = -1;
  EXPECT_EQ(r.device->DeviceGet(0, &index, nullptr), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(r.device->DeviceOpen(CComBSTR(u"video::name='OTHER'"), nullptr), E_INVALIDARG);
  EXPECT_EQ(r.device->DeviceShowProps(0), E_NOTIMPL);
  EXPECT_EQ(r.Prop(u"aspect.ratio.enable"), u"true");
  EXPECT_EQ(r.Prop(u"volume"), u"100");
  EXPECT_EQ(r.receiver->ReceiverFramePut(nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(r.receiver->ReceiverFramePut(FrameMake(eKVF_4K_UHD_25p), 0, nullptr), static_cast<HRESULT>(0x80040248L));
  EXPECT_EQ(r.receiver->ReceiverFramePut(FrameMake(eKVF_HD1080_5994i), 0, nullptr), S_OK);
  const std::string missing = caldre::test::MediaFile("missing.mov");
  EXPECT_EQ(r.Play(missing), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r.Play(caldre::test::MediaFile("text.mp4")), E_FAIL);
}

// Real files into frames of the other size: each frame carries one of the
// pictures the ffmpeg command decodes from the file, in order, at its start
// (clipped to both sizes); the rest of the frame keeps its own picture.
TEST_F(YnRender, RealFilesIntoFramesOfAnotherSize) {
  simcard::ProcessRigSet(nullptr);
  struct Case {
    const char* file;
    int width, height;  // the file's
    int frameFormat;    // the frames'
  } cases[] = {{"hd720.mov", 1280, 720, eKVF_HD1080_50p}, {"hd1080.mov", 1920, 1080, eKVF_HD720_50p}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = caldre::test::MediaFile(c.file);
    const auto reference = Reference(path, c.width, c.height);
    ASSERT_GE(reference.size(), 25u);
    Render r;
    ASSERT_EQ(r.Create(), S_OK);
    ASSERT_EQ(r.Play(path), S_OK);
    std::vector<int> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < 15 && std::chrono::steady_clock::now() < end) {
      CComPtr<IKXFrame> f = FrameMake(c.frameFormat, 960);
      ASSERT_EQ(r.receiver->ReceiverFramePut(f, 0, nullptr), S_OK);
      const Picture p = PictureOf(f);
      const int w = std::min(c.width, p.width), h = std::min(c.height, p.height);
      if (Luma(p, 0, h - 1) == kOwnLuma && Luma(p, w - 1, 0) == kOwnLuma) continue;  // nothing decoded yet
      // Which decoded picture: the one whose luma equals the frame's region.
      int match = -1;
      for (size_t k = 0; k < reference.size() && match < 0; ++k) {
        bool same = true;
        for (int y = 0; y < h && same; y += 7)
          for (int x = 0; x < w && same; x += 5) same = Luma(p, x, y) == reference[k][static_cast<size_t>(y) * c.width + x];
        if (same) match = static_cast<int>(k);
      }
      ASSERT_GE(match, 0) << "a picture the file does not hold";
      if (seen.empty() || seen.back() != match) seen.push_back(match);
      if (p.width > c.width) {
        EXPECT_EQ(Luma(p, c.width + 4, 8), kOwnLuma) << "outside the file's picture";
      }
      if (p.height > c.height) {
        EXPECT_EQ(Luma(p, 8, c.height + 4), kOwnLuma);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(seen.size(), 15u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "in order";
  }
}

// The sound of a real file reaches the frames in their own format, in
// order.
TEST_F(YnRender, SoundInOrder) {
  simcard::ProcessRigSet(nullptr);
  Render r;
  ASSERT_EQ(r.Create(), S_OK);
  ASSERT_EQ(r.Play(caldre::test::MediaFile("h264.mov")), S_OK);
  int64_t last = -1;
  int chunks = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (chunks < 20 && std::chrono::steady_clock::now() < end) {
    CComPtr<IKXFrame> f = FrameMake(eKVF_HD720_50p, 480);
    ASSERT_EQ(r.receiver->ReceiverFramePut(f, 0, nullptr), S_OK);
    INT cb = 0;
    BYTE* bytes = nullptr;
    f->KXAudioGetBytes(&cb, &bytes);
    ASSERT_EQ(cb, 480 * 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(bytes);
    if (s[0] == 0x1111 || (s[0] == 0 && s[2] == 0)) {  // the frame's own sound, or silence before the file's
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const int64_t first = caldre::test::MediaCounterStart(bytes, 480, 2, 16);
    ASSERT_GE(first, 0) << "the file's counter, continuous within the frame";
    if (last >= 0) {
      EXPECT_LT((first - last + 65536) % 65536, 32768) << "in order";
    }
    last = first;
    ++chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(chunks, 20);
}

// The picture follows the mirrors; values out of range are kept but not
// applied, the tree showing the last applied one. A run of its own: the
// mirrors show in the pictures decoded after the change, so the four-second
// file must still be playing (the sound's chunks above come slowly under
// the sanitizers).
TEST_F(YnRender, MirrorsAndProperties) {
  simcard::ProcessRigSet(nullptr);
  Render r;
  ASSERT_EQ(r.Create(), S_OK);
  ASSERT_EQ(r.Play(caldre::test::MediaFile("h264.mov")), S_OK);
  // Properties: values out of range keep the applied ones in the tree.
  struct Case {
    const char16_t* name;
    const char16_t* value;
    const char16_t* tree;
  } cases[] = {{u"hue", u"300", u"128"},        {u"hue", u"200", u"200"},    {u"volume", u"150", u"100"},
               {u"volume", u"-1", u"100"},      {u"sharpness", u"7", u"7"}, {u"vertical.mirror", u"true", u"true"},
               {u"horizontal.mirror", u"TRUE", u"true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(caldre::Utf16ToUtf8(c.name));
    r.props->PropsSet(CComBSTR(c.name), CComBSTR(c.value));
    EXPECT_EQ(r.Prop(c.name), c.tree);
  }
  // Both mirrors: the barcode (also in the bottom rows) reads bit-reversed.
  bool reversed = false;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);  // the player's decode is slow there
#else
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
#endif
  while (!reversed && std::chrono::steady_clock::now() < until) {
    CComPtr<IKXFrame> f = FrameMake(eKVF_HD720_50p);
    r.receiver->ReceiverFramePut(f, 0, nullptr);
    const Picture p = PictureOf(f);
    const int64_t n = caldre::test::MediaBarcode(p.bytes, caldre::test::kFccUYVY, 320, 180, p.rowBytes);
    uint32_t back = 0;
    for (int i = 0; i < 32; ++i)
      if (n >= 0 && (n >> i) & 1) back |= 1u << (31 - i);
    reversed = n > 0 && back < 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reversed);
}

// "input.buffers" 3: frames go through the queue and its thread; a live
// frame that finds it full is refused at once and counted.
TEST_F(YnRender, TheQueueCountsWhatItRefuses) {
  simcard::ProcessRigSet(nullptr);
  Render r;
  ASSERT_EQ(r.Create(), S_OK);
  ASSERT_EQ(r.Play(caldre::test::MediaFile("hd1080.mov")), S_OK);
  r.props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"3"));
  int refused = 0;
  std::vector<CComPtr<IKXFrame>> frames;
  for (int i = 0; i < 200; ++i) {
    CComPtr<IKXFrame> f = FrameMake(eKVF_HD1080_50p);
    K_TIME t{};
    t.eFFlags = eKFF_Live;
    f->KXTimeSet(&t);
    const HRESULT hr = r.receiver->ReceiverFramePut(f, 0, nullptr);
    ASSERT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << std::hex << hr;
    if (hr == E_OUTOFMEMORY) ++refused;
    frames.push_back(f);
  }
  r.device->DeviceClose();
  EXPECT_EQ(r.Prop(u"stat::buffer_overlow"), refused ? caldre::Utf8ToUtf16(std::to_string(refused)) : u"");
}

// Puts from two threads meet device changes, closes and property sets
// while the file plays (the thread sanitizer watches).
TEST_F(YnRender, PutsMeetClosesAndProperties) {
  simcard::ProcessRigSet(nullptr);
  Render r;
  ASSERT_EQ(r.Create(), S_OK);
  const std::string path = caldre::test::MediaFile("h264.mov");
  ASSERT_EQ(r.Play(path), S_OK);
  std::atomic<bool> stop{false};
  std::vector<std::thread> putters;
  for (int t = 0; t < 2; ++t)
    putters.emplace_back([&, t] {
      while (!stop) {
        CComPtr<IKXFrame> f = FrameMake(eKVF_HD720_50p, 960);
        r.receiver->ReceiverFramePut(f, 0, nullptr);
        if (t == 1) r.props->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"2"));
      }
    });
  for (int i = 0; i < 8; ++i) {
    r.props->PropsSet(CComBSTR(u"volume"), CComBSTR(i % 2 ? u"50" : u"60"));
    r.props->PropsSet(CComBSTR(u"horizontal.mirror"), CComBSTR(i % 2 ? u"true" : u"false"));
    r.device->DeviceClose();
    EXPECT_EQ(r.Play(path), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  stop = true;
  for (auto& t : putters) t.join();
}

}  // namespace
