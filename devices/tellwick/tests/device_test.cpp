// The Tellwick plug-in's parts in the test process: the standards table,
// the input modes, the output property lists of both device types, the
// channel names, the frame memory size, the WAV header and recorder, and
// the capture and playout devices' own rules over small rigs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>
#include <tellwick/qzcore.h>

#include "capture.h"
#include "cardframes.h"
#include "cardrig.h"
#include "component.h"
#include "diagnostics.h"
#include "props.h"
#include "qzlibrary.h"
#include "render.h"
#include "simcard/process.h"
#include "testsupport.h"

namespace {

using qz::QzStandardByFormat;
using qz::QzStandardByMask;

using caldre::test::RigInstall;

class QzParts : public caldre::test::CardRigTest {
 protected:
  void SetUp() override {
    static const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)com;
  }
};

std::u16string Text(const char16_t* t) { return t ? std::u16string(t) : std::u16string(u"(null)"); }

// --- tables --------------------------------------------------------------------------

TEST_F(QzParts, StandardsTableBothWays) {
  struct Case {
    int format;
    uint32_t mask;
    const char16_t* name;
    int height;
    double rate;
  } cases[] = {
      {eKVF_PAL, 0x10, u"576i@50Hz", 576, 50},           {eKVF_PAL_16x9, 0x10, u"576i@50Hz", 576, 50},
      {eKVF_NTSC, 0x1, u"480i@60Hz", 480, 59.94},        {eKVF_NTSC_16x9, 0x1, u"480i@60Hz", 480, 59.94},
      {eKVF_HD720_50p, 0x2000000, u"720p@50Hz", 720, 50}, {eKVF_HD720_5994p, 0x20200000, u"720@59.94Hz", 720, 59.94},
      {eKVF_HD720_60p, 0x20000000, u"720p@60Hz", 720, 60}, {eKVF_HD1080_50i, 0x4000000, u"1080i@50Hz", 1080, 50},
      {eKVF_HD1080_5994i, 0x40200000, u"1080i@59.94Hz", 1080, 59.94}, {eKVF_HD1080_60i, 0x40000000, u"1080i@60Hz", 1080, 60},
      {eKVF_HD1080_50p, 0x8000000, u"1080p@50Hz", 1080, 50}, {eKVF_HD1080_5994p, 0x80200000, u"1080p@59.94Hz", 1080, 59.94},
      {eKVF_HD1080_60p, 0x80000000, u"1080p@60Hz", 1080, 60},
  };
  for (const Case& c : cases) {
    const qz::QzVideoStandard& row = QzStandardByFormat(c.format);
    EXPECT_EQ(row.mask, c.mask) << c.format;
    EXPECT_EQ(std::u16string(row.name), c.name) << c.format;
    EXPECT_EQ(row.height, c.height);
    EXPECT_EQ(row.rate, c.rate);
    EXPECT_EQ(row.sync, 1);
  }
  // By mask the first row of the mask: 576i is PAL, 480i NTSC.
  EXPECT_EQ(QzStandardByMask(0x10).eVideoFormat, eKVF_PAL);
  EXPECT_EQ(QzStandardByMask(0x1).eVideoFormat, eKVF_NTSC);
  EXPECT_EQ(QzStandardByMask(0x40200000).eVideoFormat, eKVF_HD1080_5994i);
  for (uint32_t unknown : {0u, 0x200000u, 0x4u, 0xFFFFFFFFu}) EXPECT_EQ(QzStandardByMask(unknown).mask, 0u) << unknown;
  for (int unknown : {0, int{eKVF_NTSC_2398}, int{eKVF_HD1080_25p}, int{eKVF_Disabled}, 95}) EXPECT_EQ(QzStandardByFormat(unknown).mask, 0u);
  EXPECT_EQ(std::u16string(QzStandardByFormat(0).name), u"Unknown");
}

TEST_F(QzParts, InputModesFollowTheInformationBytes) {
  struct Case {
    int embedded, digitalVideo, analogueAudio, digitalAudio;
    std::vector<std::u16string> values;
    std::vector<std::u16string> texts;
  } cases[] = {
      {1, 1, 1, 0, {u"dv_da", u"dv_aa", u"av_aa"},
       {u"SDI Video & SDI Audio", u"SDI Video & Analogue Audio", u"Composite Video & Analogue Audio"}},
      {1, 0, 0, 0, {u"av_da"}, {u"Video & SDI Audio"}},
      {0, 0, 1, 1, {u"av_da", u"av_aa"}, {u"Video & SDI Audio", u"Video & Analogue Audio"}},
      {0, 1, 0, 0, {u"av_aa"}, {u"Composite Video & Analogue Audio"}},
      {0, 0, 1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    QzInputInfo info{};
    info.embeddedAudio = static_cast<uint8_t>(c.embedded);
    info.digitalVideo = static_cast<uint8_t>(c.digitalVideo);
    info.analogueAudio = static_cast<uint8_t>(c.analogueAudio);
    info.digitalAudio = static_cast<uint8_t>(c.digitalAudio);
    std::vector<std::u16string> values, texts;
    qz::QzInputModes(info, &values, &texts);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST_F(QzParts, VideoBufferSizes) {
  struct Case {
    const char* name;
    K_VID_PROPS props;
    bool recompute;
    int64_t bytes;
  };
  K_VID_PROPS uyvy{};
  uyvy.eVideoFormat = eKVF_HD1080_50i;
  uyvy.fccType = eKXCC_HDYC;
  uyvy.nWidth = 1920;
  uyvy.nHeight = 1080;
  uyvy.nRowBytes = 3840;
  K_VID_PROPS formatOnly{};
  formatOnly.eVideoFormat = eKVF_PAL;
  formatOnly.fccType = eKXCC_UYVY;
  K_VID_PROPS padded = uyvy;
  padded.nRowBytes = 4096;
  K_VID_PROPS nv12 = uyvy;
  nv12.fccType = eKXCC_NV12;
  nv12.nRowBytes = 1920;
  const Case cases[] = {
      {"HDYC 1080", uyvy, false, 4147200},
      {"completed from the format", formatOnly, false, 720 * 2 * 576},
      {"padded rows kept", padded, false, 4096 * 1080},
      {"padded rows recomputed", padded, true, 4147200},
      {"NV12: 3/2 of the first plane", nv12, false, 1920 * 1080 * 3 / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(qz::VideoBufferSizeGet(&c.props, c.recompute), c.bytes) << c.name;
  EXPECT_EQ(qz::VideoBufferSizeGet(nullptr, false), 0);
}

// The output lists of both device types: names in order, choices and
// defaults (the sync choices by the output's information), the records
// after a reset, and what a set changes.
TEST_F(QzParts, OutputPropertiesPerDeviceType) {
  struct Case {
    int type;
    int sdi, analogue;
    std::vector<std::u16string> names;
    std::vector<std::u16string> syncValues;
    const char16_t* syncDefault;
    const char16_t* pixelDefault;
  } cases[] = {
      {4, 0, 0, {u"output.video.sync-type", u"output.video.overlay-program", u"output.video.pixel-format", u"output.video.by-pass"},
       {u"2"}, u"2", u"1"},
      {4, 1, 1, {u"output.video.sync-type", u"output.video.overlay-program", u"output.video.pixel-format", u"output.video.by-pass"},
       {u"0", u"1", u"2"}, u"0", u"1"},
      {3333, 1, 0, {u"output.video.sync-type", u"output.video.overlay-program", u"output.video.overlay-preview",
                    u"output.video.pixel-format", u"output.video.by-pass"},
       {u"1", u"2"}, u"1", u"2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    QzOutputInfo info{};
    info.sdi = static_cast<uint8_t>(c.sdi);
    info.analogue = static_cast<uint8_t>(c.analogue);
    std::unique_ptr<tellwick::QzVideoOutputProps> video;
    std::unique_ptr<tellwick::QzAudioOutputProps> audio;
    ASSERT_TRUE(tellwick::OutputPropsMake(c.type, info, &video, &audio));
    EXPECT_EQ(video->NamesGet(), c.names);
    tellwick::PropDescription sync;
    video->Find(u"output.video.sync-type")->InfoGet(sync);
    EXPECT_EQ(sync.values, c.syncValues);
    EXPECT_EQ(Text(video->ValueGet(u"output.video.sync-type")), c.syncDefault);
    EXPECT_EQ(Text(video->ValueGet(u"output.video.pixel-format")), c.pixelDefault);
    EXPECT_EQ(Text(video->ValueGet(u"output.video.overlay-program")), u"0");
    EXPECT_EQ(Text(video->ValueGet(u"output.video.by-pass")), u"0");
    EXPECT_EQ(video->settings.value72, 92u);
    EXPECT_EQ(video->settings.value80, 0x00800080u);
    EXPECT_EQ(video->settings.overlayPreview, 0u);
    // Sets: a value that is no choice, a display name, the value held.
    EXPECT_FALSE(video->ValueSet(u"output.video.overlay-program", u"2"));
    EXPECT_FALSE(video->ValueSet(u"output.video.by-pass", u"TRUE"));
    EXPECT_FALSE(video->ValueSet(u"output.video.by-pass", u"0"));
    EXPECT_FALSE(video->ValueSet(u"output.video.nothing", u"1"));
    EXPECT_TRUE(video->ValueSet(u"output.video.overlay-program", u"3"));
    EXPECT_EQ(video->settings.overlayProgram, 3u);
    EXPECT_TRUE(video->ValueSet(u"output.video.by-pass", u"1"));
    EXPECT_EQ(video->settings.bypass, 1u);
    if (c.type == 4) {
      EXPECT_TRUE(video->ValueSet(u"output.video.pixel-format", u"2"));
      EXPECT_EQ(video->settings.pixelFormat, kQzPixelRgba);
    } else {
      EXPECT_FALSE(video->ValueSet(u"output.video.pixel-format", u"1")) << "type 3333 has RGB only";
    }
    // Audio: eight pairs, pair 1 on after a reset; pair 3 sets bit 2.
    EXPECT_EQ(audio->NamesGet().size(), 8u);
    EXPECT_EQ(audio->settings.sampleRate, 48000u);
    EXPECT_EQ(audio->settings.bitsPerSample, 16);
    auto mask = [&] {
      uint32_t m;
      std::memcpy(&m, reinterpret_cast<const uint8_t*>(&audio->settings) + offsetof(QzAudioOutputSettings, stereoPairs), 4);
      return m;
    };
    EXPECT_EQ(mask(), 1u);
    EXPECT_EQ(Text(audio->ValueGet(u"output.audio.stereo-pair1")), u"1");
    EXPECT_EQ(Text(audio->ValueGet(u"output.audio.stereo-pair2")), u"0");
    EXPECT_TRUE(audio->ValueSet(u"output.audio.stereo-pair3", u"1"));
    EXPECT_EQ(mask(), 5u);
    EXPECT_FALSE(audio->ValueSet(u"output.audio.stereo-pair3", u"1"));
    EXPECT_FALSE(audio->ValueSet(u"output.audio.stereo-pair3", u"TRUE"));
    EXPECT_TRUE(audio->ValueSet(u"output.audio.stereo-pair1", u"0"));
    EXPECT_EQ(mask(), 4u);
    audio->Reset();
    EXPECT_EQ(mask(), 1u) << "a reset is the defaults again";
  }
  QzOutputInfo info{};
  std::unique_ptr<tellwick::QzVideoOutputProps> video;
  std::unique_ptr<tellwick::QzAudioOutputProps> audio;
  EXPECT_FALSE(tellwick::OutputPropsMake(5, info, &video, &audio));
}

TEST_F(QzParts, WaveHeaderLayout) {
  const std::vector<uint8_t> h = qz::WaveHeader(1000, 2, 48000);
  ASSERT_EQ(h.size(), 46u);
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(h[at] | h[at + 1] << 8 | h[at + 2] << 16 | h[at + 3] << 24); };
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(h[at] | h[at + 1] << 8); };
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 1038u);
  EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 18u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 2u);
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u32(28), 192000u);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(u16(36), 0u);
  EXPECT_EQ(std::string(h.begin() + 38, h.begin() + 42), "data");
  EXPECT_EQ(u32(42), 1000u);
}

// --- devices over small rigs ------------------------------------------------------------------

const char kCard[] = R"({"clock": "stepped", "sources": [{"name": "cam", "id": 5, "format": "HD1080_50i", "audio_channels": 2}],
  "cards": [{"vendor": "tellwick", "model": "Veskar QZ", "serial": "Q1", "properties": {"in0.7": 0, "out1.11": 0},
    "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "out0", "kind": "sdi-out"},
                   {"name": "out1", "kind": "sdi-out"}]}]})";

// Output channels are named by device, output, sync choice and standard.
TEST_F(QzParts, ChannelNames) {
  RigInstall(kCard);
  qz::CoreRef core;
  ASSERT_TRUE(core);
  std::shared_ptr<qz::CQZDevice> device = core->Open(0);
  QzOutputInfo info{};  // no SDI, no analogue: the sync is "Free Run"
  std::unique_ptr<tellwick::QzVideoOutputProps> video;
  std::unique_ptr<tellwick::QzAudioOutputProps> audio;
  ASSERT_TRUE(tellwick::OutputPropsMake(4, info, &video, &audio));
  video->settings.output = 1;
  video->settings.standard = kQzStandard576i;
  audio->settings.output = 1;
  {
    qz::CQzOutputVideo v(device, *video);
    qz::CQzOutputAudio a(device, *audio);
    EXPECT_EQ(v.Name(), "00\\vid01(Free Run,0x10)");
    EXPECT_EQ(a.Name(), "00\\aid01");
    v.Start();
    const QzChannelMemory& m = v.Memory();
    ASSERT_GT(m.size, 0u);
    EXPECT_TRUE(std::all_of(m.buffer, m.buffer + m.size, [](uint8_t x) { return x == 0; })) << "started from zero";
  }
  core->Release(device);
}

// The capture device's own answers.
TEST_F(QzParts, CaptureDeviceRules) {
  RigInstall(kCard);
  qz::KCaptureQZ2* raw = nullptr;
  XMLParse::XMLNodePtr root(u"k-props", nullptr, nullptr);
  ASSERT_EQ(qz::QzCaptureCreate(0, 0, root, &raw), S_OK);
  CComPtr<qz::KCaptureQZ2> device;
  device.Attach(raw);
  EXPECT_EQ(qz::QzCaptureCreate(0, 1, root, &raw), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(qz::QzCaptureCreate(1, 0, root, &raw), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(qz::QzCaptureCreate(0, 0, root, nullptr), E_POINTER);

  struct AudioCase {
    int channels, rate, bits;
    bool ok;
  } audio[] = {{2, 48000, 16, true}, {1, 48000, 16, false}, {2, 44100, 16, false}, {2, 48000, 24, false}};
  for (const AudioCase& a : audio) {
    K_AUD_PROPS p{a.channels, a.rate, a.bits, 0};
    EXPECT_EQ(device->Capture_IsFormatSupported(&p), a.ok) << a.channels << " " << a.rate;
  }
  struct VideoCase {
    int format;
    bool ok;
  } video[] = {{0, true}, {eKVF_PAL, false} /* in0.7 = 0 */, {eKVF_HD720_50p, true}, {eKVF_HD1080_5994i, true},
               {eKVF_NTSC_2398, false}, {eKVF_HD1080_25p, false}, {eKVF_HD1080_60p, true}};
  for (const VideoCase& v : video) {
    K_VID_PROPS p{};
    p.eVideoFormat = static_cast<eKVideoFormat>(v.format);
    EXPECT_EQ(device->Capture_IsFormatSupported(&p), v.ok) << v.format;
  }
  CComBSTR value;
  ASSERT_EQ(device->Capture_PropsGet(u"Logging", &value), S_OK);
  EXPECT_EQ(std::u16string(value), u"false");
  value.Empty();
  ASSERT_EQ(device->Capture_PropsGet(u"Record.Audio", &value), S_OK);
  EXPECT_EQ(std::u16string(value), u"false");
  value.Empty();
  ASSERT_EQ(device->Capture_PropsGet(u"anything", &value), S_OK);
  EXPECT_EQ(value.Length(), 0u);

  // An unsupported format: E_INVALIDARG with the Part's line.
  ASSERT_EQ(device->Capture_Open(root), S_OK);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(root.Get(), u"object::device_id", 0), 4);
  setenv("CALDRE_DEBUG_OUTPUT", "1", 1);
  ::testing::internal::CaptureStderr();
  K_AV_PROPS wanted{};
  wanted.vidProps.eVideoFormat = eKVF_NTSC_2398;
  auto callback = [](void*, IKXFrame*, INT32, const OLECHAR*) -> HRESULT { return S_OK; };
  EXPECT_EQ(device->Capture_Start(&wanted, device.p, callback), E_INVALIDARG);
  EXPECT_EQ(device->Capture_Start(&wanted, nullptr, callback), E_INVALIDARG);
  const std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("CALDRE_DEBUG_OUTPUT");
  EXPECT_NE(out.find("Failed to start channel 0 at device 0 - unsupported format 0x2 required.\n"), std::string::npos) << out;
  EXPECT_EQ(device->Capture_StateGet(), 1);

  // "line-in" while capturing: the analogue pair of threads replaces the one thread.
  wanted.vidProps.eVideoFormat = eKVF_HD1080_50i;
  ASSERT_EQ(device->Capture_Start(&wanted, device.p, callback), S_OK);
  EXPECT_FALSE(device->AnalogueAudio());
  EXPECT_EQ(device->Capture_IsBusy(), 1) << "one thread runs";
  ASSERT_EQ(device->Capture_OnPropsSet(u"line-in", u"av_aa"), S_OK);
  EXPECT_TRUE(device->AnalogueAudio());
  EXPECT_TRUE(device->AnalogueVideo());
  EXPECT_EQ(device->Capture_StateGet(), 3);
  EXPECT_EQ(device->Capture_IsBusy(), 1) << "the pair runs";
  QzVideoChannelSettings settings{};
  ASSERT_TRUE(QzSimSettingsGet(0, kQzSimVideoRead, 0, &settings, sizeof settings));
  EXPECT_EQ(settings.analogueVideo, 1u);
  EXPECT_EQ(settings.syncSource, 0u) << "analogue video: sync 0";
  EXPECT_EQ(settings.standard, kQzStandard1080i50);
  QzAudioChannelSettings audioSettings{};
  ASSERT_TRUE(QzSimSettingsGet(0, kQzSimAudioRead, 0, &audioSettings, sizeof audioSettings));
  EXPECT_EQ(audioSettings.analogue, 1u);
  EXPECT_EQ(audioSettings.channels, 2u);
  ASSERT_EQ(device->Capture_OnPropsSet(u"line-in", u"something"), S_OK);
  EXPECT_FALSE(device->AnalogueAudio());
  EXPECT_EQ(device->Capture_Close(), S_OK);
  EXPECT_EQ(device->Capture_StateGet(), 0);
  EXPECT_EQ(device->Capture_IsBusy(), 0);
}

// "Record.Audio": a file per "true" in the desktop folder "qzdevice", 46
// bytes of header when nothing was recorded; a second recording of the
// same second does not overwrite the first.
TEST_F(QzParts, RecorderFilesAcrossTrueFalseTrue) {
  const std::string home = caldre::test::MakeTempDir("home");
  setenv("HOME", home.c_str(), 1);
  RigInstall(kCard);
  qz::KCaptureQZ2* raw = nullptr;
  XMLParse::XMLNodePtr root(u"k-props", nullptr, nullptr);
  ASSERT_EQ(qz::QzCaptureCreate(0, 0, root, &raw), S_OK);
  CComPtr<qz::KCaptureQZ2> device;
  device.Attach(raw);
  auto recording = [&] {
    CComBSTR v;
    device->Capture_PropsGet(u"Record.Audio", &v);
    return std::u16string(v);
  };
  device->Capture_OnPropsSet(u"Record.Audio", u"true");
  EXPECT_EQ(recording(), u"true");
  device->Capture_OnPropsSet(u"Record.Audio", u"false");
  EXPECT_EQ(recording(), u"false");
  device->Capture_OnPropsSet(u"Record.Audio", u"true");
  device->Capture_OnPropsSet(u"Record.Audio", u"true");
  device.Release();  // closes the last recorder
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(home + "/Desktop/qzdevice")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_EQ(f.filename().string().rfind("dev00_ch00_aud_", 0), 0u) << f;
    ASSERT_EQ(std::filesystem::file_size(f), 46u) << f;
    std::ifstream in(f, std::ios::binary);
    std::vector<char> bytes(46);
    in.read(bytes.data(), 46);
    const std::vector<uint8_t> want = qz::WaveHeader(0, 2, 48000);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(bytes.data()))) << f;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/Desktop/mslog.log")) << "the debug log writes nothing";
  // No desktop folder to be had: no file anywhere, no recorder.
  setenv("HOME", "/proc/self/nonexistent", 1);
  ASSERT_EQ(qz::QzCaptureCreate(0, 0, root, &raw), S_OK);
  device.Attach(raw);
  device->Capture_OnPropsSet(u"Record.Audio", u"true");
  EXPECT_EQ(recording(), u"false");
  device.Release();
  setenv("HOME", home.c_str(), 1);
}

// The playout device's own answers over a stepped rig (the card takes
// nothing unless the test steps).
TEST_F(QzParts, PlayoutDeviceRules) {
  auto rig = RigInstall(kCard);
  XMLParse::XMLNodePtr root(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeBoolSet(root.Get(), u"VeskarHD_AutoARGB", true);
  qz::KRenderQZ2* raw = nullptr;
  EXPECT_EQ(qz::KRenderQZ2::Create(0, 2, root, &raw), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  ASSERT_EQ(qz::KRenderQZ2::Create(0, 1, root, &raw), S_OK);
  CComPtr<qz::KRenderQZ2> second;
  second.Attach(raw);
  ASSERT_EQ(qz::KRenderQZ2::Create(0, 0, root, &raw), S_OK);
  CComPtr<qz::KRenderQZ2> device;
  device.Attach(raw);
  EXPECT_EQ(XMLParse::NodeAttributeStringGet(root.Get(), u"Veskar QZ-1-1::DeviceIndex", nullptr), u"0");
  EXPECT_EQ(device->Render_Open(XMLParse::XMLNodePtr()), E_FAIL);
  ASSERT_EQ(device->Render_Open(root), S_OK);
  EXPECT_EQ(device->Render_OnPropsSet(u"x", nullptr), S_FALSE);
  EXPECT_EQ(device->Render_OnPropsSet(nullptr, u"x"), S_FALSE);
  EXPECT_EQ(device->Render_OnPropsSet(u"line-out", u"av_aa"), S_OK);
  EXPECT_TRUE(device->LineOutAnalogueAudio() && device->LineOutAnalogueVideo());
  device->Render_OnPropsSet(u"line-out", u"nonsense");
  EXPECT_FALSE(device->LineOutAnalogueAudio() || device->LineOutAnalogueVideo());

  K_AV_PROPS custom{};
  ASSERT_EQ(device->Render_Start(&custom), S_OK);
  K_AV_PROPS current{};
  device->Render_AVPropsGet(&current);
  EXPECT_EQ(current.vidProps.eVideoFormat, eKVF_PAL) << "format 0 plays as PAL";
  K_AV_PROPS p25{};
  p25.vidProps.eVideoFormat = eKVF_HD1080_25p;
  EXPECT_EQ(device->Render_Start(&p25), E_INVALIDARG);
  EXPECT_EQ(device->Render_Start(nullptr), E_INVALIDARG);
  K_AV_PROPS p720{};
  p720.vidProps.eVideoFormat = eKVF_HD720_50p;
  ASSERT_EQ(second->Render_Open(root), S_OK);
  EXPECT_EQ(second->Render_Start(&p720), E_NOTIMPL) << "output 2 has no 720p";
  ASSERT_EQ(device->Render_Stop(), S_OK);
  device->Render_AVPropsGet(&current);
  EXPECT_EQ(current.vidProps.eVideoFormat, 0);
  EXPECT_EQ(device->Render_IsBusy(), 0);
  LONG state = -5;
  EXPECT_EQ(device->StateGet(&state), 0);
  EXPECT_EQ(state, 1);

  // Frames: the first starts the output in its format; the Veskar card
  // converts UYVY to ARGB32 top-down; eleven frames while the card takes
  // none: the eleventh is dropped, counted, and the put still succeeds.
  const simcard::Source& cam = *rig->FindSource("cam");
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_50i;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  for (int n = 0; n < 11; ++n) {
    CComPtr<IKXFrame> f = caldre::test::CardFrameOf(*rig, cam, n, format, 2);
    ASSERT_TRUE(f);
    ASSERT_EQ(device->Render_FramePut(f, XMLParse::XMLNodePtr()), S_OK) << n;
  }
  device->Render_AVPropsGet(&current);
  EXPECT_EQ(current.vidProps.fccType, static_cast<UINT32>(eKXCC_ARGB32));
  EXPECT_LT(current.vidProps.nHeight, 0);
  EXPECT_EQ(device->QueuedFrames(), 10u);
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(root.Get(), u"stat::render.dropped", 0), 1);
  EXPECT_EQ(device->Render_FramePut(nullptr, XMLParse::XMLNodePtr()), E_INVALIDARG);
  // Without the property the frame keeps its pixel format.
  XMLParse::NodeAttributeBoolSet(root.Get(), u"VeskarHD_AutoARGB", false);
  device->Render_Stop();
  ASSERT_EQ(device->Render_FramePut(caldre::test::CardFrameOf(*rig, cam, 11, format, 2), XMLParse::XMLNodePtr()), S_OK);
  device->Render_AVPropsGet(&current);
  EXPECT_EQ(current.vidProps.fccType, static_cast<UINT32>(eKXCC_UYVY));
  EXPECT_EQ(device->Render_Close(), S_OK);
  EXPECT_EQ(device->Render_GetState(), 0);
}

}  // namespace
