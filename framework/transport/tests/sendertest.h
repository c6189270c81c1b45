// The sending object of the transport tests: the sender part (with its
// source part) over the property part, sending self-describing frames of
// the runtime module.
#pragma once

#include "transport/sender.h"
#include "transporttest.h"

namespace ttest {

class ATL_NO_VTABLE CSenderOwner : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CSenderOwner, IKPropsDual>,
                                   public IKSenderImpl<CSenderOwner> {
 public:
  BEGIN_COM_MAP(CSenderOwner)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXExternal)
  END_COM_MAP()
  void FinalRelease() { SenderDisconnectAll(); }

  // "rate_control" as given (null: not set); `name` (optional) claimed
  // exactly.
  static CComPtr<CComObject<CSenderOwner>> Make(const char16_t* rateControl = u"0", const char16_t* name = nullptr) {
    CComObject<CSenderOwner>* o = nullptr;
    CComObject<CSenderOwner>::CreateInstance(&o);
    CComPtr<CComObject<CSenderOwner>> p(o);
    if (rateControl) p->Set(u"rate_control", rateControl);
    if (name) p->SenderNameRegister(name, true);
    return p;
  }
  void Set(const char16_t* name, const char16_t* value) { PropsSet(CComBSTR(name), CComBSTR(value)); }
  std::u16string Stat(const char16_t* name) {
    return XMLParse::NodeAttributeStringGet(StatisticsNodeGet().Get(), name, u"");
  }
  // Frame `number` of 10 ms with video and 480 samples of stereo audio.
  HRESULT Send(int number, int flags = 0, int preview = 1, int internal = 0, bool audio = true) {
    auto f = Frame(number, flags, audio);
    return Sender_SendMedia(GetUnknown(), f, preview, internal);
  }
  static CComPtr<IKFrame_I> Frame(int number, int flags = 0, bool audio = true) {
    K_AV_PROPS p{};
    p.vidProps = Video();
    if (audio) p.audProps = Audio(2);
    return MakeFrame(p, number * 100000LL, (number + 1) * 100000LL, flags, number, audio ? 480 : 0);
  }
  int Channels() {
    INT n = -1;
    SenderChannelGetCount(&n);
    return n;
  }
};

}  // namespace ttest
