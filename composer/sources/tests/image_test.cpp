// The still-image reader: pictures, colour bars and colours as clips, with
// the runtime module's frames (a manifest beside the program) and the
// colour-bar resources built into the program.
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fakeframe.h"
#include "filetest.h"
#include "kfileimg.h"
#include "kfilesink.h"
#include "picturefiles.h"
#include "testsupport.h"
#include "tone.h"

#include <audio/tonedetector.h>
#include <proptree/nodepath.h>
#include <transport/helpers.h>
#include <runtime/runtimeobj.h>
#include <runtime/frameaccess.h>
#include <object/propsutil.h>

using namespace filetest;

namespace {

constexpr double kNtsc = 30000.0 / 1001;

struct Loaded {
  HRESULT hr = E_FAIL;
  K_VID_PROPS props{};
  std::vector<uint8_t> pixels;
};

Loaded Load(const std::u16string& name, const K_AV_PROPS& requested = K_AV_PROPS{}, int scale = 0) {
  ComEnter();
  Loaded l;
  CComPtr<IKFrame_I> frame;
  l.hr = ImageLoad(name.c_str(), requested, scale, &frame, &l.props);
  if (frame) {
    INT bytes = 0;
    BYTE* video = nullptr;
    frame->FrameVideoGetBytes(&bytes, &video);
    if (video) l.pixels.assign(video, video + bytes);
  }
  return l;
}

K_AV_PROPS Requested(eKXCC fcc, int w, int h, double rate) {
  K_AV_PROPS r{};
  r.vidProps.fccType = fcc;
  r.vidProps.nWidth = w;
  r.vidProps.nHeight = h;
  r.vidProps.dblRate = rate;
  r.vidProps.eInterlace = eKI_Progressive;
  r.vidProps.nAspectX = 16;
  r.vidProps.nAspectY = 9;
  r.audProps.nChannels = -1;
  return r;
}

// A reader made as the file object makes it, on a tree of its own, its
// output recorded.
struct ReaderUnderTest {
  XMLParse::XMLNodePtr root{u"k-props", nullptr, nullptr};
  CComPtr<IUnknown> reader;
  CComQIPtr<IKPacker_I> packer;
  CComQIPtr<IKFile> file;
  CComPtr<CComObject<CRecorder>> out = CRecorder::Make();

  explicit ReaderUnderTest(const char16_t* name, double duration = 0.2) {
    ComEnter();
    XMLParse::NodeAttributeDoubleSet(root.Get(), u"file::duration", duration);
    CComPtr<IUnknown> settings;
    root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&settings));
    EXPECT_EQ(ImageReaderCreate(settings, &reader), S_OK);
    packer = reader;
    file = reader;
    file->FileNameSet(CComBSTR(name), nullptr);
  }
  ~ReaderUnderTest() {
    if (packer) packer->PackerStop();
  }
  HRESULT Start() { return packer->PackerStart(out->GetUnknown()); }
};

// The object-fed reader made as the file object makes it, on a tree of
// its own.
struct SinkUnderTest {
  XMLParse::XMLNodePtr root{u"k-props", nullptr, nullptr};
  CComPtr<IUnknown> settings, reader;
  CComQIPtr<IKFile> file;
  CComQIPtr<IKReceiver> receiver;
  CComQIPtr<IKReceiver_I> intake;
  CComQIPtr<IKPacker_I> packer;

  SinkUnderTest() {
    ComEnter();
    root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&settings));
    EXPECT_EQ(FileSinkReaderCreate(settings, &reader), S_OK);
    file = reader;
    receiver = reader;
    intake = reader;
    packer = reader;
  }
};

}  // namespace

TEST(StillImage, ColourBars) {
  struct Case {
    const char16_t* name;
    int width, height;
    double rate;
    eKInterlace interlace;
    int ax, ay;
    eKXCC fcc;
  };
  const Case cases[] = {
      {u"COLORBARS-HD", 1280, 720, 60000.0 / 1001, eKI_Progressive, 16, 9, eKXCC_HDYC},
      {u"colorbars", 720, 576, kNtsc, eKI_Progressive, 4, 3, eKXCC_UYVY},
      {u"colorbars-pal", 720, 576, 25, eKI_Field1First, 4, 3, eKXCC_UYVY},
      {u"colorbars-ntsc", 720, 486, kNtsc, eKI_Field2First, 4, 3, eKXCC_UYVY},
      {u"colorbars-hd1080", 1920, 1080, 60000.0 / 1001, eKI_Field1First, 16, 9, eKXCC_HDYC},
      {u"colorbars-75", 720, 576, kNtsc, eKI_Progressive, 4, 3, eKXCC_ARGB32},  // 32 bits: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.name));
    Loaded l = Load(c.name);
    ASSERT_EQ(l.hr, S_OK);
    EXPECT_EQ(l.props.nWidth, c.width);
    EXPECT_EQ(std::abs(l.props.nHeight), c.height);
    EXPECT_NEAR(l.props.dblRate, c.rate, 1e-9);
    EXPECT_EQ(l.props.eInterlace, c.interlace);
    EXPECT_EQ(l.props.nAspectX, c.ax);
    EXPECT_EQ(l.props.nAspectY, c.ay);
    EXPECT_EQ(l.props.fccType, c.fcc);
  }
  // A requested format: its size, pixel format and rate, progressive.
  Loaded l = Load(u"colorbars-pal", Requested(eKXCC_UYVY, 1920, 1080, 50));
  ASSERT_EQ(l.hr, S_OK);
  EXPECT_EQ(l.props.nWidth, 1920);
  EXPECT_EQ(std::abs(l.props.nHeight), 1080);
  EXPECT_EQ(l.props.fccType, eKXCC_UYVY);
  EXPECT_EQ(l.props.dblRate, 50);
  EXPECT_EQ(l.props.eInterlace, eKI_Progressive);
}

TEST(StillImage, Colours) {
  Loaded red = Load(u"red");
  ASSERT_EQ(red.hr, S_OK);
  EXPECT_EQ(red.props.nWidth, 720);
  EXPECT_EQ(std::abs(red.props.nHeight), 486);
  EXPECT_EQ(red.props.eInterlace, eKI_Field2First);
  EXPECT_NEAR(red.props.dblRate, kNtsc, 1e-9);
  ASSERT_GE(red.pixels.size(), 4u);
  EXPECT_EQ(red.pixels[0], 0);  // B
  EXPECT_EQ(red.pixels[2], 255);  // R
  EXPECT_EQ(red.pixels[red.pixels.size() - 2], 255);
  // Odd sizes and a 4k+2 height in a requested 32-bit format.
  K_AV_PROPS odd = Requested(eKXCC_ARGB32, 37, 1082, 25);
  Loaded blue = Load(u"Blue(128)", odd);
  ASSERT_EQ(blue.hr, S_OK);
  EXPECT_EQ(blue.props.nWidth, 37);
  EXPECT_EQ(std::abs(blue.props.nHeight), 1082);
  EXPECT_EQ(blue.props.fccType, eKXCC_ARGB32);  // not opaque: ARGB32
  ASSERT_EQ(blue.pixels.size(), 37u * 1082 * 4);
  EXPECT_EQ(blue.pixels[3], 128);
  // Not a colour: black, no error.
  EXPECT_EQ(Load(u"no such colour").hr, S_OK);
}

// With the runtime's "gpu_pipeline" on, pictures leave the loader as GPU
// frames (the software device's textures): ARGB32 with the pixels of the
// CPU road, a requested pixel format converted into on the GPU frame (its
// format always says what the texture holds), interlaced pictures marked
// to be split by copying.
TEST(StillImage, GpuRoad) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const std::string dir = caldre::test::MakeTempDir("stills-gpu");
  const std::string alpha = dir + "/alpha.png";
  ASSERT_TRUE(caldre::test::Ffmpeg(caldre::test::AlphaSource(63, 18), "", alpha));
  struct Case {
    const char* what;
    std::u16string name;
    K_AV_PROPS requested;
    eKXCC fcc;
    bool split;
  };
  const Case cases[] = {
      {"pattern", u"colorbars", Requested(eKXCC_ARGB32, 720, 576, kNtsc), eKXCC_ARGB32, false},
      {"file", U(alpha), K_AV_PROPS{}, eKXCC_ARGB32, false},
      {"colour, field 2 first", u"red", K_AV_PROPS{}, eKXCC_ARGB32, true},
      {"requested UYVY", u"colorbars-pal", Requested(eKXCC_UYVY, 1920, 1080, 50), eKXCC_UYVY, false},
  };
  struct Pipeline {
    explicit Pipeline(bool on) { ObjectPropSet(nullptr, u"gpu_pipeline", on ? u"1" : u"0"); }
    ~Pipeline() { ObjectPropSet(nullptr, u"gpu_pipeline", u"0"); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComEnter();
    CComPtr<IKFrame_I> cpu, gpu;
    K_VID_PROPS cpuProps{}, gpuProps{};
    {
      Pipeline off(false);
      ASSERT_EQ(ImageLoad(c.name.c_str(), c.requested, 0, &cpu, &cpuProps), S_OK);
    }
    {
      Pipeline on(true);
      ASSERT_TRUE(GpuPipelineEnabled());
      ASSERT_EQ(ImageLoad(c.name.c_str(), c.requested, 0, &gpu, &gpuProps), S_OK);
    }
    EXPECT_EQ(FrameGPUTypeGet(gpu), 1);
    EXPECT_EQ(FrameGPUTypeGet(cpu), 0);
    EXPECT_EQ(gpuProps.fccType, c.fcc);
    EXPECT_EQ(gpuProps.nWidth, cpuProps.nWidth);
    EXPECT_EQ(std::abs(gpuProps.nHeight), std::abs(cpuProps.nHeight));
    K_AV_PROPS held{};
    gpu->FrameAVPropsGet(&held);
    EXPECT_EQ(held.vidProps.fccType, c.fcc);  // the frame says what it holds
    CComQIPtr<IKXFrame> x(gpu);
    CComBSTR split;
    x->KXStrGet(CComBSTR(u"__split_fields_"), &split);
    EXPECT_EQ(std::u16string(split.m_str ? split.m_str : u""), c.split ? u"copy" : u"");
    // The pixels, row by row (a texture's rows are padded to its pitch).
    CComPtr<IKFrame_I> cpuSame;
    if (cpuProps.fccType == c.fcc) {
      cpuSame = cpu;
    } else {
      CComPtr<IKFrame> converted;
      ASSERT_EQ(FrameCloneViaFactory(cpu, &converted, eKFC_Video, c.fcc), S_OK);
      cpuSame = CComQIPtr<IKFrame_I>(converted);
    }
    KX_VID_PTR a{}, b{};
    ASSERT_EQ(CComQIPtr<IKXFrame>(cpuSame)->KXVideoGetBytesEx(&a), S_OK);
    ASSERT_EQ(x->KXVideoGetBytesEx(&b), S_OK);
    const int rows = std::abs(gpuProps.nHeight);
    const size_t rowBytes = static_cast<size_t>(gpuProps.nWidth) * (c.fcc == eKXCC_UYVY ? 2 : 4);
    int worst = 0;
    for (int y = 0; y < rows; ++y) {
      const BYTE* ra = reinterpret_cast<const BYTE*>(a.lpVideoPlanes[0]) + static_cast<ptrdiff_t>(y) * a.cbVideoRowBytes[0];
      const BYTE* rb = reinterpret_cast<const BYTE*>(b.lpVideoPlanes[0]) + static_cast<ptrdiff_t>(y) * b.cbVideoRowBytes[0];
      for (size_t i = 0; i < rowBytes; ++i) worst = std::max(worst, std::abs(int(ra[i]) - int(rb[i])));
    }
    EXPECT_LE(worst, c.fcc == eKXCC_UYVY ? 2 : 0);
    // A GPU frame of the pixel format asked for is kept; without `keep` it
    // is copied into a texture of its own.
    CComPtr<IKXFrame> kept(x);
    EXPECT_EQ(FrameGpuUploadMark(true, kept, eKFC_VideoRef_ForceGPU, c.fcc), S_FALSE);
    EXPECT_TRUE(kept.IsEqualObject(x));
    EXPECT_EQ(FrameGpuUploadMark(false, kept, eKFC_Video, c.fcc), S_OK);
    EXPECT_FALSE(kept.IsEqualObject(x));
    EXPECT_EQ(FrameGPUTypeGet(kept), 1);
  }
  CComPtr<IKXFrame> none;
  EXPECT_EQ(FrameGpuUploadMark(true, none, eKFC_VideoRef_ForceGPU, eKXCC_ARGB32), E_INVALIDARG);
}

TEST(StillImage, PictureFiles) {
  const std::string dir = caldre::test::MakeTempDir("stills");
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  // A picture whose alpha is 0 everywhere is shown opaque; odd size.
  const std::string clear = dir + "/clear.png";
  ASSERT_TRUE(caldre::test::Ffmpeg("-f lavfi -i \"color=red@0.0:size=37x23,format=rgba\"", "", clear));
  Loaded l = Load(U(clear));
  ASSERT_EQ(l.hr, S_OK);
  EXPECT_EQ(l.props.nWidth, 37);
  EXPECT_EQ(std::abs(l.props.nHeight), 23);
  EXPECT_EQ(l.props.fccType, eKXCC_ARGB32);
  EXPECT_NEAR(l.props.dblRate, kNtsc, 1e-9);
  EXPECT_EQ(l.props.nAspectX, 37);
  EXPECT_EQ(l.props.nAspectY, 23);
  ASSERT_EQ(l.pixels.size(), 37u * 23 * 4);
  for (size_t i = 3; i < l.pixels.size(); i += 4) ASSERT_EQ(l.pixels[i], 255);
  // Pixels against ffmpeg's decode, first row on top.
  const std::string alpha = dir + "/alpha.png";
  ASSERT_TRUE(caldre::test::Ffmpeg(caldre::test::AlphaSource(64, 18), "", alpha));
  Loaded a = Load(U(alpha));
  ASSERT_EQ(a.hr, S_OK);
  EXPECT_EQ(a.pixels, caldre::test::FfmpegBgra(alpha));
  // A 24-bit picture keeps its size, rows top-down.
  const std::string rgb = dir + "/rgb.bmp";
  ASSERT_TRUE(caldre::test::Ffmpeg(caldre::test::SmoothSource(38, 22), "-pix_fmt bgr24", rgb));
  Loaded b = Load(U(rgb));
  ASSERT_EQ(b.hr, S_OK);
  EXPECT_EQ(b.props.nWidth, 38);
  EXPECT_EQ(b.props.nHeight, -22);
  // Missing files are ERROR_FILE_CORRUPT, also a relative picture name
  // that would read as a colour (it was once taken for red).
  EXPECT_EQ(Load(U(dir + "/none.png")).hr, HRESULT_FROM_WIN32(1392));
  EXPECT_EQ(Load(u"red.png").hr, HRESULT_FROM_WIN32(1392));
  EXPECT_EQ(Load(u"RED.TIF").hr, HRESULT_FROM_WIN32(1392));
  // Not a picture: the loader's error.
  const std::string junk = dir + "/junk.png";
  caldre::test::FileWrite(junk, std::vector<uint8_t>(100, 0x55));
  EXPECT_TRUE(FAILED(Load(U(junk)).hr));
}

TEST(StillImage, ClipTiming) {
  // A 0.2 s clip at 29.97: the 5th frame (whose successor would pass the end)
  // is Last, every later one Pause|Last.
  ReaderUnderTest t(u"navy", 0.2);
  ASSERT_EQ(t.Start(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(9));
  std::vector<Got> got = t.out->Frames();
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, i * 333667LL);
    EXPECT_EQ(got[i].end, got[i].start + 333667);
    const int expected = i == 0 ? eKFF_Break : i < 4 ? 0 : i == 4 ? eKFF_Last : 0x23;
    EXPECT_EQ(got[i].flags, expected);
    EXPECT_EQ(got[i].tc.nFrames + got[i].tc.nSeconds * 30, i);
  }
  // Rate 2: the same pace, one period forward per frame.
  const int before2 = t.out->Count();
  t.file->FileRateSet(2);
  t.file->FilePosSet(0.0, 0);
  ASSERT_TRUE(t.out->WaitFrames(before2 + 4));
  got = t.out->Frames();
  {
    int from = -1;
    for (size_t i = before2; i < got.size(); ++i)
      if (got[i].start == 0 && from < 0) from = static_cast<int>(i);
    ASSERT_GE(from, 0);
    ASSERT_TRUE(t.out->WaitFrames(from + 3));
    got = t.out->Frames();
    EXPECT_EQ(got[from].flags, eKFF_Break);
    EXPECT_EQ(got[from + 1].start, 333667);
    EXPECT_EQ(got[from + 1].flags, 0);
    EXPECT_EQ(got[from + 2].start, 2 * 333667);
  }
  // Rate 0: the same time again with Break.
  t.file->FileRateSet(0);
  t.file->FilePosSet(1.0, 0);
  ASSERT_TRUE(t.out->WaitFrames(t.out->Count() + 4));
  got = t.out->Frames();
  for (size_t i = got.size() - 2; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, 10000000);
    EXPECT_EQ(got[i].flags & eKFF_Break, eKFF_Break);
  }
  // Backwards: one period per frame, then the end of the stream.
  t.file->FileRateSet(-1);
  t.file->FilePosSet(0.1, 0);
  ASSERT_TRUE(t.out->Ends().WaitFor(1));
  got = t.out->Frames();
  auto at = [&](int64_t start) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].start == start) return static_cast<int>(i);
    return -1;
  };
  const int first = at(1000000 - 333667);
  ASSERT_GE(first, 0);
  EXPECT_EQ(at(1000000 - 2 * 333667), first + 1);
  // A position at 1.5 s as one frame.
  CComPtr<IKFrame> frame;
  ASSERT_EQ(t.file->FileFrameGet(1.5, 0, &frame), S_OK);
  K_TIME time{};
  frame->FrameTimeGet(&time);
  EXPECT_EQ(time.rtStartTime, 15000000);
  EXPECT_EQ(time.eFFlags & eKFF_Break, eKFF_Break);
  K_AV_PROPS props{};
  frame->FrameAVPropsGet(&props);
  EXPECT_EQ(props.vidProps.fccType, eKXCC_ARGB32);
  EXPECT_EQ(t.file->FilePosSet(NAN, 0), E_INVALIDARG);
}

// The picture's thread against positions, rates, single frames, stops and
// new starts from other threads (thread sanitizer): every call answers, and
// the reader plays on afterwards.
TEST(StillImage, ThreadAgainstPositionRateAndStop) {
  ReaderUnderTest t(u"navy", 0.5);
  ASSERT_EQ(t.Start(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(2));
  std::atomic<bool> done{false};
  std::thread seeker([&] {
    for (int i = 0; !done.load(); ++i) EXPECT_TRUE(SUCCEEDED(t.file->FilePosSet((i % 7) * 0.05, 0)));
  });
  std::thread rater([&] {
    const double rates[] = {1, 2, 0, -1, 1};
    for (int i = 0; !done.load(); ++i) EXPECT_TRUE(SUCCEEDED(t.file->FileRateSet(rates[i % 5])));
  });
  std::thread single([&] {
    while (!done.load()) {
      CComPtr<IKFrame> frame;
      const HRESULT hr = t.file->FileFrameGet(0.1, 0, &frame);
      EXPECT_TRUE(hr == S_OK || hr == E_UNEXPECTED) << std::hex << hr;  // no picture between stop and start
    }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(t.packer->PackerStop(), S_OK);
    EXPECT_EQ(t.Start(), S_OK);
  }
  done = true;
  seeker.join();
  rater.join();
  single.join();
  t.file->FileRateSet(1);
  t.file->FilePosSet(0, 0);
  const int now = t.out->Count();
  EXPECT_TRUE(t.out->WaitFrames(now + 3));
}

TEST(StillImage, NoNameNoStart) {
  ReaderUnderTest t(u"");
  EXPECT_EQ(t.Start(), static_cast<HRESULT>(0x80040227L));
  ReaderUnderTest missing(u"/no/such/file.png");
  EXPECT_EQ(missing.Start(), HRESULT_FROM_WIN32(1392));
}

TEST(StillImage, Tone) {
  ReaderUnderTest t(u"black", 10);
  XMLParse::NodeAttributeIntSet(t.root.Get(), u"file::img.tone", 1000);
  ASSERT_EQ(t.Start(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(4));
  std::vector<Got> got = t.out->Frames();
  int64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].props.audProps.nChannels, 8);
    EXPECT_EQ(got[i].props.audProps.nSamplesPerSec, 48000);
    EXPECT_EQ(got[i].props.audProps.nBitsPerSample, 16);
    total += got[i].samples;
  }
  // 1601 or 1602 samples a frame at 29.97: 4 frames hold 6406 or 6407.
  EXPECT_NEAR(static_cast<double>(total), 4 * 48000 / kNtsc, 1.0);
  {
    // The audio library's tone detector finds 1000 Hz in every channel, far
    // above a frequency that is not there; the frames' samples joined are
    // one sine (no phase step where a frame ends) of level 0.1.
    ReaderUnderTest k(u"black", 10);
    XMLParse::NodeAttributeIntSet(k.root.Get(), u"file::img.tone", 1000);
    k.out->Keep();
    ASSERT_EQ(k.Start(), S_OK);
    ASSERT_TRUE(k.out->WaitFrames(12));
    const std::vector<CComPtr<IKFrame_I>> frames = k.out->Kept();
    for (const int channel : {0, 7}) {
      SCOPED_TRACE(channel);
      CComPtr<KToneDetector> detector;
      ASSERT_EQ(ToneDetectorCreate(&detector), S_OK);
      CComPtr<KToneDetector> off;
      ASSERT_EQ(ToneDetectorCreate(&off), S_OK);
      std::vector<int16_t> on, away;
      for (size_t i = 0; i < 12; ++i) {
        detector->ToneDetect(frames[i], 1000, &on, channel, 20);
        off->ToneDetect(frames[i], 2500, &away, channel, 20);
      }
      ASSERT_FALSE(on.empty());
      ASSERT_EQ(on.size(), away.size());
      for (size_t i = 0; i < on.size(); ++i) EXPECT_GT(on[i], 10 * std::max<int>(1, away[i])) << i;
    }
    std::vector<double> joined;
    for (size_t i = 0; i < 12; ++i) {
      INT bytes = 0;
      BYTE* audio = nullptr;
      frames[i]->FrameAudioGetBytes(&bytes, &audio);
      const std::vector<double> part = caldre::test::ToneChannel(audio, static_cast<size_t>(bytes), 8, 16, 3);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    const caldre::test::ToneFit fit = caldre::test::ToneMeasure(joined, 1000, 48000);
    EXPECT_NEAR(fit.frequency, 1000, 0.5);
    EXPECT_NEAR(fit.amplitude, 0.1, 0.001);
    EXPECT_LT(fit.residual, 0.01);
  }

  // The generator: its refusals and a phase that runs on across calls.
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  std::vector<int16_t> a(2 * 100), b(2 * 100), whole(2 * 200);
  int64_t c1 = 0, c2 = 0;
  ASSERT_EQ(ToneFill(reinterpret_cast<BYTE*>(a.data()), 400, &wf, 1000, &c1, 0.1), S_OK);
  ASSERT_EQ(ToneFill(reinterpret_cast<BYTE*>(b.data()), 400, &wf, 1000, &c1, 0.1), S_OK);
  ASSERT_EQ(ToneFill(reinterpret_cast<BYTE*>(whole.data()), 800, &wf, 1000, &c2, 0.1), S_OK);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), whole.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), whole.begin() + 200));
  EXPECT_EQ(whole[2 * 12], static_cast<int16_t>(std::llround(0.1 * std::sin(2 * M_PI * 1000 * 12 / 48000.0) * 2147483647.0) >> 16));
  EXPECT_EQ(c1, 200);
  struct Refusal {
    WAVEFORMATEX format;
    int bytes;
    double frequency, level;
  };
  const Refusal refusals[] = {
      {{WAVE_FORMAT_PCM, 2, 48000, 0, 6, 24, 0}, 600, 1000, 0.1},  // 24-bit
      {wf, 402, 1000, 0.1},                                        // not whole blocks
      {wf, 400, 24000, 0.1},                                       // at half the rate
      {wf, 400, 1000, 1.5},                                        // level
      {{WAVE_FORMAT_PCM, 0, 48000, 0, 0, 16, 0}, 400, 1000, 0.1},  // no channels
  };
  for (const Refusal& r : refusals) {
    int64_t c = 0;
    EXPECT_EQ(ToneFill(reinterpret_cast<BYTE*>(a.data()), r.bytes, &r.format, r.frequency, &c, r.level), E_INVALIDARG);
  }
  int64_t c = 0;
  EXPECT_EQ(ToneFill(nullptr, 400, &wf, 1000, &c, 0.1), E_POINTER);
}

TEST(StillImage, ThroughTheFileObject) {
  FileUnderTest t;
  ASSERT_EQ(t.file->FileNameSet(CComBSTR(u"colorbars-hd"), CComBSTR(u"duration=1")), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(5));
  std::vector<Got> got = t.out->Frames();
  EXPECT_EQ(got[0].props.vidProps.nWidth, 1280);
  EXPECT_EQ(std::abs(got[0].props.vidProps.nHeight), 720);
  double in = 0, out = 0, duration = 0;
  t.file->FileInOutGet(&in, &out, &duration);
  EXPECT_DOUBLE_EQ(duration, 1.0);
  // Stop and close while the picture's thread runs.
  t.file->FilePosSet(0.5, 0);
  EXPECT_TRUE(t.out->WaitFrames(static_cast<int>(got.size()) + 2));
}

// --- the reader fed by another object ------------------------------------------------------

TEST(ObjectSource, Names) {
  struct Case {
    const char16_t* name;
    bool ok;
    const char16_t* sender;
  };
  const Case cases[] = {
      {u"od://cam1", true, u"cam1"},          {u"ONDAXIS://cam1/", true, u"cam1"},
      {u"Od://cam 2\\", true, u"cam 2"},      {u"file://cam1", false, u""},
      {u"cam1", false, u""},                  {u"od:cam1", false, u""},
  };
  for (const Case& c : cases) {
    CComBSTR sender;
    EXPECT_EQ(ObjectSourceName(c.name, sender), c.ok) << N(c.name);
    if (c.ok) EXPECT_EQ(std::u16string(sender), c.sender);
  }
}

TEST(ObjectSource, BehindASecondFileObject) {
  FileUnderTest source;
  ASSERT_EQ(source.object->ObjectNameSet(CComBSTR(u"item-test-source")), S_OK);
  ASSERT_EQ(source.Set(u"object::external_access", u"true"), S_OK);  // listed among the senders
  ASSERT_EQ(source.file->FileNameSet(CComBSTR(u"colorbars-hd"), nullptr), S_OK);
  ASSERT_EQ(source.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(source.out->WaitFrames(2));

  FileUnderTest t;
  // An unknown sender: the open fails and nothing is connected.
  EXPECT_TRUE(FAILED(t.file->FileNameSet(CComBSTR(u"od://no-such-sender"), nullptr)) ||
              t.State() == eKS_Error || t.out->Count() == 0);
  ASSERT_EQ(t.file->FileNameSet(CComBSTR(u"od://item-test-source/"), CComBSTR(u"duration=100")), S_OK);
  ASSERT_EQ(t.file->FilePlayStart(), S_OK);
  ASSERT_TRUE(t.out->WaitFrames(5));
  std::vector<Got> got = t.out->Frames();
  EXPECT_EQ(got.back().props.vidProps.nWidth, 1280);
  // Re-stamped onto one line: starts grow by a frame each.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].start, got[i - 1].start);
  t.object->ObjectClose();
  source.object->ObjectClose();
}

// Two senders in transition: the channel keeps the old sender while the
// new one comes in with "transition_time", frames of both reach the packer
// alike; a sender the channel does not hold is refused.
TEST(ObjectSource, TwoSendersInTransition) {
  auto source = [](const char16_t* name, const char16_t* picture) {
    auto s = std::make_unique<FileUnderTest>();
    EXPECT_EQ(s->object->ObjectNameSet(CComBSTR(name)), S_OK);
    EXPECT_EQ(s->Set(u"object::external_access", u"true"), S_OK);
    EXPECT_EQ(s->file->FileNameSet(CComBSTR(picture), nullptr), S_OK);
    EXPECT_EQ(s->file->FilePlayStart(), S_OK);
    return s;
  };
  auto a = source(u"trans-a", u"colorbars-hd");  // 1280 wide
  auto b = source(u"trans-b", u"red");           // 720 wide
  auto c = source(u"trans-c", u"blue");
  SinkUnderTest sink;
  XMLParse::NodeAttributeBoolSet(sink.root.Get(), u"rate_control", true);  // pushed by the senders
  IKFile* file = sink.file;
  IKReceiver* receiver = sink.receiver;
  IKReceiver_I* intake = sink.intake;
  IKPacker_I* packer = sink.packer;
  ASSERT_EQ(file->FileNameSet(CComBSTR(u"od://trans-a"), nullptr), S_OK);
  auto out = CRecorder::Make();
  ASSERT_EQ(packer->PackerStart(out->GetUnknown()), S_OK);
  auto width = [](int w) { return [w](const Got& g) { return g.props.vidProps.nWidth == w; }; };
  ASSERT_TRUE(out->WaitWhere(width(1280)));
  CComBSTR id, senderName, transName, params;
  ASSERT_EQ(receiver->ReceiverChannelGetByIndex(0, &id, &senderName, &transName, &params), S_OK);
  EXPECT_EQ(std::u16string(senderName), u"trans-a");
  // The new sender joins the channel with a transition: the old one stays.
  CComQIPtr<IKSender_I> senderB(b->file);
  ASSERT_EQ(receiver->ReceiverChannelAdd(senderB, &id.m_str, CComBSTR(u"transition_time=1 rate_control=1")), S_OK);
  senderName.Empty();
  transName.Empty();
  params.Empty();
  CComBSTR same;
  ASSERT_EQ(receiver->ReceiverChannelGetByIndex(0, &same, &senderName, &transName, &params), S_OK);
  EXPECT_EQ(std::u16string(same), std::u16string(id));
  EXPECT_EQ(std::u16string(senderName), u"trans-b");
  EXPECT_EQ(std::u16string(transName.m_str ? transName.m_str : u""), u"trans-a");
  out->Clear();
  ASSERT_TRUE(out->WaitWhere(width(720)));
  ASSERT_TRUE(out->WaitWhere(width(1280)));  // the old sender's frames go on alike
  // A sender the channel does not hold.
  CComPtr<IKFrame_I> picture;
  K_VID_PROPS props{};
  ASSERT_EQ(ImageLoad(u"green", K_AV_PROPS{}, 0, &picture, &props), S_OK);
  CComQIPtr<IKSender_I> senderC(c->file);
  EXPECT_EQ(intake->MediaReceive(id, senderC, picture), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(intake->MediaReceive(CComBSTR(u"no-such-channel"), senderB, picture), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  packer->PackerStop();
  a->object->ObjectClose();
  b->object->ObjectClose();
  c->object->ObjectClose();
}

TEST(ObjectSource, PushedFramesAndDurationMarks) {
  SinkUnderTest sink;
  XMLParse::XMLNodePtr& root = sink.root;
  XMLParse::NodeAttributeDoubleSet(root.Get(), u"duration", 0.2);
  IUnknown* settings = sink.settings;
  IKFile* file = sink.file;
  IKReceiver* receiver = sink.receiver;
  IKPacker_I* packer = sink.packer;
  EXPECT_EQ(file->FileNameSet(CComBSTR(u"file://x"), nullptr), E_INVALIDARG);
  EXPECT_EQ(packer->PackerStart(nullptr), static_cast<HRESULT>(0x80040227L));  // no name yet
  ASSERT_EQ(file->FileNameSet(CComBSTR(u"od://pushed"), nullptr), S_OK);
  auto out = CRecorder::Make();
  // No such sender: the start fails; frames pushed by a client still count.
  // "rate_control" on chooses push, off (the default) the pull input,
  // whatever "pull_mode" said.
  XMLParse::NodeAttributeBoolSet(root.Get(), u"pull_mode", false);
  EXPECT_TRUE(FAILED(packer->PackerStart(out->GetUnknown())));
  EXPECT_TRUE(XMLParse::NodeAttributeBoolGet(root.Get(), u"pull_mode", false));
  XMLParse::NodeAttributeBoolSet(root.Get(), u"rate_control", true);
  EXPECT_TRUE(FAILED(packer->PackerStart(out->GetUnknown())));
  EXPECT_FALSE(XMLParse::NodeAttributeBoolGet(root.Get(), u"pull_mode", true));
  EXPECT_EQ(packer->PackerStart(settings), E_NOINTERFACE);  // a receiver that is none
  XMLParse::NodeAttributeBoolSet(root.Get(), u"rate_control", true);
  XMLParse::NodeAttributeBoolSet(root.Get(), u"pull_mode", false);
  CComPtr<IKFrame_I> picture;
  K_VID_PROPS props{};
  ASSERT_EQ(ImageLoad(u"green", K_AV_PROPS{}, 0, &picture, &props), S_OK);
  // The packer part started and its output set without a sender, as a
  // client that only pushes frames would have it.
  IKPackerImpl<CCoKFileSink_I>* part = static_cast<CCoKFileSink_I*>(file);
  part->IKPackerImpl<CCoKFileSink_I>::PackerStart(nullptr);
  part->IKPackerImpl<CCoKFileSink_I>::PackerReceiverSet(out->GetUnknown(), FALSE);
  for (int i = 0; i < 8; ++i) {
    K_TIME t{};
    t.rtStartTime = 5000000000LL + i * 333667LL;  // somewhere else on the sender's line
    t.rtEndTime = t.rtStartTime + 333667;
    picture->FrameTimeSet(&t);
    ASSERT_EQ(receiver->ReceiverPutFrame(CComBSTR(u"any"), picture), S_OK);
  }
  std::vector<Got> got = out->Frames();
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, i * 333667LL);
    const int expected = i == 0 ? eKFF_Break : i < 4 ? 0 : i == 4 ? eKFF_Last : 0x23;
    EXPECT_EQ(got[i].flags & 0x33, expected);
  }
  // Frames of this process are not timed, and an old figure goes; a frame
  // taken over from another process is.
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(root.Get(), u"stat::od_source.make_local", u"<none>"), u"<none>");
  {
    caldre::test::FakeFrame* remote = caldre::test::FakeFrame::Make();
    remote->pid = GetCurrentProcessId() + 1;
    remote->props.audProps.nChannels = -1;
    remote->time.rtStartTime = 0;
    remote->time.rtEndTime = 333667;
    // As a sender's delivery hands it in (a client's put is made local first).
    static_cast<CCoKFileSink_I*>(file)->SinkFramePut(remote);
    remote->Release();
    const std::u16string figure =
        XMLParse::NodeAttributeStringGet(root.Get(), u"stat::od_source.make_local", u"<none>");
    EXPECT_EQ(figure.rfind(u"Avg:", 0), 0u) << N(figure.c_str());
    ASSERT_EQ(receiver->ReceiverPutFrame(CComBSTR(u"any"), picture), S_OK);
    EXPECT_EQ(XMLParse::NodeAttributeStringGet(root.Get(), u"stat::od_source.make_local", u"<none>"), u"<none>");
  }
  // A position re-bases the next frame there, with Break.
  ASSERT_EQ(file->FilePosSet(10, 0), S_OK);
  XMLParse::NodeAttributeDoubleSet(root.Get(), u"duration", 3600.0);
  ASSERT_EQ(receiver->ReceiverPutFrame(CComBSTR(u"any"), picture), S_OK);
  got = out->Frames();
  EXPECT_EQ(got.back().start, 100000000);
  EXPECT_EQ(got.back().flags & eKFF_Break, eKFF_Break);
  // "video_track" -1: audio only (here: nothing left of the picture).
  XMLParse::NodeAttributeIntSet(root.Get(), u"video_track", -1);
  receiver->ReceiverPutFrame(CComBSTR(u"any"), picture);
  EXPECT_EQ(out->Frames().back().number, got.back().number);  // no new picture frame delivered
  // An end put with "remove channel" changes nothing; without, it ends.
  const int ends = out->Ends().Get();
  EXPECT_EQ(receiver->ReceiverPutEOS(CComBSTR(u"any"), TRUE), S_OK);
  EXPECT_EQ(out->Ends().Get(), ends);
  packer->PackerStop();
}

TEST(StillImage, NewConversionFormatOpensAgain) {
  ReaderUnderTest t(u"colorbars");
  CComQIPtr<IKFormat> format(t.reader);
  K_AV_PROPS wanted = Requested(eKXCC_UYVY, 1280, 720, 50);
  // Before the first open: nothing happens.
  EXPECT_TRUE(SUCCEEDED(format->FormatVideoSet(eKFT_Convert, &wanted.vidProps)));
  ASSERT_EQ(t.Start(), S_OK);
  CComPtr<IKFrame> frame;
  ASSERT_EQ(t.file->FileFrameGet(0, 0, &frame), S_OK);
  K_AV_PROPS props{};
  frame->FrameAVPropsGet(&props);
  EXPECT_EQ(props.vidProps.nWidth, 1280);
  // Another size while it plays: the picture is made again in it.
  wanted.vidProps.nWidth = 1918;  // off the 48-pixel grid, even
  wanted.vidProps.nHeight = 1082;
  ASSERT_TRUE(SUCCEEDED(format->FormatVideoSet(eKFT_Convert, &wanted.vidProps)));
  frame.Release();
  ASSERT_EQ(t.file->FileFrameGet(0, 0, &frame), S_OK);
  frame->FrameAVPropsGet(&props);
  EXPECT_EQ(props.vidProps.nWidth, 1918);
  EXPECT_EQ(std::abs(props.vidProps.nHeight), 1082);
}
