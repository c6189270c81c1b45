// The receiving object of the transport tests: the receiver part with its
// pull input and the sender list over the property part; its intake
// records frames, its packer's ends and flushes are counted.
#pragma once

#include "sendertest.h"
#include "transport/receiver.h"
#include "transport/senderinfo.h"

namespace ttest {

// The receiving object: its intake records frames, its packer ends and
// flushes are counted.
class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>,
                            public IKPropsImpl<CSink, IKPropsDual>,
                            public IKReceiverImpl<CSink>,
                            public IKSenderInfoImpl<CSink> {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKReceiver)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKSenders)
  END_COM_MAP()
  static CComPtr<CComObject<CSink>> Make() {
    CComObject<CSink>* o = nullptr;
    CComObject<CSink>::CreateInstance(&o);
    return CComPtr<CComObject<CSink>>(o);
  }
  void FinalRelease() {
    ReceiverPull().PullStop();
    ReceiverClearMap();
  }
  struct Got {
    std::u16string channel;
    int number;
    int flags;
  };
  std::mutex lock;
  std::vector<Got> got;
  Counter frames, ends, flushes;
  std::atomic<HRESULT> answer{S_OK};
  std::atomic<bool> block{false};  // frames wait at `gate` inside the intake
  Gate gate;
  Counter entered;
  HRESULT ReceiverFrameIntake(BSTR channel, IKFrame_I* frame) {
    entered.Add();
    if (block) gate.Wait();
    K_TIME t{};
    frame->FrameTimeGet(&t);
    {
      std::lock_guard<std::mutex> g(lock);
      got.push_back({channel ? channel : u"", FrameNumber(frame), t.eFFlags});
    }
    frames.Add();
    return answer.load();
  }
  HRESULT ReceiverPackerEnd() {
    ends.Add();
    return S_OK;
  }
  HRESULT ReceiverPackerFlush() {
    flushes.Add();
    return S_OK;
  }
  std::vector<Got> Got_() {
    std::lock_guard<std::mutex> g(lock);
    return got;
  }
};
}  // namespace ttest
