// Fixtures of the overlay tests: a browser object bound to CoCEFObject's
// class identifier (registered with the process's class table) that serves
// generated premultiplied BGRA pages through IKXSource and can answer busy,
// no frame or a connection loss n times; frames of the runtime module; text
// helpers.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <object/propsimpl.h>
#include <runtime/runtimeobj.h>
#include <typelib/browser.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/frames.h>
#include <typelib/transport.h>

#include <gtest/gtest.h>

#include "overlay.h"
#include "pagesource.h"
#include "signals.h"

namespace ovtest {

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string N(const OLECHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

// A frame of the runtime module: `fill` per byte of the picture, audio of
// two channels when `samples` > 0. A width of 0 makes a frame without video.
inline CComPtr<IKXFrame> FrameMake(eKXCC fcc, int w, int h, BYTE fill, int samples = 0,
                                   eKInterlace interlace = eKI_Progressive) {
  K_AV_PROPS p{};
  if (w > 0) {
    p.vidProps.fccType = fcc;
    p.vidProps.nWidth = w;
    p.vidProps.nHeight = h;
    p.vidProps.dblRate = 25;
    p.vidProps.eInterlace = interlace;
  }
  std::vector<BYTE> audio(static_cast<size_t>(samples) * 4, 0x11);
  if (samples > 0) p.audProps = {2, 48000, 16, 0};
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, samples, samples ? audio.data() : nullptr, &f, nullptr);
  if (f && w > 0) {
    INT cb = 0;
    BYTE* v = nullptr;
    f->KXVideoGetBytes(&cb, &v);
    std::memset(v, fill, static_cast<size_t>(cb));
  }
  return f;
}

inline BYTE* Bytes(IKXFrame* f, INT* size = nullptr) {
  INT cb = 0;
  BYTE* v = nullptr;
  f->KXVideoGetBytes(&cb, &v);
  if (size) *size = cb;
  return v;
}

// The browser object of the tests.
class ATL_NO_VTABLE CFixtureBrowser : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKXBrowser,
                                      public caldre::test::KXSourceStubs,
                                      public IKCallback,
                                      public IKPropsImpl<CFixtureBrowser, IKPropsDual> {
 public:
  BEGIN_COM_MAP(CFixtureBrowser)
  COM_INTERFACE_ENTRY(IKXBrowser)
  COM_INTERFACE_ENTRY(IKXSource)
  COM_INTERFACE_ENTRY(IKCallback)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  // What every new browser object starts with (set by a test; read by
  // objects made on work items of earlier tests too).
  struct Plan {
    std::atomic<int> lossAnswers{0};       // connection-loss answers before the real ones (every operation)
    std::atomic<bool> frames{true};        // the source has a painted page
    std::atomic<HRESULT> frameAnswer{S_OK};  // a failing pull
    std::atomic<int> pageAlpha{255};       // alpha of the generated page
    std::atomic<int> pageGrey{200};        // its colour before premultiplying
    std::atomic<caldre::test::Gate*> loadGate{nullptr};  // page loads wait for it
  };
  struct PlanValues {
    int lossAnswers;
    bool frames;
    HRESULT frameAnswer;
    int pageAlpha, pageGrey;
    caldre::test::Gate* loadGate;
  };
  static Plan& PlanGet() {
    static Plan plan;
    return plan;
  }
  static std::atomic<int>& Created() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::mutex& LogLock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  static std::vector<std::string> LogCopy() {
    std::lock_guard<std::mutex> g(LogLock());
    return Log();
  }
  static void Note(const std::string& s) {
    {
      std::lock_guard<std::mutex> g(LogLock());
      Log().push_back(s);
    }
    Notes().Add();
  }
  static caldre::test::Counter& Notes() {
    static caldre::test::Counter c;
    return c;
  }
  static std::atomic<int>& LossesGiven() {
    static std::atomic<int> n{0};
    return n;
  }
  static void Reset() {
    Plan& p = PlanGet();
    p.lossAnswers = 0, p.frames = true, p.frameAnswer = S_OK, p.pageAlpha = 255, p.pageGrey = 200;
    p.loadGate = nullptr;
    Created() = 0;
    LossesGiven() = 0;
    std::lock_guard<std::mutex> g(LogLock());
    Log().clear();
  }

  HRESULT FinalConstruct() {
    const Plan& p = PlanGet();
    plan_ = PlanValues{p.lossAnswers, p.frames, p.frameAnswer, p.pageAlpha, p.pageGrey, p.loadGate};
    Created().fetch_add(1);
    return S_OK;
  }

  CComPtr<IUnknown> plugin;  // the overlay, from "_set_plugin_interface_"
  K_AV_PROPS lastWanted{};
  std::u16string lastHints;

  // --- IKXBrowser --------------------------------------------------------
  HRESULT Answer(const std::string& what) {
    Note(what);
    if (LossesGiven().fetch_add(1) < plan_.lossAnswers) return HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
    return S_OK;
  }
  STDMETHODIMP BrowserPageLoad(BSTR url) override {
    HRESULT hr = Answer("load:" + N(url));
    if (plan_.loadGate) plan_.loadGate->Wait();
    if (hr == S_OK && (!url || !*url)) return E_INVALIDARG;
    return hr;
  }
  STDMETHODIMP BrowserHtmlDisplay(BSTR html) override { return Answer("html:" + N(html)); }
  STDMETHODIMP BrowserCSSSet(BSTR css) override { return Answer("css:" + N(css)); }
  STDMETHODIMP BrowserJavascriptExecute(BSTR s) override { return Answer("js:" + N(s)); }
  STDMETHODIMP BrowserClose() override {
    Note("close");
    return S_OK;
  }
  STDMETHODIMP BrowserCommand(eKXBrowserCommand, BSTR p) override { return Answer("command:" + N(p)); }
  STDMETHODIMP BrowserMouseClick(const KX_MOUSE_EVENT* e, eKXMouseButtons b, INT up, INT) override {
    char t[96];
    std::snprintf(t, sizeof t, "click:%d:%d:%.3f,%.3f", static_cast<int>(b), up, e->dblPosX, e->dblPosY);
    return Answer(t);
  }
  STDMETHODIMP BrowserMouseMove(const KX_MOUSE_EVENT* e, INT) override {
    char t[96];
    std::snprintf(t, sizeof t, "move:%.3f,%.3f", e->dblPosX, e->dblPosY);
    return Answer(t);
  }
  STDMETHODIMP BrowserMouseWheel(const KX_MOUSE_EVENT*, INT, INT) override { return Answer("wheel"); }
  STDMETHODIMP BrowserKeyEvent(const KX_KEY_EVENT*) override { return Answer("key"); }

  // --- IKCallback ----------------------------------------------------------
  STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR name, BSTR, IUnknown* object) override {
    if (N(name) == "_set_plugin_interface_") {
      plugin = object;
      Note(object ? "plugin:set" : "plugin:cleared");
    } else {
      Note("event:" + N(name));
    }
    return S_OK;
  }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override {
    Note("frame");
    return S_OK;
  }

  // --- IKXSource: a page of the wanted size, premultiplied --------------------
  STDMETHODIMP KXSourceFrameGetConverted(const K_AV_PROPS* wanted, LONGLONG wait, IKXFrame** out,
                                         BSTR hints) override {
    lastWanted = *wanted;
    lastHints = hints ? hints : u"";
    Note("pull:" + std::to_string(wait));
    if (FAILED(plan_.frameAnswer)) return plan_.frameAnswer;
    if (!plan_.frames) return S_FALSE;
    const int w = wanted->vidProps.nWidth > 0 ? wanted->vidProps.nWidth : 16;
    const int h = wanted->vidProps.nHeight != 0 ? std::abs(wanted->vidProps.nHeight) : 16;
    const BYTE a = static_cast<BYTE>(plan_.pageAlpha);
    const BYTE c = static_cast<BYTE>((plan_.pageGrey * a + 127) / 255);
    CComPtr<IKXFrame> page = FrameMake(eKXCC_ARGB32, w, -h, 0);
    if (!page) return E_OUTOFMEMORY;  // beyond the frames' sizes
    INT cb = 0;
    BYTE* v = Bytes(page, &cb);
    for (INT i = 0; i + 4 <= cb; i += 4) v[i] = c, v[i + 1] = c, v[i + 2] = c, v[i + 3] = a;
    page->KXDataSet(CComBSTR(kFrameDataAlphaPremultiplied), 0, 1);
    *out = page.Detach();
    return S_OK;
  }

 private:
  PlanValues plan_{};
};

// Registers the fixture under CoCEFObject's class identifier (once).
void FixtureBrowserInstall();

using OverlayPtr = CComPtr<CComObject<overlay::CCoKXOverlayHTML>>;

// Overlays made by a test, closed when it ends (so that their browser
// objects let go of them).
class OverlayFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    FixtureBrowserInstall();
  }
  void SetUp() override { CFixtureBrowser::Reset(); }
  void TearDown() override {
    for (auto& o : made_) o->KXClose();
  }
  OverlayPtr Make() {
    CComObject<overlay::CCoKXOverlayHTML>* o = nullptr;
    EXPECT_EQ(CComObject<overlay::CCoKXOverlayHTML>::CreateInstance(&o), S_OK);
    OverlayPtr p(o);
    made_.push_back(p);
    return p;
  }
  std::vector<OverlayPtr> made_;
};

}  // namespace ovtest
