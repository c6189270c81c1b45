// A capture line of the device framework that does no work of its own:
// frames handed to Deliver go to its capture object's readers as a card's
// callback would give them (the device and line-path benchmarks).
#pragma once

#include <devices/capture.h>

class KBenchCapture : public KCaptureBase<KBenchCapture> {
 public:
  KBenchCapture() { LineNameSet(u"bench"); }
  int Capture_IsBusy() override { return 0; }
  HRESULT Capture_OnPropsSet(const OLECHAR*, const OLECHAR*) override { return S_OK; }
  HRESULT Capture_PropsGet(const OLECHAR*, BSTR*) override { return E_NOTIMPL; }
  HRESULT Capture_Open(XMLParse::XMLNodePtr) override {
    LineStateSet(kDeviceStopped);
    return S_OK;
  }
  HRESULT Capture_Start(const K_AV_PROPS*, void* owner, CaptureFrameCallback callback) override {
    const HRESULT prepared = CaptureStartPrepare(owner, callback);
    if (prepared == S_OK) LineStateSet(kDeviceRunning);
    return prepared;
  }
  HRESULT Capture_Stop() override {
    LineStateSet(kDeviceStopped);
    return S_OK;
  }
  HRESULT Capture_Close() override {
    LineStateSet(kDeviceClosed);
    return S_OK;
  }
  HRESULT Deliver(IKXFrame* frame) { return CaptureDeliver(frame, 0, nullptr); }
};
