// The "cg" command against a recording character generator: which slots
// are called with which arguments, by a table of parameter texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <proptree/xmltext.h>

#include "common/cgcommand.h"

namespace {

std::string N(const OLECHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Records the calls of the slots the command uses; every other slot answers
// E_NOTIMPL.
class ATL_NO_VTABLE CCgSlots : public IKVCharGen, public IKVCharGenSchedule {
 public:
  void Log(const std::string& call) { calls.push_back(call); }
  std::vector<std::string> calls;
  bool knows = true;

  STDMETHODIMP CGReserved03() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved04() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved05() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved06() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved07() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved08() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAdd(BSTR, DOUBLE, DOUBLE, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGTextItemAdd(const CG_TEXT_PROPS*, DOUBLE, DOUBLE, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved11() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemDelete(BSTR, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved13() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved14() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved15() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemsCountGet(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemIdentGet(LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemInfoGet(BSTR, BSTR*, CG_ITEM_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPropGet(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved20() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemZOrderSet(BSTR, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemInfoSet(BSTR, const CG_ITEM_INFO*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPropSet(BSTR a0, BSTR a1, BSTR a2, LONGLONG a3, LONG a4) override {
    Log("set " + N(a0) + " " + (a1 ? N(a1) : std::string("-")) + "=" + N(a2) + " " + std::to_string(a4));
    return S_OK;
  }
  STDMETHODIMP CGItemShow(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved25() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemPositionSet(BSTR, DOUBLE, DOUBLE, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAlphaSet(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemSizeSet(BSTR, DOUBLE, DOUBLE, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemBackgroundSet(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAnchorSet(BSTR, LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGItemAnchorGet(BSTR, LONG*, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved32() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved33() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved34() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved35() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved36() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved37() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved38() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved39() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved40() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved41() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved42() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved43() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved44() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved45() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved46() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemFlashCall(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved48() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved49() override { return E_NOTIMPL; }
  STDMETHODIMP CGTextPropsSet(BSTR, const CG_TEXT_PROPS*, LONGLONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP CGTextPropsGet(BSTR, CG_TEXT_PROPS*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved52() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved53() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemMovementSet(BSTR, const CG_MOVEMENT*) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved55() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemRateSet(BSTR, LONG, DOUBLE) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved57() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved58() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved59() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved60() override { return E_NOTIMPL; }
  STDMETHODIMP CGTickerAdd(BSTR, DOUBLE, DOUBLE, DOUBLE, DOUBLE, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CGTickerContentAdd(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved63() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved64() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved65() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved66() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved67() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved68() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved69() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemDisplay(BSTR a0, BSTR a1, DOUBLE a2, DOUBLE a3, DOUBLE a4) override {
    Log("display " + N(a0) + " [" + N(a1) + "] " + Num(a2) + " " + Num(a3) + " " + Num(a4));
    return S_OK;
  }
  STDMETHODIMP CGReserved71() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved72() override { return E_NOTIMPL; }
  STDMETHODIMP CGItemFind(BSTR a0, LONG* a1) override {
    *a1 = knows ? 0 : -1;
    Log("find " + N(a0));
    return knows ? S_OK : E_FAIL;
  }
  STDMETHODIMP CGReserved74() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved75() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved76() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved77() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved78() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved79() override { return E_NOTIMPL; }
  STDMETHODIMP CGLoad(BSTR a0, LONG a1, BSTR a2) override {
    Log("load " + N(a0) + " clear=" + std::to_string(a1) + " [" + N(a2) + "]");
    return S_OK;
  }
  STDMETHODIMP CGReserved81() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved82() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved83() override { return E_NOTIMPL; }
  STDMETHODIMP CGReserved84() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleCountGet(BSTR, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved04() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemAdd(BSTR, BSTR, BSTR, const CG_SCHEDULE_TIMES*) override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemRemove(BSTR, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleStart(BSTR a0, DOUBLE a1, DOUBLE a2, LONG a3) override {
    Log("start " + N(a0) + " " + Num(a1) + " " + Num(a2) + " " + std::to_string(a3));
    return S_OK;
  }
  STDMETHODIMP ScheduleReserved08() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved09() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved10() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved11() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved12() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved13() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved14() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved15() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleReserved16() override { return E_NOTIMPL; }
  STDMETHODIMP ScheduleItemDisplay(BSTR a0, LONG a1, BSTR a2, const CG_SCHEDULE_TIMES* a3) override {
    Log("schedule " + N(a0) + " notfound=" + std::to_string(a1) + " [" + N(a2) + "] " + Num(a3->dblScheduledTime) + " " +
        Num(a3->dblIntroTime) + " " + Num(a3->dblShowTime) + " " + Num(a3->dblExitTime) + " " + std::to_string(a3->nShowHide));
    return S_OK;
  }
  STDMETHODIMP ScheduleReserved18() override { return E_NOTIMPL; }
};

// The recording generator, and one without the schedule interface.
class ATL_NO_VTABLE CRecordingCg : public CComObjectRootEx<CComMultiThreadModel>, public CCgSlots {
 public:
  BEGIN_COM_MAP(CRecordingCg)
  COM_INTERFACE_ENTRY(IKVCharGen)
  COM_INTERFACE_ENTRY(IKVCharGenSchedule)
  END_COM_MAP()
};

class ATL_NO_VTABLE CPlainCg : public CComObjectRootEx<CComMultiThreadModel>, public CCgSlots {
 public:
  BEGIN_COM_MAP(CPlainCg)
  COM_INTERFACE_ENTRY(IKVCharGen)
  END_COM_MAP()
};

XMLParse::XMLNodePtr Params(const char16_t* text) {
  XMLParse::XMLNodePtr node(u"params", nullptr, nullptr);
  XMLParse::NodeAttributesParse(node.Get(), text, nullptr, false, eKUT_Update, true);
  return node;
}

TEST(CgCommand, CallsByParameters) {
  struct Case {
    const char16_t* params;
    bool knows;
    std::vector<std::string> calls;
  } cases[] = {
      {u"display='title' cg-time-ramp='0.5' cg-time-show='3'", true,
       {"find title", "display title [] 0.5 3 0.5"}},
      {u"display='title' cg-show='false' cg-time-ramp='0.5'", true, {"find title", "display title [] -0.5 0 0"}},
      {u"display='title' param='x=1'", false,
       {"find title", "schedule title notfound=1 [x=1] 0 0 0 0 0"}},
      {u"display='title' cg-time-in='2' cg-show='true' cg-time-ramp='1'", true,
       {"find title", "schedule title notfound=0 [] 2 1 0 1 1"}},
      {u"set='title' param='color=red' text='Hello' cg-time-ramp='0.5'", true,
       {"set title -=color=red 500", "set title text=Hello 0"}},
      {u"set='title' text='Hello' cg-time-ramp='0.25'", true, {"set title text=Hello 250"}},
      {u"timeline-start='intro' cg-time-in='2' cg-time-cycle='10' stop-other='true'", true,
       {"start intro -2 10 1"}},
      {u"timeline-start='intro' timeline-path='/cg/t.xml'", true,
       {"load /cg/t.xml clear=0 [ timeline-start='intro' timeline-path='/cg/t.xml' load-items='false' "
        "load-compositions='false' load-schedule='true']",
        "start intro -0 0 0"}},
      {u"load='/cg/p.xml' clear='true'", true, {"load /cg/p.xml clear=1 [ load='0' clear='true']"}},
      {u"display='a' set='b' timeline-start='c'", true, {"find a", "display a [] 0 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.params));
    CComObject<CRecordingCg>* cg = nullptr;
    CComObject<CRecordingCg>::CreateInstance(&cg);
    CComPtr<IKVCharGen> held(cg);
    cg->knows = c.knows;
    EXPECT_EQ(CgCommand(held, u"", Params(c.params).Get()), S_OK);
    EXPECT_EQ(cg->calls, c.calls);
  }
}

TEST(CgCommand, NoGeneratorOrNoSchedule) {
  EXPECT_EQ(CgCommand(nullptr, u"", Params(u"display='a'").Get()), E_ACCESSDENIED);
  CComObject<CPlainCg>* plain = nullptr;
  CComObject<CPlainCg>::CreateInstance(&plain);
  CComPtr<IKVCharGen> held(plain);
  EXPECT_EQ(CgCommand(held, u"", Params(u"display='a'").Get()), E_ACCESSDENIED);
}

}  // namespace
