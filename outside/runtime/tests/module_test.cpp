// The runtime module loaded as the system loads it: through a manifest
// beside the test program and CoCreateInstance, and through the framework's
// KXFactoryGet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include <atlbase.h>
#include <objbase.h>
#include <oleauto.h>

#include <runtime/runtimeobj.h>
#include "alloccount.h"
#include "fakeframe.h"
#include "propsstub.h"
#include "testsupport.h"
#include "tone.h"
#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/transport.h>


namespace {

class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void SetUp() override {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXFactory),
                                     reinterpret_cast<void**>(&factory_)));
  }
  CComPtr<IKXFactory> factory_;

  CComPtr<IUnknown> Packet() {
    CComQIPtr<IKXBuffersAllocator> alloc(factory_);
    K_STREAM_INFO stream{};
    K_PACKET_INFO info{};
    CComPtr<IUnknown> packet;
    EXPECT_EQ(S_OK, alloc->KXBufferAllocPacket(&stream, &info, &packet));
    return packet;
  }

  CComPtr<IKXFrame> Make(eKXCC fcc, int w, int h, int channels = 0, int samples = 0, const BYTE* audio = nullptr) {
    K_AV_PROPS p{};
    p.vidProps.fccType = fcc;
    p.vidProps.nWidth = w;
    p.vidProps.nHeight = h;
    p.vidProps.dblRate = 25;
    p.audProps = {channels, channels ? 48000 : 0, channels ? 16 : 0, 0};
    CComPtr<IKXFrame> f;
    EXPECT_EQ(S_OK, factory_->KXFrameCreateFromMem(&p, nullptr, samples, audio, &f, nullptr));
    return f;
  }
};

std::vector<BYTE> VideoOf(IKXFrame* f) {
  INT cb = 0;
  BYTE* p = nullptr;
  f->KXVideoGetBytes(&cb, &p);
  return std::vector<BYTE>(p, p + cb);
}

// Luma of pixel x of a UYVY row.
// ASCII of a wide text, for failure messages.
std::string N(const char16_t* s) {
  std::string r;
  for (; *s; ++s) r += *s < 0x80 ? static_cast<char>(*s) : '?';
  return r;
}

int LumaUYVY(IKXFrame* f, int x, int y) {
  K_AV_PROPS p{};
  f->KXAVPropsGet(&p, nullptr);
  BYTE* b = nullptr;
  f->KXVideoGetBytes(nullptr, &b);
  return b[y * p.vidProps.nRowBytes + (x / 2) * 4 + 1 + 2 * (x % 2)];
}

}  // namespace

TEST_F(ModuleTest, OneRuntimeObjectPerProcess) {
  CComPtr<IKXFactory> other;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXFactory),
                                   reinterpret_cast<void**>(&other)));
  EXPECT_TRUE(CComPtr<IUnknown>(factory_).IsEqualObject(other));
  // What the framework's modules get is that object too.
  IKXFactory* runtime = KXFactoryGet();
  ASSERT_NE(nullptr, runtime);
  EXPECT_TRUE(CComPtr<IUnknown>(runtime).IsEqualObject(factory_));
  DWORD pid = 0;
  EXPECT_EQ(S_OK, runtime->KXGetProcessID(&pid));
  EXPECT_EQ(static_cast<DWORD>(getpid()), pid);
  // It answers the interfaces the framework asks of it.
  for (const IID* iid : {&__uuidof(IKXConfig), &__uuidof(IKXSideData), &__uuidof(IKSenders), &__uuidof(IKProps),
                         &__uuidof(IKXProps), &__uuidof(IKXBuffersAllocator), &__uuidof(IKXFrameService_I)}) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(S_OK, factory_->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
  }
  CComPtr<IKXConverter> conv;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXConverter),
                                   reinterpret_cast<void**>(&conv)));
}

TEST_F(ModuleTest, FramesAnswerTheirInterfaces) {
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 64, 16, 2, 480);
  ASSERT_TRUE(f);
  for (const IID* iid : {&__uuidof(IKFrame), &__uuidof(IKFrame_I), &__uuidof(IKXSideData), &__uuidof(IKXFrameGPU),
                         &__uuidof(IKXBuffer)}) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(S_OK, f->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
  }
  CComQIPtr<IKFrame_I> fi(f);
  K_TIME t{};
  t.rtStartTime = 10;
  t.rtEndTime = 400010;
  ASSERT_EQ(S_OK, fi->FrameTimeSet(&t));
  K_TIME got{};
  K_AV_PROPS props{};
  INT cbAudio = 0, cbVideo = 0;
  BYTE *audio = nullptr, *video = nullptr;
  ASSERT_EQ(S_OK, fi->FrameAllGet(&got, &props, &cbAudio, &audio, &cbVideo, &video));
  EXPECT_EQ(400010, got.rtEndTime);
  EXPECT_EQ(480 * 2 * 2, cbAudio);  // bytes
  EXPECT_EQ(64 * 2 * 16, cbVideo);
  EXPECT_NE(nullptr, audio);
  BYTE* pointer = nullptr;
  ASSERT_EQ(S_OK, fi->FrameVideoPointerGet(&pointer));
  EXPECT_EQ(video, pointer);
  // The internal frame takes an audio block in its format, under either
  // name; no data is silence.
  std::vector<int16_t> block(2 * 100, 1234);
  ASSERT_EQ(S_OK, fi->FrameAudioReplace(static_cast<INT>(block.size() * 2), reinterpret_cast<BYTE*>(block.data())));
  INT samples = 0;
  ASSERT_EQ(S_OK, fi->FrameAllGet(nullptr, nullptr, &cbAudio, &audio, nullptr, nullptr));
  f->KXAVPropsGet(nullptr, &samples);
  EXPECT_EQ(400, cbAudio);
  EXPECT_EQ(100, samples);
  EXPECT_EQ(1234, reinterpret_cast<int16_t*>(audio)[199]);
  ASSERT_EQ(S_OK, fi->FrameAudioBytesSet(40, nullptr));
  ASSERT_EQ(S_OK, fi->FrameAllGet(nullptr, nullptr, &cbAudio, &audio, nullptr, nullptr));
  EXPECT_EQ(40, cbAudio);
  EXPECT_EQ(0, reinterpret_cast<int16_t*>(audio)[19]);
  // FOURCC items of IKFrame are the named items of the side data.
  constexpr DWORD kC608 = 'C' | '6' << 8 | '0' << 16 | '8' << 24;  // "C608" in memory order
  ASSERT_EQ(S_OK, fi->FrameDataSet(kC608, 3, reinterpret_cast<const BYTE*>("cc1")));
  INT cb = 0;
  LONGLONG v = 0;
  ASSERT_EQ(S_OK, f->KXDataGet(CComBSTR(u"C608"), &cb, &v));
  EXPECT_EQ(3, cb);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(v), "cc1", 3));
  EXPECT_EQ(S_OK, fi->FrameDataSet(kC608, -1, nullptr));
  EXPECT_EQ(S_FALSE, f->KXDataGet(CComBSTR(u"C608"), &cb, &v));
  // Reserved slots answer E_NOTIMPL.
  EXPECT_EQ(E_NOTIMPL, f->KXReserved25());
  EXPECT_EQ(E_NOTIMPL, f->KXReserved43());
}

TEST_F(ModuleTest, SideDataThroughTheInterfaces) {
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 16, 2);
  const char blob[] = "0123456789";
  ASSERT_EQ(S_OK, f->KXDataSet(CComBSTR(u"v_hdr"), 10, reinterpret_cast<LONGLONG>(blob)));
  ASSERT_EQ(S_OK, f->KXDataSet(CComBSTR(u"__crtm_"), 0, 1234567));
  ASSERT_EQ(S_OK, f->KXStrSet(CComBSTR(u"v_colors"), CComBSTR(u"bt709")));
  CComPtr<IKXFrame> obj = Make(eKXCC_UYVY, 2, 2);
  ASSERT_EQ(S_OK, f->KXObjSet(CComBSTR(u"mask"), obj));
  // A missing name leaves the outputs alone.
  INT cb = 77;
  LONGLONG v = 88;
  EXPECT_EQ(S_FALSE, f->KXDataGet(CComBSTR(u"nothing"), &cb, &v));
  EXPECT_EQ(77, cb);
  EXPECT_EQ(88, v);
  // Reading by index runs until the call fails.
  std::vector<std::u16string> names;
  for (INT i = 0;; ++i) {
    CComBSTR n;
    if (f->KXDataGetByIndex(i, &n, nullptr, nullptr) != S_OK) break;
    names.emplace_back(n.m_str);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"v_hdr", u"__crtm_"}), names);
  CComBSTR s;
  ASSERT_EQ(S_OK, f->KXStrGet(CComBSTR(u"v_colors"), &s));
  EXPECT_EQ(std::u16string(u"bt709"), std::u16string(s.m_str));
  CComPtr<IUnknown> back;
  ASSERT_EQ(S_OK, f->KXObjGet(CComBSTR(u"mask"), &back, FALSE));
  EXPECT_TRUE(back.IsEqualObject(obj));
  // Clones of the full kind carry all three.
  CComPtr<IKXFrame> c;
  ASSERT_EQ(S_OK, f->KXClone(&c, eKFC_Full, eKXCC_Default));
  back.Release();
  EXPECT_EQ(S_OK, c->KXObjGet(CComBSTR(u"mask"), &back, FALSE));
  EXPECT_EQ(S_OK, c->KXDataGet(CComBSTR(u"v_hdr"), &cb, &v));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(v), blob, 10));
  // Saved data blocks load into another frame and are freed with
  // CoTaskMemFree.
  INT cbBlock = 0;
  BYTE* pBlock = nullptr;
  ASSERT_EQ(S_OK, f->KXSave(eKFC_Data, &cbBlock, &pBlock));
  CComPtr<IKXFrame> g = Make(eKXCC_UYVY, 16, 2);
  EXPECT_EQ(S_OK, g->KXLoad(eKFC_Data, cbBlock, pBlock));
  EXPECT_EQ(E_INVALIDARG, g->KXLoad(eKFC_Data, cbBlock - 1, pBlock));
  CoTaskMemFree(pBlock);
  EXPECT_EQ(S_OK, g->KXDataGet(CComBSTR(u"__crtm_"), &cb, &v));
  EXPECT_EQ(1234567, v);
}

TEST_F(ModuleTest, ProcessWideSideDataAndUsageEvents) {
  CComQIPtr<IKXSideData> sd(factory_);
  CComQIPtr<IKProps> props(factory_);
  ASSERT_TRUE(sd && props);
  ASSERT_EQ(S_OK, sd->KXDataSet(CComBSTR(u"file.open"), 0, 3));
  // Another module's view of the runtime object sees the same value.
  CComPtr<IKXSideData> other;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXSideData),
                                   reinterpret_cast<void**>(&other)));
  INT cb = -1;
  LONGLONG v = 0;
  ASSERT_EQ(S_OK, other->KXDataGet(CComBSTR(u"file.open"), &cb, &v));
  EXPECT_EQ(3, v);
  EXPECT_EQ(S_OK, other->KXDataSet(CComBSTR(u"file.open"), -1, 0));
  EXPECT_EQ(S_FALSE, sd->KXDataGet(CComBSTR(u"file.open"), &cb, &v));
  // The runtime object is local to this process by its "_process_pid_".
  ASSERT_EQ(S_OK, sd->KXDataGet(CComBSTR(u"_process_pid_"), &cb, &v));
  EXPECT_EQ(getpid(), v);

  CComBSTR before;
  ASSERT_EQ(S_OK, props->PropsGet(CComBSTR(u"usage_events.count"), &before));
  const int n0 = std::stoi(std::string(before.m_str, before.m_str + before.Length()));
  for (int i = 0; i < 300; ++i) {
    const std::u16string rec = u"action='openfailed_mp4' label='l" + std::u16string(1, u'0' + i % 10) +
                               u"' category='Feature' ";
    ASSERT_EQ(S_OK, sd->KXStrSet(CComBSTR(u"__KV_ANALYTICS_EVENT__"), CComBSTR(rec.c_str())));
  }
  CComBSTR count, last;
  ASSERT_EQ(S_OK, props->PropsGet(CComBSTR(u"usage_events.count"), &count));
  EXPECT_EQ(std::to_string(n0 + 300), std::string(count.m_str, count.m_str + count.Length()));
  ASSERT_EQ(S_OK, props->PropsGet(CComBSTR(u"usage_events.last"), &last));
  EXPECT_EQ(std::u16string(u"category='Feature' action='openfailed_mp4' label='l9' value=''"),
            std::u16string(last.m_str));
  CComBSTR rec;
  ASSERT_EQ(S_OK, sd->KXStrGet(CComBSTR(u"__KV_ANALYTICS_EVENT__"), &rec));
}

TEST_F(ModuleTest, RuntimeProperties) {
  CComQIPtr<IKXProps> props(factory_);
  struct Case {
    const char16_t* name;
    const char16_t* set;  // null: only read
    HRESULT setResult;
    const char16_t* expect;  // null: no value
  } cases[] = {
      {u"gpu_pipeline", nullptr, S_OK, u"false"},
      {u"gpu_supported", nullptr, S_OK, u"true"},  // the software Direct3D 11 device
      {u"gpu_pipeline", u"true", S_OK, u"true"},
      {u"process_id", u"1", E_ACCESSDENIED, nullptr},
      // A name nothing holds reads S_FALSE and no value, not a failure.
      {u"no_such_name", nullptr, S_OK, nullptr},
      {u"custom.switch", u"on", S_OK, u"on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    if (c.set) {
      EXPECT_EQ(c.setResult, props->PropsSet(CComBSTR(c.name), CComBSTR(c.set)));
    }
    CComBSTR v;
    const HRESULT hr = props->PropsGet(CComBSTR(c.name), &v);
    if (c.expect) {
      ASSERT_EQ(S_OK, hr);
      EXPECT_EQ(std::u16string(c.expect), std::u16string(v.m_str ? v.m_str : u""));
    } else if (std::u16string(c.name) != u"process_id") {
      EXPECT_EQ(S_FALSE, hr);
      EXPECT_EQ(v.m_str, nullptr);
    }
  }
  CComBSTR pid;
  ASSERT_EQ(S_OK, props->PropsGet(CComBSTR(u"process_id"), &pid));
  EXPECT_EQ(std::to_string(getpid()), std::string(pid.m_str, pid.m_str + pid.Length()));
  EXPECT_TRUE(RuntimePropBoolGet(u"gpu_pipeline", false));
  props->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"false"));
}

// One property is read without copying the others: with 200 values of 16 k
// characters, reading one allocates less than twice its own size (the text
// handed out included), whatever the letter case of its name.
TEST_F(ModuleTest, ReadingOnePropertyCopiesOnlyItsValue) {
  CComQIPtr<IKProps> props(factory_);
  const std::u16string big(16 * 1024, u'v');
  const CComBSTR value(big);
  for (int i = 0; i < 200; ++i) {
    std::u16string name = u"big.value" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                          caldre::Utf8ToUtf16(std::to_string(i));
    ASSERT_EQ(S_OK, props->PropsSet(CComBSTR(name), value));
  }
  const CComBSTR name(u"BIG.VALUEu150");  // set as "big.valueU150"
  for (int round = 0; round < 2; ++round) {
    CComBSTR got;
    const std::size_t before = caldre::test::ThreadAllocations().bytes;
    const HRESULT hr = props->PropsGet(name, &got);
    const std::size_t counted = caldre::test::ThreadAllocations().bytes - before;
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(got.Length(), big.size());
    EXPECT_LT(counted + got.ByteLength(), 2 * big.size() * sizeof(char16_t)) << "copied " << counted << " bytes";
  }
  // The whole store as one list: made once, the size of the list.
  CComBSTR all;
  const CComBSTR everything(u"");
  const std::size_t before = caldre::test::ThreadAllocations().bytes;
  const HRESULT listed = props->PropsGet(everything, &all);
  const std::size_t counted = caldre::test::ThreadAllocations().bytes - before;
  ASSERT_EQ(S_OK, listed);
  EXPECT_GT(all.Length(), 200 * big.size());
  EXPECT_LT(counted, 4096u) << "copied " << counted << " bytes";
  EXPECT_EQ(std::u16string(all.m_str, 14), u"gpu_supported=");
  for (int i = 0; i < 200; ++i) {
    std::u16string n = u"big.value" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                       caldre::Utf8ToUtf16(std::to_string(i));
    ASSERT_EQ(S_OK, props->PropsRemove(CComBSTR(n)));
  }
  CComBSTR gone;
  EXPECT_EQ(S_FALSE, props->PropsGet(name, &gone));  // no longer held
  EXPECT_EQ(gone.m_str, nullptr);
  // Removing keeps the others found by name.
  ASSERT_EQ(S_OK, props->PropsSet(CComBSTR(u"first.x"), CComBSTR(u"1")));
  ASSERT_EQ(S_OK, props->PropsSet(CComBSTR(u"second.x"), CComBSTR(u"2")));
  ASSERT_EQ(S_OK, props->PropsRemove(CComBSTR(u"FIRST.X")));
  CComBSTR second;
  ASSERT_EQ(S_OK, props->PropsGet(CComBSTR(u"Second.X"), &second));
  EXPECT_EQ(std::u16string(second.m_str), u"2");
  ASSERT_EQ(S_OK, props->PropsRemove(CComBSTR(u"second.x")));
}

TEST_F(ModuleTest, SettingsStore) {
  CComQIPtr<IKXConfig> cfg(factory_);
  const CComBSTR key(u"Software\\Korvane\\Tessaro\\KXLive\\BF");
  CComBSTR list;
  EXPECT_EQ(S_FALSE, cfg->LoadSettings(key, (list.Empty(), &list)));
  EXPECT_EQ(nullptr, list.m_str);
  // The configuration loader's first step reads the store.
  BSTR viaRuntime = nullptr;
  EXPECT_EQ(S_FALSE, RuntimeSettingsLoad(key, &viaRuntime));
  // The device's own registry key does not feed the store: the store keeps
  // lists of its own, which the loader reads before the registry.
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
  const char16_t regValue[] = u"device='registry'";
  RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(regValue), sizeof regValue);
  RegCloseKey(h);
  EXPECT_EQ(S_FALSE, cfg->LoadSettings(key, (list.Empty(), &list)));

  ASSERT_EQ(S_OK, cfg->SaveSettings(key, CComBSTR(u"audio_input_source='3' line-in='sdi'")));
  ASSERT_EQ(S_OK, cfg->LoadSettings(key, (list.Empty(), &list)));
  EXPECT_EQ(std::u16string(u"audio_input_source='3' line-in='sdi'"), std::u16string(list.m_str));
  ASSERT_EQ(S_OK, RuntimeSettingsLoad(key, &viaRuntime));
  EXPECT_EQ(std::u16string(list.m_str), std::u16string(viaRuntime));
  SysFreeString(viaRuntime);
  // Saved lists live in the registry under the runtime's own key.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER,
                                         u"Software\\Korvane\\Runtime\\Settings\\Software\\Korvane\\Tessaro\\KXLive\\BF",
                                         0, KEY_READ, &h));
  RegCloseKey(h);
  // An empty list is a list; no list removes the key.
  ASSERT_EQ(S_OK, cfg->SaveSettings(key, CComBSTR(u"")));
  list.Empty();
  EXPECT_EQ(S_OK, cfg->LoadSettings(key, (list.Empty(), &list)));
  ASSERT_EQ(S_OK, cfg->SaveSettings(key, nullptr));
  EXPECT_EQ(S_FALSE, cfg->LoadSettings(key, (list.Empty(), &list)));
  EXPECT_EQ(S_FALSE, cfg->SaveSettings(key, nullptr));
  for (const char16_t* bad : {u"", u"a\\\\b", u"..\\x", u"a\\..", u"\\a"}) {
    EXPECT_EQ(E_INVALIDARG, cfg->LoadSettings(CComBSTR(bad), (list.Empty(), &list)));
    EXPECT_EQ(E_INVALIDARG, cfg->SaveSettings(CComBSTR(bad), CComBSTR(u"x='1'")));
  }
}

TEST_F(ModuleTest, OverlayRectAndPrint) {
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 320, 180);
  // A filled bar in the colour of the property list (0xAABBGGRR).
  KX_RECT r{20, 10, 40, 8, eKXRT_Absolute};
  ASSERT_EQ(S_OK, f->KXOverlayRect(nullptr, nullptr, &r, eKXOF_NoScale, 1.0, CComBSTR(u"color=0xFFFFFFFF"), nullptr));
  EXPECT_GT(LumaUYVY(f, 30, 12), 230);
  EXPECT_EQ(16, LumaUYVY(f, 70, 12));
  EXPECT_EQ(E_NOTIMPL, f->KXOverlayRect(nullptr, nullptr, &r, static_cast<eKXOverlayFlags>(1), 1.0, nullptr, nullptr));
  // A half-transparent white page at half opacity over black.
  CComPtr<IKXFrame> page = Make(eKXCC_ARGB32, 100, 50);
  BYTE* p = nullptr;
  page->KXVideoGetBytes(nullptr, &p);
  for (int i = 0; i < 100 * 50; ++i) p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = 255, p[4 * i + 3] = 128;
  KX_RECT pr{0.5, 0.5, 0, 0, eKXRT_Relative};
  ASSERT_EQ(S_OK, f->KXOverlayRect(page, nullptr, &pr, eKXOF_NoScale, 0.5, nullptr, CComBSTR(u"_htmovl_0000ABCD")));
  const int y = LumaUYVY(f, 200, 100);
  EXPECT_NEAR(16 + (235 - 16) * 128.0 / 255 * 0.5, y, 2);
  // Text in the picture: pixels change inside its box only.
  CComPtr<IKXFrame> t = Make(eKXCC_UYVY, 320, 180);
  KX_RECT tr{1.0, 1.0, 0, 0, eKXRT_Fixed20};
  ASSERT_EQ(S_OK, t->KXPrint(CComBSTR(u"<text color=Yellow>12:00:00:00</text>"), 1.0, &tr, eKXTF_TopLeft,
                             CComBSTR(u"bg-color=black(100)")));
  int changed = 0, outside = 0;
  for (int yy = 0; yy < 180; ++yy)
    for (int xx = 0; xx < 320; ++xx) {
      if (LumaUYVY(t, xx, yy) == 16) continue;
      if (xx >= 16 && yy >= 9 && yy < 9 + 40) ++changed;
      else ++outside;
    }
  EXPECT_GT(changed, 50);
  EXPECT_EQ(0, outside);
  // Bad input is refused, never drawn.
  for (const char16_t* bad : {u"<text color=Red>open", u"close</text>", u"<b>bold</b>", u"a < b", u"x > y"})
    EXPECT_EQ(E_INVALIDARG, t->KXPrint(CComBSTR(bad), 1.0, &tr, eKXTF_TopLeft, nullptr));
  // A quote left open inside a tag, and tags without a name.
  for (const char16_t* bad : {u"<text color='red>open quote</text>", u"<text face=\"Sans>x</text>", u"<>x</>",
                              u"<text color=Red>x</text", u"</>"})
    EXPECT_EQ(E_INVALIDARG, t->KXPrint(CComBSTR(bad), 1.0, &tr, eKXTF_TopLeft, nullptr)) << N(bad);
  // A closing bracket inside a quoted value belongs to the value.
  EXPECT_EQ(S_OK, t->KXPrint(CComBSTR(u"<text face='a>b'>x</text>"), 1.0, &tr, eKXTF_TopLeft, nullptr));
  EXPECT_EQ(E_INVALIDARG, t->KXPrint(CComBSTR(u"x"), 0.0, &tr, eKXTF_TopLeft, nullptr));
  EXPECT_EQ(E_INVALIDARG, t->KXPrint(CComBSTR(u"x"), NAN, &tr, eKXTF_TopLeft, nullptr));
  // Nested markup and entities are fine, also bottom centred.
  KX_RECT br{0, 0.05, 0, 0, eKXRT_Relative};
  EXPECT_EQ(S_OK, t->KXPrint(CComBSTR(u"<text color='red'>a &lt; <text face='Consolas'>b</text></text>\nline"), 2.0,
                             &br, eKXTF_BottomCenter, CComBSTR(u"color='yellow' face='Consolas' bg-color='black(100)'")));
}

TEST_F(ModuleTest, FactoryCloneMakeLocalAndPlainFrames) {
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 32, 8);
  BYTE* p = nullptr;
  f->KXVideoGetBytes(nullptr, &p);
  for (int i = 0; i < 32 * 8 * 2; ++i) p[i] = static_cast<BYTE>(i);
  CComPtr<IKXFrame> same, copy;
  ASSERT_EQ(S_OK, factory_->KXFrameMakeLocal(f, &same, FALSE));
  EXPECT_TRUE(CComPtr<IUnknown>(same).IsEqualObject(f));
  ASSERT_EQ(S_OK, factory_->KXFrameMakeLocal(f, &copy, TRUE));
  EXPECT_FALSE(CComPtr<IUnknown>(copy).IsEqualObject(f));
  EXPECT_EQ(VideoOf(f), VideoOf(copy));
  // The framework's helper goes the same way.
  CComPtr<IKXFrame> viaHelper;
  ASSERT_EQ(S_OK, FactoryFrameMakeLocal(f, &viaHelper, false));
  EXPECT_TRUE(CComPtr<IUnknown>(viaHelper).IsEqualObject(f));

  CComPtr<IKXFrame> argb;
  ASSERT_EQ(S_OK, factory_->KXFrameClone(f, &argb, eKFC_VideoRef_ForceCPU, eKXCC_ARGB32));
  K_AV_PROPS props{};
  argb->KXAVPropsGet(&props, nullptr);
  EXPECT_EQ(eKXCC_ARGB32, props.vidProps.fccType);

  CComPtr<IKXFrame> plain;
  ASSERT_EQ(S_OK, factory_->KXFrameCreatePlain(1000, &plain));
  INT cb = 0;
  plain->KXVideoGetBytes(&cb, nullptr);
  EXPECT_EQ(1000, cb);
  CComPtr<IKXFrame> refused;
  EXPECT_EQ(E_INVALIDARG, factory_->KXFrameCreatePlain(-5, &refused));
  EXPECT_EQ(nullptr, refused.p);
  // The frame service: creation in slot 9.
  CComQIPtr<IKXFrameService_I> svc(factory_);
  CComPtr<IKFrame> sf;
  ASSERT_EQ(S_OK, svc->FrameServiceCreate(4096, 0, 0, &sf));
  sf->FrameVideoGetBytes(&cb, nullptr);
  EXPECT_EQ(4096, cb);
  CComPtr<IKFrame> empty;
  ASSERT_EQ(S_OK, svc->FrameServiceCreate(0, 0, 0, &empty));
  empty->FrameVideoGetBytes(&cb, &p);
  EXPECT_EQ(0, cb);
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(E_NOTIMPL, svc->FrameServiceReserved3());
  // No-fill frames of the given format.
  K_AV_PROPS big{};
  big.vidProps = {eKVF_Custom, eKXCC_UYVY, 16385, 16, 0, eKI_Progressive, 0, 0, 25, eKST_Default,
                  static_cast<eGPUTextureFormat>(0)};
  CComPtr<IKXFrame> bad;
  EXPECT_EQ(E_INVALIDARG, factory_->KXFrameCreateFromMem(&big, nullptr, 0, nullptr, &bad, CComBSTR(u"no_fill=true")));
}

TEST_F(ModuleTest, ConvertAndPackets) {
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 64, 32, 2, 100);
  KX_RECT r{0, 0, 64, 32, eKXRT_Absolute};
  f->KXOverlayRect(nullptr, nullptr, &r, eKXOF_NoScale, 1.0, CComBSTR(u"color=0xFF0000FF"), nullptr);  // red
  K_AV_PROPS target{};
  target.vidProps.fccType = eKXCC_ARGB32;
  target.vidProps.nWidth = 32;
  target.vidProps.nHeight = -16;
  CComPtr<IKXFrame> out;
  INT rest = -1;
  ASSERT_EQ(S_OK, f->KXConvert(&target, &out, &rest, nullptr, nullptr));
  EXPECT_EQ(0, rest);
  K_AV_PROPS p{};
  INT samples = 0;
  out->KXAVPropsGet(&p, &samples);
  EXPECT_EQ(32, p.vidProps.nWidth);
  EXPECT_EQ(-16, p.vidProps.nHeight);
  EXPECT_EQ(100, samples);
  BYTE* b = nullptr;
  out->KXVideoGetBytes(nullptr, &b);
  EXPECT_NEAR(255, b[4 * (8 * 32 + 10) + 2], 3);  // red stays red
  EXPECT_NEAR(0, b[4 * (8 * 32 + 10) + 1], 3);

  CComQIPtr<IKXBuffersAllocator> alloc(factory_);
  const BYTE data[] = {1, 2, 3, 4, 5};
  K_STREAM_INFO si{};
  si.eMediaType = eKXMT_Video;
  si.bsCodecNameOrTag = SysAllocString(u"mjpeg");
  si.raTimeBase = {1, 10000000};
  K_PACKET_INFO pi{};
  pi.eFlags = eKXPF_KeyFrame;
  pi.lpPacketData = reinterpret_cast<LONGLONG>(data);
  pi.cbPacketData = 5;
  pi.llPts = pi.llDts = 400000;
  pi.llDuration = 400000;
  CComPtr<IUnknown> packet;
  ASSERT_EQ(S_OK, alloc->KXBufferAllocPacket(&si, &pi, &packet));
  SysFreeString(si.bsCodecNameOrTag);
  CComQIPtr<IKXPacket> pk(packet);
  ASSERT_TRUE(pk);
  K_PACKET_INFO got{};
  ASSERT_EQ(S_OK, pk->PacketInfoGet(&got));
  EXPECT_NE(pi.lpPacketData, got.lpPacketData);  // its own copy
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(got.lpPacketData), data, 5));
  K_TIME t{};
  pk->PacketTimeGet(&t);
  EXPECT_EQ(400000, t.rtStartTime);
  EXPECT_EQ(800000, t.rtEndTime);
  K_STREAM_INFO gs{};
  ASSERT_EQ(S_OK, pk->PacketStreamInfoGet(&gs));
  EXPECT_EQ(std::u16string(u"mjpeg"), std::u16string(gs.bsCodecNameOrTag));
  SysFreeString(gs.bsCodecNameOrTag);
  pi.cbPacketData = -1;
  CComPtr<IUnknown> bad;
  EXPECT_EQ(E_INVALIDARG, alloc->KXBufferAllocPacket(&si, &pi, &bad));
}

namespace {
// A buffer of another process as this process sees it: its shared
// identifier and process.
class RemoteBuffer : public IKXBuffer {
 public:
  RemoteBuffer(DWORD pid, LONGLONG id) : pid_(pid), id_(id) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IKXBuffer)) {
      *ppv = static_cast<IKXBuffer*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP BufferSharedIdGet(LONGLONG* id, DWORD* pid, DWORD* flags) override {
    if (id) *id = id_;
    if (pid) *pid = pid_;
    if (flags) *flags = 0;
    return S_OK;
  }

 private:
  DWORD pid_;
  LONGLONG id_;
  ULONG refs_ = 1;
};
}  // namespace

TEST_F(ModuleTest, FramesMadeLocalAcrossProcesses) {
  int toParent[2], toChild[2];
  ASSERT_EQ(0, pipe(toParent));
  ASSERT_EQ(0, pipe(toChild));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: a frame, its snapshot, and wait until the parent
    // has read it.
    CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 32, 4, 2, 10);
    BYTE* p = nullptr;
    f->KXVideoGetBytes(nullptr, &p);
    for (int i = 0; i < 32 * 4 * 2; ++i) p[i] = static_cast<BYTE>(255 - i);
    f->KXStrSet(CComBSTR(u"origin"), CComBSTR(u"child"));
    CComQIPtr<IKXBuffer> buf(f);
    LONGLONG id = 0;
    DWORD pid = 0;
    buf->BufferSharedIdGet(&id, &pid, nullptr);
    LONGLONG msg[2] = {static_cast<LONGLONG>(pid), id};
    if (write(toParent[1], msg, sizeof msg) != sizeof msg) _exit(1);
    char c;
    if (read(toChild[0], &c, 1) != 1) _exit(1);
    f.Release();
    _exit(0);
  }
  LONGLONG msg[2] = {0, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof msg), read(toParent[0], msg, sizeof msg));
  RemoteBuffer remote(static_cast<DWORD>(msg[0]), msg[1]);
  CComQIPtr<IKXBuffersAllocator> alloc(factory_);
  CComPtr<IKXBuffer> local;
  ASSERT_EQ(S_OK, alloc->KXBufferTransferIPC(&remote, &local, eKXTF_SideDataCopy));
  CComQIPtr<IKXFrame> lf(local);
  ASSERT_TRUE(lf);
  DWORD pid = 0;
  lf->KXGetProcessID(&pid);
  EXPECT_EQ(static_cast<DWORD>(getpid()), pid);
  std::vector<BYTE> v = VideoOf(lf);
  ASSERT_EQ(256u, v.size());
  EXPECT_EQ(255, v[0]);
  EXPECT_EQ(0, v[255]);
  CComBSTR origin;
  ASSERT_EQ(S_OK, lf->KXStrGet(CComBSTR(u"origin"), &origin));
  EXPECT_EQ(std::u16string(u"child"), std::u16string(origin.m_str));
  INT samples = 0;
  lf->KXAVPropsGet(nullptr, &samples);
  EXPECT_EQ(10, samples);
  // A snapshot that is not there.
  RemoteBuffer gone(static_cast<DWORD>(msg[0]), msg[1] + 1000);
  CComPtr<IKXBuffer> none;
  EXPECT_EQ(E_INVALIDARG, alloc->KXBufferTransferIPC(&gone, &none, eKXTF_CopyLocal));
  ASSERT_EQ(1, write(toChild[1], "x", 1));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// A process that ended without removing its snapshots (it crashed, or ended
// with frames exported) leaves them under its process id, where a later
// process with the same id takes its numbers from. Such a stale snapshot
// goes, and the export is made under the number it blocked.
TEST_F(ModuleTest, StaleSnapshotsOfAnEndedProcessWithTheSameIdGo) {
  CComPtr<IKXFrame> first = Make(eKXCC_UYVY, 32, 4);
  CComQIPtr<IKXBuffer> firstBuffer(first);
  LONGLONG id = 0;
  DWORD pid = 0;
  ASSERT_EQ(S_OK, firstBuffer->BufferSharedIdGet(&id, &pid, nullptr));
  auto nameOf = [&](LONGLONG n) { return "/caldre-kxframe-" + std::to_string(pid) + "-" + std::to_string(n); };
  constexpr off_t kStaleBytes = 7;  // no frame
  std::vector<std::string> stale;
  for (LONGLONG n = id + 1; n <= id + 3; ++n) {
    stale.push_back(nameOf(n));
    const int fd = shm_open(stale.back().c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, ftruncate(fd, kStaleBytes));
    close(fd);
  }
  for (LONGLONG n = id + 1; n <= id + 3; ++n) {
    CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 32, 4);
    CComQIPtr<IKXBuffer> buffer(f);
    LONGLONG got = 0;
    ASSERT_EQ(S_OK, buffer->BufferSharedIdGet(&got, nullptr, nullptr)) << n;
    EXPECT_EQ(n, got);
    const int fd = shm_open(nameOf(got).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << n;
    struct stat st {};
    EXPECT_EQ(0, fstat(fd, &st));
    EXPECT_GT(st.st_size, kStaleBytes) << "the frame's own snapshot";
    close(fd);
  }  // each frame removes its snapshot as it goes
  for (const std::string& name : stale) {
    EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0) << name;
    shm_unlink(name.c_str());
  }
}

TEST_F(ModuleTest, ModuleExports) {
  HMODULE m = GetModuleHandleW(u"Korvane.Runtime.x64.so");
  ASSERT_NE(nullptr, m);
  auto getClass = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*)>(
      GetProcAddress(m, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(m, "DllCanUnloadNow"));
  ASSERT_TRUE(getClass && canUnload);
  void* p = nullptr;
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClass(CLSID_KPlaylist, __uuidof(IClassFactory), &p));
  EXPECT_EQ(S_FALSE, canUnload());  // the runtime object lives as long as the process
}

TEST_F(ModuleTest, PictureAndSoundFiles) {
  const std::string dir = caldre::test::MakeTempDir("files");
  auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  // A picture with a known pattern: left half red, right half blue.
  CComPtr<IKXFrame> f = Make(eKXCC_ARGB32, 40, -20, 2, 480);
  KX_RECT left{0, 0, 20, 20, eKXRT_Absolute}, right{20, 0, 20, 20, eKXRT_Absolute};
  f->KXOverlayRect(nullptr, nullptr, &left, eKXOF_NoScale, 1.0, CComBSTR(u"color=Red"), nullptr);
  f->KXOverlayRect(nullptr, nullptr, &right, eKXOF_NoScale, 1.0, CComBSTR(u"color=Blue"), nullptr);
  CComQIPtr<IKFrame> kf(f);
  for (const char* ext : {".png", ".bmp", ".jpg"}) {
    SCOPED_TRACE(ext);
    const std::u16string path = wide(dir + "/pic" + ext);
    ASSERT_EQ(S_OK, kf->FrameVideoSaveToFile(CComBSTR(path.c_str())));
    CComPtr<IKXFrame> back;
    ASSERT_EQ(S_OK, factory_->KXFrameCreateFromFile(CComBSTR(path.c_str()), &back, nullptr));
    K_AV_PROPS p{};
    back->KXAVPropsGet(&p, nullptr);
    EXPECT_EQ(eKXCC_ARGB32, p.vidProps.fccType);
    EXPECT_EQ(40, p.vidProps.nWidth);
    EXPECT_EQ(-20, p.vidProps.nHeight);
    BYTE* b = nullptr;
    back->KXVideoGetBytes(nullptr, &b);
    const BYTE* l = b + 4 * (10 * 40 + 5);
    const BYTE* r = b + 4 * (10 * 40 + 35);
    EXPECT_NEAR(255, l[2], 8);  // red
    EXPECT_NEAR(0, l[0], 8);
    EXPECT_NEAR(255, r[0], 8);  // blue
    EXPECT_NEAR(0, r[2], 8);
  }
  // The frame service loads the same way.
  CComQIPtr<IKXFrameService_I> svc(factory_);
  CComPtr<IKFrame> loaded;
  EXPECT_EQ(S_OK, svc->FrameServiceLoad(CComBSTR(wide(dir + "/pic.png").c_str()), &loaded, nullptr));
  // Not a picture, missing, unknown extension.
  const std::u16string junk = wide(dir + "/junk.png");
  HANDLE h = CreateFileW(junk.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  WriteFile(h, "\x89PNG\r\n\x1a\nbroken", 14, &put, nullptr);
  CloseHandle(h);
  CComPtr<IKXFrame> none;
  EXPECT_EQ(E_INVALIDARG, factory_->KXFrameCreateFromFile(CComBSTR(junk.c_str()), &none, nullptr));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            factory_->KXFrameCreateFromFile(CComBSTR(wide(dir + "/missing.png").c_str()), &none, nullptr));
  EXPECT_EQ(E_INVALIDARG, kf->FrameVideoSaveToFile(CComBSTR(wide(dir + "/pic.xyz").c_str())));
  // Audio as WAV: header and samples.
  const std::u16string wav = wide(dir + "/a.wav");
  ASSERT_EQ(S_OK, kf->FrameAudioSaveToFile(CComBSTR(wav.c_str())));
  h = CreateFileW(wav.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<BYTE> bytes(100000);
  DWORD got = 0;
  ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(h);
  EXPECT_EQ(44u + 480 * 2 * 2, got);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "RIFF", 4));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(2, bytes[22]);  // channels
}

namespace {
// A published sender as the running-object table holds it: a frame source
// with the property "object_name".
class FakeSender : public IKSource, public caldre::test::PropsNotImplemented<IKProps> {
 public:
  FakeSender(const char16_t* name, bool source) : name_(name), source_(source) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IKProps))
      *ppv = static_cast<IKProps*>(this);
    else if (riid == __uuidof(IKSource) && source_)
      *ppv = static_cast<IKSource*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP SourceFrameGet(LONGLONG, IKFrame**, INT) override { return S_FALSE; }
  STDMETHODIMP SourceFrameGetEx(LONGLONG*, LONGLONG, IKFrame**, eFrameGetFlags) override { return S_FALSE; }
  STDMETHODIMP PropsGet(BSTR n, BSTR* v) override {
    if (std::u16string(n ? n : u"") != u"object_name") return E_INVALIDARG;
    *v = SysAllocString(name_);
    return S_OK;
  }
  ULONG refs_ = 1;

 private:
  const char16_t* name_;
  bool source_;
};

DWORD Publish(IUnknown* object, const char16_t* name) {
  CComPtr<IRunningObjectTable> rot;
  GetRunningObjectTable(0, &rot);
  CComPtr<IMoniker> m;
  CreateItemMoniker(u"!", name, &m);
  DWORD cookie = 0;
  rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, object, m, &cookie);
  return cookie;
}
void Unpublish(DWORD cookie) {
  CComPtr<IRunningObjectTable> rot;
  GetRunningObjectTable(0, &rot);
  rot->Revoke(cookie);
}
}  // namespace

TEST_F(ModuleTest, SendersOfTheProcess) {
  CComQIPtr<IKSenders> senders(factory_);
  INT count = -1;
  EXPECT_EQ(S_FALSE, senders->SendersGetCount(&count));
  EXPECT_EQ(0, count);
  FakeSender camera(u"Camera 1", true), notSource(u"Logger", false), other(u"Elsewhere", true);
  const DWORD c1 = Publish(static_cast<IKProps*>(&camera), u"Korvane_KSender [PID=0x00000001, Ptr=0x00000001]");
  const DWORD c2 = Publish(static_cast<IKProps*>(&notSource), u"Korvane_KSender [PID=0x00000001, Ptr=0x00000002]");
  const DWORD c3 = Publish(static_cast<IKProps*>(&other), u"SomethingElse");
  ASSERT_EQ(S_OK, senders->SendersGetCount(&count));
  EXPECT_EQ(1, count);
  CComBSTR name;
  ASSERT_EQ(S_OK, senders->SendersGetByIndex(0, &name, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"Camera 1"), std::u16string(name.m_str));
  EXPECT_EQ(E_INVALIDARG, senders->SendersGetByIndex(1, nullptr, nullptr, nullptr));
  for (const char16_t* asked : {u"Camera 1", u"camera 1", u"Camera 1/", u"Camera 1\\"}) {
    CComPtr<IUnknown> s;
    ASSERT_EQ(S_OK, senders->SendersGet(CComBSTR(asked), &s));
    EXPECT_TRUE(s.IsEqualObject(static_cast<IKProps*>(&camera)));
  }
  CComPtr<IUnknown> none;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), senders->SendersGet(CComBSTR(u"Logger"), &none));
  EXPECT_EQ(E_INVALIDARG, senders->SendersGet(nullptr, &none));
  Unpublish(c1);
  Unpublish(c2);
  Unpublish(c3);
  EXPECT_EQ(S_FALSE, senders->SendersGetCount(&count));
}

TEST_F(ModuleTest, VideoLockInAnotherPixelFormat) {
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 16, 4);
  CComQIPtr<IKXFrameGPU> gpu(f);
  K_VID_PROPS vp{};
  KX_VID_PTR ptr{};
  ASSERT_EQ(S_OK, gpu->KXVideoLock(eKXLT_Read_Write, eKXCC_ARGB32, &vp, &ptr, nullptr));
  EXPECT_EQ(eKXCC_ARGB32, vp.fccType);
  EXPECT_EQ(64, ptr.cbVideoRowBytes[0]);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), gpu->KXVideoLock(eKXLT_Read, eKXCC_Default, &vp, &ptr, nullptr));
  BYTE* row = reinterpret_cast<BYTE*>(ptr.lpVideoPlanes[0]);
  EXPECT_NEAR(0, row[0], 2);  // black read through the lock
  for (int i = 0; i < 16 * 4; ++i) row[4 * i] = row[4 * i + 1] = row[4 * i + 2] = 255;  // white
  ASSERT_EQ(S_OK, gpu->KXVideoUnlock());
  EXPECT_NEAR(235, LumaUYVY(f, 7, 2), 2);  // written back
  EXPECT_EQ(S_FALSE, gpu->KXVideoUnlock());
  // The own format gives the frame's planes themselves.
  ASSERT_EQ(S_OK, gpu->KXVideoLock(eKXLT_Read, eKXCC_Default, &vp, &ptr, nullptr));
  BYTE* own = nullptr;
  f->KXVideoGetBytes(nullptr, &own);
  EXPECT_EQ(reinterpret_cast<LONGLONG>(own), ptr.lpVideoPlanes[0]);
  gpu->KXVideoUnlock();
  // The converter class converts like the frame.
  CComPtr<IKXConverter> conv;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXConverter),
                                   reinterpret_cast<void**>(&conv)));
  K_AV_PROPS target{};
  target.vidProps.fccType = eKXCC_v210;
  CComPtr<IKXFrame> out;
  INT rest = -1;
  ASSERT_EQ(S_OK, conv->ConverterConvert(CComBSTR(u"id"), f, &target, &out, &rest, nullptr));
  K_AV_PROPS p{};
  out->KXAVPropsGet(&p, nullptr);
  EXPECT_EQ(eKXCC_v210, p.vidProps.fccType);
  EXPECT_EQ(16, p.vidProps.nWidth);
  EXPECT_EQ(128, p.vidProps.nRowBytes);
}

using caldre::test::ToneFit;
using caldre::test::ToneMeasure;

// Frame conversion to another sample rate resamples: a stream of frames
// converted one by one (the converter object, or a frame's KXConvert with
// a converter identifier) carries the resampler's exact position across
// frames, so each 40 ms frame gets exactly 40 ms of samples at the new rate
// and the tones come out at their frequencies, continuous. (The rate was
// only relabelled: 1 kHz from 44.1 kHz played at 1,088 Hz.) Without an
// identifier a frame is resampled on its own. Left and right carry
// different tones; the sample format may change on the way.
TEST_F(ModuleTest, ConvertResamplesTheAudioRate) {
  enum Road { kConverterObject, kFrameWithId, kFrameAlone };
  struct Case {
    const char* name;
    Road road;
    int fromRate, toRate, fromBits, toBits;  // toBits 0: keep
    int frameSamples, frames;
  } cases[] = {
      {"44.1 -> 48 kHz 16-bit, converter object", kConverterObject, 44100, 48000, 16, 0, 1764, 25},
      {"48 -> 44.1 kHz 16-bit, converter object", kConverterObject, 48000, 44100, 16, 0, 1920, 25},
      {"48 -> 44.1 kHz float to 16-bit, frame with id", kFrameWithId, 48000, 44100, -32, 16, 1920, 25},
      {"44.1 -> 48 kHz 24-bit, frame with id", kFrameWithId, 44100, 48000, 24, 0, 1764, 25},
      {"44.1 -> 48 kHz 16-bit, one frame alone", kFrameAlone, 44100, 48000, 16, 0, 44100, 1},
  };
  const double tones[2] = {1000.0, 2500.0};
  CComPtr<IKXConverter> conv;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXConverter),
                                   reinterpret_cast<void**>(&conv)));
  int stream = 0;
  for (const Case& c : cases) {
    std::u16string name = u"tone_";
    name += static_cast<char16_t>(u'a' + stream++);
    const CComBSTR id(name.c_str());
    std::vector<double> out[2];
    const int64_t expected = int64_t{c.frameSamples} * c.toRate / c.fromRate;
    for (int k = 0; k < c.frames; ++k) {
      K_AV_PROPS p{};
      p.vidProps.fccType = eKXCC_UYVY;
      p.vidProps.nWidth = 16;
      p.vidProps.nHeight = 4;
      p.vidProps.dblRate = 25;
      p.audProps = {2, c.fromRate, c.fromBits, 0};
      CComPtr<IKXFrame> f;
      ASSERT_EQ(S_OK, factory_->KXFrameCreateFromMem(&p, nullptr, c.frameSamples, nullptr, &f, nullptr));
      BYTE* a = nullptr;
      f->KXAudioGetBytes(nullptr, &a);
      for (int i = 0; i < c.frameSamples; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
          const double t = static_cast<double>(int64_t{k} * c.frameSamples + i) / c.fromRate;
          const double v = 0.5 * std::sin(2 * std::numbers::pi * tones[ch] * t);
          BYTE* at = a + (int64_t{i} * 2 + ch) * (c.fromBits == 24 ? 3 : c.fromBits == 16 ? 2 : 4);
          if (c.fromBits == 16) {
            const int16_t s = static_cast<int16_t>(std::lrint(v * 32767));
            std::memcpy(at, &s, 2);
          } else if (c.fromBits == 24) {
            const int32_t s = static_cast<int32_t>(std::lrint(v * 8388607));
            std::memcpy(at, &s, 3);
          } else {
            const float s = static_cast<float>(v);
            std::memcpy(at, &s, 4);
          }
        }
      }
      K_AV_PROPS target{};
      target.audProps.nSamplesPerSec = c.toRate;
      target.audProps.nBitsPerSample = c.toBits;
      CComPtr<IKXFrame> r;
      INT rest = -1;
      if (c.road == kConverterObject) {
        ASSERT_EQ(S_OK, conv->ConverterConvert(id, f, &target, &r, &rest, nullptr)) << c.name;
      } else {
        ASSERT_EQ(S_OK, f->KXConvert(&target, &r, &rest, nullptr, c.road == kFrameWithId ? id.m_str : nullptr))
            << c.name;
      }
      EXPECT_EQ(0, rest);
      K_AV_PROPS got{};
      INT samples = 0;
      r->KXAVPropsGet(&got, &samples);
      const int bits = c.toBits ? c.toBits : c.fromBits;
      ASSERT_EQ(got.audProps.nSamplesPerSec, c.toRate) << c.name;
      ASSERT_EQ(got.audProps.nBitsPerSample, bits) << c.name;
      ASSERT_EQ(got.audProps.nChannels, 2) << c.name;
      EXPECT_EQ(samples, expected) << c.name << " frame " << k;
      BYTE* b = nullptr;
      INT cb = 0;
      r->KXAudioGetBytes(&cb, &b);
      const int bytes = bits == 24 ? 3 : bits == 16 ? 2 : 4;
      ASSERT_EQ(cb, samples * 2 * bytes) << c.name;
      for (int i = 0; i < samples; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
          const BYTE* at = b + (int64_t{i} * 2 + ch) * bytes;
          double v = 0;
          if (bits == 16) {
            int16_t s;
            std::memcpy(&s, at, 2);
            v = s / 32768.0;
          } else if (bits == 24) {
            int32_t s = 0;
            std::memcpy(reinterpret_cast<BYTE*>(&s) + 1, at, 3);
            v = (s >> 8) / 8388608.0;
          } else {
            float s;
            std::memcpy(&s, at, 4);
            v = s;
          }
          out[ch].push_back(v);
        }
      }
    }
    for (int ch = 0; ch < 2; ++ch) {
      // The filter's first and last 128 samples see the silence around a
      // stream's start (and a lone frame's end): left out of the measure.
      ASSERT_GT(out[ch].size(), 512u) << c.name;
      const ToneFit fit = ToneMeasure(out[ch], tones[ch], c.toRate);
      EXPECT_NEAR(fit.frequency, tones[ch], 0.05) << c.name << " channel " << ch;
      EXPECT_LT(fit.residual, 5e-4) << c.name << " channel " << ch;
      EXPECT_NEAR(fit.amplitude, 0.5 * 0.98, 0.01) << c.name << " channel " << ch;
    }
  }
}

TEST_F(ModuleTest, OverlayAudioUnderABufferName) {
  // The overlay's samples are added to the frame's; what does not fit waits
  // under the buffer name for the next frame.
  auto audio = [](int n, int16_t v) { return std::vector<int16_t>(2 * n, v); };
  const std::vector<int16_t> base = audio(480, 1000), page = audio(600, 500);
  CComPtr<IKXFrame> f1 = Make(eKXCC_UYVY, 16, 4, 2, 480, reinterpret_cast<const BYTE*>(base.data()));
  CComPtr<IKXFrame> p1 = Make(eKXCC_ARGB32, 8, -4, 2, 600, reinterpret_cast<const BYTE*>(page.data()));
  KX_RECT r{0, 0, 8, 4, eKXRT_Absolute};
  const CComBSTR id(u"_htmovl_00001234");
  ASSERT_EQ(S_OK, f1->KXOverlayRect(p1, nullptr, &r, eKXOF_NoScale, 1.0, nullptr, id));
  BYTE* a = nullptr;
  f1->KXAudioGetBytes(nullptr, &a);
  EXPECT_EQ(1500, reinterpret_cast<int16_t*>(a)[0]);
  EXPECT_EQ(1500, reinterpret_cast<int16_t*>(a)[2 * 479 + 1]);
  CComPtr<IKXFrame> f2 = Make(eKXCC_UYVY, 16, 4, 2, 480, reinterpret_cast<const BYTE*>(base.data()));
  CComPtr<IKXFrame> p2 = Make(eKXCC_ARGB32, 8, -4);  // no audio this time
  ASSERT_EQ(S_OK, f2->KXOverlayRect(p2, nullptr, &r, eKXOF_NoScale, 1.0, nullptr, id));
  f2->KXAudioGetBytes(nullptr, &a);
  EXPECT_EQ(1500, reinterpret_cast<int16_t*>(a)[2 * 119]);
  EXPECT_EQ(1000, reinterpret_cast<int16_t*>(a)[2 * 120]);
  // Another name has its own buffer.
  CComPtr<IKXFrame> f3 = Make(eKXCC_UYVY, 16, 4, 2, 480, reinterpret_cast<const BYTE*>(base.data()));
  ASSERT_EQ(S_OK, f3->KXOverlayRect(p2, nullptr, &r, eKXOF_NoScale, 1.0, nullptr, CComBSTR(u"other")));
  f3->KXAudioGetBytes(nullptr, &a);
  EXPECT_EQ(1000, reinterpret_cast<int16_t*>(a)[0]);
}

TEST_F(ModuleTest, WholeStoreCarriedUnderTheEmptyName) {
  // The side-data carry-over of the converters: the store that the source
  // gives for the empty object name, set under the empty name on another
  // frame, brings every item along.
  CComPtr<IKXFrame> from = Make(eKXCC_UYVY, 16, 2), to = Make(eKXCC_UYVY, 16, 2);
  CComPtr<IKXFrame> mask = Make(eKXCC_ARGB32, 2, 2);
  const char cc[] = "cc1";
  ASSERT_EQ(S_OK, from->KXDataSet(CComBSTR(u"C608"), 3, reinterpret_cast<LONGLONG>(cc)));
  ASSERT_EQ(S_OK, from->KXDataSet(CComBSTR(u"__crtm_"), 0, 42));
  ASSERT_EQ(S_OK, from->KXStrSet(CComBSTR(u"v_colors"), CComBSTR(u"BT709")));
  ASSERT_EQ(S_OK, from->KXObjSet(CComBSTR(u"mask"), mask));
  ASSERT_EQ(S_OK, to->KXDataSet(CComBSTR(u"__crtm_"), 0, 7));  // replaced
  ASSERT_EQ(S_OK, to->KXStrSet(CComBSTR(u"own"), CComBSTR(u"kept")));

  CComPtr<IUnknown> store;
  ASSERT_EQ(S_OK, from->KXObjGet(CComBSTR(u""), &store, FALSE));
  ASSERT_TRUE(store);
  ASSERT_EQ(S_OK, to->KXObjSet(CComBSTR(u""), store));
  INT cb = 0;
  LONGLONG v = 0;
  ASSERT_EQ(S_OK, to->KXDataGet(CComBSTR(u"C608"), &cb, &v));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(v), cc, 3));
  ASSERT_EQ(S_OK, to->KXDataGet(CComBSTR(u"__crtm_"), &cb, &v));
  EXPECT_EQ(42, v);
  CComBSTR s;
  EXPECT_EQ(S_OK, to->KXStrGet(CComBSTR(u"v_colors"), &s));
  s.Empty();
  EXPECT_EQ(S_OK, to->KXStrGet(CComBSTR(u"own"), &s));
  CComPtr<IUnknown> back;
  ASSERT_EQ(S_OK, to->KXObjGet(CComBSTR(u"mask"), &back, FALSE));
  EXPECT_TRUE(back.IsEqualObject(mask));
  // The store was a copy: later changes of the source do not reach it.
  ASSERT_EQ(S_OK, from->KXStrSet(CComBSTR(u"late"), CComBSTR(u"x")));
  CComQIPtr<IKXSideData> copy(store);
  s.Empty();
  EXPECT_EQ(S_FALSE, copy->KXStrGet(CComBSTR(u"late"), &s));
  // A frame without items gives no store; objects without side data are
  // not stores.
  CComPtr<IKXFrame> bare = Make(eKXCC_UYVY, 16, 2);
  CComPtr<IUnknown> none;
  EXPECT_EQ(S_FALSE, bare->KXObjGet(CComBSTR(u""), &none, FALSE));
  EXPECT_EQ(nullptr, none.p);
  CComPtr<IUnknown> plain = Packet();
  EXPECT_EQ(S_OK, bare->KXObjSet(CComBSTR(u""), plain));  // a packet has a store (empty)
  class NoStore : public IUnknown {
   public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (riid != __uuidof(IUnknown)) return E_NOINTERFACE;
      *ppv = this;
      return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
  } noStore;
  EXPECT_EQ(E_NOINTERFACE, bare->KXObjSet(CComBSTR(u""), &noStore));
}

TEST_F(ModuleTest, ReadsPastTheLastItemAnswerNotFound) {
  // Readers run by index until a read fails; the end answers
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND), a negative index E_INVALIDARG.
  CComPtr<IKXFrame> f = Make(eKXCC_UYVY, 16, 2);
  CComQIPtr<IKXSideData> side(f);
  CComQIPtr<IKXSideData> runtime(factory_);
  CComPtr<IUnknown> packet = Packet();
  CComQIPtr<IKXSideData> packetSide(packet);
  ASSERT_TRUE(packetSide);
  for (IKXSideData* sd : {side.p, runtime.p, packetSide.p}) {
    CComBSTR name;
    CComPtr<IUnknown> o;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), sd->KXDataGetByIndex(1000, &name, nullptr, nullptr));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), sd->KXObjGetByIndex(1000, &name, &o, FALSE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), sd->KXStrGetByIndex(1000, &name, nullptr));
    EXPECT_EQ(E_INVALIDARG, sd->KXDataGetByIndex(-1, &name, nullptr, nullptr));
  }
  // Packets keep named values like any store ("_buffer_pos_" of a reader).
  ASSERT_EQ(S_OK, packetSide->KXDataSet(CComBSTR(u"_buffer_pos_"), 0, 0x1000010));
  INT cb = -1;
  LONGLONG v = 0;
  ASSERT_EQ(S_OK, packetSide->KXDataGet(CComBSTR(u"_buffer_pos_"), &cb, &v));
  EXPECT_EQ(0, cb);
  EXPECT_EQ(0x1000010, v);
}

TEST_F(ModuleTest, VideoLockAsTenBitPlanes) {
  // A card that takes 10-bit planar 4:2:2 locks the picture in that form
  // with a colour flag: Y, Cb, Cr planes of 16-bit samples.
  struct Case {
    eKXCC fcc;
    int height;
    uint32_t colour;  // the colour flag, 0: none
    int y, cb, cr;    // 10-bit values of white in every matrix
  } cases[] = {
      {eKXCC_v210, 4, 0xF0200000u, 940, 512, 512},
      {eKXCC_UYVY, 4, 0xF0100000u, 940, 512, 512},
      {eKXCC_ARGB32, -4, 0xF0400000u, 940, 512, 512},
      {eKXCC_r210, -4, 0, 940, 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fcc);
    CComPtr<IKXFrame> f = Make(c.fcc, 12, c.height);
    ASSERT_TRUE(f);
    KX_RECT all{0, 0, 12, 4, eKXRT_Absolute};
    ASSERT_EQ(S_OK, f->KXOverlayRect(nullptr, nullptr, &all, eKXOF_NoScale, 1.0, CComBSTR(u"color=0xFFFFFFFF"), nullptr));
    CComQIPtr<IKXFrameGPU> gpu(f);
    K_VID_PROPS vp{};
    KX_VID_PTR ptr{};
    const eKXCC want = static_cast<eKXCC>(0xF1005000u | c.colour);
    ASSERT_EQ(S_OK, gpu->KXVideoLock(eKXLT_Read_Write, want, &vp, &ptr, nullptr));
    EXPECT_EQ(want, vp.fccType);
    EXPECT_EQ(12, vp.nWidth);
    EXPECT_EQ(12, ptr.szVideoPlanes[0].cx);
    EXPECT_EQ(6, ptr.szVideoPlanes[1].cx);
    EXPECT_EQ(6, ptr.szVideoPlanes[2].cx);
    EXPECT_EQ(4, ptr.szVideoPlanes[2].cy);
    EXPECT_EQ(24, ptr.cbVideoRowBytes[0]);
    EXPECT_EQ(12, ptr.cbVideoRowBytes[1]);
    const auto* y = reinterpret_cast<uint16_t*>(ptr.lpVideoPlanes[0]);
    const auto* u = reinterpret_cast<uint16_t*>(ptr.lpVideoPlanes[1]);
    auto* v = reinterpret_cast<uint16_t*>(ptr.lpVideoPlanes[2]);
    EXPECT_NEAR(c.y, y[12 * 3 + 11], 2);
    EXPECT_NEAR(c.cb, u[6 * 3 + 5], 2);
    EXPECT_NEAR(c.cr, v[0], 2);
    // Written through the lock: the planes go back into the picture.
    auto* yw = reinterpret_cast<uint16_t*>(ptr.lpVideoPlanes[0]);
    for (int i = 0; i < 12 * 4; ++i) yw[i] = 64;  // black luma
    ASSERT_EQ(S_OK, gpu->KXVideoUnlock());
    ASSERT_EQ(S_OK, gpu->KXVideoLock(eKXLT_Read, want, &vp, &ptr, nullptr));
    EXPECT_NEAR(64, reinterpret_cast<uint16_t*>(ptr.lpVideoPlanes[0])[5], 2);
    ASSERT_EQ(S_OK, gpu->KXVideoUnlock());
  }
  // The matrix follows the flag: pure red has another luma under BT.2020.
  CComPtr<IKXFrame> red = Make(eKXCC_ARGB32, 4, -2);
  KX_RECT all{0, 0, 4, 2, eKXRT_Absolute};
  ASSERT_EQ(S_OK, red->KXOverlayRect(nullptr, nullptr, &all, eKXOF_NoScale, 1.0, CComBSTR(u"color=0xFF0000FF"), nullptr));
  CComQIPtr<IKXFrameGPU> gpu(red);
  int lumaOf[2] = {0, 0};
  const uint32_t flags[2] = {0xF0100000u, 0xF0400000u};
  for (int i = 0; i < 2; ++i) {
    K_VID_PROPS vp{};
    KX_VID_PTR ptr{};
    ASSERT_EQ(S_OK, gpu->KXVideoLock(eKXLT_Read, static_cast<eKXCC>(0xF1005000u | flags[i]), &vp, &ptr, nullptr));
    lumaOf[i] = reinterpret_cast<uint16_t*>(ptr.lpVideoPlanes[0])[0];
    gpu->KXVideoUnlock();
  }
  EXPECT_NEAR(326, lumaOf[0], 2);  // 64 + 876 x 0.299
  EXPECT_NEAR(294, lumaOf[1], 2);  // 64 + 876 x 0.2627
  // Other planar layouts are not lock formats.
  K_VID_PROPS vp{};
  KX_VID_PTR ptr{};
  EXPECT_EQ(E_INVALIDARG, gpu->KXVideoLock(eKXLT_Read, static_cast<eKXCC>(0xF0005000u), &vp, &ptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, gpu->KXVideoLock(eKXLT_Read, static_cast<eKXCC>(0xF1805000u), &vp, &ptr, nullptr));
}

TEST_F(ModuleTest, ForeignFramesAreReadWithinTheBytesTheyReport) {
  // A frame of another implementation in this process, whose sample count
  // claims more than its audio bytes hold: a forced local copy reads only
  // the bytes it reports.
  class Lying : public caldre::test::FakeFrame {
   public:
    std::vector<BYTE> bytes = std::vector<BYTE>(400, 7);
    STDMETHODIMP KXAllGet(KX_FRAME_INFO* info) override {
      FakeFrame::KXAllGet(info);
      info->lAudioSamples = 1000000;
      info->cbAudio = static_cast<INT32>(bytes.size());
      info->lpAudio = reinterpret_cast<LONGLONG>(bytes.data());
      return S_OK;
    }
  };
  CComObject<Lying>* lying = nullptr;
  ASSERT_EQ(S_OK, CComObject<Lying>::CreateInstance(&lying));
  CComPtr<IKXFrame> foreign(lying);
  lying->props.audProps = {2, 48000, 16, 0};
  lying->data[u"__crtm_"] = {0, 99};
  CComPtr<IKXFrame> local;
  ASSERT_EQ(S_OK, factory_->KXFrameMakeLocal(foreign, &local, TRUE));
  INT samples = 0, cb = 0;
  local->KXAVPropsGet(nullptr, &samples);
  local->KXAudioGetBytes(&cb, nullptr);
  EXPECT_EQ(100, samples);
  EXPECT_EQ(400, cb);
}
