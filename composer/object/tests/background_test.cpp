// The composer's background stream, loaded from a mixer description on a
// composer made in the test program (the description's loader is the mix
// part's; this drives the composer's own half of it). The item tests'
// stand-in serves as KLive and KPlaylist.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include "classfactory.h"
#include "eventlog.h"
#include "itemtest.h"
#include "kcomposer.h"
#include <proptree/xmltext.h>
#include <typelib/classes.h>
#include <typelib/events.h>

namespace {

using itemtest::CStandIn;

// A stand-in with a packer: its receiver and its stops are seen.
class ATL_NO_VTABLE CPackedStandIn : public CStandIn, public IKPacker_I {
 public:
  BEGIN_COM_MAP(CPackedStandIn)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY_CHAIN(CStandIn)
  END_COM_MAP()

  static HRESULT Make(itemtest::StandInKind kind, REFIID riid, void** ppv) {
    CComObject<CPackedStandIn>* o = nullptr;
    CComObject<CPackedStandIn>::CreateInstance(&o);
    o->kind = kind;
    CComPtr<IUnknown> u(o->GetUnknown());
    return u->QueryInterface(riid, ppv);
  }
  static CPackedStandIn* Of(IUnknown* u) {
    CComQIPtr<IKPacker_I> p(u);
    return static_cast<CPackedStandIn*>(p.p);
  }

  STDMETHOD(PackerStart)(IUnknown*) override { return S_OK; }
  STDMETHOD(PackerStop)() override {
    ++packerStops;
    return S_OK;
  }
  STDMETHOD(PackerReceiverSet)(IUnknown* receiver, BOOL) override {
    std::lock_guard<std::mutex> g(m);
    this->receiver = receiver;
    return S_OK;
  }
  STDMETHOD(PackerFormatGet)(K_VID_PROPS*, K_AUD_PROPS*) override { return E_NOTIMPL; }
  STDMETHOD(PackerStateGet)(eKState* state, IUnknown** out) override {
    if (state) *state = eKS_Running;
    if (out) {
      std::lock_guard<std::mutex> g(m);
      *out = receiver;
      if (*out) (*out)->AddRef();
    }
    return S_OK;
  }
  STDMETHOD(PackerReserved)(void*, void*) override { return E_NOTIMPL; }
  STDMETHOD(PackerSourceSet)(BOOL, IUnknown*, IUnknown*, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(PackerFormatCheck)(BSTR, IUnknown*, K_AV_PROPS*) override { return E_NOTIMPL; }

  bool Receives() {
    std::lock_guard<std::mutex> g(m);
    return receiver != nullptr;
  }
  std::atomic<int> packerStops{0};
  CComPtr<IUnknown> receiver;
};

caldre::test::FunctionClassFactory g_lives(+[](REFIID riid, void** ppv) -> HRESULT {
  return CPackedStandIn::Make(itemtest::kLive, riid, ppv);
});
caldre::test::FunctionClassFactory g_playlists(+[](REFIID riid, void** ppv) -> HRESULT {
  return CPackedStandIn::Make(itemtest::kPlaylist, riid, ppv);
});

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KLive, &g_lives, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KPlaylist, &g_playlists, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
};
::testing::Environment* g_environment = ::testing::AddGlobalTestEnvironment(new Environment);


using composertest::CEventLog;

// The event names alone (the channel is the stand-in's own name).
std::vector<std::string> Names(CEventLog* log) {
  std::vector<std::string> names;
  for (const std::string& e : log->Take()) names.push_back(e.substr(0, e.find(':')));
  return names;
}

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CComObject<CCoKComposer>::CreateInstance(&composer), S_OK);
    keep = composer->GetUnknown();
    props = CComQIPtr<IKProps>(keep);
    props->PropsSet(CComBSTR(u"auto_start"), CComBSTR(u"false"));
    props->PropsSet(CComBSTR(u"last_scene.save"), CComBSTR(u"0"));
    props->PropsSet(CComBSTR(u"on_event.sync"), CComBSTR(u"true"));
    CComObject<CEventLog>* made = nullptr;
    CComObject<CEventLog>::CreateInstance(&made);
    log = made;
    CComQIPtr<IKObject>(keep)->ObjectCallbackSet(log, 0);
  }
  void TearDown() override {
    if (CComQIPtr<IKObject> object{keep}) {
      object->ObjectCallbackSet(nullptr, 0);
      object->ObjectClose();
    }
    props.Release();
    keep.Release();
  }
  HRESULT Load(const OLECHAR* scene, const OLECHAR* options = nullptr) {
    XMLParse::XMLNodePtr node = XMLParse::XMLNodePtrFromText(scene, 3);
    XMLParse::XMLNodePtr opts = options ? XMLParse::XMLNodePtrFromText(options, 3) : XMLParse::XMLNodePtr();
    return composer->BackgroundStreamLoad(node.Get(), opts.Get());
  }
  CComPtr<IUnknown> Background() {
    CComPtr<IKItem> item;
    CComBSTR path;
    if (composer->StreamsBackgroundGet(&path, &item) != S_OK) return {};
    CComPtr<IUnknown> inner;
    item->ItemInnerGet(&inner);
    return inner;
  }
  static std::string Prop(IUnknown* o, const OLECHAR* name) {
    CComQIPtr<IKProps> p(o);
    CComBSTR v;
    if (!p || p->PropsGet(CComBSTR(name), &v) != S_OK) return "<none>";
    return composertest::Text(v);
  }

  CComObject<CCoKComposer>* composer = nullptr;
  CComPtr<IUnknown> keep;
  CComPtr<IKProps> props;
  CComPtr<CEventLog> log;
};

// Descriptions without a background to load change nothing.
TEST_F(BackgroundTest, NothingToLoadChangesNothing) {
  struct Case {
    const char* name;
    const OLECHAR* scene;
    const OLECHAR* options;
    HRESULT expected;
  } cases[] = {
      {"no background", u"<m_scene/>", nullptr, S_FALSE},
      {"an empty background", u"<m_scene><background/></m_scene>", nullptr, S_FALSE},
      {"only text", u"<m_scene><background>text</background></m_scene>", nullptr, S_FALSE},
      {"added to", u"<m_scene><background><live/></background></m_scene>", u"<o add='true'/>", S_FALSE},
      {"an unknown kind", u"<m_scene><background><colour/></background></m_scene>", nullptr, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.scene, c.options), c.expected);
    EXPECT_FALSE(Background());
    EXPECT_TRUE(Names(log).empty());
  }
  EXPECT_EQ(composer->BackgroundStreamLoad(nullptr, nullptr), E_INVALIDARG);
}

// A background takes the place of the one before: read from its entry,
// looping, attached; the old one detached first and closed; never one of
// the listed streams.
TEST_F(BackgroundTest, ANewBackgroundReplacesTheOld) {
  ASSERT_EQ(Load(u"<m_scene><background><live cam='1'/></background></m_scene>"), S_OK);
  CComPtr<IUnknown> first = Background();
  ASSERT_TRUE(first);
  EXPECT_TRUE(CComQIPtr<IKDevice>(first));
  EXPECT_EQ(Prop(first, u"cam"), "1");  // the entry is the inner object's description
  EXPECT_EQ(Prop(first, u"loop"), "true");
  EXPECT_EQ(Names(log), (std::vector<std::string>{"connect"}));
  EXPECT_TRUE(CPackedStandIn::Of(first)->Receives());  // its output goes to the composer
  INT count = -1;
  composer->StreamsGetCount(&count);
  EXPECT_EQ(count, 0);

  ASSERT_EQ(Load(u"<m_scene><background><playlist/><live/></background></m_scene>"), S_OK);
  CComPtr<IUnknown> second = Background();
  ASSERT_TRUE(second);
  EXPECT_TRUE(CComQIPtr<IKPlaylist>(second));
  EXPECT_EQ(Names(log), (std::vector<std::string>{"disconnect", "connect"}));
  CPackedStandIn* old = CPackedStandIn::Of(first);
  CPackedStandIn* now = CPackedStandIn::Of(second);
  EXPECT_FALSE(old->Receives());
  EXPECT_EQ(old->packerStops, 1);
  EXPECT_EQ(old->closes, 1);
  EXPECT_TRUE(now->Receives());
  EXPECT_EQ(now->closes, 0);
  EXPECT_GE(now->playStarts, 1);
  // A failed load leaves the background as it was.
  EXPECT_EQ(Load(u"<m_scene><background><colour/></background></m_scene>"), E_FAIL);
  EXPECT_EQ(Background(), second);
}

}  // namespace
