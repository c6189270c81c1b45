// The overlay object: properties and their lists, routing to a live browser
// object, the operations passed on (with and without a browser object, the
// retry loop, page loads and their usage events), mouse mapping and the crop
// tool, the running-object table, connection points, and the frame path's
// results with the fixture browser object.
#include <gtest/gtest.h>

#include <thread>

#include <object/kxobjectimpl.h>
#include <proptree/nodepath.h>

#include "overlay.h"
#include "classfactory.h"
#include "overlaytest.h"

using namespace ovtest;
using overlay::CCoKXOverlayHTML;

namespace ovtest {

void FixtureBrowserInstall() {
  static bool installed = [] {
    static caldre::test::FunctionClassFactory factory(&caldre::test::ComObjectMake<CFixtureBrowser>);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_CoCEFObject, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return true;
  }();
  (void)installed;
}

}  // namespace ovtest

namespace {

class OverlayTest : public OverlayFixture {
 protected:
  OverlayPtr Make(bool withBrowserFrames = true) {
    CFixtureBrowser::PlanGet().frames = withBrowserFrames;
    return OverlayFixture::Make();
  }
  static std::string Get(IUnknown* o, const char* name) {
    CComQIPtr<IKXProps> p(o);
    CComBSTR v;
    p->PropsGet(CComBSTR(U(name).c_str()), &v);
    return v.m_str ? N(v.m_str) : "<null>";
  }
  static HRESULT Set(IUnknown* o, const char* name, const char* value) {
    CComQIPtr<IKXProps> p(o);
    CComBSTR n(U(name ? name : "").c_str()), v(U(value).c_str());
    return p->PropsSet(name ? n.m_str : nullptr, v);
  }
  static std::string Own(CCoKXOverlayHTML* o, const char* name) {
    return N(XMLParse::NodeAttributeStringGet(o->PropsRootGet().Get(), U(name).c_str(), u"<absent>").c_str());
  }
  static bool Logged(const std::string& entry) {
    for (const auto& e : CFixtureBrowser::LogCopy())
      if (e == entry) return true;
    return false;
  }
  // The last usage record the runtime object received.
  static std::string UsageRecord() {
    CComQIPtr<IKXSideData> side(KXFactoryGet());
    CComBSTR v;
    if (side) side->KXStrGet(CComBSTR(u"__KV_ANALYTICS_EVENT__"), &v);
    return v.m_str ? N(v.m_str) : "";
  }
};

TEST_F(OverlayTest, DefaultsStateAndInterfaces) {
  OverlayPtr o = Make();
  struct {
    const char* name;
    const char* value;
  } const defaults[] = {
      {"dst.x", "0.0%"},         {"dst.alpha", "100%"},        {"dst.border_width", "0"},
      {"dst.border_color", "white"}, {"width.min", "320"},      {"width.max", "1920"},
      {"external_process", "true"}, {"object_name", "HTMLOverlay"}, {"register_object", "true"},
      {"zoom", "100%"},          {"transparency", "auto"},     {"cef.web_security", "true"},
  };
  for (const auto& d : defaults) EXPECT_EQ(Get(o->GetUnknown(), d.name), d.value) << d.name;

  eKState state = eKS_Closed;
  CComBSTR info;
  EXPECT_EQ(o->KXStateGet(&state, &info), S_OK);
  EXPECT_EQ(state, eKS_Running);
  EXPECT_EQ(info.m_str, nullptr);
  EXPECT_EQ(o->KXInternalGet(CComBSTR(u"x"), nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  CComPtr<IUnknown> any;
  EXPECT_EQ(o->GetUnknown()->QueryInterface(__uuidof(IKObject), reinterpret_cast<void**>(&any)), E_NOINTERFACE);
  EXPECT_EQ(o->GetUnknown()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&any)), E_NOINTERFACE);
  EXPECT_EQ(o->GetUnknown()->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&any)), S_OK);
  any.Release();
  CComPtr<IKPlugin> identity;
  o->GetUnknown()->QueryInterface(__uuidof(IKPlugin), reinterpret_cast<void**>(&identity));
  EXPECT_EQ(static_cast<IUnknown*>(identity.p), o->GetUnknown()) << "the plug-in interface is the identity";
  EXPECT_EQ(o->KXClose(), S_FALSE) << "no browser object to close";
  EXPECT_EQ(o->GetUnknown()->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&any)), E_NOINTERFACE);
}

TEST_F(OverlayTest, RegistryDefaultsReplaceTheTable) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, overlay::kOverlayRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  const OLECHAR zoom[] = u"125%", external[] = u"false";
  const DWORD widthMin = 640;
  RegSetValueExW(h, u"zoom", 0, REG_SZ, reinterpret_cast<const BYTE*>(zoom), sizeof zoom);
  RegSetValueExW(h, u"external_process", 0, REG_SZ, reinterpret_cast<const BYTE*>(external), sizeof external);
  RegSetValueExW(h, u"width.min", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&widthMin), sizeof widthMin);
  RegCloseKey(h);
  OverlayPtr o = Make();
  RegDeleteTreeW(HKEY_CURRENT_USER, overlay::kOverlayRegistryKey);
  EXPECT_EQ(Get(o->GetUnknown(), "zoom"), "125%");
  EXPECT_EQ(Get(o->GetUnknown(), "width.min"), "640");
  EXPECT_EQ(Get(o->GetUnknown(), "dst.alpha"), "100%") << "the rest of the table stays";
  // The browser object is made in this process and gets the stored values.
  ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
  EXPECT_EQ(Get(o->GetUnknown(), "external_process"), "false");
  EXPECT_EQ(Get(o->GetUnknown(), "zoom"), "125%");
}

TEST_F(OverlayTest, PropertyListsMarkAndClose) {
  struct Case {
    const char* name;
    const char* value;
    bool placement;
    bool closes;
  };
  const Case cases[] = {
      {"DST.X", "10%", true, false},        {"crop", "1,2,3,4", true, false},
      {"dst.alpha", "50%", true, false},    {"webGL.enabled", "false", false, true},
      {"OBJECT_NAME", "page", false, true}, {"zoom", "150%", false, false},
      {"dst.xx", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayPtr o = Make();
    ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
    ASSERT_TRUE(o->BrowserObjectHeld());
    EXPECT_EQ(Set(o->GetUnknown(), c.name, c.value), S_OK);
    EXPECT_EQ(o->PlacementMarkGet(), c.placement);
    EXPECT_EQ(o->OptionsMarkGet(), c.closes);
    EXPECT_EQ(o->BrowserObjectHeld(), !c.closes);
    EXPECT_EQ(Own(o, c.name), c.value) << "stored in the overlay's own tree";
  }

  // An empty name with an attribute list: both values stored, both marks,
  // the browser object closed, nothing passed to it.
  OverlayPtr o = Make();
  ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
  EXPECT_EQ(Set(o->GetUnknown(), nullptr, "dst.x='5%' zoom='120%'"), S_OK);
  EXPECT_EQ(Own(o, "dst.x"), "5%");
  EXPECT_EQ(Own(o, "zoom"), "120%");
  EXPECT_TRUE(o->PlacementMarkGet());
  EXPECT_TRUE(o->OptionsMarkGet());
  EXPECT_FALSE(o->BrowserObjectHeld());
}

TEST_F(OverlayTest, RoutingWhileABrowserObjectExists) {
  OverlayPtr o = Make();
  Set(o->GetUnknown(), "zoom", "110%");
  ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
  EXPECT_TRUE(Logged("plugin:set"));
  CComPtr<IKXProps> browser;
  ASSERT_EQ(o->BrowserObjectGet(false, &browser), S_OK);
  CComBSTR v;
  browser->PropsGet(CComBSTR(u"zoom"), &v);
  EXPECT_EQ(N(v), "110%") << "the new browser object got the overlay's tree";
  browser->PropsSet(CComBSTR(u"current_url"), CComBSTR(u"http://a/"));
  EXPECT_EQ(Get(o->GetUnknown(), "current_url"), "http://a/") << "reads answer from the browser object";
  CComBSTR info;
  o->KXStateGet(nullptr, &info);
  EXPECT_EQ(N(info), "http://a/");
  Set(o->GetUnknown(), "zoom", "90%");
  v.Empty();
  browser->PropsGet(CComBSTR(u"zoom"), &v);
  EXPECT_EQ(N(v), "90%");
  EXPECT_EQ(o->BrowserClose(), S_OK);
  EXPECT_TRUE(Logged("plugin:cleared"));
  EXPECT_TRUE(Logged("close"));
  EXPECT_EQ(o->BrowserClose(), S_FALSE);
  EXPECT_EQ(Get(o->GetUnknown(), "current_url"), "<null>") << "without one: the own tree";
}

TEST_F(OverlayTest, OperationsWithoutABrowserObject) {
  OverlayPtr o = Make();
  KX_MOUSE_EVENT m{0, eKXEventsFlags(0), 0.5, 0.5};
  KX_KEY_EVENT k{};
  struct Case {
    const char* what;
    HRESULT expected;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"css", HRESULT_FROM_WIN32(4306), [&] { return o->BrowserCSSSet(CComBSTR(u"p{}")); }},
      {"js", HRESULT_FROM_WIN32(4306), [&] { return o->BrowserJavascriptExecute(CComBSTR(u"x()")); }},
      {"command", HRESULT_FROM_WIN32(4306), [&] { return o->BrowserCommand(eKXBrowserCommand(0), nullptr); }},
      {"key", S_FALSE, [&] { return o->BrowserKeyEvent(&k); }},
      {"click", S_FALSE, [&] { return o->BrowserMouseClick(&m, eKXMB_Left, 0, 1); }},
      {"move", S_FALSE, [&] { return o->BrowserMouseMove(&m, 0); }},
      {"wheel", S_FALSE, [&] { return o->BrowserMouseWheel(&m, 0, 1); }},
      {"null key", E_INVALIDARG, [&] { return o->BrowserKeyEvent(nullptr); }},
      {"null click", E_INVALIDARG, [&] { return o->BrowserMouseClick(nullptr, eKXMB_Left, 0, 1); }},
      {"null move", E_INVALIDARG, [&] { return o->BrowserMouseMove(nullptr, 0); }},
      {"null wheel", E_INVALIDARG, [&] { return o->BrowserMouseWheel(nullptr, 0, 0); }},
      {"other event", S_FALSE,
       [&] { return o->OnEvent(0, nullptr, CComBSTR(u"something"), nullptr, nullptr); }},
      {"frame", S_FALSE, [&] { return o->OnFrame(0, nullptr, nullptr); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(CFixtureBrowser::Created().load(), 0) << "none of them creates a browser object";

  EXPECT_EQ(o->OnEvent(0, nullptr, CComBSTR(u"_on_host_changed_"), nullptr, nullptr), S_OK);
  EXPECT_EQ(CFixtureBrowser::Created().load(), 1) << "a host change creates one";
}

TEST_F(OverlayTest, RetryLoopOnConnectionLoss) {
  struct Case {
    int losses;
    HRESULT expected;
    int created;
  };
  const Case cases[] = {{0, S_OK, 1}, {1, S_OK, 2}, {4, S_OK, 5}, {5, HRESULT_FROM_WIN32(RPC_S_CALL_FAILED), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.losses);
    CFixtureBrowser::Reset();
    CFixtureBrowser::PlanGet().lossAnswers = c.losses;
    OverlayPtr o = Make();
    EXPECT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<b>")), c.expected);
    EXPECT_EQ(CFixtureBrowser::Created().load(), c.created);
  }
}

TEST_F(OverlayTest, PageLoadsAndUsageEvents) {
  OverlayPtr o = Make();
  auto& notes = CFixtureBrowser::Notes();
  int seen = notes.Get();
  ASSERT_EQ(o->BrowserPageLoad(CComBSTR(u"http://page/")), S_OK);
  ASSERT_TRUE(notes.WaitFor(seen + 2));  // plugin:set, load
  // The work item posts after the load; wait for it through the lock it holds.
  CComPtr<IKXBrowser> b;
  ASSERT_EQ(o->BrowserObjectGet(false, &b), S_OK);
  EXPECT_EQ(UsageRecord(), "action='html_loaded_http://page/' category='Feature' ");

  seen = notes.Get();
  ASSERT_EQ(o->BrowserPageLoad(CComBSTR(u"")), S_OK);
  ASSERT_TRUE(notes.WaitFor(seen + 1));  // the load, refused
  b.Release();
  ASSERT_EQ(o->BrowserObjectGet(false, &b), S_OK);  // after the work item
  EXPECT_EQ(UsageRecord(), "action='html_failed_' category='Feature' ");

  // A restart of the browser object loads the last loaded address again.
  CFixtureBrowser::Reset();
  Set(o->GetUnknown(), "webGL.enabled", "false");
  ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
  EXPECT_TRUE(Logged("load:http://page/"));
  EXPECT_TRUE(Logged("html:<p>"));
}

TEST_F(OverlayTest, PageLoadAfterAConnectionLossIsReportedAndRetried) {
  OverlayPtr o = Make();
  CFixtureBrowser::PlanGet().lossAnswers = 1;
  auto& notes = CFixtureBrowser::Notes();
  const int seen = notes.Get();
  ASSERT_EQ(o->BrowserPageLoad(CComBSTR(u"http://x/")), S_OK);
  ASSERT_TRUE(notes.WaitFor(seen + 4));  // set, lost load, set, load
  CComPtr<IKXBrowser> b;
  ASSERT_EQ(o->BrowserObjectGet(false, &b), S_OK);
  EXPECT_EQ(CFixtureBrowser::Created().load(), 2);
  EXPECT_EQ(UsageRecord(), "action='html_loaded_http://x/' category='Feature' ");
}

TEST_F(OverlayTest, CropDrags) {
  struct Case {
    const char* what;
    double x0, y0, x1, y1;
    const char* crop;  // after the drag
  };
  const Case cases[] = {
      {"down right", 0.1, 0.2, 0.7, 0.9, "10.00%,20.00%,30.00%,10.00%"},
      {"up left: the same area", 0.7, 0.9, 0.1, 0.2, "10.00%,20.00%,30.00%,10.00%"},
      {"too short across", 0.1, 0.2, 0.15, 0.9, ""},
      {"too short down", 0.1, 0.2, 0.7, 0.3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OverlayPtr o = Make();
    Set(o->GetUnknown(), "crop.via_rigth_button", "true");
    ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
    KX_MOUSE_EVENT a{0, eKXEventsFlags(0), c.x0, c.y0}, b{0, eKXEventsFlags(0), c.x1, c.y1};
    EXPECT_EQ(o->BrowserMouseClick(&a, eKXMB_Right, 0, 1), S_OK);
    KX_MOUSE_EVENT moving{0, eKXEF_RIGHT_MOUSE_BUTTON, 0.5, 0.5};
    EXPECT_EQ(o->BrowserMouseMove(&moving, 0), S_FALSE);
    EXPECT_EQ(o->BrowserMouseClick(&b, eKXMB_Right, 1, 1), S_OK);
    EXPECT_EQ(Own(o, "crop"), c.crop);
    if (*c.crop) {
      EXPECT_TRUE(o->PlacementMarkGet());
      o->BrowserMouseClick(&a, eKXMB_Right, 0, 1);
      o->BrowserMouseClick(&b, eKXMB_Right, 1, 1);
      EXPECT_EQ(Own(o, "crop"), "") << "the same drag again clears it";
    }
  }
  // Without the tool a right click is passed on.
  OverlayPtr o = Make();
  ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
  KX_MOUSE_EVENT a{0, eKXEventsFlags(0), 0.25, 0.5};
  EXPECT_EQ(o->BrowserMouseClick(&a, eKXMB_Right, 0, 1), S_OK);
  EXPECT_TRUE(Logged("click:1:0:0.250,0.500"));
}

TEST_F(OverlayTest, RunningObjectTableCycle) {
  OverlayPtr o = Make();
  char expected[80];
  std::snprintf(expected, sizeof expected, "Korvane_KSender [PID=0x%08X, Ptr=0x%08X]",
                static_cast<unsigned>(getpid()), static_cast<unsigned>(reinterpret_cast<uintptr_t>(o->Identity())));
  EXPECT_EQ(N(o->RunningObjectNameMake().c_str()), expected);
  Set(o->GetUnknown(), "external_access.prefix", "studio1_");
  EXPECT_EQ(N(o->RunningObjectNameMake().c_str()), std::string("studio1_") + expected);

  CComPtr<IKXFrame> frame = FrameMake(eKXCC_UYVY, 64, 16, 0x80);
  EXPECT_EQ(o->ProcessFrame(frame, nullptr, nullptr, nullptr), S_FALSE);
  const DWORD first = o->RunningObjectCookie();
  EXPECT_NE(first, 0u);
  CComPtr<IRunningObjectTable> table;
  ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
  CComPtr<IMoniker> moniker;
  CreateItemMoniker(u"!", o->RunningObjectNameMake().c_str(), &moniker);
  EXPECT_EQ(table->IsRunning(moniker), S_OK);
  o->ProcessFrame(frame, nullptr, nullptr, nullptr);
  EXPECT_EQ(o->RunningObjectCookie(), first) << "registered once";
  o->BrowserClose();
  EXPECT_EQ(o->RunningObjectCookie(), 0u);
  EXPECT_NE(table->IsRunning(moniker), S_OK);
  o->ProcessFrame(frame, nullptr, nullptr, nullptr);
  EXPECT_NE(o->RunningObjectCookie(), 0u) << "the next frame registers again";
  Set(o->GetUnknown(), "register_object", "false");
  EXPECT_EQ(o->RunningObjectCookie(), 0u);
  o->ProcessFrame(frame, nullptr, nullptr, nullptr);
  EXPECT_EQ(o->RunningObjectCookie(), 0u);
}

TEST_F(OverlayTest, ConnectionPointsAndReRaisedEvents) {
  OverlayPtr o = Make();
  CComQIPtr<IConnectionPointContainer> container(o->GetUnknown());
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IKEventsEvent), &point), S_OK);
  CComPtr<IConnectionPoint> other;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IKEvents), &other), CONNECT_E_NOCONNECTION);
  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  CComPtr<IConnectionPoint> listed[2];
  ULONG fetched = 0;
  points->Next(2, &listed[0].p, &fetched);
  EXPECT_EQ(fetched, 1u);

  // An event raised by the browser object goes to the overlay's clients.
  struct Sink : public IKCallback {
    caldre::test::Counter events;
    std::string name;
    IUnknown* object = nullptr;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(IKCallback))) {
        *ppv = this;
        return S_OK;
      }
      return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR n, BSTR, IUnknown* o) override {
      name = N(n);
      object = o;
      events.Add();
      return S_OK;
    }
    STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }
  } sink;
  Set(o->GetUnknown(), "on_event.callback_sync", "true");
  o->KXCallbackSet(&sink, 1);
  ASSERT_EQ(o->BrowserHtmlDisplay(CComBSTR(u"<p>")), S_OK);
  CComPtr<IUnknown> browser;
  ASSERT_EQ(o->BrowserObjectGet(false, &browser), S_OK);
  EXPECT_EQ(o->OnEvent(0, nullptr, CComBSTR(u"page_event"), nullptr, browser), S_OK);
  ASSERT_TRUE(sink.events.WaitFor(1));
  EXPECT_EQ(sink.name, "page_event");
  EXPECT_EQ(sink.object, o->Identity());
  // Any other event goes to the browser object.
  EXPECT_EQ(o->OnEvent(0, nullptr, CComBSTR(u"host_event"), nullptr, nullptr), S_OK);
  EXPECT_TRUE(Logged("event:host_event"));
  o->KXCallbackSet(nullptr, 0);
}

}  // namespace
