// The DekTec card library over small rigs: the scan, standards, devices and
// ports, and matrix processes whose callbacks see what the card carries:
// fields mapped by row parity, audio services and channels, buffers valid
// during the call only, removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardrig.h"
#include "dektec/dtapi.h"
#include "signals.h"
#include "simcard/audio.h"
#include "simcard/checker.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace Dtapi;

namespace {

// A buffer given back reads as poison (under the address sanitizer the card
// also poisons it for the sanitizer: asked, not read).
bool ReadsPoison(const uint8_t* p) {
#if defined(__SANITIZE_ADDRESS__)
  if (__asan_address_is_poisoned(p)) return true;
#endif
  return simcard::LooksPoisoned(p, 64);
}

using caldre::test::RigInstall;

using Dtapi = caldre::test::CardRigTest;

// One card, serial 100: an input fed by `source` (a format) and an output.
std::string OneCard(const std::string& clock, const std::string& format, int channels = 16,
                    const std::string& faults = "[]", const std::string& properties = "{}") {
  return R"({"clock": ")" + clock + R"(", "sources": [{"name": "cam", "id": 3, "format": ")" + format +
         R"(", "audio_channels": )" + std::to_string(channels) + R"(}],
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100", "properties": )" + properties + R"(,
               "connectors": [{"name": "in", "kind": "sdi-in", "source": "cam"}, {"name": "out", "kind": "sdi-out"}]}],
    "faults": )" + faults + "}";
}

DtMxRowConfig RowConfig(bool output) {
  DtMxRowConfig c;
  c.m_Enable = true;
  c.m_VideoEnable = true;
  c.m_VidPixelFormat = DTAPI_PXFMT_UYVY422_8B;
  c.m_AudioEnable = true;
  c.m_AudioDeEmbedAll = !output;
  if (output)
    for (int g = 0; g < 4; ++g) c.AudioGroupAdd(DtMxAudioConfig{g, false, 0});
  return c;
}

// A matrix process on one port of card 100 with a callback of the test's.
struct Matrix {
  DtDevice device;
  DtMxPort port;
  DtMxProcess process;
  std::function<void(DtMxFrame&)> onFrame;

  static void Trampoline(DtMxData* data, void* opaque) {
    static_cast<Matrix*>(opaque)->onFrame(*data->m_Rows[0].m_CurFrame);
  }
  DTAPI_RESULT Open(int portNumber, bool output, std::function<void(DtMxFrame&)> fn) {
    onFrame = std::move(fn);
    if (DTAPI_RESULT r = device.AttachToSerial(100)) return r;
    if (DTAPI_RESULT r = port.AddPhysicalPort(&device, portNumber)) return r;
    if (DTAPI_RESULT r = output ? process.AttachRowToOutput(0, port) : process.AttachRowToInput(0, port)) return r;
    if (DTAPI_RESULT r = process.SetRowConfig(0, RowConfig(output))) return r;
    return process.AddMatrixCbFunc(&Trampoline, this);
  }
};

// --- the scan ------------------------------------------------------------------------------

struct ScanCase {
  const char* name;
  const char* cards;  // the rig's "cards"
  std::vector<DtHwFuncDesc> expected;
};

DtHwFuncDesc Fn(int64_t serial, int category, int type, int subType, int chan, int index, bool matrix = true,
                bool matrix2 = true) {
  DtHwFuncDesc d;
  d.m_DvcDesc = DtDeviceDesc{category, serial, type, subType};
  d.m_ChanType = chan;
  if (matrix) d.m_Flags |= DTAPI_CAP_MATRIX;
  if (matrix2) d.m_Flags |= DTAPI_CAP_MATRIX2;
  d.m_IndexOnDvc = index;
  d.m_Port = index + 1;
  return d;
}

TEST_F(Dtapi, TheScanDescribesEveryPortOfTheRigsDekTecCards) {
  const int in = DTAPI_CHAN_INPUT, out = DTAPI_CHAN_OUTPUT;
  const ScanCase cases[] = {
      {"no cards", R"([])", {}},
      {"ports in rig order, every connector counts in the index",
       R"([{"vendor": "dektec", "model": "DTA-2154", "serial": "12345", "connectors": [
            {"name": "a", "kind": "sdi-in"}, {"name": "ref", "kind": "reference"}, {"name": "b", "kind": "sdi-out"}]}])",
       {Fn(12345, 0, 2154, 0, in, 0), Fn(12345, 0, 2154, 0, out, 2)}},
      {"categories by prefix, a sub-type letter",
       R"([{"vendor": "dektec", "model": "DTU-315", "serial": "7", "connectors": [{"name": "a", "kind": "sdi-out"}]},
           {"vendor": "dektec", "model": "DTE-3137", "serial": "8", "connectors": [{"name": "a", "kind": "sdi-in"}]},
           {"vendor": "dektec", "model": "DTA-2174B", "serial": "9", "connectors": [{"name": "a", "kind": "sdi-in"}]},
           {"vendor": "dektec", "model": "XYZ-1", "serial": "10", "connectors": [{"name": "a", "kind": "sdi-in"}]}])",
       {Fn(7, 1, 315, 0, out, 0), Fn(8, 3, 3137, 0, in, 0), Fn(9, 0, 2174, 2, in, 0), Fn(10, -1, 1, 0, in, 0)}},
      {"properties win over the model; capabilities removed",
       R"([{"vendor": "dektec", "model": "DTA-2154", "serial": "5",
            "properties": {"category": 3, "type": 2110, "subtype": 3, "matrix": 0},
            "connectors": [{"name": "a", "kind": "sdi-in"}]},
           {"vendor": "dektec", "model": "DTA-2154", "serial": "6", "properties": {"matrix2": 0},
            "connectors": [{"name": "a", "kind": "sdi-in"}]}])",
       {Fn(5, 3, 2110, 3, in, 0, false, true), Fn(6, 0, 2154, 0, in, 0, true, false)}},
      {"a serial that is not a number leaves its card out; other vendors are not scanned",
       R"([{"vendor": "dektec", "model": "DTA-2154", "serial": "A12", "connectors": [{"name": "a", "kind": "sdi-in"}]},
           {"vendor": "deltacast", "model": "D", "serial": "3", "connectors": [{"name": "rx0", "kind": "sdi-in"}]},
           {"vendor": "dektec", "model": "DTA-2154", "serial": "4", "connectors": [{"name": "a", "kind": "sdi-in"}]}])",
       {Fn(4, 0, 2154, 0, in, 0)}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    RigInstall(std::string(R"({"cards": )") + c.cards + "}");
    DtHwFuncDesc found[30];
    int n = -1;
    ASSERT_EQ(DtapiHwFuncScan(30, n, found), DTAPI_OK);
    ASSERT_EQ(n, static_cast<int>(c.expected.size()));
    for (int i = 0; i < n; ++i) {
      const DtHwFuncDesc& a = found[i];
      const DtHwFuncDesc& e = c.expected[static_cast<size_t>(i)];
      EXPECT_EQ(a.m_DvcDesc.m_Serial, e.m_DvcDesc.m_Serial) << i;
      EXPECT_EQ(a.m_DvcDesc.m_Category, e.m_DvcDesc.m_Category) << i;
      EXPECT_EQ(a.m_DvcDesc.m_TypeNumber, e.m_DvcDesc.m_TypeNumber) << i;
      EXPECT_EQ(a.m_DvcDesc.m_SubType, e.m_DvcDesc.m_SubType) << i;
      EXPECT_EQ(a.m_ChanType, e.m_ChanType) << i;
      EXPECT_EQ(a.m_IndexOnDvc, e.m_IndexOnDvc) << i;
      EXPECT_EQ(a.m_Port, e.m_Port) << i;
      EXPECT_TRUE(a.m_Flags == e.m_Flags) << i;
    }
  }
  simcard::ProcessRigSet(nullptr);
  int n = -1;
  EXPECT_EQ(DtapiHwFuncScan(30, n, nullptr), DTAPI_E_INVALID_ARG);
  EXPECT_EQ(DtapiHwFuncScan(0, n, nullptr), DTAPI_OK);
  EXPECT_EQ(n, 0) << "no rig: no cards";
}

// More functions than entries: the first ones, and no failure.
TEST_F(Dtapi, AScanOfFewerEntriesThanFunctionsGivesTheFirst) {
  std::string connectors;
  for (int i = 0; i < 40; ++i) connectors += std::string(i ? "," : "") + R"({"name": "p)" + std::to_string(i) + R"(", "kind": "sdi-in"})";
  RigInstall(R"({"cards": [{"vendor": "dektec", "model": "DTA-2199", "serial": "1", "connectors": [)" + connectors +
             "]}]}");
  DtHwFuncDesc found[30];
  int n = 0;
  ASSERT_EQ(DtapiHwFuncScan(30, n, found), DTAPI_OK);
  EXPECT_EQ(n, 30);
  EXPECT_EQ(found[29].m_Port, 30);
}

// --- standards and devices ----------------------------------------------------------------

TEST_F(Dtapi, StandardsConvertBothWays) {
  const int codes[] = {0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x3D, 0x3E, 0x3F, 0x40, 0x41,
                       0x42, 0x43, 0x44, 0x47, 0x48, 0x49, 0x4F, 0x50, 0x51, 0x52, 0x53};
  for (int code : codes) {
    int value = 0, sub = 0, back = 0;
    ASSERT_EQ(DtapiVidStd2IoStd(code, value, sub), DTAPI_OK) << code;
    ASSERT_EQ(DtapiIoStd2VidStd(value, sub, back), DTAPI_OK) << code;
    EXPECT_EQ(back, code);
    EXPECT_EQ(value, code <= 0x37 ? DTAPI_IOCONFIG_3GSDI : code >= 0x52 ? DTAPI_IOCONFIG_SDI : DTAPI_IOCONFIG_HDSDI);
  }
  int value = 0, sub = 0, back = 0;
  EXPECT_EQ(DtapiVidStd2IoStd(0x45, value, sub), DTAPI_E_INVALID_ARG);
  EXPECT_EQ(DtapiIoStd2VidStd(DTAPI_IOCONFIG_SDI, DTAPI_VIDSTD_1080I50, back), DTAPI_E_INVALID_ARG);
}

TEST_F(Dtapi, DevicesAttachBySerialAndDetectTheirSignal) {
  struct Case {
    const char* format;
    const char* properties;
    int vidStd;
  } cases[] = {
      {"HD1080_50i", "{}", DTAPI_VIDSTD_1080I50},          {"NTSC", "{}", DTAPI_VIDSTD_525I59_94},
      {"HD1080_25p", R"({"psf": 1})", DTAPI_VIDSTD_1080PSF25}, {"HD1080_25p", "{}", DTAPI_VIDSTD_1080P25},
      {"HD1080_50p", R"({"level_b": 1})", DTAPI_VIDSTD_1080P50B}, {"HD720_5994p", R"({"level_b": 1})", DTAPI_VIDSTD_720P59_94},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.properties);
    auto rig = RigInstall(OneCard("free", c.format, 16, "[]", c.properties));
    DtDevice d;
    int value = 0, sub = 0;
    EXPECT_EQ(d.DetectIoStd(1, value, sub), DTAPI_E_NOT_ATTACHED);
    EXPECT_EQ(d.AttachToSerial(101), DTAPI_E_NO_SUCH_DEVICE);
    ASSERT_EQ(d.AttachToSerial(100), DTAPI_OK);
    EXPECT_EQ(d.AttachToSerial(100), DTAPI_E_ATTACHED);
    EXPECT_TRUE(d.IsAttached());
    ASSERT_EQ(d.DetectIoStd(1, value, sub), DTAPI_OK);
    int vidStd = 0;
    ASSERT_EQ(DtapiIoStd2VidStd(value, sub, vidStd), DTAPI_OK);
    EXPECT_EQ(vidStd, c.vidStd);
    EXPECT_EQ(d.DetectIoStd(2, value, sub), DTAPI_E_NOT_SUPPORTED) << "an output";
    EXPECT_EQ(d.DetectIoStd(3, value, sub), DTAPI_E_NO_SUCH_PORT);
    DtCaps caps;
    ASSERT_EQ(d.GetCaps(1, caps), DTAPI_OK);
    EXPECT_FALSE((caps & DTAPI_CAP_MATRIX).IsEmpty());
    EXPECT_EQ(d.Detach(), DTAPI_OK);
    EXPECT_FALSE(d.IsAttached());
    EXPECT_EQ(d.Detach(), DTAPI_E_NOT_ATTACHED);
  }
}

TEST_F(Dtapi, AnIoStandardIsKeptByTheCard) {
  auto rig = RigInstall(OneCard("free", "PAL"));
  DtDevice d;
  ASSERT_EQ(d.AttachToSerial(100), DTAPI_OK);
  int value = 0, sub = 0;
  ASSERT_EQ(DtapiVidStd2IoStd(DTAPI_VIDSTD_720P50, value, sub), DTAPI_OK);
  EXPECT_EQ(d.SetIoConfig(2, 7, value, sub), DTAPI_E_NOT_SUPPORTED) << "another group";
  EXPECT_EQ(d.SetIoConfig(2, DTAPI_IOCONFIG_IOSTD, value, sub, 0, -1), DTAPI_E_INVALID_ARG);
  EXPECT_EQ(d.SetIoConfig(2, DTAPI_IOCONFIG_IOSTD, DTAPI_IOCONFIG_SDI, sub), DTAPI_E_INVALID_ARG);
  EXPECT_EQ(d.SetIoConfig(9, DTAPI_IOCONFIG_IOSTD, value, sub), DTAPI_E_NO_SUCH_PORT);
  ASSERT_EQ(d.SetIoConfig(2, DTAPI_IOCONFIG_IOSTD, value, sub), DTAPI_OK);
  int64_t kept = 0;
  ASSERT_TRUE(rig->FindCard("100")->PropertyGet("port2.io_std", &kept));
  EXPECT_EQ(kept, DTAPI_VIDSTD_720P50);
  // An output set to 720p50 plays 720p50.
  Matrix m;
  caldre::test::Counter calls;
  ASSERT_EQ(m.Open(2, true, [&](DtMxFrame& f) {
              EXPECT_EQ(f.m_Video[0].m_Width, 1280);
              EXPECT_EQ(f.m_Video[0].m_Height, 720);
              EXPECT_EQ(f.m_Video[1].m_NumPlanes, 0) << "progressive: one buffer";
              calls.Add();
            }),
            DTAPI_OK);
  ASSERT_EQ(m.process.Start(), DTAPI_OK);
  EXPECT_EQ(d.SetIoConfig(2, DTAPI_IOCONFIG_IOSTD, value, sub), DTAPI_E_IN_USE) << "while it runs";
  EXPECT_TRUE(calls.WaitFor(3));
  EXPECT_EQ(m.process.Stop(), DTAPI_OK);
  EXPECT_EQ(rig->FindConnector("100/out")->Config().raster->format, simcard::RasterFind("HD720_50p")->format);
}

// --- matrix processes ------------------------------------------------------------------------

TEST_F(Dtapi, AProcessChecksItsSetUp) {
  auto rig = RigInstall(R"({"clock": "free", "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100",
    "connectors": [{"name": "in", "kind": "sdi-in"}, {"name": "out", "kind": "sdi-out"}]}]})");
  DtDevice d;
  DtMxPort port, unset;
  DtMxProcess p;
  EXPECT_EQ(port.AddPhysicalPort(&d, 1), DTAPI_E_NOT_ATTACHED);
  ASSERT_EQ(d.AttachToSerial(100), DTAPI_OK);
  EXPECT_EQ(port.AddPhysicalPort(&d, 1, 1), DTAPI_E_INVALID_ARG);
  ASSERT_EQ(port.AddPhysicalPort(&d, 1), DTAPI_OK);
  EXPECT_EQ(p.AttachRowToInput(1, port), DTAPI_E_INVALID_ROW);
  EXPECT_EQ(p.AttachRowToInput(0, unset), DTAPI_E_INVALID_ARG);
  EXPECT_EQ(p.AttachRowToOutput(0, port), DTAPI_E_NO_SUCH_PORT) << "an input port";
  EXPECT_EQ(p.Start(), DTAPI_E_NOT_SET_UP);
  ASSERT_EQ(p.AttachRowToInput(0, port), DTAPI_OK);
  DtMxRowConfig bad = RowConfig(false);
  bad.m_VidPixelFormat = 3;
  ASSERT_EQ(p.SetRowConfig(0, bad), DTAPI_OK);
  auto nothing = [](DtMxData*, void*) {};
  ASSERT_EQ(p.AddMatrixCbFunc(nothing, nullptr), DTAPI_OK);
  EXPECT_EQ(p.Start(), DTAPI_E_NOT_SUPPORTED);
  ASSERT_EQ(p.SetRowConfig(0, RowConfig(false)), DTAPI_OK);
  ASSERT_EQ(p.Start(), DTAPI_OK) << "an input without signal or standard runs at 525 lines";
  EXPECT_EQ(p.Start(), DTAPI_E_STARTED);
  EXPECT_EQ(p.SetRowConfig(0, RowConfig(false)), DTAPI_E_STARTED);
  // A second process on the same port.
  DtMxProcess other;
  ASSERT_EQ(other.AttachRowToInput(0, port), DTAPI_OK);
  ASSERT_EQ(other.SetRowConfig(0, RowConfig(false)), DTAPI_OK);
  ASSERT_EQ(other.AddMatrixCbFunc(nothing, nullptr), DTAPI_OK);
  EXPECT_EQ(other.Start(), DTAPI_E_IN_USE);
  EXPECT_EQ(p.Reset(), DTAPI_OK);
  EXPECT_EQ(p.Start(), DTAPI_E_NOT_SET_UP) << "reset forgets the row";
  EXPECT_EQ(other.Start(), DTAPI_OK);
  EXPECT_EQ(other.Stop(), DTAPI_OK);
  EXPECT_EQ(other.Stop(), DTAPI_OK);
}

// Field buffers hold the top rows in field 1 and the bottom rows in field
// 2 whatever the order the fields are sent in: the band rows read through
// them carry the parity of their picture rows.
TEST_F(Dtapi, InputFieldsAreMappedByRowParity) {
  struct Case {
    const char* format;
    int width, lines1, lines2;
  } cases[] = {{"HD1080_50i", 1920, 540, 540}, {"NTSC", 720, 244, 243}, {"PAL", 720, 288, 288}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto rig = RigInstall(OneCard("free", c.format));
    Matrix m;
    std::mutex lock;
    std::vector<std::string> problems;
    caldre::test::Counter frames;
    ASSERT_EQ(m.Open(1, false, [&](DtMxFrame& f) {
                if (f.m_Status != DTAPI_OK) return;
                std::lock_guard<std::mutex> g(lock);
                const DtMxVideoBuf& a = f.m_Video[0];
                const DtMxVideoBuf& b = f.m_Video[1];
                if (a.m_Width != c.width || a.m_Planes[0].m_NumLines != c.lines1 || b.m_Planes[0].m_NumLines != c.lines2 ||
                    a.m_Planes[0].m_Stride != c.width * 2 || a.m_Planes[0].m_BufSize != c.lines1 * c.width * 2)
                  problems.push_back("geometry");
                simcard::Layout field;
                field.packing = simcard::Packing::UYVY;
                field.width = c.width;
                field.height = c.lines2;
                for (int line = simcard::kBandTop / 2; line < (simcard::kBandTop + simcard::kBandRows) / 2; ++line) {
                  const simcard::BandCode top = simcard::BandRead(field, a.m_Planes[0].m_pBuf, line);
                  const simcard::BandCode bottom = simcard::BandRead(field, b.m_Planes[0].m_pBuf, line);
                  if (!top.valid || !bottom.valid || top.parity != 0 || bottom.parity != 1 || top.frame != bottom.frame)
                    problems.push_back("band of line " + std::to_string(line));
                }
                frames.Add();
              }),
              DTAPI_OK);
    ASSERT_EQ(m.process.Start(), DTAPI_OK);
    ASSERT_TRUE(frames.WaitFor(5));
    m.process.Stop();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// An output row's fields are written by row parity too: a callback that
// writes a picture's top rows into field 1 and its bottom rows into field 2
// sends that picture whole.
TEST_F(Dtapi, OutputFieldsAreMappedByRowParity) {
  for (const char* format : {"HD1080_50i", "NTSC"}) {
    SCOPED_TRACE(format);
    auto rig =
        RigInstall(std::string(R"({"clock": "free", "sources": [{"name": "gen", "id": 4, "format": ")") + format +
                   R"("}], "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100",
        "connectors": [{"name": "out", "kind": "sdi-out"}, {"name": "in", "kind": "sdi-in"}]}],
        "cables": [{"from": "100/out", "to": "100/in"}]})");
    const simcard::Raster& r = *simcard::RasterFind(format);
    DtDevice d;
    ASSERT_EQ(d.AttachToSerial(100), DTAPI_OK);
    int value = 0, sub = 0;
    DtapiVidStd2IoStd(r.format == 1 ? DTAPI_VIDSTD_525I59_94 : DTAPI_VIDSTD_1080I50, value, sub);
    ASSERT_EQ(d.SetIoConfig(1, DTAPI_IOCONFIG_IOSTD, value, sub), DTAPI_OK);
    simcard::Layout picture;
    picture.packing = simcard::Packing::UYVY;
    picture.width = r.width;
    picture.height = r.height;
    picture.bt601 = r.sd;
    simcard::PictureGenerator gen(picture, 4, 0);
    std::vector<uint8_t> bytes(picture.Bytes());
    simcard::StreamChecker wire(*rig->FindSource("gen"), {});
    std::mutex lock;
    caldre::test::Counter sent;
    rig->FindConnector("100/out")->Monitor([&](const simcard::WireFrame& w) {
      std::lock_guard<std::mutex> g(lock);
      if (w.signal) wire.Frame(simcard::ViewOf(w)), sent.Add();
    });
    int64_t n = 0;
    Matrix m;
    ASSERT_EQ(m.Open(1, true, [&](DtMxFrame& f) {
                gen.Write(bytes.data(), n++, simcard::Depth::Full);
                const int rb = picture.RowBytes();
                for (int row = 0; row < r.height; ++row) {
                  const DtMxPlaneBuf& p = f.m_Video[row & 1].m_Planes[0];
                  std::memcpy(p.m_pBuf + static_cast<size_t>(row / 2) * p.m_Stride, bytes.data() + static_cast<size_t>(row) * rb,
                              static_cast<size_t>(rb));
                }
              }),
              DTAPI_OK);
    ASSERT_EQ(m.process.Start(), DTAPI_OK);
    ASSERT_TRUE(sent.WaitFor(8));
    m.process.Stop();
    std::lock_guard<std::mutex> g(lock);
    const simcard::Verdict& v = wire.verdict();
    EXPECT_GE(v.received, 8) << v.Text();
    EXPECT_EQ(v.lost + v.repeated + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  }
}

// Buffers are the card's during the call only: a pointer kept for the next
// call reads poison, on an input (the picture) and on an output (a
// channel's samples).
TEST_F(Dtapi, BuffersKeptPastTheCallReadPoison) {
  auto rig = RigInstall(OneCard("free", "PAL"));
  std::mutex lock;
  int kept = 0, poisoned = 0;
  const uint8_t* previous = nullptr;
  Matrix in;
  caldre::test::Counter inCalls;
  ASSERT_EQ(in.Open(1, false, [&](DtMxFrame& f) {
              if (f.m_Status != DTAPI_OK) return;
              std::lock_guard<std::mutex> g(lock);
              if (previous) ++kept, poisoned += ReadsPoison(previous) ? 1 : 0;
              previous = f.m_Video[0].m_Planes[0].m_pBuf + 10 * f.m_Video[0].m_Planes[0].m_Stride;
              inCalls.Add();
            }),
            DTAPI_OK);
  ASSERT_EQ(in.process.Start(), DTAPI_OK);
  ASSERT_TRUE(inCalls.WaitFor(10));
  in.process.Stop();
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_GE(kept, 9);
    EXPECT_EQ(poisoned, kept);
  }
  const int32_t* samples = nullptr;
  int outKept = 0, outPoisoned = 0;
  Matrix out;
  caldre::test::Counter outCalls;
  ASSERT_EQ(out.Open(2, true, [&](DtMxFrame& f) {
              std::lock_guard<std::mutex> g(lock);
              if (samples) ++outKept, outPoisoned += simcard::LooksPoisoned(reinterpret_cast<const uint8_t*>(samples), 64) ? 1 : 0;
              samples = f.m_Audio.m_Channels[0].m_pBuf;
              std::fill_n(f.m_Video[0].m_Planes[0].m_pBuf, 16, 0x80);  // drawn: no wait for a picture
              outCalls.Add();
            }),
            DTAPI_OK);
  ASSERT_EQ(out.process.Start(), DTAPI_OK);
  ASSERT_TRUE(outCalls.WaitFor(5));
  out.process.Stop();
  std::lock_guard<std::mutex> g(lock);
  EXPECT_GE(outKept, 4);
  EXPECT_EQ(outPoisoned, outKept);
}

// Input audio: one service per embedded pair of the signal, read at each
// width as the signal's ramps; a buffer too small for one sample frame is
// refused, a smaller one takes whole sample frames.
TEST_F(Dtapi, InputServicesAreTheSignalsPairs) {
  for (int channels : {2, 4, 16}) {
    SCOPED_TRACE(channels);
    auto rig = RigInstall(OneCard("free", "HD1080_50i", channels));
    std::mutex lock;
    std::vector<std::string> problems;
    caldre::test::Counter frames;
    Matrix m;
    ASSERT_EQ(m.Open(1, false, [&](DtMxFrame& f) {
                if (f.m_Status != DTAPI_OK) return;
                std::lock_guard<std::mutex> g(lock);
                if (f.m_Audio.m_NumServices != channels / 2) problems.push_back("services");
                std::vector<uint8_t> buffer(1920 * 2 * 4);
                for (int k = 0; k < f.m_Audio.m_NumServices; ++k)
                  for (int width : {16, 24, 32}) {
                    int io = static_cast<int>(buffer.size());
                    if (f.m_Audio.GetPcm(k, buffer.data(), io, width) != DTAPI_OK || io != 2 * 1920) {
                      problems.push_back("read");
                      continue;
                    }
                    // Pair k carries channels 2k and 2k + 1: read the pair as a
                    // two-channel stream whose channel numbers are offset.
                    for (int i = 0; i < 1920; ++i)
                      for (int c = 0; c < 2; ++c) {
                        uint32_t v = 0;
                        for (int b = 0; b < width / 8; ++b) v |= uint32_t{buffer[(i * 2 + c) * (width / 8) + b]} << (8 * b);
                        const int32_t v24 = width == 16 ? static_cast<int32_t>(v << 16) >> 8
                                            : width == 24 ? static_cast<int32_t>(v << 8) >> 8
                                                          : static_cast<int32_t>(v) >> 8;
                        const int64_t index = f.m_Frame * 1920 + i;  // the generator's frame = the port's here
                        const int32_t want = simcard::RampValue24(2 * k + c, index);
                        const int32_t mask = width == 16 ? ~0xFF : ~0;
                        if ((v24 & mask) != (want & mask) && problems.size() < 4) problems.push_back("sample");
                      }
                  }
                int small = 7;
                if (f.m_Audio.GetPcm(0, buffer.data(), small, 32) != DTAPI_E_BUF_TOO_SMALL) problems.push_back("small");
                int two = 16;
                if (f.m_Audio.GetPcm(0, buffer.data(), two, 32) != DTAPI_OK || two != 4) problems.push_back("two frames");
                frames.Add();
              }),
              DTAPI_OK);
    ASSERT_EQ(m.process.Start(), DTAPI_OK);
    ASSERT_TRUE(frames.WaitFor(4));
    m.process.Stop();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// Output audio: every channel of the row's groups wants the frame's cadence
// count; committed channels go out as given, the others silent; a row the
// callback leaves alone goes out black and silent.
TEST_F(Dtapi, OutputChannelsWantTheCadenceAndGoOutAsCommitted) {
  auto rig = RigInstall(R"({"clock": "stepped", "sources": [{"name": "gen", "id": 4, "format": "NTSC"}],
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100", "connectors": [{"name": "out", "kind": "sdi-out"}]}]})");
  std::mutex lock;
  std::vector<int> wanted;
  std::vector<simcard::WireFrame> wires;
  rig->FindConnector("100/out")->Monitor([&](const simcard::WireFrame& w) {
    std::lock_guard<std::mutex> g(lock);
    wires.push_back(w);
  });
  std::atomic<int> calls{0};
  Matrix m;
  ASSERT_EQ(m.Open(1, true, [&](DtMxFrame& f) {
              const int call = calls.load();
              {
                std::lock_guard<std::mutex> g(lock);
                wanted.push_back(f.m_Audio.m_Channels[15].m_NumSamples);
              }
              if (call % 2 == 0) {  // every other frame: channel 3 of service 1 plays a count, then commits
                DtMxAudioService& s = f.m_Audio.m_Services[1];
                s.m_Valid = true;
                s.m_Type = DTAPI_SVCTYPE_PCM;
                s.m_BitsPerSample = 32;
                s.m_SampleRate = 48000;
                s.ChannelAdd(2);
                s.ChannelAdd(3);
                EXPECT_EQ(s.ApplyChanges(), DTAPI_OK);
                DtMxAudioChannel& c = f.m_Audio.m_Channels[3];
                c.m_ServiceIdx = 1;
                for (int i = 0; i < c.m_NumSamples; ++i) c.m_pBuf[i] = (i + 1) << 8;
                c.m_NumValid = c.m_NumSamples;
                f.m_Audio.m_Channels[2].m_ServiceIdx = 1;
                EXPECT_EQ(f.m_Audio.CommitChanges(), DTAPI_OK);
                std::memset(f.m_Video[0].m_Planes[0].m_pBuf, 0xEB, 64);
              }
              ++calls;
            }),
            DTAPI_OK);
  ASSERT_EQ(m.process.Start(), DTAPI_OK);
  // One frame period at a time, each once the row of the last one was
  // asked for (a row queued after its boundary went goes out at the next).
  const simcard::Raster& ntsc = *simcard::RasterFind("NTSC");
  while (calls.load() < 12) {
    const int before = calls.load();
    rig->clock().StepFrames(ntsc, 1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (calls.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }
  m.process.Stop();
  std::lock_guard<std::mutex> g(lock);
  ASSERT_GE(wanted.size(), 10u);
  for (size_t i = 0; i < wanted.size(); ++i)
    EXPECT_EQ(wanted[i], simcard::AudioSamplesInFrame(static_cast<int64_t>(i), 30000, 1001)) << i;
  int played = 0, black = 0;
  for (const simcard::WireFrame& w : wires) {
    if (!w.signal) continue;
    ASSERT_EQ(w.audioChannels, 16);
    const auto* a = reinterpret_cast<const int32_t*>(w.audio.data());
    const bool drawn = w.video[0][w.layout.StoredRow(0) * w.layout.RowBytes()] == 0xEB;
    bool silent = true, counted = true;
    for (int i = 0; i < w.audioSamples; ++i)
      for (int c = 0; c < 16; ++c) {
        const int32_t v = a[i * 16 + c];
        if (c == 3 && v != (i + 1) << 8) counted = false;
        if (c != 3 && v != 0) counted = false;
        if (v != 0) silent = false;
      }
    if (drawn) {
      ++played;
      EXPECT_TRUE(counted);
    } else {
      ++black;
      EXPECT_TRUE(silent);
      // Black: Y 16 and neutral chroma on a band row.
      const simcard::RowRef row = simcard::RowAt(w.layout, const_cast<uint8_t*>(w.video[0].data()), simcard::kBandTop);
      EXPECT_EQ(row.seg[0][0], 0x80);
      EXPECT_EQ(row.seg[0][1], 0x10);
    }
  }
  EXPECT_GE(played, 3);
  EXPECT_GE(black, 3);
}

// Removal: the callbacks end on their own (an input waiting for a cable
// that never sends as well), stop returns, and every later call fails.
TEST_F(Dtapi, RemovalEndsTheCallbacksAndFailsEveryCall) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "PAL"}],
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100", "connectors": [
                 {"name": "in", "kind": "sdi-in", "source": "cam"}, {"name": "wait", "kind": "sdi-in"},
                 {"name": "out", "kind": "sdi-out"}]},
              {"vendor": "test", "model": "T", "serial": "T", "connectors": [{"name": "o", "kind": "sdi-out"}]}],
    "cables": [{"from": "T/o", "to": "100/wait"}],
    "faults": [{"kind": "removal", "card": "100", "at_ms": 400}]})");
  caldre::test::Counter a, b, c;
  caldre::test::Gate played;
  Matrix in, waiting, out;
  ASSERT_EQ(in.Open(1, false, [&](DtMxFrame&) { a.Add(); }), DTAPI_OK);
  ASSERT_EQ(waiting.Open(2, false, [&](DtMxFrame&) { b.Add(); }), DTAPI_OK);
  // The output's first call holds it (and its clock) until the card is gone.
  ASSERT_EQ(out.Open(3, true, [&](DtMxFrame& f) {
              f.m_Video[0].m_Planes[0].m_pBuf[0] = 0;
              c.Add();
              played.Wait();
            }),
            DTAPI_OK);
  // The far end of "wait" runs but never sends: that input waits.
  simcard::ChannelConfig far;
  far.raster = simcard::RasterFind("PAL");
  ASSERT_EQ(rig->FindConnector("T/o")->Start(far), simcard::Result::Ok);
  ASSERT_EQ(out.process.Start(), DTAPI_OK);
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_EQ(waiting.process.Start(), DTAPI_OK);
  ASSERT_EQ(in.process.Start(), DTAPI_OK);
  while (rig->FindCard("100")->Present()) Sleep(5);
  played.Open();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(in.process.Stop(), DTAPI_E_DEVICE);
  EXPECT_EQ(waiting.process.Stop(), DTAPI_E_DEVICE);
  EXPECT_EQ(out.process.Stop(), DTAPI_E_DEVICE);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_LE(a.Get(), 11) << "400 ms of PAL: a free-running input ends with its card";
  EXPECT_EQ(b.Get(), 0);
  EXPECT_EQ(c.Get(), 1);
  EXPECT_EQ(in.process.Start(), DTAPI_E_DEVICE);
  int value = 0, sub = 0;
  EXPECT_EQ(in.device.DetectIoStd(1, value, sub), DTAPI_E_DEVICE);
  EXPECT_EQ(in.device.SetIoConfig(1, DTAPI_IOCONFIG_IOSTD, DTAPI_IOCONFIG_SDI, DTAPI_VIDSTD_625I50), DTAPI_E_DEVICE);
  DtDevice late;
  EXPECT_EQ(late.AttachToSerial(100), DTAPI_E_NO_SUCH_DEVICE);
  rig->FindConnector("T/o")->Stop();
}

// Stop waits for a callback in progress; from the callback itself it is
// refused. An input's frames count the periods lost before them.
TEST_F(Dtapi, StopWaitsForTheCallbackAndFramesCountTheirGaps) {
  auto rig = RigInstall(
      OneCard("free", "PAL", 16, R"([{"kind": "signal_loss", "connector": "100/in", "at": 10, "frames": 5}])"));
  std::atomic<bool> stopAsked{false}, inCall{false}, callDone{false};
  std::atomic<DTAPI_RESULT> fromCallback{DTAPI_OK};
  std::mutex lock;
  std::vector<int64_t> lost;
  int noFrame = 0;
  caldre::test::Counter frames;
  Matrix m;
  ASSERT_EQ(m.Open(1, false, [&](DtMxFrame& f) {
              if (f.m_Status != DTAPI_OK) {
                std::lock_guard<std::mutex> g(lock);
                ++noFrame;
                return;
              }
              {
                std::lock_guard<std::mutex> g(lock);
                lost.push_back(f.m_NumLost);
              }
              if (frames.Get() == 20) {
                fromCallback = m.process.Stop();
                inCall = true;
                while (!stopAsked) std::this_thread::yield();
                Sleep(50);  // stop must still be waiting
                callDone = true;
              }
              frames.Add();
            }),
            DTAPI_OK);
  ASSERT_EQ(m.process.Start(), DTAPI_OK);
  while (!inCall) std::this_thread::yield();
  stopAsked = true;
  EXPECT_EQ(m.process.Stop(), DTAPI_OK);
  EXPECT_TRUE(callDone) << "stop returned during the callback";
  EXPECT_EQ(fromCallback.load(), DTAPI_E_IN_CALLBACK);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(noFrame, 5);
  ASSERT_GE(lost.size(), 15u);
  for (size_t i = 0; i < lost.size(); ++i) EXPECT_EQ(lost[i], i == 10 ? 5 : 0) << i;
}

}  // namespace
