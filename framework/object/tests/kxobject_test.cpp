// The parts of frame-level objects on a class assembled from them: the
// IKXObject answers, the client's callbacks and connection points reached
// through the event part, the registry defaults, and IKPlugin forwarded to
// the class's frame processor.
#include <gtest/gtest.h>

#include "objtest.h"

#include "object/kxobjectimpl.h"

using namespace objtest;

namespace {

// A frame processor with the parts, whose ProcessFrame answers what the test
// sets and records what reached it.
class ATL_NO_VTABLE CKXTestObject : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKXProcess,
                                    public IKPluginRedir<CKXTestObject>,
                                    public IConnectionPointContainerImpl<CKXTestObject>,
                                    public IKXObjectImpl<CKXTestObject, IKXObject>,
                                    public KXRegisteredObject<CKXTestObject>,
                                    public IKPropsImpl<CKXTestObject, IKXProps> {
 public:
  BEGIN_COM_MAP(CKXTestObject)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKXProcess)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CKXTestObject)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  static CComPtr<CComObject<CKXTestObject>> Make() {
    CComObject<CKXTestObject>* p = nullptr;
    CComObject<CKXTestObject>::CreateInstance(&p);
    CComPtr<CComObject<CKXTestObject>> holder(p);
    XMLParse::NodeAttributeStringSet(p->PropsRootGet().Get(), u"zoom", u"100%");
    // The test thread pumps no messages: the event thread delivers.
    XMLParse::NodeAttributeStringSet(p->PropsRootGet().Get(), u"events.use_window", u"false");
    p->KXEventsOpen();
    return holder;
  }

  HRESULT answer = S_FALSE;
  bool produce = false;  // give a result frame of id 99 when asked for one
  int calls = 0;
  bool askedForResult = false;
  int inputId = -2;
  STDMETHOD(ProcessFrame)(IKXFrame* in, IKXFrame** out, INT*, BSTR) override {
    ++calls;
    askedForResult = out != nullptr;
    inputId = in ? FrameIdOf(in) : -1;
    if (produce && out) {
      auto f = CFakeFrame::Make(99);
      f->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(out));
    }
    return answer;
  }
};
using KXTestPtr = CComPtr<CComObject<CKXTestObject>>;

// A class whose state and extra text are its own.
class ATL_NO_VTABLE CKXOwnState : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKXObjectImpl<CKXOwnState, IKXObject> {
 public:
  BEGIN_COM_MAP(CKXOwnState)
  COM_INTERFACE_ENTRY(IKXObject)
  END_COM_MAP()
  eKState KXStateCurrent() { return eKS_Running; }
  HRESULT KXStateInfoGet(BSTR* info) {
    *info = SysAllocString(u"page");
    return S_OK;
  }
  STDMETHOD(KXClose)() override { return S_FALSE; }
};

TEST(KXObject, StateAndExtraText) {
  KXTestPtr o = CKXTestObject::Make();
  eKState state = eKS_Running;
  CComBSTR info;
  ASSERT_EQ(o->KXStateGet(&state, &info), S_OK);
  EXPECT_EQ(state, eKS_Closed);
  EXPECT_EQ(info.m_str, nullptr) << "no object_name: no text";
  EXPECT_EQ(o->KXStateGet(nullptr, nullptr), S_OK);

  o->KXStateValueSet(eKS_Running);
  Set(o, "object_name", "capture 1");
  info.Empty();
  ASSERT_EQ(o->KXStateGet(&state, &info), S_OK);
  EXPECT_EQ(state, eKS_Running);
  EXPECT_EQ(N(info.m_str), "capture 1");

  EXPECT_EQ(o->KXInternalGet(CComBSTR(u"anything"), nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(o->KXClose(), S_OK);

  CComObject<CKXOwnState>* own = nullptr;
  CComObject<CKXOwnState>::CreateInstance(&own);
  CComPtr<IKXObject> ownItf(own);
  info.Empty();
  ASSERT_EQ(ownItf->KXStateGet(&state, &info), S_OK);
  EXPECT_EQ(state, eKS_Running);
  EXPECT_EQ(N(info.m_str), "page");
  EXPECT_EQ(ownItf->KXClose(), S_FALSE) << "the class's own close answers";
}

HRESULT STDMETHODCALLTYPE CountEvent(LONGLONG ud, BSTR, BSTR, BSTR, IUnknown*) {
  reinterpret_cast<Counter*>(ud)->Add();
  return S_OK;
}

TEST(KXObject, CallbacksAndConnectionPointReachEvents) {
  KXTestPtr o = CKXTestObject::Make();
  auto callback = CTestCallback::Make();
  ASSERT_EQ(o->KXCallbackSet(callback, 7), S_OK);

  CComPtr<IConnectionPoint> point;
  CComQIPtr<IConnectionPointContainer> container(o->GetUnknown());
  ASSERT_EQ(container->FindConnectionPoint(__uuidof(IKEventsEvent), &point), S_OK);
  CComPtr<IConnectionPoint> none;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IKEvents), &none), CONNECT_E_NOCONNECTION)
      << "the class lists only its IKEventsEvent point";
  auto sink = CTestSink::Make(false, false, true);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);

  o->ObjectEventFire(u"ch", u"loaded", u"p", o->GetUnknown(), false);
  ASSERT_TRUE(callback->events.WaitFor(1));
  ASSERT_TRUE(sink->calls.WaitFor(1));
  EXPECT_EQ(callback->userData.at(0), 7);
  EXPECT_EQ(sink->Log().at(0).name, "loaded");

  // The function pair replaces nothing of the IKCallback's; clearing the
  // callback leaves the functions.
  Counter functionCalls;
  ASSERT_EQ(o->KXCallbackSetFunc(reinterpret_cast<LONGLONG>(&CountEvent), 0,
                                 reinterpret_cast<LONGLONG>(&functionCalls)),
            S_OK);
  ASSERT_EQ(o->KXCallbackSet(nullptr, reinterpret_cast<LONGLONG>(&functionCalls)), S_OK);
  o->ObjectEventFire(u"ch", u"second", nullptr, nullptr, false);
  ASSERT_TRUE(functionCalls.WaitFor(1));
  ASSERT_TRUE(sink->calls.WaitFor(2));
  EXPECT_EQ(callback->events.Get(), 1) << "the released callback gets nothing more";
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  o->KXEventsClose();
}

TEST(KXObject, RegistryDefaultsReplaceTheConstructorsValues) {
  const OLECHAR* key = u"Software\\Korvane\\KXObjectTest";
  KXTestPtr o = CKXTestObject::Make();
  EXPECT_EQ(o->RegisteredDefaultsLoad(key), S_OK) << "a missing key changes nothing";
  EXPECT_EQ(GetText(o, "zoom"), "100%");

  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  const OLECHAR zoom[] = u"150%";
  const DWORD width = 640;
  RegSetValueExW(h, u"zoom", 0, REG_SZ, reinterpret_cast<const BYTE*>(zoom), sizeof zoom);
  RegSetValueExW(h, u"width.min", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&width), sizeof width);
  RegCloseKey(h);

  EXPECT_EQ(o->RegisteredDefaultsLoad(key), S_OK);
  EXPECT_EQ(GetText(o, "zoom"), "150%");
  EXPECT_EQ(GetText(o, "width.min"), "640");
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
}

TEST(KXObject, PluginForwardsToTheFrameProcessor) {
  struct Case {
    const char* what;
    HRESULT answer;
    bool produce;
    bool askResult;
    HRESULT expected;
    int resultId;  // -1: the result place stays empty
  };
  const Case cases[] = {
      {"nothing done: the input is the result", S_FALSE, false, true, S_OK, 5},
      {"processed: the processor's frame is the result", S_OK, true, true, S_OK, 99},
      {"processed in place: no result asked", S_OK, false, false, S_OK, -1},
      {"a failure is returned", E_OUTOFMEMORY, false, true, E_OUTOFMEMORY, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KXTestPtr o = CKXTestObject::Make();
    o->answer = c.answer;
    o->produce = c.produce;
    auto frame = CFakeFrame::Make(5);
    CComQIPtr<IKFrame> input(frame->GetUnknown());
    CComPtr<IKFrame> result;
    CComQIPtr<IKPlugin> plugin(o->GetUnknown());
    EXPECT_EQ(plugin->OnMediaReceive(3, nullptr, input, c.askResult ? &result : nullptr), c.expected);
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->inputId, 5);
    EXPECT_EQ(o->askedForResult, c.askResult);
    EXPECT_EQ(result ? FrameIdOf(result) : -1, c.resultId);
  }

  KXTestPtr o = CKXTestObject::Make();
  CComQIPtr<IKPlugin> plugin(o->GetUnknown());
  CComPtr<IKFrame> result;
  EXPECT_EQ(plugin->OnMediaReceive(0, nullptr, nullptr, &result), S_OK);
  EXPECT_EQ(o->inputId, -1) << "no frame reaches the processor as null";
  EXPECT_EQ(result.p, nullptr);
  // An object that is no IKXFrame.
  auto notAFrame = CTestCallback::Make();
  EXPECT_EQ(plugin->OnMediaReceive(0, nullptr, reinterpret_cast<IKFrame*>(notAFrame.p), &result), E_NOINTERFACE);
  EXPECT_EQ(plugin->OnMediaEnd(0, nullptr, 0xFFFFFFFF), S_OK);
  EXPECT_EQ(plugin->OnMediaFlush(0, nullptr, 0), S_OK);
}

}  // namespace
