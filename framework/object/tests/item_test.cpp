// An item class that wraps an inner object: IKObject forwarded with the
// item's additions, properties routed by the item rule, the plug-in chain
// that is the item's own or the inner object's.
#include <gtest/gtest.h>

#include "objtest.h"

#include "object/itemimpl.h"

using namespace objtest;

namespace {

class ATL_NO_VTABLE CTestItem : public CComObjectRootEx<CComMultiThreadModel>,
                                public IKObjectItemImpl<CTestItem>,
                                public IKPropsImpl<CTestItem, IKPropsDual>,
                                public IKPluginsItemImpl<CTestItem> {
 public:
  BEGIN_COM_MAP(CTestItem)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  END_COM_MAP()

  static CComPtr<CComObject<CTestItem>> Make() {
    CComObject<CTestItem>* p = nullptr;
    CComObject<CTestItem>::CreateInstance(&p);
    return CComPtr<CComObject<CTestItem>>(p);
  }
  CComPtr<IUnknown> inner;
  bool composerStream = false;
  std::vector<std::string> steps;
  HRESULT hostFrame = E_NOTIMPL;

  IUnknown* ItemInnerGet() {
    IUnknown* p = inner;
    if (p) p->AddRef();
    return p;
  }
  HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out) {
    return ItemPropsTargetGet(inner, composerStream, name, op, iid, out);
  }
  HRESULT ItemOnStarted(HRESULT) {
    steps.push_back("host start");
    return S_OK;
  }
  void ItemBeforeClose() { steps.push_back("breaks close"); }
  HRESULT ItemOnClosed(HRESULT) {
    steps.push_back("host closed");
    return S_OK;
  }
  HRESULT ItemHostFrameGet(IKFrame**, BSTR) {
    steps.push_back("host frame");
    return hostFrame;
  }
};

TEST(Item, WithoutAnInnerObjectEverythingIsNoInterface) {
  FakeRuntimeInstall();
  auto item = CTestItem::Make();
  eKState state = eKS_Break;
  EXPECT_EQ(item->ObjectStateGet(&state), E_NOINTERFACE);
  EXPECT_EQ(item->ObjectStart(nullptr), E_NOINTERFACE);
  EXPECT_EQ(item->ObjectClose(), E_NOINTERFACE);
  EXPECT_EQ(item->PluginsGetCount(nullptr), E_NOINTERFACE);
  EXPECT_TRUE(item->steps.empty());
  EXPECT_EQ(Set(item, "loop", "1"), S_OK);  // kept on its own tree
  EXPECT_EQ(GetText(item, "loop"), "1");
}

TEST(Item, ForwardsToTheInnerObjectWithItsAdditions) {
  FakeRuntimeInstall();
  auto item = CTestItem::Make();
  auto inner = CTestObject::Make();
  item->inner = Unk(inner);
  EXPECT_EQ(item->ObjectNameSet(CComBSTR(u"clip")), S_OK);
  CComBSTR name;
  inner->ObjectNameGet(&name);
  EXPECT_EQ(N(name.m_str), "clip");
  EXPECT_EQ(item->ObjectStart(nullptr), S_OK);
  EXPECT_EQ(inner->starts.load(), 1);
  EXPECT_EQ(item->ObjectClose(), S_OK);
  EXPECT_EQ(inner->closes.load(), 1);
  EXPECT_EQ(item->steps, (std::vector<std::string>{"host start", "breaks close", "host closed"}));
  // A failing inner start adds nothing.
  inner->startAnswer = E_ACCESSDENIED;
  item->steps.clear();
  EXPECT_EQ(item->ObjectStart(nullptr), E_ACCESSDENIED);
  EXPECT_TRUE(item->steps.empty());
  // The frame: the host first; E_NOTIMPL passes to the inner object.
  CComPtr<IKFrame> frame;
  EXPECT_EQ(item->ObjectFrameGet(&frame, CComBSTR(u"max_wait=0")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  item->hostFrame = S_FALSE;
  EXPECT_EQ(item->ObjectFrameGet(&frame, nullptr), S_FALSE);
  // Properties follow the item rule.
  Set(item, "Loop", "2");
  EXPECT_EQ(GetText(inner, "Loop"), "2");
  Set(item, "title", "mine");
  EXPECT_EQ(GetText(inner, "title"), "<null>");
}

TEST(Item, PluginsInternalChoosesTheList) {
  FakeRuntimeInstall();
  auto item = CTestItem::Make();
  auto inner = CTestObject::Make();
  item->inner = Unk(inner);
  auto a = CTestPlugin::Make("A", true, true), b = CTestPlugin::Make("B");
  EXPECT_EQ(item->PluginsAdd(Unk(a), 1), S_OK);  // forwarded
  INT n = 0;
  inner->PluginsGetCount(&n);
  EXPECT_EQ(n, 1);
  Set(item, "plugins.internal", "true");
  EXPECT_EQ(item->PluginsAdd(Unk(b), 2), S_OK);  // the item's own list
  EXPECT_EQ(item->PluginsGetCount(&n), S_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(item->PluginsAddVB6(Unk(a), 3), S_OK);  // slot 7 goes through the item's own slot 5
  EXPECT_EQ(item->PluginsGetCount(&n), S_OK);
  EXPECT_EQ(n, 2);
  Set(item, "plugins.internal", "false");
  CComPtr<IKCallback> cb;
  // The search of an interface always uses the item's own list.
  EXPECT_EQ(item->PluginsQueryInterface(__uuidof(IKCallback), reinterpret_cast<void**>(&cb)), S_OK);
  EXPECT_TRUE(cb.IsEqualObject(Unk(a)));
  EXPECT_EQ(item->PluginsRemove(nullptr), S_OK);  // the inner list
  inner->PluginsGetCount(&n);
  EXPECT_EQ(n, 0);
}

}  // namespace
