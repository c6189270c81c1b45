// Fixtures of the device framework's tests: vendor line classes written
// against the contract only (a capture line and an output line whose
// behaviour is scripted by the test), the two COM classes assembled from
// the framework over them, and frames of the runtime module (found through
// a manifest beside the test program) that carry their number in K_TIME.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <runtime/runtimeobj.h>

#include "signals.h"

namespace dtest {

inline void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline constexpr LONGLONG kPeriod = 400000;  // 25 frames per second

inline K_AV_PROPS Props(int width = 64, int height = 8, int channels = 0) {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = width;
  p.vidProps.nHeight = height;
  p.vidProps.dblRate = 25.0;
  p.vidProps.eInterlace = eKI_Progressive;
  if (channels) p.audProps = K_AUD_PROPS{channels, 48000, 16, 0};
  return p;
}

// A frame numbered n: start n x 40 ms, the given flags, audio when the
// props carry some (1920 samples).
inline CComPtr<IKXFrame> MakeFrame(int n, int flags = 0, const K_AV_PROPS& props = Props()) {
  IKXFactory* runtime = KXFactoryGet();
  EXPECT_NE(runtime, nullptr);
  if (!runtime) return {};
  const int samples = props.audProps.nChannels > 0 ? 1920 : 0;
  std::vector<BYTE> audio(size_t(samples) * (props.audProps.nChannels > 0 ? props.audProps.nChannels : 0) * 2, 0x11);
  CComPtr<IKXFrame> f;
  EXPECT_EQ(runtime->KXFrameCreateFromMem(&props, nullptr, samples, audio.empty() ? nullptr : audio.data(), &f,
                                          nullptr),
            S_OK);
  if (!f) return {};
  K_TIME t{};
  t.rtStartTime = n * kPeriod;
  t.rtEndTime = (n + 1) * kPeriod;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  f->KXTimeSet(&t);
  return f;
}

inline int NumberOf(IKXFrame* f) {
  K_TIME t{};
  if (!f || FAILED(f->KXTimeGet(&t))) return -1;
  return static_cast<int>(t.rtStartTime / kPeriod);
}
inline int FlagsOf(IKXFrame* f) {
  K_TIME t{};
  if (!f || FAILED(f->KXTimeGet(&t))) return -1;
  return static_cast<int>(t.eFFlags);
}
inline int AudioChannelsOf(IKXFrame* f) {
  K_AV_PROPS p{};
  INT samples = 0;
  if (!f || FAILED(f->KXAVPropsGet(&p, &samples))) return -1;
  return samples > 0 ? p.audProps.nChannels : 0;
}

// --- the capture line ------------------------------------------------------------

// What the test scripts and reads of one capture line.
struct CaptureScript {
  std::atomic<int> busy{0};
  std::atomic<HRESULT> openResult{S_OK};
  std::function<bool(const K_VID_PROPS&)> videoAccept;
  std::function<bool(const K_AUD_PROPS&)> audioAccept;
  std::atomic<int> audioListAppend{-1};  // >= 0: the device lists this many audio formats itself
  std::atomic<HRESULT> propsResult{S_OK};
  // Frames made by the line's own thread while running (0: none; the test
  // emits by hand).
  std::atomic<int> autoFrames{0};
  K_AV_PROPS format = Props();  // what the line reports it delivers

  std::mutex lock;
  std::vector<std::pair<std::u16string, std::u16string>> propsSeen;
  K_AV_PROPS lastWanted{};
  std::atomic<int> opens{0}, starts{0}, closes{0};
};

class KTestCapture : public KCaptureBase<KTestCapture> {
 public:
  KTestCapture(const OLECHAR* name, CaptureScript* script) : script_(script) { LineNameSet(name); }
  ~KTestCapture() override { Capture_Close(); }

  int Capture_IsBusy() override { return script_->busy.load(); }
  bool Capture_IsFormatSupported(const K_AUD_PROPS* a) override {
    return !script_->audioAccept || script_->audioAccept(*a);
  }
  bool Capture_IsFormatSupported(const K_VID_PROPS* v) override {
    return !script_->videoAccept || script_->videoAccept(*v);
  }
  bool Capture_EnumFormats(AudioFormatList& list) override {
    const int n = script_->audioListAppend.load();
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) list.push_back(K_AUD_PROPS{2, 48000, 16 + 8 * (i % 3), 0});
    return true;
  }
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override {
    std::lock_guard<std::mutex> g(script_->lock);
    script_->propsSeen.emplace_back(name, value);
    return script_->propsResult.load();
  }
  HRESULT Capture_PropsGet(const OLECHAR*, BSTR*) override { return E_NOTIMPL; }
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override {
    CritSecGuard g(LineLock());
    if (FAILED(script_->openResult.load())) return script_->openResult.load();
    if (props) props_ = props;
    if (LineStateGet() <= kDeviceClosed) LineStateSet(kDeviceStopped);
    ++script_->opens;
    return S_OK;
  }
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override {
    {
      CritSecGuard g(LineLock());
      const HRESULT prepared = CaptureStartPrepare(owner, callback);
      if (prepared != S_OK) return prepared;
      {
        std::lock_guard<std::mutex> s(script_->lock);
        script_->lastWanted = wanted ? *wanted : K_AV_PROPS{};
        LineAVPropsSet(script_->format);
      }
      LineStateSet(kDeviceRunning);
      ++script_->starts;
    }
    if (script_->autoFrames.load() > 0) {
      stop_ = false;
      thread_ = std::thread([this] {
        for (int n = 0; n < script_->autoFrames.load() && !stop_.load(); ++n) {
          CComPtr<IKXFrame> f = MakeFrame(n);
          CaptureDeliver(f, n, nullptr);
        }
      });
    }
    return S_OK;
  }
  HRESULT Capture_Stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    CritSecGuard g(LineLock());
    if (LineStateGet() == kDeviceRunning) LineStateSet(kDeviceStopped);
    CaptureCallbackSet(nullptr, nullptr);
    return S_OK;
  }
  HRESULT Capture_Close() override {
    Capture_Stop();
    CritSecGuard g(LineLock());
    if (LineStateGet() != kDeviceClosed) ++script_->closes;
    LineStateSet(kDeviceClosed);
    return S_OK;
  }

  // The device's thread, by hand: one frame or a control word.
  HRESULT Emit(IKXFrame* frame, const OLECHAR* text = nullptr) { return CaptureDeliver(frame, 0, text); }

 private:
  CaptureScript* script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class ATL_NO_VTABLE CTestCapture : public CComObjectRootEx<CComMultiThreadModel>,
                                   public KXDeviceBase_Capture<CTestCapture, KTestCapture> {
 public:
  BEGIN_COM_MAP(CTestCapture)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  END_COM_MAP()

  ~CTestCapture() { CaptureObjectDestroy(); }

  // An object over `count` lines named "line0", "line1", ..., the first
  // free one selected (the final construction's steps).
  static CComPtr<CComObject<CTestCapture>> Make(std::vector<std::unique_ptr<CaptureScript>>& scripts, int count,
                                                bool select = true) {
    ComEnter();
    CComObject<CTestCapture>* o = nullptr;
    CComObject<CTestCapture>::CreateInstance(&o);
    CComPtr<CComObject<CTestCapture>> held(o);
    for (int i = 0; i < count; ++i) {
      if (static_cast<int>(scripts.size()) <= i) scripts.push_back(std::make_unique<CaptureScript>());
      std::u16string name = u"line" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      CComPtr<KTestCapture> line(new KTestCapture(name.c_str(), scripts[i].get()));
      line->CapturePropsSet(o->PropsNodeGet());
      o->DeviceListAdd(line);
    }
    if (select) o->CaptureSelectFirst();
    return held;
  }
  KTestCapture* Line(int i) {
    CritSecGuard g(CaptureObjectLock());
    return i < static_cast<int>(m_devices.size()) ? m_devices[i].p : nullptr;
  }
};

// --- the output line ---------------------------------------------------------------

struct RenderScript {
  std::atomic<int> outOfSync{0};       // answer 0x80040203 this many times
  std::atomic<int> abortAt{-1};        // answer E_ABORT for this frame number
  std::atomic<bool> hold{false};       // puts wait at `gate` until released
  caldre::test::Gate gate;
  caldre::test::Counter entered;
  std::atomic<HRESULT> putResult{S_OK};
  std::mutex lock;
  std::vector<int> played;             // frame numbers in order
  std::vector<int> flags;
  std::vector<std::thread::id> threads;
  std::atomic<int> starts{0}, closes{0}, opens{0}, offers{0};
  caldre::test::Counter playedCount;
  std::vector<std::pair<std::u16string, std::u16string>> propsSeen;

  std::vector<int> Played() {
    std::lock_guard<std::mutex> g(lock);
    return played;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> g(lock);
    return threads;
  }
};

class KTestRender : public KRenderBase<KTestRender> {
 public:
  KTestRender(const OLECHAR* name, RenderScript* script) : script_(script) { LineNameSet(name); }

  int Render_IsBusy() override { return 0; }
  HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override {
    std::lock_guard<std::mutex> g(script_->lock);
    script_->propsSeen.emplace_back(name, value);
    return E_FAIL;  // ignored by the object
  }
  HRESULT Render_PropsGet(const OLECHAR*, BSTR*) override { return E_NOTIMPL; }
  HRESULT Render_Open(XMLParse::XMLNodePtr) override {
    ++script_->opens;
    CritSecGuard g(LineLock());
    if (LineStateGet() < kDeviceStopped) LineStateSet(kDeviceStopped);
    return S_OK;
  }
  HRESULT Render_Start(const K_AV_PROPS* format, IKXFrame*) {
    CritSecGuard g(LineLock());
    if (format) av_props_ = *format;
    LineStateSet(kDeviceRunning);
    ++script_->starts;
    return S_OK;
  }
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr) override {
    ++script_->offers;
    if (script_->hold.load()) {
      script_->entered.Add();
      script_->gate.Wait();
    }
    if (script_->outOfSync.load() > 0) {
      --script_->outOfSync;
      return VFW_E_ENUM_OUT_OF_SYNC;
    }
    const int n = NumberOf(frame);
    if (n == script_->abortAt.load()) return E_ABORT;
    {
      std::lock_guard<std::mutex> g(script_->lock);
      script_->played.push_back(n);
      script_->flags.push_back(FlagsOf(frame));
      script_->threads.push_back(std::this_thread::get_id());
    }
    script_->playedCount.Add();
    return script_->putResult.load();
  }
  HRESULT Render_Close() override {
    ++script_->closes;
    return KRenderBase<KTestRender>::Render_Close();
  }
  HRESULT Render_Reserved() override { return 0; }

 private:
  RenderScript* script_;
};

class ATL_NO_VTABLE CTestRender : public CComObjectRootEx<CComMultiThreadModel>,
                                  public KXDeviceBase_Render<CTestRender, KTestRender> {
 public:
  BEGIN_COM_MAP(CTestRender)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY(IKXDevice)
  END_COM_MAP()

  ~CTestRender() { RenderObjectDestroy(); }

  static CComPtr<CComObject<CTestRender>> Make(std::vector<std::unique_ptr<RenderScript>>& scripts, int count) {
    ComEnter();
    CComObject<CTestRender>* o = nullptr;
    CComObject<CTestRender>::CreateInstance(&o);
    CComPtr<CComObject<CTestRender>> held(o);
    for (int i = 0; i < count; ++i) {
      if (static_cast<int>(scripts.size()) <= i) scripts.push_back(std::make_unique<RenderScript>());
      std::u16string name = u"out" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      CComPtr<KTestRender> line(new KTestRender(name.c_str(), scripts[i].get()));
      o->DeviceListAdd(line);
    }
    o->DeviceSet(0, 0, nullptr);
    return held;
  }
};

inline HRESULT PropSet(IKXProps* p, const OLECHAR* name, const OLECHAR* value) {
  return p->PropsSet(CComBSTR(name), CComBSTR(value));
}
inline std::u16string PropGet(IKXProps* p, const OLECHAR* name) {
  CComBSTR v;
  p->PropsGet(CComBSTR(name), &v);
  return v ? std::u16string(v.m_str, v.Length()) : std::u16string();
}

}  // namespace dtest
