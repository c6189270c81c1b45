// The object's receiver step end to end: object A's sender into object B's
// receiver part, whose intake is B's receiver step (ReceiverFrameRoute):
// the direct pass with the delivered-frame geometry, or the pause handling
// and the active converter; B's output is a recording receiver.
#include <gtest/gtest.h>

#include "transport/activeconverter.h"
#include "transport/format.h"
#include "transport/receiver.h"
#include "transport/senderinfo.h"
#include "sendertest.h"

using namespace ttest;

namespace {

class ATL_NO_VTABLE CObject : public CComObjectRootEx<CComMultiThreadModel>,
                              public IKPropsImpl<CObject, IKPropsDual>,
                              public IKReceiverImpl<CObject>,
                              public IKSenderInfoImpl<CObject> {
 public:
  BEGIN_COM_MAP(CObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKReceiver)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKSenders)
  END_COM_MAP()
  CObject() : converter(this) { stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  static CComPtr<CComObject<CObject>> Make() {
    CComObject<CObject>* o = nullptr;
    CComObject<CObject>::CreateInstance(&o);
    return CComPtr<CComObject<CObject>>(o);
  }
  void FinalRelease() {
    converter.ConverterStop();
    ReceiverPull().PullStop();
    ReceiverClearMap();
    CloseHandle(stopped);
  }

  // The receiver part's intake is the object's receiver step.
  HRESULT ReceiverFrameIntake(BSTR channel, IKFrame_I* frame) { return converter.ReceiverFrameRoute(channel, nullptr, frame); }

  // What the converter asks of its object.
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(format, in, out); }
  K_AV_PROPS ConverterFormatGet(int type) {
    K_AV_PROPS r{};
    if (type == 1) r = format.convert;
    if (type == 2) r.vidProps = format.override;
    return r;
  }
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return recorder->MediaReceive(channel, sender, frame);
  }
  HANDLE ConverterStoppedEvent() { return stopped; }
  int ConverterPackingMode() { return packing; }
  int ConverterObjectState() { return state; }
  activeconv::ReceiverPauseState& ConverterPause() { return pause; }
  HRESULT FileRateGet(double* r) {
    *r = rate;
    return S_OK;
  }

  void Set(const char16_t* name, const char16_t* value) { PropsSet(CComBSTR(name), CComBSTR(value)); }
  std::u16string Stat(const char16_t* name) {
    return XMLParse::NodeAttributeStringGet(StatisticsNodeGet().Get(), name, u"<none>");
  }

  FormatPart format;
  HANDLE stopped;
  int packing = 1, state = 3;
  double rate = 1.0;
  activeconv::ReceiverPauseState pause;
  CComPtr<CComObject<CRecorder>> recorder = CRecorder::Make();
  CActiveAVConverter<CObject> converter;
};
using Object = CComPtr<CComObject<CObject>>;

class ReceiverRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    b = CObject::Make();
    a = CSenderOwner::Make();
    BSTR id = nullptr;
    ASSERT_EQ(b->ReceiverChannelAdd(a->GetUnknown(), &id, nullptr), S_OK);
    SysFreeString(id);
  }
  void TearDown() override {
    a.Release();
    b.Release();
  }
  Object b;
  CComPtr<CComObject<CSenderOwner>> a;
};

TEST_F(ReceiverRoute, DirectPassAppliesTheGeometry) {
  b->Set(u"crop", u"8 2");
  for (int i = 0; i < 3; ++i) ASSERT_GE(a->Send(i, i == 0 ? eKFF_Break : 0), 0);
  ASSERT_TRUE(b->recorder->frames.WaitFor(3));
  const auto calls = b->recorder->Calls(Received::kFrame);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].props.vidProps.nWidth, 64 - 16);
  EXPECT_EQ(calls[0].props.vidProps.nHeight, 8 - 4);
  EXPECT_EQ(b->converter.ThreadState(), 0);  // the direct pass keeps the worker stopped
  EXPECT_EQ(b->Stat(u"active_frc"), u"<none>");
}

TEST_F(ReceiverRoute, ConverterWhenNotPackedPausedOrConverting) {
  struct Case {
    const char* name;
    int packing, state;
    bool convertFrame;
    double rate;
    bool converter;
  };
  const Case cases[] = {
      {"packed, running", 1, 3, false, 1.0, false},
      {"not packed", 0, 3, false, 1.0, true},
      {"paused object", 1, 2, false, 1.0, true},
      {"convert_frame, same format, rate 1", 1, 3, true, 1.0, false},
      {"convert_frame at rate 2", 1, 3, true, 2.0, true},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->packing = c.packing, b->state = c.state, b->rate = c.rate;
    b->Set(u"internal.convert_frame", c.convertFrame ? u"true" : u"false");
    XMLParse::NodeAttributeRemove(b->StatisticsNodeGet().Get(), u"active_frc");
    ASSERT_GE(a->Send(sent, sent == 0 ? eKFF_Break : 0), 0);
    ++sent;
    EXPECT_EQ(b->Stat(u"active_frc") != u"<none>", c.converter);
  }
}

TEST_F(ReceiverRoute, MetersOfSwitchedOffAudioAndStoppedObjects) {
  b->format.convert.audProps.nChannels = -1;  // output audio switched off
  b->packing = 1;
  ASSERT_GE(a->Send(0, eKFF_Break), 0);
  ASSERT_TRUE(b->recorder->frames.WaitFor(1));
  const auto calls = b->recorder->Calls(Received::kFrame);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(calls[0].props.ancData.audOutput.arrVUMeter[c], -100.0f);
    EXPECT_EQ(calls[0].props.ancData.audOutput.arrRMS[c], -100.0f);
  }
  // A stopped object refuses frames before anything else.
  CComPtr<IKFrame_I> f = CSenderOwner::Frame(1);
  ASSERT_TRUE(f);
  SetEvent(b->stopped);
  EXPECT_EQ(b->converter.ReceiverFrameRoute(nullptr, nullptr, f), static_cast<HRESULT>(0x80040226));
  EXPECT_EQ(b->converter.ReceiverFrameRoute(nullptr, nullptr, nullptr), E_UNEXPECTED);
}

}  // namespace
