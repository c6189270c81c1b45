// The writer as the host drives it: KWriter created by class identifier
// through a manifest beside the program (with the runtime module), fed by a
// sending object of the transport, its files read back through
// platform/ffmpeg's reader. Every picture carries its number as a barcode
// and channel 0 of the sound counts samples, so a lost, repeated or
// reordered frame or sample shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "writer_support.h"

namespace {

using namespace wtest;
namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("writer_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  CComPtr<IKWriter> Make(Events* events = nullptr) {
    CComPtr<IKWriter> w;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KWriter, nullptr, CLSCTX_ALL, __uuidof(IKWriter),
                                     reinterpret_cast<void**>(&w)));
    if (w && events) events->Watch(w);
    return w;
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static HRESULT Config(IKWriter* w, const char16_t* type, const char* name) {
    CComQIPtr<IKConfig> c(w);
    CComPtr<IKAttributes> a;
    return c->ConfigSet(CComBSTR(type), CComBSTR(U(name).c_str()), &a);
  }
  static HRESULT Setting(IKWriter* w, const char16_t* type, const char* name, const char* value) {
    CComQIPtr<IKConfig> c(w);
    CComBSTR chosen;
    CComPtr<IKAttributes> a;
    c->ConfigGet(CComBSTR(type), &chosen, &a);
    if (!a) return E_FAIL;
    return a->AttributesStringSet(CComBSTR(U(name).c_str()), CComBSTR(U(value).c_str()));
  }
  static std::string Prop(IUnknown* w, const char16_t* name) {
    CComQIPtr<IKProps> p(w);
    CComBSTR v;
    if (p->PropsGet(CComBSTR(name), &v) != S_OK) return "<none>";
    return Text(v);
  }
  static HRESULT Start(IKWriter* w, IUnknown* source) {
    CComQIPtr<IKObject> o(w);
    return o->ObjectStart(source);
  }
  static HRESULT Close(IKWriter* w) {
    CComQIPtr<IKObject> o(w);
    return o->ObjectClose();
  }
  static eKState State(IKWriter* w) {
    CComQIPtr<IKObject> o(w);
    eKState s = eKS_Closed;
    o->ObjectStateGet(&s);
    return s;
  }
  fs::path dir_;
};

// --- each container with its own encoders, and other pairs, read back ------------------------

struct WriteCase {
  const char* container;
  const char* video;  // nullptr: the container's own
  const char* audio;
  PictureSpec picture;
  const char* settings;   // WriterNameSet's properties text (after the choices)
  bool exactPicture;      // 8-bit pictures come back sample for sample
  bool exact10;           // 10-bit luma comes back sample for sample
  bool exactSound;        // the counter comes back sample for sample
  const char* wantVideo;  // codec names as libavcodec reads them ("" none)
  const char* wantAudio;
  int wantWidth, wantHeight, wantField;
};

// clang-format off
const WriteCase kWriteCases[] = {
  {"mp4", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, false, "h264", "aac", 320, 180, 0},
  {"mov", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, false, "h264", "aac", 320, 180, 0},
  {"mxf", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, true, "dnxhd", "pcm_s24le", 320, 180, 0},
  {"matroska", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, false, "h264", "aac", 320, 180, 0},
  {"mpegts", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, false, "h264", "aac", 320, 180, 0},
  {"avi", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, true, "mjpeg", "pcm_s16le", 320, 180, 0},
  {"wav", nullptr, nullptr, {eKXCC_UYVY, 320, 180}, "", false, false, true, "", "pcm_s16le", 0, 0, 0},
  // Lossless pairs: every sample comes back.
  {"matroska", "ffv1", "flac", {eKXCC_UYVY, 322, 182}, "", true, false, true, "ffv1", "flac", 322, 182, 0},
  {"mov", "v210", "pcm_s24le", {eKXCC_v210, 198, 120}, "", false, true, true, "v210", "pcm_s24le", 198, 120, 0},
  {"avi", "v210", "pcm_s16le", {eKXCC_UYVY, 98, 64}, "", true, false, true, "v210", "pcm_s16le", 98, 64, 0},
  // Interlaced, other encoders, odd sizes (4:2:0 rounds down to even).
  {"mov", "prores_ks", "pcm_s16le", {eKXCC_UYVY, 352, 288, eKI_Field1First}, "format::video::profile=hq", false,
   false, true, "prores", "pcm_s16le", 352, 288, 1},
  {"mpegts", "mpeg2video", "ac3", {eKXCC_UYVY, 352, 288, eKI_Field2First}, "", false, false, false, "mpeg2video",
   "ac3", 352, 288, 2},
  {"mp4", "libx265", "libopus", {eKXCC_UYVY, 321, 181}, "format::video::preset=ultrafast", false, false, false,
   "hevc", "opus", 320, 180, 0},
  {"matroska", "libvpx-vp9", "libmp3lame", {eKXCC_v210, 256, 144}, "format::video::b=2M", false, false, false, "vp9",
   "mp3", 256, 144, 0},
  {"mov", "mpeg2video", "pcm_s16le", {eKXCC_UYVY, 720, 576, eKI_Field1First}, "format::video::b=8M", false, false,
   true, "mpeg2video", "pcm_s16le", 720, 576, 1},
  {"mxf", "dnxhd", "pcm_s16le", {eKXCC_v210, 256, 144}, "format::video::profile=dnxhr_hqx", false, false, true,
   "dnxhd", "pcm_s16le", 256, 144, 0},
};
// clang-format on

TEST_F(WriterTest, EachContainerWritesEveryFrameAndSample) {
  constexpr int kFrames = 30;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(std::string(c.container) + " " + (c.video ? c.video : "-") + " " + (c.audio ? c.audio : "-"));
    Events events;
    CComPtr<IKWriter> w = Make(&events);
    const std::string path = Path(std::string("out_") + c.container + "_" + (c.video ? c.video : "") + "." +
                                  (std::string(c.container) == "matroska" ? "mkv" : c.container));
    std::string props = std::string("format=") + c.container;
    if (c.video) props += std::string(" format::video=") + c.video;
    if (c.audio) props += std::string(" format::audio=") + c.audio;
    if (*c.settings) props += std::string(" ") + c.settings;
    ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()), CComBSTR(U(props).c_str())));
    auto source = CSource::Make();
    ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
    EXPECT_TRUE(fs::exists(path));  // the file exists from the start
    EXPECT_NE(std::u16string::npos, source->ChannelParams().find(u"rate_control='1'"));
    for (int n = 0; n < kFrames; ++n) {
      auto f = FrameMake(c.picture, n, 1920, int64_t{n} * 1920, n == 0 ? eKFF_Break : 0);
      ASSERT_TRUE(f);
      ASSERT_EQ(S_OK, source->Send(f));
    }
    ASSERT_EQ(S_OK, Close(w));
    EXPECT_TRUE(events.Wait(u"stop"));
    EXPECT_EQ(0, source->Channels());
    EXPECT_EQ(eKS_Closed, State(w));

    const ReadBack r = FileRead(path, c.exactPicture, c.exact10);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(c.wantVideo, r.videoCodec);
    EXPECT_EQ(c.wantAudio, r.audioCodec);
    if (*c.wantVideo) {
      EXPECT_EQ(c.wantWidth, r.width);
      EXPECT_EQ(c.wantHeight, r.height);
      EXPECT_EQ(25, r.rate.num / r.rate.den);
      EXPECT_EQ(c.wantField, r.fieldOrder);
      ASSERT_EQ(static_cast<size_t>(kFrames), r.barcodes.size());
      for (int n = 0; n < kFrames; ++n) EXPECT_EQ(n, r.barcodes[n]) << "picture " << n;
      EXPECT_NEAR(kFrames * 400000.0, static_cast<double>(r.duration), 400000.0);
      EXPECT_EQ(std::to_string(kFrames), Prop(w, u"stat::total::frames"));
      EXPECT_EQ("1.200", Prop(w, u"stat::total::video_len"));
    }
    EXPECT_EQ(2, r.channels);
    EXPECT_EQ(48000, r.sampleRate);
    if (c.exactSound) {
      EXPECT_EQ(0, CounterAt(r, 0, kFrames * 1920)) << "the counter breaks";
    }
    EXPECT_NEAR(kFrames * 1920, static_cast<double>(r.samples), 2048.0);
    if (c.exactPicture) {
      ASSERT_EQ(static_cast<size_t>(kFrames), r.pictures.size());
      for (int n = 0; n < kFrames; n += 7) {
        std::vector<uint8_t> want(static_cast<size_t>(c.picture.width) * 2 * c.picture.height);
        PictureDraw(want.data(), c.picture.width * 2, c.picture, n);
        EXPECT_TRUE(want == r.pictures[n]) << "picture " << n << " is not the one sent";
      }
    }
    if (c.exact10) {
      ASSERT_EQ(static_cast<size_t>(kFrames), r.luma10.size());
      for (int n = 0; n < kFrames; n += 7)
        for (int y = 0; y < c.picture.height; y += 13)
          for (int x = 0; x < c.picture.width; ++x)
            ASSERT_EQ(Luma10(x, y, n, c.picture.width), r.luma10[n][static_cast<size_t>(y) * c.picture.width + x])
                << "picture " << n << " at " << x << "," << y;
    }
    EXPECT_EQ(std::to_string(fs::file_size(path)), Prop(w, u"stat::total::bytes"));
    EXPECT_EQ("0", Prop(w, u"stat::total::drops"));

    // What ffprobe, a reader of its own, makes of the file.
    const Probe probe = FileProbe(path);
    ASSERT_TRUE(probe.ok);
    if (*c.wantVideo) {
      EXPECT_EQ(c.wantVideo, probe.Get("video", "codec_name"));
      EXPECT_EQ(std::to_string(c.wantWidth), probe.Get("video", "width"));
      EXPECT_EQ(std::to_string(c.wantHeight), probe.Get("video", "height"));
      EXPECT_EQ("25/1", probe.Get("video", "r_frame_rate"));
      EXPECT_EQ(std::to_string(kFrames), probe.Get("video", "nb_read_frames"));
      if (c.wantField) {
        EXPECT_EQ(c.wantField == 1 ? "tt" : "bb", probe.Get("video", "field_order"));
      }
      EXPECT_NEAR(kFrames / 25.0, probe.duration, 0.04 + (std::string(c.container) == "mpegts" ? 0.2 : 0.0));
    } else {
      EXPECT_EQ("", probe.Get("video", "codec_name"));
    }
    EXPECT_EQ(c.wantAudio, probe.Get("audio", "codec_name"));
    EXPECT_EQ("2", probe.Get("audio", "channels"));
    EXPECT_EQ("48000", probe.Get("audio", "sample_rate"));
  }
}

// --- a list of files as a playlist plays them ----------------------------------------------

// The frames of a media fixture as a playlist's item gives them: pictures
// in UYVY, 1920 samples of 16-bit sound a frame, times from 0 with a break
// on the first frame.
std::vector<CComPtr<IKFrame_I>> FixtureFrames(const char* name) {
  std::vector<CComPtr<IKFrame_I>> frames;
  caldre::ffmpeg::ReaderOptions o;
  o.audioFormat = AV_SAMPLE_FMT_S16;
  o.audioChannels = 2;
  std::unique_ptr<caldre::ffmpeg::Reader> reader;
  if (FAILED(caldre::ffmpeg::Reader::Open(caldre::test::MediaFile(name), o, &reader))) return frames;
  AVFrame* f = av_frame_alloc();
  caldre::ffmpeg::Scaler scaler;
  std::vector<int16_t> sound(1920 * 2);
  int64_t start = 0;
  for (int n = 0; reader->VideoNext(f, &start) == S_OK; ++n) {
    K_AV_PROPS p{};
    p.vidProps.fccType = eKXCC_UYVY;
    p.vidProps.nWidth = f->width;
    p.vidProps.nHeight = f->height;
    p.vidProps.eInterlace = eKI_Progressive;
    p.vidProps.dblRate = 25;
    p.vidProps.nRowBytes = VideoRowBytes(eKXCC_UYVY, f->width);
    p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
    reader->AudioRead(int64_t{n} * 1920, 1920, reinterpret_cast<uint8_t*>(sound.data()), nullptr);
    CComPtr<IKXFrame> x;
    if (FAILED(KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 1920, reinterpret_cast<BYTE*>(sound.data()), &x,
                                                    nullptr)))
      break;
    K_TIME t{};
    t.rtStartTime = n * 400000LL;
    t.rtEndTime = t.rtStartTime + 400000LL;
    t.eFFlags = n == 0 ? eKFF_Break : static_cast<eKFrameFlags>(0);
    x->KXTimeSet(&t);
    CComQIPtr<IKFrame_I> fi(x);
    BYTE* video = nullptr;
    INT cb = 0;
    fi->FrameVideoGetBytes(&cb, &video);
    if (!video || FAILED(scaler.ConvertInto(f, AV_PIX_FMT_UYVY422, video, p.vidProps.nRowBytes))) break;
    frames.push_back(fi);
  }
  av_frame_free(&f);
  return frames;
}

TEST_F(WriterTest, AListOfFilesIsWrittenWholeUpToItsEnd) {
  // Two items (the second of another size, scaled to the first's), then
  // the close the list's end brings (the host closes the writer at "EOL"
  // from the list's event thread): every frame sent is in the file.
  const std::vector<CComPtr<IKFrame_I>> first = FixtureFrames("h264.mov"), second = FixtureFrames("odd.mov");
  ASSERT_EQ(100u, first.size());
  ASSERT_EQ(25u, second.size());
  Events events;
  CComPtr<IKWriter> w = Make(&events);
  const std::string path = Path("list.mkv");
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()),
                                   CComBSTR(u"format=matroska format::video=ffv1 format::audio=pcm_s16le")));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  for (const auto& item : {first, second})
    for (const auto& f : item) ASSERT_EQ(S_OK, source->Send(f));
  std::thread eol([&] { EXPECT_EQ(S_OK, Close(w)); });
  eol.join();
  EXPECT_TRUE(events.Wait(u"stop"));
  EXPECT_EQ(0, source->Channels());

  const ReadBack r = FileRead(path);
  EXPECT_EQ(320, r.width);
  EXPECT_EQ(180, r.height);
  ASSERT_EQ(125u, r.barcodes.size());
  for (int n = 0; n < 125; ++n) EXPECT_EQ(n < 100 ? n : n - 100, r.barcodes[n]) << "picture " << n;
  EXPECT_EQ(0, CounterAt(r, 0, 100 * 1920)) << "the first item's sound breaks";
  EXPECT_EQ(0, CounterAt(r, 100 * 1920, 25 * 1920)) << "the second item's sound breaks";
  const Probe probe = FileProbe(path);
  EXPECT_EQ("125", probe.Get("video", "nb_read_frames"));
  EXPECT_NEAR(5.0, probe.duration, 0.04);
  EXPECT_EQ("5.000", Prop(w, u"stat::total::video_len"));
}

// --- the time line: rates, sizes, breaks and gaps --------------------------------------------

TEST_F(WriterTest, RatesConvertBySpansAndBreaksContinue) {
  struct Case {
    double sourceRate;
    double writerRate;
    int frames;
    std::vector<int64_t> want;  // barcodes of the first pictures
    int wantPictures;
  };
  const Case cases[] = {
      {50, 25, 20, {1, 3, 5, 7, 9}, 10},         // every second picture (the one holding the middle)
      {25, 50, 5, {0, 0, 1, 1, 2, 2, 3}, 10},    // each picture twice
      {25, 25, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 8},  // as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceRate) + " -> " + std::to_string(c.writerRate));
    CComPtr<IKWriter> w = Make();
    const std::string path = Path("rate.mkv");
    ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()),
                                     CComBSTR(u"format=matroska format::video=ffv1 format::audio=flac")));
    CComQIPtr<IKFormat> fmt(w);
    K_VID_PROPS v{};
    v.dblRate = c.writerRate;
    ASSERT_EQ(S_OK, fmt->FormatVideoSet(eKFT_Convert, &v));
    auto source = CSource::Make();
    ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
    PictureSpec s;
    s.rate = c.sourceRate;
    const int samples = static_cast<int>(48000 / c.sourceRate);
    for (int n = 0; n < c.frames; ++n)
      ASSERT_EQ(S_OK, source->Send(FrameMake(s, n, samples, int64_t{n} * samples, n == 0 ? eKFF_Break : 0)));
    ASSERT_EQ(S_OK, Close(w));
    const ReadBack r = FileRead(path);
    ASSERT_EQ(static_cast<size_t>(c.wantPictures), r.barcodes.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(c.want[i], r.barcodes[i]) << "picture " << i;
    EXPECT_EQ(0, CounterAt(r, 0, int64_t{c.frames} * samples));
  }
}

TEST_F(WriterTest, BreaksContinueTheTimeLineAndSizeScales) {
  CComPtr<IKWriter> w = Make();
  const std::string path = Path("breaks.mkv");
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()),
                                   CComBSTR(u"format=matroska format::video=ffv1 format::audio=pcm_s16le "
                                            u"format::video::size=160x90")));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  PictureSpec s;
  // Two items, each starting its own times at 0 with a break; then a frame
  // whose time jumps back without one (taken as a break).
  int number = 0;
  for (int item = 0; item < 3; ++item)
    for (int n = 0; n < 5; ++n, ++number)
      ASSERT_EQ(S_OK, source->Send(FrameMake(s, number, 1920, int64_t{number} * 1920,
                                             n == 0 && item < 2 ? eKFF_Break : 0, n * 400000LL, (n + 1) * 400000LL)));
  ASSERT_EQ(S_OK, Close(w));
  const ReadBack r = FileRead(path, false, false, 4);  // the barcode's 16 rows are 8 now
  EXPECT_EQ(160, r.width);
  EXPECT_EQ(90, r.height);
  ASSERT_EQ(15u, r.barcodes.size());
  for (int n = 0; n < 15; ++n) EXPECT_EQ(n, r.barcodes[n]);
  EXPECT_EQ(0, CounterAt(r, 0, 15 * 1920));
}

TEST_F(WriterTest, GapsRepeatThePictureAndFillTheSound) {
  CComPtr<IKWriter> w = Make();
  const std::string path = Path("gaps.mkv");
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()),
                                   CComBSTR(u"format=matroska format::video=ffv1 format::audio=pcm_s16le")));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  PictureSpec s;
  // Frames 0-3, then 8-9 (4-7 never came): their slots show picture 3, their
  // sound is silence, and frame 8's sound stands at its time.
  for (int n : {0, 1, 2, 3, 8, 9})
    ASSERT_EQ(S_OK, source->Send(FrameMake(s, n, 1920, int64_t{n} * 1920, n == 0 ? eKFF_Break : 0)));
  ASSERT_EQ(S_OK, Close(w));
  const ReadBack r = FileRead(path);
  const std::vector<int64_t> want = {0, 1, 2, 3, 3, 3, 3, 3, 8, 9};
  EXPECT_EQ(want, r.barcodes);
  EXPECT_EQ(0, CounterAt(r, 0, 4 * 1920));
  EXPECT_EQ(8 * 1920, CounterAt(r, 8 * 1920, 2 * 1920));
  for (int64_t k = 4 * 1920; k < 8 * 1920; k += 97) EXPECT_EQ(0, r.channel0[k]);
}

// --- live sources ----------------------------------------------------------------------------------

TEST_F(WriterTest, LiveFramesNeverWaitAndDropsAreCounted) {
  CComPtr<IKWriter> w = Make();
  const std::string path = Path("live.mkv");
  // A large picture and a slow encoder: the burst outruns the writer.
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()),
                                   CComBSTR(u"format=matroska format::video=ffv1 format::audio=pcm_s16le")));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  PictureSpec s{eKXCC_UYVY, 1920, 1080};
  constexpr int kFrames = 150;
  std::vector<CComPtr<IKFrame_I>> frames;
  for (int n = 0; n < kFrames; ++n)
    frames.push_back(FrameMake(s, n, 1920, int64_t{n} * 1920, eKFF_Live | (n == 0 ? eKFF_Break : 0)));
  for (auto& f : frames) ASSERT_EQ(S_OK, source->Send(f));
  ASSERT_EQ(S_OK, Close(w));
  const int64_t drops = std::stoll(Prop(w, u"stat::total::drops"));
  EXPECT_GT(drops, 0);
  const ReadBack r = FileRead(path);
  // The time line runs to the last frame written: the slots of dropped
  // frames repeat the last picture, pictures never go back, none comes early.
  ASSERT_FALSE(r.barcodes.empty());
  EXPECT_EQ(static_cast<int64_t>(r.barcodes.size()) - 1, r.barcodes.back());
  int own = 0;
  for (size_t n = 0; n < r.barcodes.size(); ++n) {
    EXPECT_LE(r.barcodes[n], static_cast<int64_t>(n));
    if (n > 0) {
      EXPECT_GE(r.barcodes[n], r.barcodes[n - 1]);
    }
    if (r.barcodes[n] == static_cast<int64_t>(n)) ++own;
  }
  EXPECT_EQ(kFrames - drops, own);
}

// A source that answers IKDevice and is no playlist is a live input.
class ATL_NO_VTABLE CLiveSource : public CSource, public IKDevice {
 public:
  BEGIN_COM_MAP(CLiveSource)
  COM_INTERFACE_ENTRY(IKDevice)
  COM_INTERFACE_ENTRY_CHAIN(CSource)
  END_COM_MAP()
  STDMETHOD(DeviceGetCount)(INT, BSTR, INT*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceGetByIndex)(INT, BSTR, INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceSet)(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(DeviceGet)(BSTR, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceShowProps)(BSTR, BSTR, LONGLONG) override { return E_NOTIMPL; }
};

TEST_F(WriterTest, LiveInputsKeepTheirPace) {
  CComObject<CLiveSource>* live = nullptr;
  ASSERT_EQ(S_OK, CComObject<CLiveSource>::CreateInstance(&live));
  CComPtr<IUnknown> keep(live->GetUnknown());
  CComPtr<IKWriter> w = Make();
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(Path("live.mp4")).c_str()), nullptr));
  ASSERT_EQ(S_OK, Start(w, keep));
  EXPECT_NE(std::u16string::npos, live->ChannelParams().find(u"rate_control='0'"));
  ASSERT_EQ(S_OK, Close(w));
}

// --- ends and closes ---------------------------------------------------------------------------------

TEST_F(WriterTest, ASourceThatEndsAtOnceClosesTheFile) {
  Events events;
  CComPtr<IKWriter> w = Make(&events);
  const std::string path = Path("ends.mp4");
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()), nullptr));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  EXPECT_EQ(eKS_Running, State(w));
  source->SenderDisconnectAll();  // the source goes without a frame
  EXPECT_TRUE(events.Wait(u"stop"));
  EXPECT_EQ(eKS_Closed, State(w));
  EXPECT_EQ(0, fs::file_size(path));  // nothing came: no header
  EXPECT_EQ(S_OK, Close(w));
  const std::vector<std::u16string> want = {u"start", u"stop"};
  EXPECT_EQ(want, events.Names());
}

TEST_F(WriterTest, ACloseMidStreamLeavesAPlayableFile) {
  for (const char* container : {"mp4", "mov", "mpegts"}) {
    SCOPED_TRACE(container);
    CComPtr<IKWriter> w = Make();
    const std::string path = Path(std::string("mid.") + container);
    ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()), CComBSTR(U(std::string("format=") + container).c_str())));
    auto source = CSource::Make();
    ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread feeder([&] {
      PictureSpec s;
      for (int n = 0; !stop && n < 2000; ++n) {
        if (source->Send(FrameMake(s, n, 1920, int64_t{n} * 1920, n == 0 ? eKFF_Break : 0)) != S_OK) break;
        sent = n + 1;
      }
    });
    while (sent < 12) std::this_thread::yield();
    ASSERT_EQ(S_OK, Close(w));
    stop = true;
    feeder.join();
    const ReadBack r = FileRead(path);
    ASSERT_TRUE(r.ok);
    ASSERT_GE(r.barcodes.size(), 12u);
    for (size_t n = 0; n < r.barcodes.size(); ++n) EXPECT_EQ(static_cast<int64_t>(n), r.barcodes[n]);
  }
}

// --- refusals --------------------------------------------------------------------------------------------

TEST_F(WriterTest, RefusedPathsFailTheStartAndTouchNothing) {
  const std::string target = Path("target.txt");
  {
    FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  ASSERT_EQ(0, symlink(target.c_str(), Path("link.mp4").c_str()));
  ASSERT_EQ(0, mkfifo(Path("fifo.mp4").c_str(), 0600));
  fs::create_directories(Path("folder.mp4"));
  struct Case {
    std::string path;
    HRESULT want;
  };
  const Case cases[] = {
      {"", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
      {"out.mp4", HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME)},
      {Path("../x.mp4"), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME)},
      {Path("missing/x.mp4"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {Path("folder.mp4"), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME)},
      {Path("link.mp4"), E_ACCESSDENIED},
      {Path("fifo.mp4"), E_ACCESSDENIED},
      {"/dev/null", E_ACCESSDENIED},
      {"file:" + Path("x.mp4"), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Events events;
    CComPtr<IKWriter> w = Make(&events);
    ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(c.path).c_str()), nullptr));
    auto source = CSource::Make();
    EXPECT_EQ(c.want, Start(w, source->GetUnknown()));
    EXPECT_EQ(eKS_Error, State(w));
    EXPECT_TRUE(events.Wait(u"error", 10));
    EXPECT_NE(u"", events.Param(u"error"));
    EXPECT_EQ(0, source->Channels());
  }
  std::FILE* f = std::fopen(target.c_str(), "r");
  char text[8] = {};
  ASSERT_TRUE(f);
  EXPECT_EQ(4u, std::fread(text, 1, sizeof text, f));
  std::fclose(f);
  EXPECT_STREQ("keep", text);
  // A NUL inside the name is refused at once.
  CComPtr<IKWriter> w = Make();
  CComBSTR nul(static_cast<UINT>(6), u"/tmp/x");
  nul.m_str[2] = 0;
  EXPECT_EQ(E_INVALIDARG, w->WriterNameSet(nul, nullptr));
}

TEST_F(WriterTest, EncoderRefusalsAreReportedAndTheFileClosed) {
  // A value the setting takes but the encoder refuses when it opens (DNxHD
  // of 320 x 180: DNxHD has fixed sizes): the writer says so at the first
  // frame and closes the file.
  Events events;
  CComPtr<IKWriter> w = Make(&events);
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(Path("refused.mxf")).c_str()),
                                   CComBSTR(u"format=mxf format::video::profile=dnxhd")));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  PictureSpec s;
  source->Send(FrameMake(s, 0, 1920, 0, eKFF_Break));
  EXPECT_TRUE(events.Wait(u"error"));
  EXPECT_TRUE(events.Wait(u"stop"));
  EXPECT_EQ(eKS_Error, State(w));
  source->Send(FrameMake(s, 1, 1920, 1920, 0));  // refused: the sender lets the writer go
  EXPECT_EQ(0, source->Channels());
  EXPECT_EQ(S_OK, Close(w));
}

TEST_F(WriterTest, AClientClosingFromTheWritersOwnEventIsSafe) {
  // Events delivered at once on the writing thread; the client closes the
  // writer from the "error" event of that thread (the thread does not wait
  // for itself, and the recording lives until its thread ends).
  Events events;
  CComPtr<IKWriter> w = Make(&events);
  CComQIPtr<IKProps>(w)->PropsSet(CComBSTR(u"on_event.callback_sync"), CComBSTR(u"true"));
  std::atomic<int> closes{0};
  events.onEvent = [&](const std::u16string& name) {
    if (name == u"error" && closes++ == 0) {
      EXPECT_EQ(S_OK, Close(w));
    }
  };
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(Path("own.mxf")).c_str()),
                                   CComBSTR(u"format=mxf format::video::profile=dnxhd")));
  auto source = CSource::Make();
  ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
  PictureSpec s;
  source->Send(FrameMake(s, 0, 1920, 0, eKFF_Break));  // DNxHD refuses 320 x 180 at its open
  EXPECT_TRUE(events.Wait(u"stop"));
  EXPECT_EQ(1, closes.load());
  EXPECT_EQ(0, source->Channels());
  EXPECT_EQ(S_OK, Close(w));
  events.onEvent = nullptr;
}

TEST_F(WriterTest, NotASourceIsRefused) {
  CComPtr<IKWriter> w = Make();
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(Path("x.mp4")).c_str()), nullptr));
  EXPECT_EQ(E_POINTER, Start(w, nullptr));
  CComPtr<IKWriter> other = Make();
  EXPECT_EQ(E_NOINTERFACE, Start(w, other));  // answers no sender
  EXPECT_FALSE(fs::exists(Path("x.mp4")));
}

// --- the host's calls on the configuration ---------------------------------------------------------------

TEST_F(WriterTest, ConfigurationAsTheHostUsesIt) {
  CComPtr<IKWriter> w = Make();
  CComQIPtr<IKConfig> c(w);
  ASSERT_TRUE(c);
  INT n = 0;
  ASSERT_EQ(S_OK, c->ConfigGetCount(CComBSTR(u"format"), &n));
  ASSERT_EQ(7, n);
  const char* containers[] = {"mp4", "mov", "mxf", "matroska", "mpegts", "avi", "wav"};
  for (int i = 0; i < n; ++i) {
    CComBSTR name;
    c->ConfigGetByIndex(CComBSTR(u"format"), i, &name);
    EXPECT_EQ(containers[i], Text(name));
  }
  CComBSTR none;
  c->ConfigGetByIndex(CComBSTR(u"format"), 7, &none);
  EXPECT_EQ(nullptr, none.m_str);
  // A new writer: mp4, libx264, aac.
  for (auto [type, want] : {std::pair{u"format", "mp4"}, {u"format::video", "libx264"}, {u"format::audio", "aac"}}) {
    CComBSTR chosen;
    CComPtr<IKAttributes> a;
    EXPECT_EQ(S_OK, c->ConfigGet(CComBSTR(type), &chosen, &a));
    EXPECT_EQ(want, Text(chosen));
    EXPECT_TRUE(a);
  }
  // Settings of the chosen entries; the container's extensions.
  EXPECT_EQ(S_OK, Setting(w, u"format::video", "b", "5M"));
  EXPECT_EQ(S_OK, Setting(w, u"format::video", "size", "1280x720"));
  EXPECT_EQ(S_OK, Setting(w, u"format::video", "g", "50"));
  EXPECT_EQ(S_OK, Setting(w, u"format::audio", "b", "192k"));
  {
    CComBSTR chosen, value;
    CComPtr<IKAttributes> a;
    c->ConfigGet(CComBSTR(u"format::video"), &chosen, &a);
    a->AttributesStringGet(CComBSTR(u"b"), &value);
    EXPECT_EQ("5M", Text(value));
    CComPtr<IKAttributes> f;
    CComBSTR container, ext;
    LONG have = 0;
    c->ConfigGet(CComBSTR(u"format"), &container, &f);
    f->AttributesHave(CComBSTR(u"extensions"), &have, &ext);
    EXPECT_EQ(1, have);
    EXPECT_EQ("mp4", Text(ext));
  }
  CComBSTR all;
  ASSERT_EQ(S_OK, c->ConfigGetAll(1, &all));
  EXPECT_EQ("format='mp4' format::video='libx264' format::audio='aac' format::extensions='mp4' format::video::b='5M' "
            "format::video::g='50' format::video::size='1280x720' format::audio::b='192k'",
            Text(all));
  // The line sets a fresh writer to the same configuration.
  CComPtr<IKWriter> copy = Make();
  ASSERT_EQ(S_OK, copy->WriterNameSet(CComBSTR(u"/tmp/a.mp4"), all));
  CComBSTR again;
  CComQIPtr<IKConfig>(copy)->ConfigGetAll(1, &again);
  EXPECT_EQ(Text(all), Text(again));
  // A container that does not take the chosen encoders puts its own.
  ASSERT_EQ(S_OK, Config(w, u"format", "wav"));
  CComBSTR video;
  CComPtr<IKAttributes> noAttributes;
  EXPECT_EQ(S_FALSE, c->ConfigGet(CComBSTR(u"format::video"), &video, &noAttributes));
  EXPECT_EQ("", Text(video));
  EXPECT_FALSE(noAttributes);
  EXPECT_EQ("pcm_s16le", Prop(w, u"format::audio"));
  ASSERT_EQ(S_OK, c->ConfigGetCount(CComBSTR(u"format::video"), &n));
  EXPECT_EQ(0, n);
  {
    // Its line (no video) sets a fresh writer to the same.
    CComBSTR line, back;
    ASSERT_EQ(S_OK, c->ConfigGetAll(1, &line));
    EXPECT_EQ("format='wav' format::audio='pcm_s16le' format::extensions='wav'", Text(line));
    CComPtr<IKWriter> wav = Make();
    ASSERT_EQ(S_OK, wav->WriterNameSet(CComBSTR(u"/tmp/a.wav"), line));
    CComQIPtr<IKConfig>(wav)->ConfigGetAll(1, &back);
    EXPECT_EQ(Text(line), Text(back));
  }
  ASSERT_EQ(S_OK, Config(w, u"format", "MOV"));  // names in any case
  EXPECT_EQ("mov", Prop(w, u"format"));
  EXPECT_EQ(S_OK, Config(w, u"format::video", "prores_ks"));
  EXPECT_EQ("prores_ks", Prop(w, u"format::video"));
}

TEST_F(WriterTest, BadNamesAndValuesChangeNothing) {
  CComPtr<IKWriter> w = Make();
  CComQIPtr<IKConfig> c(w);
  struct Case {
    const char16_t* type;
    const char* name;
    const char* value;  // nullptr: a choice
  };
  // clang-format off
  const Case cases[] = {
    {u"format", "image2", nullptr}, {u"format", "segment", nullptr}, {u"format", "tee", nullptr},
    {u"format", "hls", nullptr}, {u"format", "", nullptr}, {u"format::video", "rawvideo", nullptr},
    {u"format::video", "prores_ks", nullptr},  // mp4 does not take it
    {u"format::audio", "pcm_s32le", nullptr}, {u"nonsense", "mp4", nullptr},
    {u"format::video", "b", "fast"}, {u"format::video", "b", "5Q"}, {u"format::video", "size", "0x0"},
    {u"format::video", "size", "16385x10"}, {u"format::video", "size", "1280"}, {u"format::video", "size", "-4x8"},
    {u"format::video", "g", "many"}, {u"format::video", "crf", "x"}, {u"format::video", "preset", "fastest"},
    {u"format::video", "x264-params", "keyint=1"}, {u"format::video", "passlogfile", "/tmp/p"},
    {u"format::video", "stats", "/tmp/s"}, {u"format::video", "threads", "4"}, {u"format::audio", "size", "1x1"},
    {u"format", "extensions", "exe"}, {u"format::video", "unknown", "1"},
  };
  // clang-format on
  CComBSTR before;
  c->ConfigGetAll(1, &before);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + (k.value ? k.value : "(choice)"));
    if (!k.value) {
      CComPtr<IKAttributes> a;
      EXPECT_TRUE(FAILED(c->ConfigSet(CComBSTR(k.type), CComBSTR(U(k.name).c_str()), &a)));
      EXPECT_FALSE(a);
    } else {
      EXPECT_TRUE(FAILED(Setting(w, k.type, k.name, k.value)));
    }
    CComBSTR after;
    c->ConfigGetAll(1, &after);
    EXPECT_EQ(Text(before), Text(after));
  }
  // A properties text with one bad entry changes nothing, the name neither.
  ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(u"/tmp/first.mp4"), nullptr));
  EXPECT_EQ(E_INVALIDARG, w->WriterNameSet(CComBSTR(u"/tmp/second.mov"),
                                           CComBSTR(u"format=mov format::video::crf=bad")));
  CComBSTR name;
  w->WriterNameGet(&name);
  EXPECT_EQ("/tmp/first.mp4", Text(name));
  CComBSTR after;
  c->ConfigGetAll(1, &after);
  EXPECT_EQ(Text(before), Text(after));
  // Formats the conversion slot refuses.
  CComQIPtr<IKFormat> f(w);
  K_VID_PROPS bad[5] = {};
  bad[0].nWidth = -1, bad[0].nHeight = -1, bad[0].dblRate = -1;  // the host's custom set without values
  bad[1].nWidth = 1280, bad[1].nHeight = 720, bad[1].dblRate = std::nan("");
  bad[2].nWidth = 16385, bad[2].nHeight = 720, bad[2].dblRate = 25;
  bad[3].nWidth = 1280, bad[3].nHeight = 720, bad[3].dblRate = 0;
  bad[4].nWidth = 1280, bad[4].nHeight = 0, bad[4].dblRate = 25;
  for (const K_VID_PROPS& v : bad) EXPECT_EQ(E_INVALIDARG, f->FormatVideoSet(eKFT_Convert, &v));
  K_AUD_PROPS a{64, 48000, 16, 0};
  EXPECT_EQ(E_INVALIDARG, f->FormatAudioSet(eKFT_Convert, &a));
}

TEST_F(WriterTest, ConvertFormatsAndThePropertyPartAgree) {
  CComPtr<IKWriter> w = Make();
  CComQIPtr<IKFormat> f(w);
  INT n = 0;
  ASSERT_EQ(S_OK, f->FormatVideoGetCount(eKFT_Convert, &n));
  EXPECT_GT(n, 50);  // the standard formats
  K_VID_PROPS v{};
  CComBSTR name;
  ASSERT_EQ(S_OK, f->FormatVideoGetByIndex(eKFT_Convert, 3, &v, &name));
  v.nWidth = 1280;
  EXPECT_EQ(S_OK, f->FormatVideoSet(eKFT_Convert, &v));
  K_VID_PROPS got{};
  INT index = -1;
  CComBSTR gotName;
  f->FormatVideoGet(eKFT_Convert, &got, &index, &gotName);
  EXPECT_EQ(1280, got.nWidth);
  EXPECT_EQ(v.dblRate, got.dblRate);
  // "format" names reach the configuration through the properties too.
  CComQIPtr<IKProps> p(w);
  EXPECT_EQ(S_OK, p->PropsSet(CComBSTR(u"format"), CComBSTR(u"matroska")));
  EXPECT_EQ(S_OK, p->PropsSet(CComBSTR(u"format::video::crf"), CComBSTR(u"18")));
  EXPECT_EQ("18", Prop(w, u"format::video::crf"));
  EXPECT_EQ(E_INVALIDARG, p->PropsSet(CComBSTR(u"format::video::crf"), CComBSTR(u"eighteen")));
  EXPECT_EQ("18", Prop(w, u"format::video::crf"));
}

// --- threads ---------------------------------------------------------------------------------------------

TEST_F(WriterTest, CloseWhileFramesArriveAndSettingsRaceTheStart) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Events events;
    CComPtr<IKWriter> w = Make(&events);
    const std::string path = Path("race" + std::to_string(round) + ".mkv");
    ASSERT_EQ(S_OK, w->WriterNameSet(CComBSTR(U(path).c_str()), CComBSTR(u"format=matroska")));
    auto source = CSource::Make();
    std::atomic<bool> stop{false};
    std::thread settings([&] {
      CComQIPtr<IKConfig> c(w);
      for (int k = 0; !stop; ++k) {
        CComPtr<IKAttributes> a;
        c->ConfigSet(CComBSTR(u"format::video"), CComBSTR(k % 2 ? u"libx264" : u"ffv1"), &a);
        if (a) a->AttributesStringSet(CComBSTR(u"g"), CComBSTR(u"25"));
        CComBSTR all;
        c->ConfigGetAll(1, &all);
        CComQIPtr<IKProps> p(w);
        CComBSTR stat;
        p->PropsGet(CComBSTR(u"stat::total::frames"), &stat);
      }
    });
    ASSERT_EQ(S_OK, Start(w, source->GetUnknown()));
    std::atomic<int> sent{0};
    std::thread live([&] {
      PictureSpec s{eKXCC_UYVY, 64, 36};
      for (int n = 0; !stop && n < 400; ++n, ++sent)
        source->Send(FrameMake(s, n, 1920, int64_t{n} * 1920, eKFF_Live | (n == 0 ? eKFF_Break : 0)));
    });
    // The close comes before the first frame, then later and later.
    while (sent < 10 * round) std::this_thread::yield();
    EXPECT_EQ(S_OK, Close(w));
    stop = true;
    live.join();
    settings.join();
    EXPECT_TRUE(events.Wait(u"stop"));
    EXPECT_EQ(0, source->Channels());
    const ReadBack r = FileRead(path);
    if (r.ok) {
      for (size_t n = 1; n < r.barcodes.size(); ++n) EXPECT_GE(r.barcodes[n], r.barcodes[n - 1]);
    }
  }
}

}  // namespace
