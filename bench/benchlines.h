// Lines of the device framework that do no work of their own (the device
// and line-path benchmarks): a capture line whose Deliver hands a frame to
// its capture object's readers as a card's callback would, and a playout
// line that takes every frame at once and counts it.
#pragma once

#include <atomic>
#include <cstdint>

#include <devices/capture.h>
#include <devices/playout.h>
#include <runtime/runtimeobj.h>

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

class KBenchRender : public KRenderBase<KBenchRender> {
 public:
  KBenchRender() { LineNameSet(u"bench out"); }
  int Render_IsBusy() override { return 0; }
  HRESULT Render_OnPropsSet(const OLECHAR*, const OLECHAR*) override { return S_OK; }
  HRESULT Render_PropsGet(const OLECHAR*, BSTR*) override { return E_NOTIMPL; }
  HRESULT Render_Open(XMLParse::XMLNodePtr) override { return S_OK; }
  HRESULT Render_FramePut(IKXFrame*, XMLParse::XMLNodePtr) override {
    puts.fetch_add(1, std::memory_order_release);
    return S_OK;
  }
  HRESULT Render_Reserved() override { return 0; }
  HRESULT Render_Start(const K_AV_PROPS*, IKXFrame*) {
    LineStateSet(kDeviceRunning);
    return S_OK;
  }
  // Frames every line of the class has taken.
  inline static std::atomic<int64_t> puts{0};
};

// A UYVY frame of the runtime module at 25 frames per second.
inline CComPtr<IKXFrame> BenchFrame(int width, int height, eKVideoFormat format = static_cast<eKVideoFormat>(0)) {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = format;
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = width;
  p.vidProps.nHeight = height;
  p.vidProps.dblRate = 25.0;
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr);
  return f;
}
