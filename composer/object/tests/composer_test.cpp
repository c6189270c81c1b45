// The composer object through its module, as a client uses it: created by
// class identifier from the test manifest (a recording preview registered as
// KPreview beside it) with a private registry. Defaults in the nodes the
// settings table names, the registry merge and write-back, preview
// forwarding, start and close, the sender names of two composers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/plugins.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "composer/settings.h"
#include "previewrecorder.h"

namespace {

using composer::SettingNode;
using composer::SettingType;

constexpr OLECHAR kKey[] = u"Software\\Korvane\\Ondaxis\\KComposer";

class ComposerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    LogClear();
  }

  static CComPtr<IKProps> Create(HRESULT* result = nullptr) {
    CComPtr<IKProps> props;
    const HRESULT hr = CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKProps),
                                        reinterpret_cast<void**>(&props));
    if (result) *result = hr;
    else EXPECT_EQ(hr, S_OK);
    return props;
  }
  static std::u16string Get(IKProps* props, const OLECHAR* name) {
    CComBSTR value;
    if (props->PropsGet(CComBSTR(name), &value) != S_OK) return u"<none>";
    return value.m_str ? std::u16string(value.m_str, value.Length()) : std::u16string();
  }
  static CComPtr<IPreviewRecorder> Recorder() {
    CComPtr<IPreviewRecorder> r;
    EXPECT_EQ(CoCreateInstance(CLSID_KPreview, nullptr, CLSCTX_ALL, __uuidof(IPreviewRecorder),
                               reinterpret_cast<void**>(&r)),
              S_OK);
    return r;
  }
  static std::u16string Log() {
    CComBSTR log;
    if (CComPtr<IPreviewRecorder> r = Recorder()) r->RecorderLogGet(&log);
    return log.m_str ? std::u16string(log.m_str, log.Length()) : std::u16string();
  }
  static void LogClear() {
    if (CComPtr<IPreviewRecorder> r = Recorder()) r->RecorderLogClear();
  }
  static bool LogHas(const std::u16string& entry) { return Log().find(entry + u"\n") != std::u16string::npos; }

  // The stored value as text (DWORD and QWORD values as decimals); "<none>".
  static std::u16string RegText(const OLECHAR* name, DWORD* typeOut = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
    BYTE data[1024] = {};
    DWORD type = 0, size = sizeof data - 2;
    const LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return u"<none>";
    if (typeOut) *typeOut = type;
    std::string number;
    if (type == REG_DWORD) {
      DWORD v;
      std::memcpy(&v, data, 4);
      number = std::to_string(v);
    } else if (type == REG_QWORD) {
      uint64_t v;
      std::memcpy(&v, data, 8);
      number = std::to_string(v);
    } else {
      return reinterpret_cast<const OLECHAR*>(data);
    }
    return std::u16string(number.begin(), number.end());
  }
  static void RegStore(const OLECHAR* name, const OLECHAR* text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * 2));
    RegCloseKey(key);
  }
  static void RegStore(const OLECHAR* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
};

// The property path of a setting in the node its table entry names.
std::u16string PathOf(const composer::Setting& s) {
  switch (s.node) {
    case SettingNode::Object: return std::u16string(u"object::") + s.name;
    case SettingNode::File: return std::u16string(u"file::") + s.name;
    default: return s.name;
  }
}

bool SameValue(const composer::Setting& s, const std::u16string& got) {
  const std::u16string want = s.value;
  switch (s.type) {
    case SettingType::Double:
    case SettingType::Int: {
      const std::string a(got.begin(), got.end()), b(want.begin(), want.end());
      return !got.empty() && std::fabs(std::stod(a) - std::stod(b)) < 1e-9;
    }
    case SettingType::Bool: return got == want || (want == u"true" ? got == u"1" : got == u"0");
    default: return got == want;
  }
}

TEST_F(ComposerTest, EveryDefaultReadsBackFromItsNodeAndIsWrittenToTheRegistry) {
  CComPtr<IKProps> c = Create();
  ASSERT_TRUE(c);
  for (size_t i = 0; i < composer::kSettingsCount; ++i) {
    const composer::Setting& s = composer::kSettings[i];
    const std::u16string path = PathOf(s);
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_TRUE(SameValue(s, Get(c, path.c_str()))) << std::string(Get(c, path.c_str()).begin(), Get(c, path.c_str()).end());
    // Moved settings are nowhere else.
    if (s.node != SettingNode::Object) EXPECT_EQ(Get(c, (std::u16string(u"object::") + s.name).c_str()), u"<none>");
  }
  // The stored set is the object-level set as it was before the moves.
  DWORD type = 0;
  EXPECT_EQ(RegText(u"opengl.fsaa", &type), u"8");
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(RegText(u"default_name", &type), u"KComposer");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(RegText(u"last_scene.path"), u"..\\..\\Resources\\last-scene-gpu.xml");
  // The object's name, its state, its audio tracks.
  CComQIPtr<IKObject> object(c);
  ASSERT_TRUE(object);
  CComBSTR name;
  object->ObjectNameGet(&name);
  EXPECT_EQ(std::u16string(name.m_str), u"KComposer");
  eKState state = eKS_Error;
  object->ObjectStateGet(&state);
  EXPECT_EQ(state, eKS_Closed);
  CComQIPtr<IKAudio> audio(c);
  ASSERT_TRUE(audio);
  INT tracks = -1, channels = -1;
  audio->AudioTracksGetCount(&tracks);
  audio->AudioChannelsPerTrackGet(&channels);
  EXPECT_EQ(tracks, 1);
  EXPECT_EQ(channels, 0);
  // The preview was made and got nothing at construction.
  EXPECT_TRUE(LogHas(u"create"));
}

TEST_F(ComposerTest, StoredSettingsMergeOverTheDefaults) {
  struct Case {
    const char* name;
    const OLECHAR* stored;   // value name
    const OLECHAR* text;     // stored as text (null: the number)
    DWORD number;
    const OLECHAR* path;     // where it is read
    const OLECHAR* expected;
  };
  const Case cases[] = {
      {"pause_changes above 1 becomes 1", u"pause_changes", nullptr, 5, u"pause_changes", u"1"},
      {"pause_changes 0 stays", u"pause_changes", nullptr, 0, u"pause_changes", u"0"},
      {"pause_changes below 0 stays", u"pause_changes", u"-3", 0, u"pause_changes", u"-3"},
      {"decode lands in the file node", u"decode", u"ffmpeg", 0, u"file::decode", u"ffmpeg"},
      {"video_track lands in the file node", u"video_track", nullptr, 2, u"file::video_track", u"2"},
      {"cut_offscreen lands in the root", u"cut_offscreen", u"true", 0, u"cut_offscreen", u"true"},
      {"a preview name lands in the root", u"preview.crop", u"1,2,3,4", 0, u"preview.crop", u"1,2,3,4"},
      {"an object setting stays", u"opengl.fsaa", nullptr, 4, u"object::opengl.fsaa", u"4"},
      {"a dotted name stays whole", u"a.b.c", u"x", 0, u"object::a.b.c", u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    if (c.text) RegStore(c.stored, c.text);
    else RegStore(c.stored, c.number);
    CComPtr<IKProps> composer = Create();
    ASSERT_TRUE(composer);
    EXPECT_EQ(Get(composer, c.path), c.expected);
    // The stored value is kept (and the rest of the set written beside it).
    EXPECT_NE(RegText(c.stored), u"<none>");
    EXPECT_EQ(RegText(u"opengl.view_far"), u"100.0");
  }
}

TEST_F(ComposerTest, ObjectNameFromDefaultName) {
  struct Case {
    const OLECHAR* stored;
    const OLECHAR* name;
  };
  // An empty name is the class's own (not a bare extension).
  const Case cases[] = {{u"Studio A", u"Studio A"}, {u"", u"KComposer"}};
  for (const Case& c : cases) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    RegStore(u"default_name", c.stored);
    CComQIPtr<IKObject> object(Create());
    ASSERT_TRUE(object);
    CComBSTR name;
    object->ObjectNameGet(&name);
    EXPECT_EQ(std::u16string(name.m_str ? name.m_str : u""), c.name);
  }
}

TEST_F(ComposerTest, PreviewSettingsAndCallsReachThePreviewObject) {
  CComPtr<IKProps> c = Create();
  ASSERT_TRUE(c);
  LogClear();
  struct Case {
    const OLECHAR* name;
    const OLECHAR* value;
    HRESULT result;
    bool forwarded;
  };
  const Case cases[] = {
      {u"preview.type", u"gl", S_OK, true},
      {u"preview.audio_gain", u"-6", S_OK, true},
      {u"preview.type", kRecorderRefusedValue, kRecorderRefused, true},  // the preview's result
      {u"PREVIEW.TYPE", u"gl2", S_OK, false},                           // names keep their case
      {u"loop", u"false", S_OK, false},
  };
  for (const Case& k : cases) {
    const std::u16string entry = std::u16string(u"props:") + k.name + u"=" + k.value;
    SCOPED_TRACE(std::string(entry.begin(), entry.end()));
    EXPECT_EQ(c->PropsSet(CComBSTR(k.name), CComBSTR(k.value)), k.result);
    EXPECT_EQ(LogHas(entry), k.forwarded);
    EXPECT_EQ(Get(c, k.name), k.value);  // the composer's own tree has it in any case
  }
  // IKPreview is the preview object's; the 32-bit window is widened with
  // its sign and set through the 64-bit call.
  CComQIPtr<IKPreview> preview(c);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->PreviewWindowSetVB6(CComBSTR(u"m"), static_cast<LONG>(0x80000001u)), S_OK);
  EXPECT_TRUE(LogHas(u"window:m:ffffffff80000001"));
  EXPECT_FALSE(LogHas(u"vb6-not-forwarded"));
  EXPECT_EQ(preview->PreviewFullScreen(nullptr, 1, 0), S_FALSE);
  EXPECT_EQ(preview->PreviewAudioVolumeSet(nullptr, 0, 1.0), E_NOTIMPL);
  INT audio = -1, video = -1;
  EXPECT_EQ(preview->PreviewIsEnabled(nullptr, &audio, &video), S_OK);
  EXPECT_EQ(audio, 0);
  EXPECT_EQ(video, 1);
  EXPECT_EQ(preview->PreviewEnable(CComBSTR(u"x"), 1, 0), S_OK);
  EXPECT_TRUE(LogHas(u"enable:x:1:0"));
}

TEST_F(ComposerTest, StartAndCloseWithoutAutoStart) {
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "preview pulls" : "preview fed");
    CComPtr<IKProps> c = Create();
    ASSERT_TRUE(c);
    c->PropsSet(CComBSTR(u"auto_start"), CComBSTR(u"false"));
    c->PropsSet(CComBSTR(u"preview.pull"), CComBSTR(pull ? u"true" : u"false"));
    LogClear();
    CComQIPtr<IKObject> object(c);
    ASSERT_EQ(object->ObjectStart(nullptr), S_OK);
    eKState state = eKS_Closed;
    object->ObjectStateGet(&state);
    EXPECT_EQ(state, eKS_Running);
    EXPECT_EQ(object->ObjectStart(nullptr), S_FALSE);  // already started
    EXPECT_EQ(LogHas(u"start:source"), pull);
    ASSERT_EQ(object->ObjectClose(), S_OK);
    object->ObjectStateGet(&state);
    EXPECT_EQ(state, eKS_Closed);
    EXPECT_TRUE(LogHas(u"close"));
  }
}

TEST_F(ComposerTest, TwoStartedComposersSendUnderTheirOwnNames) {
  CComPtr<IKProps> a = Create(), b = Create();
  ASSERT_TRUE(a && b);
  CComBSTR names[2];
  int i = 0;
  for (IKProps* c : {a.p, b.p}) {
    c->PropsSet(CComBSTR(u"auto_start"), CComBSTR(u"false"));
    CComQIPtr<IKObject> object(c);
    ASSERT_EQ(object->ObjectStart(nullptr), S_OK);
    CComQIPtr<IKSender_I> sender(c);
    ASSERT_TRUE(sender);
    sender->SenderNameGet(&names[i++]);
  }
  ASSERT_TRUE(names[0].m_str && names[1].m_str);
  EXPECT_EQ(std::u16string(names[0].m_str), u"KComposer");
  EXPECT_NE(std::u16string(names[0].m_str), std::u16string(names[1].m_str));
  CComQIPtr<IKObject>(a)->ObjectClose();
  CComQIPtr<IKObject>(b)->ObjectClose();
}

TEST_F(ComposerTest, InterfacesOfTheObject) {
  CComPtr<IKProps> c = Create();
  ASSERT_TRUE(c);
  const IID answered[] = {__uuidof(IKProps),    __uuidof(IKObject),   __uuidof(IKFormat),   __uuidof(IKPlugins),
                          __uuidof(IKAudio),    __uuidof(IKObject_I), __uuidof(IKPacker_I), __uuidof(IKReceiver_I),
                          __uuidof(IKSender_I), __uuidof(IKPlugin),   __uuidof(IKAudio_I),  __uuidof(IKSource),
                          __uuidof(IKXProps),   __uuidof(IKXFormat),  __uuidof(IConnectionPointContainer),
                          IID_IMarshal,         __uuidof(IKPreview),  __uuidof(IProvideClassInfo)};
  CComPtr<IUnknown> identity;
  ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  for (const IID& iid : answered) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(c->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
    if (!p || iid == IID_IMarshal) continue;
    CComPtr<IUnknown> back;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
    EXPECT_EQ(back, identity);
  }
  // The registration's program identifiers are the type library's.
  CLSID byProgId{};
  EXPECT_EQ(CLSIDFromProgID(PROGID_KComposer, &byProgId), S_OK);
  EXPECT_TRUE(IsEqualGUID(byProgId, CLSID_KComposer));
  CComPtr<IUnknown> none;
  EXPECT_EQ(c->QueryInterface(__uuidof(IKItem), reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  // The class information comes from a type library this system does not load.
  CComQIPtr<IProvideClassInfo> info(c);
  ITypeInfo* type = nullptr;
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
  EXPECT_NE(info->GetClassInfo(&type), S_OK);
}

}  // namespace
