// The object part on a class assembled from the templates: identity, state
// and lifecycle with the class steps, callbacks, internal objects, command
// words, frame grab, virtual capture sources and usage records.
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "objtest.h"

#include <proptree/xmltext.h>

#include "object/usage.h"
#include "object/virtualsource.h"

using namespace objtest;

namespace {

std::string Fmt(const char* format, double a = 0, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// The interfaces the command words use, as one recording fake. The log is
// shared with its tracks and its current item.
class ATL_NO_VTABLE CFakeMedia : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IKItem,
                                 public IKPlaylist,
                                 public IKAudio,
                                 public IKWriter {
 public:
  BEGIN_COM_MAP(CFakeMedia)
  COM_INTERFACE_ENTRY(IKItem)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKPlaylist)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKWriter)
  END_COM_MAP()

  std::vector<std::string>* log = nullptr;
  std::string tag = "file";
  HRESULT answer = S_OK;
  double position = 10.0;
  int tracks = 2;
  CComPtr<IUnknown> current;  // the playlist's current item
  CComPtr<IUnknown> inner;    // ItemInnerGet

  HRESULT Note(const std::string& s) {
    log->push_back(tag + "." + s);
    return answer;
  }

  // IKFile
  STDMETHODIMP FileNameSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP FileNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGet(DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSet(DOUBLE pos, DOUBLE preroll) override { return Note(Fmt("pos(%g,%g)", pos, preroll)); }
  STDMETHODIMP FilePosGet(DOUBLE* pos) override {
    *pos = position;
    return S_OK;
  }
  STDMETHODIMP FilePlayStart() override { return Note("start"); }
  STDMETHODIMP FilePlayPause(DOUBLE t) override { return Note(Fmt("pause(%g)", t)); }
  STDMETHODIMP FilePlayStop(DOUBLE t) override { return Note(Fmt("stop(%g)", t)); }
  STDMETHODIMP FileStateGet(eKState*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileRateSet(DOUBLE r) override { return Note(Fmt("rate(%g)", r)); }
  STDMETHODIMP FileRateGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSetTC(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGetTC(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSetTC(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGetTC(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGetByTC(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }
  // IKItem
  STDMETHODIMP ItemTypeGet(eKItemType*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemStartTimeSet(const K_DATETIME*, eKStartType) override { return E_NOTIMPL; }
  STDMETHODIMP ItemTimesGet(K_DATETIME*, K_DATETIME*, eKStartType*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemPlayTimeGet(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemCommandSet(BSTR, BSTR, IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemCommandGet(BSTR*, BSTR*, IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP ItemInnerGet(IUnknown** out) override { return inner.CopyTo(out); }
  STDMETHODIMP ItemCommandExecute(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP ItemPosGet(DOUBLE*, INT*) override { return E_NOTIMPL; }
  // IKPlaylist
  STDMETHODIMP PlaylistGetCount(INT*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistGetByIndex(INT index, DOUBLE*, BSTR*, IKItem** item) override {
    Note("get(" + std::to_string(index) + ")");
    if (!current) return E_FAIL;
    return current->QueryInterface(__uuidof(IKItem), reinterpret_cast<void**>(item));
  }
  STDMETHODIMP PlaylistAdd(IUnknown*, BSTR, BSTR, INT*, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistCommandAdd(BSTR, BSTR, IUnknown*, INT*, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistRemove(IKItem*) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistRemoveByIndex(INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistReorder(INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistPosSet(INT index, DOUBLE t, DOUBLE preroll) override {
    return Note(Fmt("listpos(%g,%g,%g)", index, t, preroll));
  }
  STDMETHODIMP PlaylistPosGet(INT* index, INT*, DOUBLE*, DOUBLE*) override {
    *index = 5;
    return S_OK;
  }
  STDMETHODIMP PlaylistGetByOffset(DOUBLE, INT*, DOUBLE*, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistBackgroundSet(IUnknown*, BSTR, BSTR, IKItem**) override { return E_NOTIMPL; }
  STDMETHODIMP PlaylistBackgroundGet(BSTR*, IKItem**) override { return E_NOTIMPL; }
  // IKAudio
  STDMETHODIMP AudioSplitStringGet(BSTR*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AudioSplitStringSet(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTracksSetCount(INT) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTracksGetCount(INT* n) override {
    *n = tracks;
    return S_OK;
  }
  STDMETHODIMP AudioTrackGetByIndex(INT index, BSTR*, IKAudioTrack** track) override;
  STDMETHODIMP AudioChannelsPerTrackSet(INT) override { return E_NOTIMPL; }
  STDMETHODIMP AudioChannelsPerTrackGet(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTrackAdd(INT, BSTR, BSTR, IKAudioTrack**) override { return E_NOTIMPL; }
  STDMETHODIMP AudioTrackRemove(IKAudioTrack*) override { return E_NOTIMPL; }
  // IKWriter
  STDMETHODIMP WriterNameSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP WriterNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP WriterSkip(DOUBLE t) override { return Note(Fmt("skip(%g)", t)); }
};

class ATL_NO_VTABLE CFakeTrack : public CComObjectRootEx<CComMultiThreadModel>, public IKAudioTrack {
 public:
  BEGIN_COM_MAP(CFakeTrack)
  COM_INTERFACE_ENTRY(IKAudioTrack)
  END_COM_MAP()
  std::vector<std::string>* log = nullptr;
  int index = 0;
  std::string T() { return "track" + std::to_string(index) + "."; }
  STDMETHODIMP TrackLoudnessGet(K_AUDIO_TRACK_LOUDNESS*, K_AUDIO_TRACK_LOUDNESS*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackModeSet(eKAudioTrackMode mode, INT addTo, DOUBLE gain) override {
    log->push_back(T() + Fmt("mode(%g,%g,%g)", mode, addTo, gain));
    return S_OK;
  }
  STDMETHODIMP TrackModeGet(eKAudioTrackMode*, INT*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackIsVirtual(INT*, INT*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelsGet(INT*, INT*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelsSet(INT) override { return E_NOTIMPL; }
  STDMETHODIMP TrackOrderSet(INT) override { return E_NOTIMPL; }
  STDMETHODIMP TrackOrderGet(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelOrderSet(INT, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP TrackChannelOrderGet(INT, INT, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackGainSet(INT channel, DOUBLE gain, DOUBLE ramp) override {
    log->push_back(T() + Fmt("gain(%g,%g,%g)", channel, gain, ramp));
    return S_OK;
  }
  STDMETHODIMP TrackGainGet(INT, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHODIMP TrackMuteSet(INT channel, INT mute, DOUBLE ramp) override {
    log->push_back(T() + Fmt("mute(%g,%g,%g)", channel, mute, ramp));
    return S_OK;
  }
  STDMETHODIMP TrackMuteGet(INT, INT*) override { return E_NOTIMPL; }
};

STDMETHODIMP CFakeMedia::AudioTrackGetByIndex(INT index, BSTR*, IKAudioTrack** track) {
  if (index < 0 || index >= tracks) return E_INVALIDARG;
  CComObject<CFakeTrack>* t = nullptr;
  CComObject<CFakeTrack>::CreateInstance(&t);
  t->log = log;
  t->index = index;
  return t->QueryInterface(__uuidof(IKAudioTrack), reinterpret_cast<void**>(track));
}

CComPtr<CComObject<CFakeMedia>> MakeMedia(std::vector<std::string>* log, const char* tag = "file") {
  CComObject<CFakeMedia>* m = nullptr;
  CComObject<CFakeMedia>::CreateInstance(&m);
  m->log = log;
  m->tag = tag;
  return CComPtr<CComObject<CFakeMedia>>(m);
}

// A plug-in that is a character generator (its operations are not called
// by the command words; only the plug-in is handed over).
#define CG_NOTIMPL(name) \
  STDMETHODIMP name() override { return E_NOTIMPL; }
class ATL_NO_VTABLE CCharGenPlugin : public CComObjectRootEx<CComMultiThreadModel>, public IKPlugin, public IKVCharGen {
 public:
  BEGIN_COM_MAP(CCharGenPlugin)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKVCharGen)
  END_COM_MAP()
  static CComPtr<CComObject<CCharGenPlugin>> Make() {
    CComObject<CCharGenPlugin>* p = nullptr;
    CComObject<CCharGenPlugin>::CreateInstance(&p);
    return CComPtr<CComObject<CCharGenPlugin>>(p);
  }
  STDMETHODIMP OnMediaReceive(LONGLONG, IUnknown*, IKFrame*, IKFrame**) override { return S_OK; }
  STDMETHODIMP OnMediaEnd(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHODIMP OnMediaFlush(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  CG_NOTIMPL(CGReserved03) CG_NOTIMPL(CGReserved04) CG_NOTIMPL(CGReserved05) CG_NOTIMPL(CGReserved06)
  CG_NOTIMPL(CGReserved07) CG_NOTIMPL(CGReserved08)
  STDMETHODIMP CGItemAdd(BSTR, DOUBLE, DOUBLE, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGTextItemAdd(const CG_TEXT_PROPS*, DOUBLE, DOUBLE, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved11)
  STDMETHODIMP CGItemDelete(BSTR, LONG) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved13) CG_NOTIMPL(CGReserved14) CG_NOTIMPL(CGReserved15)
  STDMETHODIMP CGItemsCountGet(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemIdentGet(LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemInfoGet(BSTR, BSTR*, CG_ITEM_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPropGet(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved20)
  STDMETHODIMP CGItemZOrderSet(BSTR, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemInfoSet(BSTR, const CG_ITEM_INFO*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPropSet(BSTR, BSTR, BSTR, LONGLONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemShow(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved25)
  STDMETHODIMP CGItemPositionSet(BSTR, DOUBLE, DOUBLE, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAlphaSet(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemSizeSet(BSTR, DOUBLE, DOUBLE, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemBackgroundSet(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAnchorSet(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAnchorGet(BSTR, LONG*, LONG*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved32) CG_NOTIMPL(CGReserved33) CG_NOTIMPL(CGReserved34) CG_NOTIMPL(CGReserved35)
  CG_NOTIMPL(CGReserved36) CG_NOTIMPL(CGReserved37) CG_NOTIMPL(CGReserved38) CG_NOTIMPL(CGReserved39)
  CG_NOTIMPL(CGReserved40) CG_NOTIMPL(CGReserved41) CG_NOTIMPL(CGReserved42) CG_NOTIMPL(CGReserved43)
  CG_NOTIMPL(CGReserved44) CG_NOTIMPL(CGReserved45) CG_NOTIMPL(CGReserved46)
  STDMETHODIMP CGItemFlashCall(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved48) CG_NOTIMPL(CGReserved49)
  STDMETHODIMP CGTextPropsSet(BSTR, const CG_TEXT_PROPS*, LONGLONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGTextPropsGet(BSTR, CG_TEXT_PROPS*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved52) CG_NOTIMPL(CGReserved53)
  STDMETHODIMP CGItemMovementSet(BSTR, const CG_MOVEMENT*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved55)
  STDMETHODIMP CGItemRateSet(BSTR, LONG, DOUBLE) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved57) CG_NOTIMPL(CGReserved58) CG_NOTIMPL(CGReserved59) CG_NOTIMPL(CGReserved60)
  STDMETHODIMP CGTickerAdd(BSTR, DOUBLE, DOUBLE, DOUBLE, DOUBLE, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGTickerContentAdd(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved63) CG_NOTIMPL(CGReserved64) CG_NOTIMPL(CGReserved65) CG_NOTIMPL(CGReserved66)
  CG_NOTIMPL(CGReserved67) CG_NOTIMPL(CGReserved68) CG_NOTIMPL(CGReserved69)
  STDMETHODIMP CGItemDisplay(BSTR, BSTR, DOUBLE, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved71) CG_NOTIMPL(CGReserved72)
  STDMETHODIMP CGItemFind(BSTR, LONG*) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved74) CG_NOTIMPL(CGReserved75) CG_NOTIMPL(CGReserved76) CG_NOTIMPL(CGReserved77)
  CG_NOTIMPL(CGReserved78) CG_NOTIMPL(CGReserved79)
  STDMETHODIMP CGLoad(BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  CG_NOTIMPL(CGReserved81) CG_NOTIMPL(CGReserved82) CG_NOTIMPL(CGReserved83) CG_NOTIMPL(CGReserved84)
};
#undef CG_NOTIMPL

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRuntimeInstall();
    FakeRuntime()->Reset();
    obj = CTestObject::Make();
  }
  void Lend(IUnknown* media, std::initializer_list<IID> iids) {
    for (const IID& iid : iids) obj->extras.emplace_back(iid, CComPtr<IUnknown>(media));
  }
  eKState State() {
    eKState s = eKS_Break;
    obj->ObjectStateGet(&s);
    return s;
  }
  HRESULT Command(const char* word, const char* param, IUnknown* paramObject = nullptr) {
    CComBSTR w(U(word).c_str()), p(U(param).c_str());
    return obj->ObjectCommandExecute(word ? w.m_str : nullptr, param ? p.m_str : nullptr, paramObject, nullptr);
  }
  TestObjectPtr obj;
};

// --- identity and life -------------------------------------------------------------

TEST_F(ObjectTest, NameStateAndLifecycle) {
  CComBSTR name;
  EXPECT_EQ(obj->ObjectNameGet(nullptr), E_POINTER);
  EXPECT_EQ(obj->ObjectNameGet(&name), S_OK);
  EXPECT_EQ(name.m_str, nullptr);
  EXPECT_EQ(obj->ObjectStateGet(nullptr), S_OK);
  EXPECT_EQ(State(), eKS_Closed);
  // The class step names an unnamed object and chooses the state.
  EXPECT_EQ(obj->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(State(), eKS_Stopped);
  name.Empty();
  obj->ObjectNameGet(&name);
  EXPECT_EQ(N(name.m_str), "started");
  EXPECT_EQ(obj->ObjectStart(nullptr), S_FALSE);  // started: the class step is not run again
  EXPECT_EQ(obj->starts.load(), 1);
  EXPECT_EQ(obj->ObjectClose(), S_OK);
  EXPECT_EQ(State(), eKS_Closed);
  EXPECT_EQ(obj->ObjectClose(), S_OK);  // no state check: the close step runs again
  EXPECT_EQ(obj->closes.load(), 2);
  // A class step that leaves the state closed makes the object running.
  obj->startState = eKS_Closed;
  obj->ObjectNameSet(CComBSTR(u"mine"));
  EXPECT_EQ(obj->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(State(), eKS_Running);
  name.Empty();
  obj->ObjectNameGet(&name);
  EXPECT_EQ(N(name.m_str), "mine");
  obj->ObjectNameSet(nullptr);
  name.Empty();
  obj->ObjectNameGet(&name);
  EXPECT_EQ(name.m_str, nullptr);
}

TEST_F(ObjectTest, FailedStartLeavesTheErrorState) {
  obj->startAnswer = E_ACCESSDENIED;
  EXPECT_EQ(obj->ObjectStart(nullptr), E_ACCESSDENIED);
  EXPECT_EQ(State(), eKS_Error);
  EXPECT_EQ(obj->closes.load(), 1);  // closed through its own ObjectClose
  EXPECT_EQ(obj->ObjectClose(), S_OK);
  EXPECT_EQ(State(), eKS_Error);  // stays until a successful start
  obj->startAnswer = S_OK;
  EXPECT_EQ(obj->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(State(), eKS_Stopped);
  // A failing close step leaves the state as it was.
  obj->closeAnswer = E_FAIL;
  EXPECT_EQ(obj->ObjectClose(), E_FAIL);
  EXPECT_EQ(State(), eKS_Stopped);
  obj->closeAnswer = S_OK;
  obj->ObjectClose();
}

// A class whose redirect hook names a target: every operation goes there
// with its arguments and answers the target's result; a close runs the
// object's own close sequence first.
TEST_F(ObjectTest, RedirectHookForwardsEveryOperation) {
  auto target = CTestObject::Make();
  obj->redirect = static_cast<IKObject*>(target.p);
  auto ownPlugin = CTestPlugin::Make("own", false, true), targetPlugin = CTestPlugin::Make("target", false, true);
  obj->PluginsAdd(Unk(ownPlugin), 0);
  target->PluginsAdd(Unk(targetPlugin), 0);

  EXPECT_EQ(obj->ObjectNameSet(CComBSTR(u"there")), S_OK);
  EXPECT_EQ(obj->NameCopy().m_str, nullptr);
  CComBSTR name;
  EXPECT_EQ(obj->ObjectNameGet(&name), S_OK);
  EXPECT_EQ(N(name.m_str), "there");
  EXPECT_EQ(obj->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(target->starts.load(), 1);
  EXPECT_EQ(obj->starts.load(), 0);
  EXPECT_EQ(State(), eKS_Stopped);  // the target's state
  EXPECT_EQ(obj->StateGet(), eKS_Closed);

  auto callback = CTestCallback::Make();
  EXPECT_EQ(obj->ObjectCallbackSet(callback, 7), S_OK);
  target->ObjectEventFire(u"c", u"from-target", nullptr, nullptr, true);
  ASSERT_TRUE(callback->events.WaitFor(1));
  EXPECT_EQ(callback->userData[0], 7);

  EXPECT_EQ(Command("rate", "1"), E_NOINTERFACE);  // the target has no IKFile either
  EXPECT_EQ(targetPlugin->Notes().back().name, "rate");
  EXPECT_EQ(ownPlugin->Notes().size(), 1u);  // only its attachment notice

  auto frame = CFakeFrame::Make(21);
  target->ObjectFrameFire(u"c", Unk(frame), false, false);
  CComPtr<IKFrame> got;
  EXPECT_EQ(obj->ObjectFrameGet(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"direct=1 max_wait=0")), S_OK);
  EXPECT_EQ(FrameIdOf(got), 21);

  EXPECT_EQ(obj->ObjectVirtualSourceCreate(1, CComBSTR(u"Redirected"), CComBSTR(u"audio=0")), S_OK);
  EXPECT_EQ(GetText(target, "virtual_video"), "Redirected");
  EXPECT_EQ(GetText(obj, "virtual_video"), "<null>");

  // The close: the object's own sequence, then the target's result.
  target->closeAnswer = E_ACCESSDENIED;
  EXPECT_EQ(obj->ObjectClose(), E_ACCESSDENIED);
  EXPECT_EQ(obj->closes.load(), 1);
  EXPECT_EQ(target->closes.load(), 1);
  target->closeAnswer = S_OK;
  obj->redirect.Release();
  target->ObjectClose();
  EXPECT_FALSE(VirtualSourceExists(u"Redirected", false));
}

TEST_F(ObjectTest, AnItemSourceIsReplacedByItsInnerObject) {
  std::vector<std::string> log;
  auto item = MakeMedia(&log, "item");
  auto inner = MakeMedia(&log, "inner");
  item->inner = inner->GetUnknown();
  obj->ObjectStart(item->GetUnknown());
  EXPECT_EQ(obj->startSource, inner->GetUnknown());
  obj->ObjectClose();
  // An item that sends frames itself is passed as it is.
  obj->senderItem = item->GetUnknown();
  obj->ObjectStart(item->GetUnknown());
  EXPECT_EQ(obj->startSource, item->GetUnknown());
  obj->ObjectClose();
  auto plain = CTestSink::Make(true);
  obj->ObjectStart(Unk(plain));
  EXPECT_EQ(obj->startSource, Unk(plain));
  obj->ObjectClose();
}

TEST_F(ObjectTest, CloseEmptiesTheLatestFrameAndReleasesWaiters) {
  obj->ObjectStart(nullptr);
  auto frame = CFakeFrame::Make(3);
  obj->ObjectFrameFire(u"c", Unk(frame), false, false);
  CComPtr<IKFrame> got;
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"direct=1 max_wait=0")), S_OK);
  EXPECT_EQ(FrameIdOf(got), 3);
  obj->ObjectClose();
  got.Release();
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
}

TEST_F(ObjectTest, InternalObjects) {
  CComPtr<IUnknown> made;
  EXPECT_EQ(obj->ObjectGetInternal(nullptr, &made), E_NOTIMPL);
  EXPECT_EQ(obj->ObjectGetInternal(CComBSTR(u""), &made), E_NOTIMPL);
  EXPECT_EQ(obj->ObjectGetInternal(CComBSTR(u"no.such.thing"), &made), S_FALSE);
  EXPECT_FALSE(made);
  // A class identifier in text form: created by activation (here the
  // runtime class the tests registered).
  OLECHAR text[CHARS_IN_GUID];
  StringFromGUID2(CLSID_KXFactory, text, CHARS_IN_GUID);
  EXPECT_EQ(obj->ObjectGetInternal(CComBSTR(text), &made), S_OK);
  CComPtr<IUnknown> runtime;
  FakeRuntime()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&runtime));
  EXPECT_EQ(made, runtime);
}

// --- command words --------------------------------------------------------------

TEST_F(ObjectTest, CommandWordsOnAFile) {
  std::vector<std::string> log;
  auto media = MakeMedia(&log);
  auto track = MakeMedia(&log);
  Lend(media->GetUnknown(), {__uuidof(IKFile), __uuidof(IKAudio)});
  struct Case {
    const char* word;
    const char* param;
    HRESULT hr;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"START", "", S_OK, {"file.start"}},
      {"pause", "2.5 more", S_OK, {"file.pause(2.5)"}},
      {"pause", "time=4", S_OK, {"file.pause(4)"}},
      {"pause_last", "1", kObjectPausedLast, {"file.pause(1)"}},
      {"stop", "x", S_OK, {"file.stop(0)"}},
      {"rate", "-2", S_OK, {"file.rate(-2)"}},
      // Positioning words answer 0x80040203 once they positioned.
      {"seek", "12.5", kObjectPositioned, {"file.pos(12.5,1)"}},
      {"seek", "pos=12.5 preroll=0", kObjectPositioned, {"file.pos(12.5,0)"}},
      {"skip", "3", kObjectPositioned, {"file.pos(13,1)"}},
      {"seek_list", "4", S_OK, {}},  // not a playlist
      {"loop", "3", S_OK, {}},
      // Plain numbers are the leading decimal number only.
      {"seek", "0x10", kObjectPositioned, {"file.pos(0,1)"}},
      {"seek", "inf", kObjectPositioned, {"file.pos(0,1)"}},
      {"seek", "nan", kObjectPositioned, {"file.pos(0,1)"}},
      {"seek", " -1.5e1s", kObjectPositioned, {"file.pos(-15,1)"}},
      {"seek", "2e", kObjectPositioned, {"file.pos(2,1)"}},
      {"seek", ".5", kObjectPositioned, {"file.pos(0.5,1)"}},
      {"rate", "0x2", S_OK, {"file.rate(0)"}},
      {"pause", "infinity", S_OK, {"file.pause(0)"}},
      {"unknown", "x", S_OK, {}},
      {"cg", "plain", S_OK, {}},  // the plain form matches nothing
      {"mute", "true", S_OK, {"track0.mute(-1,1,0.1)", "track1.mute(-1,1,0.1)"}},
      {"audio", "mute=false gain=-6 track=1", S_OK, {"track1.mute(-1,0,0.1)", "track1.gain(-1,-6,0.1)"}},
      {"audio", "1", S_OK, {}},
      {"gain", "-3", S_OK, {"track0.gain(-1,-3,0.1)", "track1.gain(-1,-3,0.1)"}},
      {"mute", "mute=1 channel=2 ramp=0 track=0", S_OK, {"track0.mute(2,1,0)"}},
      {"audio-track", "track=1 mode=MIX-EXCLUSIVE add-to=2 add-gain=3.9", S_OK, {"track1.mode(3,2,3)"}},
      {"audio-track", "track=0 mode=nonsense", S_OK, {"track0.mode(2,0,0)"}},
      {"audio-track", "1", S_OK, {"track1.mode(2,0,0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.param);
    log.clear();
    EXPECT_EQ(Command(c.word, c.param), c.hr);
    EXPECT_EQ(log, c.calls);
  }
  // A failing positioning call is reported as it is.
  media->answer = E_ABORT;
  EXPECT_EQ(Command("seek", "1"), E_ABORT);
  EXPECT_EQ(Command("skip", "1"), E_ABORT);
  (void)track;
}

TEST_F(ObjectTest, CommandWordsOnAPlaylistAndAWriter) {
  std::vector<std::string> log;
  auto list = MakeMedia(&log, "list");
  auto item = MakeMedia(&log, "item");
  list->current = item->GetUnknown();
  Lend(list->GetUnknown(), {__uuidof(IKPlaylist), __uuidof(IKFile)});
  const struct {
    const char* word;
    const char* param;
    std::vector<std::string> calls;
  } cases[] = {
      {"seek", "2", {"list.get(-1)", "item.pos(2,1)"}},
      {"seek_list", "pos=7 preroll=2", {"list.pos(7,2)"}},
      {"loop", "3", {"list.listpos(3,0,1)"}},  // 5 - (3 - 1)
      {"loop", "files=1", {"list.listpos(5,0,1)"}},
      {"loop", "0", {"list.listpos(5,0,1)"}},
      {"loop", "0x3", {"list.listpos(5,0,1)"}},  // the leading "0" only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.param);
    log.clear();
    EXPECT_EQ(Command(c.word, c.param), kObjectPositioned);
    EXPECT_EQ(log, c.calls);
  }
  // A failing positioning call is reported as it is.
  list->answer = E_ABORT;
  item->answer = E_ABORT;
  for (const char* word : {"seek", "seek_list", "loop"}) EXPECT_EQ(Command(word, "1"), E_ABORT) << word;
  list->answer = S_OK;
  item->answer = S_OK;
  list->current.Release();
  EXPECT_EQ(Command("seek", "2"), E_FAIL);  // no current item
  // A writer: pause and skip become WriterSkip.
  auto writerObj = CTestObject::Make();
  auto writer = MakeMedia(&log, "writer");
  writerObj->extras.emplace_back(__uuidof(IKWriter), CComPtr<IUnknown>(writer->GetUnknown()));
  log.clear();
  EXPECT_EQ(writerObj->ObjectCommandExecute(CComBSTR(u"pause"), CComBSTR(u"2"), nullptr, nullptr), S_OK);
  EXPECT_EQ(writerObj->ObjectCommandExecute(CComBSTR(u"skip"), CComBSTR(u"time=3"), nullptr, nullptr), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"writer.skip(2)", "writer.skip(3)"}));
}

TEST_F(ObjectTest, CommandWordsWithoutInterfaces) {
  const struct {
    const char* word;
    HRESULT hr;
  } cases[] = {{"pause", E_NOINTERFACE}, {"pause_last", E_NOINTERFACE}, {"rate", E_NOINTERFACE},
               {"seek", E_NOINTERFACE},  {"skip", S_OK},                {"seek_list", S_OK},
               {"loop", S_OK},           {"mute", S_OK},                {"start", S_OK},
               {"stop", S_OK}};
  for (const auto& c : cases) EXPECT_EQ(Command(c.word, "1"), c.hr) << c.word;
  EXPECT_EQ(State(), eKS_Closed);  // "start" started it through IKObject, "stop" closed it
  EXPECT_EQ(obj->starts.load(), 1);
  EXPECT_EQ(Command(nullptr, "1"), E_INVALIDARG);
  EXPECT_EQ(Command("", "1"), E_INVALIDARG);
}

// "cg" with an attribute list hands the first character generator of the
// chain (the lowest index), with the "props" node, to the class's handler.
TEST_F(ObjectTest, CharacterGeneratorCommand) {
  auto plain = CTestPlugin::Make("plain");
  auto first = CCharGenPlugin::Make(), second = CCharGenPlugin::Make();
  EXPECT_EQ(Command("cg", "item=title show=1"), S_OK);  // no generator in the chain: nothing
  EXPECT_TRUE(obj->cgCalls.empty());
  obj->PluginsAdd(Unk(plain), 0);
  obj->PluginsAdd(first->GetUnknown(), 1);
  obj->PluginsAdd(second->GetUnknown(), 2);
  obj->cgAnswer = E_FAIL;  // the handler's result is not passed on
  EXPECT_EQ(Command("CG", "item=title show='1'"), S_OK);
  ASSERT_EQ(obj->cgCalls.size(), 1u);
  EXPECT_EQ(obj->cgCalls[0], " item='title' show='1'");
  EXPECT_EQ(obj->cgTargets[0], first->GetUnknown());
  EXPECT_EQ(Command("cg", "title"), S_OK);  // the plain form matches nothing
  EXPECT_EQ(obj->cgCalls.size(), 1u);
}

TEST_F(ObjectTest, CommandRaisesItsEventFirst) {
  auto plugin = CTestPlugin::Make("p", false, true);
  obj->PluginsAdd(Unk(plugin), 0);
  Command("rate", "1.5");
  EXPECT_EQ(Command("", "x"), E_INVALIDARG);  // no event for an empty word
  const auto notes = plugin->Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].name, "rate");
  EXPECT_EQ(notes[1].param, "1.5");
  EXPECT_TRUE(notes[1].hostGiven);
}

// --- frame grab -----------------------------------------------------------------

TEST_F(ObjectTest, FrameGrabWaitsOnceAndConverts) {
  obj->ObjectStart(nullptr);
  CComPtr<IKFrame> got;
  EXPECT_EQ(obj->ObjectFrameGet(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  // A frame that arrives while the grab waits.
  std::thread producer([&] {
    auto f = CFakeFrame::Make(11);
    obj->ObjectFrameFire(u"c", Unk(f), false, false);
  });
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=60000")), S_OK);
  producer.join();
  ObjectPropSet(nullptr, u"gpu_pipeline", u"0");
  struct Case {
    const char* param;
    eKFrameClone type;
    eKXCC fourcc;
  };
  const Case cases[] = {
      {"", static_cast<eKFrameClone>(eKFC_Reference | eKFC_ForceCPU), eKXCC_ARGB32},
      {"pixel_format=default", static_cast<eKFrameClone>(eKFC_Reference | eKFC_ForceCPU), static_cast<eKXCC>(0)},
      {"pixel_format=UYVY gpu=1", eKFC_Reference_ForceGPU, eKXCC_UYVY},
      {"gpu=0", static_cast<eKFrameClone>(eKFC_Reference | eKFC_ForceCPU), eKXCC_ARGB32},
      {"field=2", static_cast<eKFrameClone>(eKFC_Reference | eKFC_ForceCPU), eKXCC_ARGB32},  // progressive: whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    FakeRuntime()->Reset();
    got.Release();
    EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(U(c.param).c_str())), S_OK);
    const auto clones = FakeRuntime()->Clones();
    ASSERT_EQ(clones.size(), 1u);
    EXPECT_EQ(clones[0].source, 11);
    EXPECT_EQ(clones[0].type, c.type);
    EXPECT_EQ(clones[0].fourcc, c.fourcc);
  }
  // With the GPU pipeline on and no "gpu": no forcing.
  ObjectPropSet(nullptr, u"gpu_pipeline", u"1");
  FakeRuntime()->Reset();
  got.Release();
  obj->ObjectFrameGet(&got, nullptr);
  EXPECT_EQ(FakeRuntime()->Clones()[0].type, eKFC_Reference);
  ObjectPropSet(nullptr, u"gpu_pipeline", u"0");
  // "once" takes the frame: the next grab without a new frame times out.
  got.Release();
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"once=1 direct=1")), S_OK);
  EXPECT_EQ(FrameIdOf(got), 11);
  got.Release();
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"once=1 max_wait=0")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  // A failed copy keeps the frame in the slot.
  auto f = CFakeFrame::Make(12);
  obj->ObjectFrameFire(u"c", Unk(f), false, false);
  FakeRuntime()->cloneFails = true;
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0")), E_FAIL);
  FakeRuntime()->cloneFails = false;
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0 direct=1")), S_OK);
  obj->ObjectClose();
}

TEST_F(ObjectTest, FrameGrabOfOneField) {
  obj->ObjectStart(nullptr);
  auto f = CFakeFrame::Make(4, true, eKXCC_ARGB32);
  obj->ObjectFrameFire(u"c", Unk(f), false, false);
  CComPtr<IKFrame> got;
  FakeRuntime()->Reset();
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"field=2")), S_OK);
  EXPECT_EQ(FrameIdOf(got), 42);  // the cut, already in the wanted format
  EXPECT_TRUE(FakeRuntime()->Clones().empty());
  got.Release();
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"field=1 pixel_format=YUY2")), S_OK);
  const auto clones = FakeRuntime()->Clones();
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0].source, 41);  // a clone of the cut field
  obj->ObjectClose();
}

// --- virtual capture sources --------------------------------------------------------

bool KeyExists(bool audio, const std::u16string& key) {
  return VirtualSourceExists(key.c_str(), audio);
}

std::u16string RegText(bool audio, const std::u16string& key, const OLECHAR* value) {
  const std::u16string path = u"Software\\Classes\\CLSID\\" +
                              std::u16string(audio ? u"{33D9A762-90C8-11D0-BD43-00A0C911CE86}"
                                                   : u"{860BB310-5D01-11D0-BD3B-00A0C911CE86}") +
                              u"\\Instance\\" + key;
  OLECHAR data[512] = {};
  DWORD size = sizeof data, type = 0;
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return u"<none>";
  const LSTATUS status = RegQueryValueExW(hkey, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(hkey);
  if (status != ERROR_SUCCESS) return u"<none>";
  if (type == REG_DWORD) {
    DWORD number = 0;
    std::memcpy(&number, data, sizeof number);
    return U(std::to_string(number).c_str());
  }
  return data;
}

TEST_F(ObjectTest, VirtualSourcesRegisterAndGo) {
  obj->ObjectNameSet(CComBSTR(u"Main"));
  EXPECT_EQ(obj->ObjectVirtualSourceCreate(1, CComBSTR(u"Cam: 1/2"), CComBSTR(u"rate_control=1")), S_OK);
  const std::u16string key = u"Cam_ 1_2";
  EXPECT_TRUE(KeyExists(false, key));
  EXPECT_TRUE(KeyExists(true, key));
  EXPECT_TRUE(VirtualSourceExists(u"Cam: 1/2", false));  // friendly names are looked up by their key name
  EXPECT_EQ(N(RegText(false, key, u"FriendlyName")), "Cam: 1/2");
  EXPECT_EQ(N(RegText(false, key, u"KV_PID")), std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(N(RegText(false, key, u"ksink_for_connect")), "Main");
  EXPECT_EQ(N(RegText(false, key, u"rate_control")), "1");
  EXPECT_EQ(N(RegText(true, key, u"video")), "0");
  EXPECT_EQ(N(RegText(false, key, u"video")), "1");
  EXPECT_EQ(GetText(obj, "virtual_video"), "Cam: 1/2");
  // A second create removes the object's own sources first: no counter.
  EXPECT_EQ(obj->ObjectVirtualSourceCreate(1, CComBSTR(u"Cam: 1/2"), nullptr), S_OK);
  EXPECT_EQ(GetText(obj, "virtual_video"), "Cam: 1/2");
  // A name another object holds gets the counter.
  auto other = CTestObject::Make();
  EXPECT_EQ(other->ObjectVirtualSourceCreate(1, CComBSTR(u"Cam: 1/2"), CComBSTR(u"audio=0")), S_OK);
  EXPECT_EQ(GetText(other, "virtual_video"), "Cam: 1/2 (2)");
  EXPECT_EQ(GetText(other, "virtual_audio"), "<null>");
  // Unnamed: the object's name in the default form.
  auto third = CTestObject::Make();
  third->ObjectNameSet(CComBSTR(u"T"));
  third->ObjectVirtualSourceCreate(1, nullptr, CComBSTR(u"video=0"));
  EXPECT_EQ(GetText(third, "virtual_audio"), "Korvane T Audio");
  // Close removes the object's own sources and the properties.
  obj->ObjectClose();
  EXPECT_FALSE(KeyExists(false, key));
  EXPECT_EQ(GetText(obj, "virtual_video"), "<null>");
  EXPECT_TRUE(KeyExists(false, u"Cam_ 1_2 (2)"));
  // Removal by name, for one kind.
  EXPECT_EQ(other->ObjectVirtualSourceCreate(0, CComBSTR(u"Cam: 1/2 (2)"), CComBSTR(u"audio=0")), S_OK);
  EXPECT_FALSE(KeyExists(false, u"Cam_ 1_2 (2)"));
  // Removal without a name purges this process's entries of that kind.
  EXPECT_TRUE(KeyExists(true, u"Korvane T Audio"));
  EXPECT_EQ(third->ObjectVirtualSourceCreate(0, nullptr, CComBSTR(u"video=0")), S_OK);
  EXPECT_FALSE(KeyExists(true, u"Korvane T Audio"));
  // The usage record of each create.
  int records = 0;
  for (const auto& s : FakeRuntime()->strings)
    if (N(s.first) == "__KV_ANALYTICS_EVENT__" && N(s.second) == "action='vsource_create' category='Feature' ")
      ++records;
  EXPECT_EQ(records, 4);
}

TEST(VirtualSource, BothViewsActOnce) {
  // One registry view here: "both" registers and removes once, so removing
  // what was registered succeeds (a second delete would find nothing).
  EXPECT_EQ(VirtualSourceRegister(u"Views", false, kVirtualSourceFilterClsid, nullptr, -1), S_OK);
  EXPECT_TRUE(VirtualSourceExists(u"Views", false));
  EXPECT_EQ(VirtualSourceUnregister(u"Views", false, -1), S_OK);
  EXPECT_FALSE(VirtualSourceExists(u"Views", false));
  EXPECT_EQ(VirtualSourceUnregister(u"Views", false, -1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(VirtualSource, FilterDataLayout) {
  BYTE data[104];
  VirtualSourceFilterData(true, data);
  auto at = [&](int o) { return *reinterpret_cast<const DWORD*>(data + o); };
  EXPECT_EQ(at(0), 2u);
  EXPECT_EQ(at(4), 0x00200000u);
  EXPECT_EQ(at(8), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 16), 4), "0pi3");
  EXPECT_EQ(at(20), 8u);
  EXPECT_EQ(at(28), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 40), 4), "0ty3");
  EXPECT_EQ(at(48), 56u);
  EXPECT_EQ(at(52), 72u);
  EXPECT_EQ(at(56), 0x73647561u);  // MEDIATYPE_Audio
  VirtualSourceFilterData(false, data);
  EXPECT_EQ(at(56), 0x73646976u);  // MEDIATYPE_Video
  for (int o = 72; o < 88; ++o) EXPECT_EQ(data[o], 0);
  EXPECT_EQ(at(88), 0xFB6C4281u);  // PIN_CATEGORY_CAPTURE
  EXPECT_EQ(N(VirtualSourceKeyName(u"a\\b/c?d*e|f<g>h\"i'j:k")), "a_b_c_d_e_f_g_h_i_j_k");
}

// --- usage records ---------------------------------------------------------------

TEST(UsageEvents, RecordText) {
  const struct {
    const OLECHAR* action;
    const OLECHAR* detail;
    const OLECHAR* category;
    const OLECHAR* label;
    const OLECHAR* value;
    bool sync;
    const char* text;
  } cases[] = {
      {u"openfailed", u".mp4", u"Feature", nullptr, nullptr, false, "action='openfailed_mp4' category='Feature' "},
      {u"composer_add", u"my_file name.x", nullptr, nullptr, nullptr, false, "action='composer_add_myfilename.x' "},
      {u"a", u"_ _", nullptr, nullptr, nullptr, false, "action='a_' "},
      {u"a", nullptr, nullptr, u"L", nullptr, true, "action='a' label='L' sync='true' "},
      {nullptr, u"ignored", u"C", nullptr, u"V", false, "action='' value='V' category='C' "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(N(UsageEventText(c.action, c.detail, c.category, c.label, c.value, c.sync)), c.text);
  const std::u16string longDetail(3000, u'x');
  const std::u16string text = UsageEventText(u"act", longDetail.c_str(), u"F", nullptr, nullptr, false);
  EXPECT_EQ(text.size(), std::string("action='' category='F' ").size() + 1024);
  EXPECT_EQ(N(text.substr(text.size() - 15)), "' category='F' ");
}

TEST(UsageEvents, PostedToTheRuntimeObject) {
  FakeRuntimeInstall();
  FakeRuntime()->Reset();
  EXPECT_EQ(UsageEventPost(u"composer_created", nullptr, u"Feature", nullptr, nullptr, false), S_OK);
  ASSERT_EQ(FakeRuntime()->strings.size(), 1u);
  EXPECT_EQ(N(FakeRuntime()->strings[0].first), "__KV_ANALYTICS_EVENT__");
  EXPECT_EQ(N(FakeRuntime()->strings[0].second), "action='composer_created' category='Feature' ");
}

}  // namespace
