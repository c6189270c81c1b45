// The capture object over vendor lines written against the contract: the
// device choice, formats and their lists, the readers with the device
// started on the first request and closed with the last reader, the frame
// callback with its control words, properties, and the mends.
#include "testlines.h"

#include <string>

namespace dtest {
namespace {

using Scripts = std::vector<std::unique_ptr<CaptureScript>>;

CComPtr<IKXFrame> Take(IKXSource_I* source, LONGLONG* reader, LONGLONG wait = 20000000, const OLECHAR* flags = u"") {
  CComPtr<IKXFrame> f;
  EXPECT_EQ(source->SourceFrameGetByFlags(reader, &f, wait, CComBSTR(flags)), S_OK);
  return f;
}

// The contract's start and close rules, as a line built on the base's
// helpers keeps them.
TEST(CaptureContract, StartAndCloseRules) {
  CaptureScript script;
  CComPtr<KTestCapture> line(new KTestCapture(u"solo", &script));
  auto callback = [](void*, IKXFrame*, INT32, const OLECHAR*) -> HRESULT { return S_OK; };
  int owner = 0;
  EXPECT_EQ(line->Capture_Start(nullptr, &owner, nullptr), E_INVALIDARG);
  EXPECT_EQ(line->Capture_Start(nullptr, nullptr, callback), E_INVALIDARG);
  EXPECT_EQ(line->Capture_StateGet(), kDeviceClosed);
  EXPECT_EQ(line->Capture_Start(nullptr, &owner, callback), S_OK) << "a closed line is opened first";
  EXPECT_EQ(script.opens.load(), 1);
  EXPECT_EQ(line->Capture_StateGet(), kDeviceRunning);
  EXPECT_EQ(line->Capture_Start(nullptr, &owner, callback), S_FALSE);
  EXPECT_EQ(line->Capture_Close(), S_OK);
  EXPECT_EQ(line->Capture_StateGet(), kDeviceClosed);
  // What the base answers for a class that overrides only the pure operations.
  K_AUD_PROPS a{6, 96000, 24, 0};
  K_VID_PROPS v = Props(4096, 2160).vidProps;
  AudioFormatList audio;
  VideoFormatList video;
  KCaptureBase<KTestCapture>* base = line;
  EXPECT_TRUE(base->Capture_IsFormatSupported(&a));
  EXPECT_TRUE(base->Capture_IsFormatSupported(&v));
  EXPECT_FALSE(base->Capture_EnumFormats(video));
  BSTR name = nullptr;
  EXPECT_EQ(std::u16string(base->Capture_NameGet(&name)), u"solo");
  SysFreeString(name);
}

TEST(CaptureChoice, CountsNamesAndIndexes) {
  Scripts s;
  auto o = CTestCapture::Make(s, 3);
  INT n = -1;
  struct {
    INT type, count;
  } counts[] = {{0, 3}, {1, 2}, {5, 0}};
  for (auto c : counts) {
    EXPECT_EQ(o->DeviceGetCount(c.type, &n), S_OK);
    EXPECT_EQ(n, c.count) << c.type;
  }
  EXPECT_EQ(o->DeviceGetCount(0, nullptr), E_POINTER);
  struct {
    INT type, index;
    HRESULT hr;
    const char16_t* name;
    INT busy;
  } rows[] = {{1, 0, S_OK, u"<From Video>", 77}, {1, 1, S_OK, u"<No Audio>", 77}, {1, 2, kDeviceBadIndex, nullptr, 77},
              {0, 0, S_OK, u"line0", -1},        {0, 2, S_OK, u"line2", 0},       {0, 3, kDeviceBadIndex, nullptr, 77},
              {0, -1, kDeviceBadIndex, nullptr, 77}, {7, 0, E_INVALIDARG, nullptr, 77}};
  for (auto r : rows) {
    CComBSTR name;
    INT busy = 77;
    EXPECT_EQ(o->DeviceGetByIndex(r.type, r.index, &name, &busy), r.hr) << r.type << " " << r.index;
    if (r.name) EXPECT_EQ(std::u16string(name.m_str), std::u16string(r.name));
    EXPECT_EQ(busy, r.busy) << r.type << " " << r.index;
  }
}

TEST(CaptureChoice, BusyLinesAndParameters) {
  Scripts s;
  s.push_back(std::make_unique<CaptureScript>());
  s[0]->busy = 1;  // the first line is in use: the final construction takes the second
  auto o = CTestCapture::Make(s, 3);
  INT index = -1;
  CComBSTR name;
  EXPECT_EQ(o->DeviceGet(0, &index, &name), S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(o->DeviceSet(0, 0, nullptr), kDeviceBusy);
  // The selected line again: S_FALSE, and its parameters are stored.
  EXPECT_EQ(o->DeviceSet(0, 1, CComBSTR(u"mode=fast")), S_FALSE);
  EXPECT_EQ(PropGet(o, u"mode"), u"fast");
  // Parameters that do not parse change nothing.
  EXPECT_EQ(o->DeviceSet(0, 1, CComBSTR(u"'''")), E_INVALIDARG);
  EXPECT_EQ(o->DeviceSet(0, 9, nullptr), kDeviceBadIndex);
  EXPECT_EQ(o->DeviceSet(3, 0, nullptr), E_INVALIDARG);
  // An open failure leaves the previous line selected (closed).
  s[2]->openResult = E_ACCESSDENIED;
  EXPECT_EQ(o->DeviceSet(0, 2, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(o->DeviceGet(0, &index, nullptr), S_OK);
  EXPECT_EQ(index, 1);
  CComBSTR xml;
  EXPECT_EQ(o->DeviceGet(19, nullptr, &xml), S_OK);
  const std::u16string text(xml.m_str);
  EXPECT_NE(text.find(u"<device"), std::u16string::npos) << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(u"line1"), std::u16string::npos) << std::string(text.begin(), text.end());
}

TEST(CaptureChoice, NoLineSelected) {
  Scripts s;
  auto o = CTestCapture::Make(s, 0);
  INT index = 5;
  EXPECT_EQ(o->DeviceGet(0, &index, nullptr), S_OK);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(o->DeviceOpen(nullptr, nullptr), kDeviceNoneSelected);
  EXPECT_EQ(o->DeviceOpen(CComBSTR(u"video=line0"), nullptr), E_INVALIDARG);
  EXPECT_EQ(o->DeviceClose(), S_FALSE);
  LONGLONG reader = 0;
  CComPtr<IKXFrame> f;
  EXPECT_EQ(o->SourceFrameGetByFlags(&reader, &f, 0, nullptr), kDeviceNoneSelected);
}

TEST(CaptureChoice, SwitchingLinesKeepsTheRunState) {
  Scripts s;
  auto o = CTestCapture::Make(s, 3);
  // Open only: the switch opens the new line and starts nothing.
  EXPECT_EQ(o->DeviceSet(0, 1, nullptr), S_OK);
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceClosed);
  EXPECT_EQ(o->Line(1)->Capture_StateGet(), kDeviceStopped);
  // Started: the switch closes the old line and starts the new one.
  EXPECT_EQ(o->DeviceOpen(nullptr, nullptr), S_OK);
  EXPECT_EQ(o->Line(1)->Capture_StateGet(), kDeviceRunning);
  EXPECT_EQ(o->DeviceSet(0, 2, nullptr), S_OK);
  EXPECT_EQ(o->Line(1)->Capture_StateGet(), kDeviceClosed);
  EXPECT_EQ(o->Line(2)->Capture_StateGet(), kDeviceRunning);
  // DeviceOpen naming a line selects and starts it.
  EXPECT_EQ(o->DeviceOpen(CComBSTR(u"video='line0'"), nullptr), S_OK);
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceRunning);
  EXPECT_EQ(o->Line(2)->Capture_StateGet(), kDeviceClosed);
  EXPECT_EQ(o->DeviceOpen(CComBSTR(u"video=nothing"), nullptr), E_INVALIDARG);
  EXPECT_EQ(o->DeviceClose(), S_OK);
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceClosed);
  // A failing start is reported as "nothing selected".
  s[0]->openResult = E_FAIL;
  EXPECT_EQ(o->DeviceOpen(nullptr, nullptr), kDeviceNoneSelected);
}

TEST(CaptureChoice, TheAudioChoiceReachesTheDeviceAndTheFrames) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  const K_AV_PROPS withAudio = Props(64, 8, 2);
  EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &withAudio.audProps), S_OK);
  EXPECT_EQ(o->DeviceSet(1, 1, nullptr), S_OK);
  EXPECT_EQ(o->DeviceSet(1, 2, nullptr), kDeviceBadIndex);
  EXPECT_EQ(s[0]->propsSeen.back(), std::make_pair(std::u16string(u"_audio_enabled_"), std::u16string(u"false")));
  // (The format set above started the open line; a running line keeps
  // what it was started with, so start it afresh.)
  o->DeviceClose();
  EXPECT_EQ(o->DeviceOpen(CComBSTR(u"audio_enabled=false"), nullptr), S_OK);
  EXPECT_EQ(s[0]->lastWanted.audProps.nChannels, -1);
  LONGLONG reader = 0;
  o->SourceFrameGetByFlags(&reader, nullptr, 0, nullptr);
  o->Line(0)->Emit(MakeFrame(1, 0, Props(64, 8, 2)));
  EXPECT_EQ(AudioChannelsOf(Take(o, &reader)), 0) << "audio removed while the choice is off";
  // A restart of the framework's own (a format change) keeps the choice.
  s[0]->format = Props(64, 8, 2);
  K_VID_PROPS other = Props(128, 16).vidProps;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Input, &other), S_OK);
  EXPECT_EQ(s[0]->starts.load(), 3);
  EXPECT_EQ(s[0]->lastWanted.audProps.nChannels, -1);
  o->Line(0)->Emit(MakeFrame(2, 0, Props(64, 8, 2)));
  EXPECT_EQ(AudioChannelsOf(Take(o, &reader)), 0);
  // The client's DeviceOpen with an empty configuration switches it on again.
  o->DeviceClose();
  EXPECT_EQ(o->DeviceOpen(CComBSTR(u""), nullptr), S_OK);
  EXPECT_EQ(s[0]->lastWanted.audProps.nChannels, 2);
  o->Line(0)->Emit(MakeFrame(3, 0, Props(64, 8, 2)));
  EXPECT_EQ(AudioChannelsOf(Take(o, &reader)), 2);
  INT index = -1;
  CComBSTR name;
  EXPECT_EQ(o->DeviceGet(1, &index, &name), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(std::u16string(name.m_str), u"<From Video>");
}

TEST(CaptureFormat, SetsByKind) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  K_VID_PROPS v = Props(1920, 1080).vidProps;
  K_AUD_PROPS a{2, 48000, 16, 0};
  EXPECT_EQ(o->FormatVideoSet(eKFT_Output, &v), E_INVALIDARG);
  EXPECT_EQ(o->FormatVideoSet(static_cast<eKFormatType>(4), &v), E_INVALIDARG);
  EXPECT_EQ(o->FormatAudioSet(eKFT_Override, &a), E_INVALIDARG);
  EXPECT_EQ(o->FormatAudioGet(eKFT_Override, &a, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(o->FormatAudioSet(eKFT_Output, &a), E_INVALIDARG);
  // Pixel formats of a conversion: NV12 only on the GPU pipeline.
  K_VID_PROPS nv12 = v;
  nv12.fccType = eKXCC_NV12;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Convert, &nv12), VFW_E_TYPE_NOT_ACCEPTED);
  K_VID_PROPS odd = v;
  odd.fccType = static_cast<eKXCC>(0x12345678);
  EXPECT_EQ(o->FormatVideoSet(eKFT_Override, &odd), VFW_E_TYPE_NOT_ACCEPTED);
  // SD/HD swap of the stored conversion pixel format.
  struct {
    UINT32 stored;
    eKVideoFormat format;
    int width, height;
    UINT32 given, want;
  } swaps[] = {{eKXCC_HDYC, eKVF_PAL, 720, 576, 0, eKXCC_UYVY},
               {eKXCC_UYVY, eKVF_HD1080_50i, 1920, 1080, 0, eKXCC_HDYC},
               {eKXCC_UYVY, eKVF_HD1080_50i, 1920, 1080, eKXCC_YUY2, eKXCC_YUY2}};
  for (auto c : swaps) {
    K_VID_PROPS first = Props(320, 240).vidProps;
    first.fccType = static_cast<eKXCC>(c.stored);
    o->FormatVideoSet(eKFT_Convert, &first);
    K_VID_PROPS next = Props(c.width, c.height).vidProps;
    next.eVideoFormat = c.format;
    next.fccType = static_cast<eKXCC>(c.given);
    EXPECT_EQ(o->FormatVideoSet(eKFT_Convert, &next), S_OK);
    K_VID_PROPS got{};
    o->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
    EXPECT_EQ(got.fccType, c.want) << c.width;
  }
  K_VID_PROPS rgb = Props(1920, 1080).vidProps;
  rgb.fccType = eKXCC_RGB32;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Convert, &rgb), S_OK);
  K_VID_PROPS got{};
  o->FormatVideoGet(eKFT_Convert, &got, nullptr, nullptr);
  EXPECT_EQ(got.nHeight, -1080);
}

TEST(CaptureFormat, InputSetsAskTheDeviceAndRestartOnlyOnAChange) {
  Scripts s;
  s.push_back(std::make_unique<CaptureScript>());
  s[0]->videoAccept = [](const K_VID_PROPS& v) { return v.nHeight != 100 && v.nHeight != -100; };
  s[0]->audioAccept = [](const K_AUD_PROPS& a) { return a.nSamplesPerSec == 48000 || a.nSamplesPerSec == 0; };
  auto o = CTestCapture::Make(s, 1);
  K_VID_PROPS v = Props(720, 576).vidProps;
  v.eVideoFormat = eKVF_PAL;
  s[0]->format.vidProps = v;
  // Set on a closed line: nothing happens at the device.
  o->DeviceClose();
  EXPECT_EQ(o->FormatVideoSet(eKFT_Input, &v), S_OK);
  EXPECT_EQ(s[0]->starts.load(), 0);
  EXPECT_EQ(o->DeviceOpen(nullptr, nullptr), S_OK);
  EXPECT_EQ(s[0]->starts.load(), 1);
  // The same format again: S_FALSE, no restart.
  EXPECT_EQ(o->FormatVideoSet(eKFT_Input, &v), S_FALSE);
  EXPECT_EQ(s[0]->starts.load(), 1);
  // A refused format: nothing stored.
  K_VID_PROPS refused = Props(200, 100).vidProps;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Input, &refused), VFW_E_TYPE_NOT_ACCEPTED);
  K_VID_PROPS got{};
  EXPECT_EQ(o->FormatVideoGet(eKFT_Input, &got, nullptr, nullptr), S_OK);
  EXPECT_EQ(got.nWidth, 720);
  // Another format: the running line restarts with it.
  K_VID_PROPS wider = Props(1920, 1080).vidProps;
  wider.eVideoFormat = eKVF_HD1080_50i;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Input, &wider), S_OK);
  EXPECT_EQ(s[0]->starts.load(), 2);
  EXPECT_EQ(s[0]->lastWanted.vidProps.nWidth, 1920);
  // A restart that fails puts the old format back.
  s[0]->openResult = E_FAIL;
  K_VID_PROPS third = Props(1280, 720).vidProps;
  third.eVideoFormat = eKVF_HD720_50p;
  EXPECT_EQ(o->FormatVideoSet(eKFT_Input, &third), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(o->FormatVideoGet(eKFT_Input, &got, nullptr, nullptr), S_OK);
  EXPECT_EQ(got.nWidth, 1920);
  s[0]->openResult = S_OK;
  // Audio: the device refuses 44100 (S_FALSE, nothing stored).
  K_AUD_PROPS a44{2, 44100, 16, 0};
  EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &a44), S_FALSE);
  K_AUD_PROPS a48{2, 48000, 16, 0};
  EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &a48), S_OK);
  EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &a48), S_FALSE);
  K_AUD_PROPS partial{0, 0, 32, 0};
  EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &partial), S_OK);
  K_AUD_PROPS stored{};
  EXPECT_EQ(o->FormatAudioGet(eKFT_Input, &stored, nullptr, nullptr), S_OK);
  EXPECT_EQ(stored.nChannels, 2);
  EXPECT_EQ(stored.nBitsPerSample, 32);
  K_AUD_PROPS off{-1, 0, 0, 0};
  EXPECT_EQ(o->FormatAudioSet(eKFT_Input, &off), S_OK);
  EXPECT_EQ(o->FormatAudioGet(eKFT_Input, &stored, nullptr, nullptr), S_OK) << "disabled audio is a valid answer";
}

TEST(CaptureFormat, ListsFromTheDeviceOrTheCandidates) {
  Scripts s;
  auto none = CTestCapture::Make(s, 0);
  INT n = 0;
  EXPECT_EQ(none->FormatVideoGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 95);
  EXPECT_EQ(none->FormatAudioGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 191);
  EXPECT_EQ(none->FormatAudioGetCount(static_cast<eKFormatType>(-1), &n), E_INVALIDARG);

  Scripts s2;
  s2.push_back(std::make_unique<CaptureScript>());
  s2[0]->audioAccept = [](const K_AUD_PROPS& a) { return a.nSamplesPerSec == 48000; };
  s2[0]->videoAccept = [](const K_VID_PROPS& v) { return v.eVideoFormat != eKVF_Disabled; };
  auto o = CTestCapture::Make(s2, 1);
  EXPECT_EQ(o->FormatAudioGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 27);  // 3 depths x 9 channel counts at 48000
  EXPECT_EQ(o->FormatAudioGetCount(eKFT_Convert, &n), S_OK);
  EXPECT_EQ(n, 191) << "the other kinds never ask the device";
  EXPECT_EQ(o->FormatVideoGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 94);
  K_VID_PROPS v{};
  CComBSTR name;
  EXPECT_EQ(o->FormatVideoGetByIndex(eKFT_Input, 94, &v, &name), S_FALSE);
  EXPECT_EQ(o->FormatVideoGetByIndex(eKFT_Input, 3, &v, &name), S_OK);
  EXPECT_TRUE(name.Length() > 0);
  // A device that lists its own formats: the list holds exactly what it
  // gives on every query (it was handed over empty).
  s2[0]->audioListAppend = 4;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(o->FormatAudioGetCount(eKFT_Input, &n), S_OK);
    EXPECT_EQ(n, 4);
  }
  s2[0]->audioListAppend = 0;
  EXPECT_EQ(o->FormatAudioGetCount(eKFT_Input, &n), S_OK);
  EXPECT_EQ(n, 0);
}

TEST(CaptureReaders, StartWithTheFirstRequestStopWithTheLastReader) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  LONGLONG a = 0, b = 0;
  CComPtr<IKXFrame> f;
  EXPECT_EQ(o->SourceFrameGetByFlags(&a, &f, 0, CComBSTR(u"buffers=2")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceRunning);
  EXPECT_EQ(o->SourceFrameGetByFlags(&b, nullptr, 0, nullptr), S_OK);
  for (int n = 1; n <= 4; ++n) o->Line(0)->Emit(MakeFrame(n));
  // Reader a holds two frames (the oldest went), reader b four.
  CComPtr<IKXFrame> first = Take(o, &a);
  EXPECT_EQ(NumberOf(first), 3);
  EXPECT_EQ(FlagsOf(first) & 0x81, 0x81) << "a reader's first frame, after drops: break and skipped";
  EXPECT_EQ(NumberOf(Take(o, &a)), 4);
  CComPtr<IKXFrame> newest = Take(o, &b, 0, u"flush_reader");
  EXPECT_EQ(NumberOf(newest), 4);
  EXPECT_EQ(PropGet(o, u"stat::pull.readers"), u"2");
  EXPECT_EQ(o->SourceFrameGetByFlags(&a, nullptr, 0, CComBSTR(u"remove_reader")), S_FALSE);
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceRunning);
  EXPECT_EQ(o->SourceFrameGetByFlags(&b, nullptr, 0, CComBSTR(u"remove_reader")), S_OK);
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceClosed) << "the last reader closes the line";
  LONGLONG unknown = 12345;
  EXPECT_EQ(o->SourceFrameGetByFlags(&unknown, &f, 0, nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  LONGLONG c = 0;
  o->SourceFrameGetByFlags(&c, &f, 0, nullptr);
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceRunning) << "a new reader starts it again";
}

// One synchronous reader (the put waits for its room) sees every frame; two
// plain readers on their own threads see increasing numbers up to the last,
// and what they miss is what the put counted as dropped.
TEST(CaptureReaders, ReadersOnTheirOwnThreadsTakeFramesInOrder) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  PropSet(o, u"pull_mode.put_wait", u"1");
  PropSet(o, u"pull_mode.wait_till_get", u"5000");
  constexpr int kReaders = 3, kFrames = 200;
  std::vector<LONGLONG> ids(kReaders, 0);
  ASSERT_EQ(o->SourceFrameGetByFlags(&ids[0], nullptr, 0, CComBSTR(u"sync_reader buffers=2")), S_OK);
  for (int r = 1; r < kReaders; ++r) ASSERT_EQ(o->SourceFrameGetByFlags(&ids[r], nullptr, 0, CComBSTR(u"buffers=4")), S_OK);
  std::vector<std::vector<int>> seen(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      while (seen[r].empty() || seen[r].back() < kFrames - 1) {
        CComPtr<IKXFrame> f;
        if (o->SourceFrameGetByFlags(&ids[r], &f, 50000000, nullptr) != S_OK) break;  // 5 s: never hangs
        seen[r].push_back(NumberOf(f));
      }
    });
  ASSERT_EQ(o->DeviceOpen(nullptr, nullptr), S_OK);
  for (int n = 0; n < kFrames; ++n) o->Line(0)->Emit(MakeFrame(n));
  for (auto& t : threads) t.join();
  std::vector<int> all(kFrames);
  for (int n = 0; n < kFrames; ++n) all[n] = n;
  EXPECT_EQ(seen[0], all) << "the synchronous reader";
  int missed = 0;
  for (int r = 1; r < kReaders; ++r) {
    ASSERT_FALSE(seen[r].empty());
    EXPECT_EQ(seen[r].back(), kFrames - 1);
    for (size_t i = 1; i < seen[r].size(); ++i) ASSERT_LT(seen[r][i - 1], seen[r][i]) << "reader " << r;
    missed += kFrames - static_cast<int>(seen[r].size());
  }
  const std::u16string dropped = PropGet(o, u"stat::pull.frames_dropped");
  EXPECT_EQ(dropped.empty() ? 0 : std::stoi(std::string(dropped.begin(), dropped.end())), missed);
}

// Mend: a get without limit (-1) waits for a frame (the design gave up
// after a second); the reader's removal ends it.
TEST(CaptureReaders, AGetWithoutLimitWaitsUntilTheReaderGoes) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  LONGLONG id = 0;
  ASSERT_EQ(o->SourceFrameGetByFlags(&id, nullptr, 0, nullptr), S_OK);
  caldre::test::Counter ended;
  std::atomic<HRESULT> result{S_OK};
  std::thread reader([&] {
    CComPtr<IKXFrame> f;
    LONGLONG mine = id;
    result = o->SourceFrameGetByFlags(&mine, &f, -1, nullptr);
    ended.Add();
  });
  EXPECT_FALSE(ended.WaitFor(1, 2)) << "still waiting after two seconds";
  LONGLONG gone = id;
  o->SourceFrameGetByFlags(&gone, nullptr, 0, CComBSTR(u"remove_reader"));
  EXPECT_TRUE(ended.WaitFor(1));
  reader.join();
  EXPECT_EQ(result.load(), E_ABORT);
}

// Mend: with "pull_mode.put_wait" above 0 a put without readers waits for
// one; the last reader's removal closes the line, whose close joins the very
// thread that waits. The close releases the waiting put first.
TEST(CaptureReaders, TheLastReaderLeavingDoesNotHangOnAWaitingPut) {
  Scripts s;
  s.push_back(std::make_unique<CaptureScript>());
  s[0]->autoFrames = 1000000;
  auto o = CTestCapture::Make(s, 1);
  PropSet(o, u"pull_mode.put_wait", u"2");
  LONGLONG id = 0;
  CComPtr<IKXFrame> f;
  ASSERT_EQ(o->SourceFrameGetByFlags(&id, &f, -1, nullptr), S_OK);
  std::atomic<bool> done{false};
  std::thread remover([&] {
    o->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    done = true;
  });
  remover.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(o->Line(0)->Capture_StateGet(), kDeviceClosed);
}

TEST(CaptureCallback, ControlWordsAndTheFrameFormat) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  LONGLONG id = 0;
  o->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"buffers=8"));
  ASSERT_EQ(o->DeviceOpen(nullptr, nullptr), S_OK);
  KTestCapture* line = o->Line(0);
  // The first frame sets the output format; a second size does not; the
  // control word does.
  line->Emit(MakeFrame(1, 0, Props(64, 8)));
  line->Emit(MakeFrame(2, 0, Props(96, 8)));
  K_VID_PROPS out{};
  o->FormatVideoGet(eKFT_Output, &out, nullptr, nullptr);
  EXPECT_EQ(out.nWidth, 64);
  line->Emit(MakeFrame(3, 0, Props(96, 8)), u"__force_update_frameformat_(ndi)__");
  o->FormatVideoGet(eKFT_Output, &out, nullptr, nullptr);
  EXPECT_EQ(out.nWidth, 96);
  // A notice (null frame with any text) does nothing.
  EXPECT_EQ(line->Emit(nullptr, u"signal lost"), S_OK);
  // Mend: the flush empties the queues and wakes the readers, and the
  // source keeps taking frames: the next one comes marked as a break.
  EXPECT_EQ(line->Emit(MakeFrame(4), u"__FLUSH_BUFFER__"), S_OK);
  CComPtr<IKXFrame> f;
  EXPECT_EQ(o->SourceFrameGetByFlags(&id, &f, 0, nullptr), E_ABORT) << "the flush is reported once";
  line->Emit(MakeFrame(5));
  line->Emit(MakeFrame(6));
  CComPtr<IKXFrame> next = Take(o, &id);
  EXPECT_EQ(NumberOf(next), 5);
  EXPECT_EQ(FlagsOf(next) & 0x31, eKFF_Break);
  EXPECT_EQ(NumberOf(Take(o, &id)), 6);
  // Mend: the format the frames bring stays apart from the client's request.
  K_VID_PROPS in{};
  o->FormatVideoGet(eKFT_Input, &in, nullptr, nullptr);
  EXPECT_EQ(in.nWidth, 0) << "the request was never set";
  // A restart lets the next frame fix the output format again.
  o->DeviceClose();
  o->DeviceOpen(nullptr, nullptr);
  line->Emit(MakeFrame(7, 0, Props(32, 8)));
  o->FormatVideoGet(eKFT_Output, &out, nullptr, nullptr);
  EXPECT_EQ(out.nWidth, 32);
}

// A synchronous reader that stops taking holds the put back (two thirds of
// a frame each time) until its drops since the last take reach
// "pull_mode.cycles_before_disconnect"; from then on puts pass at once.
// Every taken frame carries the source's stamps.
TEST(CaptureReaders, ASyncReaderThatStopsTakingIsWaitedForUntilItsDropsReach15) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  LONGLONG id = 0;
  ASSERT_EQ(o->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader")), S_OK);
  ASSERT_EQ(o->DeviceOpen(nullptr, nullptr), S_OK);
  for (int n = 0; n < 24; ++n) o->Line(0)->Emit(MakeFrame(n));
  EXPECT_EQ(PropGet(o, u"stat::pull.sync_timeout"), u"16") << "puts 2 to 17 waited (drops -1 to 14)";
  EXPECT_EQ(PropGet(o, u"stat::pull.frames_dropped"), u"23");
  CComPtr<IKXFrame> f = Take(o, &id);
  EXPECT_EQ(NumberOf(f), 23);
  for (const OLECHAR* stamp : {u"AFPT", u"WAIT", u"_reader_deq_"}) {
    INT size = -2;
    StoreValueGet(f, stamp, &size, 0);
    EXPECT_EQ(size, 0) << "stamped: " << std::string(stamp, stamp + 4);  // -1 when missing
  }
  EXPECT_EQ(StoreValueGet(f, u"_reader_deq_", nullptr, -1), 0);
}

// Mend: data-only frames do not count against a reader's bound, but a
// reader that stops taking holds at most kReaderDataOnlyLimit of them.
TEST(CaptureReaders, DataOnlyFramesAreBoundedToo) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  LONGLONG id = 0;
  o->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"buffers=2"));
  ASSERT_EQ(o->DeviceOpen(nullptr, nullptr), S_OK);
  K_AV_PROPS none{};
  for (int n = 0; n < kReaderDataOnlyLimit + 40; ++n) o->Line(0)->Emit(MakeFrame(n, 0, none));
  EXPECT_EQ(PropGet(o, u"stat::pull.buffers"), u"64.0");  // kReaderDataOnlyLimit
  CComPtr<IKXFrame> f = Take(o, &id, 0, u"get_events");
  EXPECT_EQ(NumberOf(f), 40) << "the oldest went first";
}

TEST(CaptureProps, ChangesReachTheDevice) {
  Scripts s;
  auto o = CTestCapture::Make(s, 1);
  EXPECT_EQ(PropSet(o, u"gain", u"3"), S_OK);
  EXPECT_EQ(PropSet(o, u"gain", u"3"), S_FALSE);
  EXPECT_EQ(PropSet(o, u"gain", u""), S_OK);
  EXPECT_EQ(PropSet(o, u"gain", u""), S_OK) << "an empty value always reaches the device";
  PropSet(o, u"runtime::some_flag", u"1");
  std::vector<std::u16string> names;
  for (auto& p : s[0]->propsSeen) names.push_back(p.first);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"gain", u"gain", u"gain"}));
  s[0]->propsResult = E_ACCESSDENIED;
  EXPECT_EQ(PropSet(o, u"gain", u"5"), E_ACCESSDENIED);
  EXPECT_EQ(PropGet(o, u"gain"), u"5") << "the tree keeps the value";
}

}  // namespace
}  // namespace dtest
