// The stand-ins of the file source's engine tests, registered under the
// class identifiers the object creates:
//   CScriptedReader (CLSID_KFileFFM_I)  a reader that plays a script: N
//       pictures of 64 x 18 at 25 frames per second, each with its number
//       as the fixtures' barcode, answering opens, liveness probes and its
//       output connection as the script says;
//   CFrameDelay (CLSID_KDelay)          a delay of one frame (its answer to a
//       frame is the frame before), or one that never answers;
//   CDoublingFilter (CLSID_KVideoFilter) a video filter giving two frames for
//       each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <object/propsimpl.h>
#include <runtime/runtimeobj.h>
#include <transport/packer.h>
#include <typelib/classes.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>
#include <typelib/plugins.h>

#include "signals.h"

namespace filetest {

// What the next readers do; changed by the tests.
struct ReaderScript {
  std::atomic<int> frames{50};
  std::atomic<HRESULT> openAnswer{S_OK};       // PackerStart's answer
  std::atomic<int> openFailsAfter{-1};         // readers made before opens start to fail (-1: never)
  std::atomic<HRESULT> rateAnswer{S_OK};       // FileRateGet's answer (the watchdog's probe)
  std::atomic<HRESULT> connectAnswer{S_OK};    // PackerReceiverSet's answer for a receiver
  std::atomic<bool> openHangs{false};          // opens wait until the reader's server process ends
  std::atomic<bool> ignoreSeeks{false};        // plays from frame 0 whatever is asked
  std::atomic<int> duplicateAt{-1};            // this frame goes out twice
  std::atomic<int> deadSerial{-1};             // the reader made as this one (0 first) stops answering and delivering
  std::atomic<int> openMs{0};                  // how long an open takes
  std::atomic<int> overlaps{0};                // starts and stops of one reader that ran at once
  caldre::test::Counter opensBegun;            // opens that began (never reset)
  std::atomic<int> created{0};
  void Reset() {
    frames = 50;
    openAnswer = S_OK;
    openFailsAfter = -1;
    rateAnswer = S_OK;
    connectAnswer = S_OK;
    openHangs = false;
    ignoreSeeks = false;
    duplicateAt = -1;
    deadSerial = -1;
    openMs = 0;
    overlaps = 0;
  }
};
inline ReaderScript& Script() {
  static ReaderScript script;
  return script;
}

// A picture of 64 x 18 UYVY with `number` as the barcode of the fixtures.
inline CComPtr<IKFrame_I> ScriptFrame(int64_t number, LONGLONG start, int flags) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return {};
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = 64;
  p.vidProps.nHeight = 18;
  p.vidProps.nRowBytes = 128;
  p.vidProps.dblRate = 25.0;
  p.vidProps.eInterlace = eKI_Progressive;
  CComPtr<IKXFrame> f;
  if (FAILED(runtime->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr)) || !f) return {};
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = start + 400000;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  f->KXTimeSet(&t);
  CComQIPtr<IKFrame_I> fi(f);
  BYTE* video = nullptr;
  if (fi) fi->FrameVideoPointerGet(&video);
  if (video) {
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 64; ++x) {
        BYTE* px = video + y * 128 + 2 * x;
        px[0] = 128;  // chroma
        px[1] = y < 16 && ((number >> (x / 2)) & 1) ? 235 : 16;
      }
  }
  return fi;
}

class ATL_NO_VTABLE CScriptedReader : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKPropsImpl<CScriptedReader, IKPropsDual>,
                                      public IKPackerImpl<CScriptedReader>,
                                      public IKFile {
 public:
  BEGIN_COM_MAP(CScriptedReader)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  CScriptedReader() { m_bPassThrough = 1; }
  HRESULT FinalConstruct() {
    serial_ = Script().created.fetch_add(1);
    frames_ = Script().frames.load();
    return S_OK;
  }
  void FinalRelease() { Halt(); }

  // The server process this reader stands in (the tests' announcer).
  std::atomic<DWORD> serverPid{0};

  // --- IKPacker_I ---------------------------------------------------------
  STDMETHOD(PackerStart)(IUnknown* _pReceiver) override {
    const Control control(this);
    {
      std::lock_guard<std::mutex> g(m_);
      if (open_) return S_FALSE;
    }
    Script().opensBegun.Add();
    if (Script().openMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Script().openMs.load()));
    if (Script().openHangs.load()) {
      // Like an open in a server that hangs: it ends only with the server.
      HANDLE process = serverPid ? OpenProcess(SYNCHRONIZE, FALSE, serverPid) : nullptr;
      if (process) {
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
      }
      return static_cast<HRESULT>(0x800706BAL);  // RPC_S_SERVER_UNAVAILABLE
    }
    const int failAfter = Script().openFailsAfter.load();
    if (failAfter >= 0 && serial_ >= failAfter) return E_FAIL;
    if (FAILED(Script().openAnswer.load())) return Script().openAnswer.load();
    {
      std::lock_guard<std::mutex> g(m_);
      open_ = true;
    }
    return IKPackerImpl<CScriptedReader>::PackerStart(_pReceiver);
  }
  STDMETHOD(PackerStop)() override {
    const Control control(this);
    Halt();
    IKPackerImpl<CScriptedReader>::PackerStop();
    std::lock_guard<std::mutex> g(m_);
    open_ = false;
    return S_OK;
  }
  STDMETHOD(PackerReceiverSet)(IUnknown* _pReceiver, BOOL _bKeep) override {
    if (_pReceiver && FAILED(Script().connectAnswer.load())) return Script().connectAnswer.load();
    const HRESULT hr = IKPackerImpl<CScriptedReader>::PackerReceiverSet(_pReceiver, _bKeep);
    cv_.notify_all();
    return hr;
  }

  // --- IKFile -------------------------------------------------------------
  STDMETHOD(FileNameSet)(BSTR _bsFileName, BSTR _bsParams) override {
    if (!_bsFileName || !*_bsFileName) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_);
    if (open_) return static_cast<HRESULT>(0x80040227L);
    name_ = _bsFileName;
    XMLParse::XMLNodePtr root = PropsRootGet();
    if (_bsParams && *_bsParams)
      XMLParse::NodeAttributesParse(root.Get(), _bsParams, nullptr, false, eKUT_Update, true);
    XMLParse::NodeAttributeStringSet(root.Get(), u"decode", u"ffmpeg");
    return S_OK;
  }
  STDMETHOD(FileNameGet)(BSTR* _pbsFileName) override {
    if (!_pbsFileName) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *_pbsFileName = name_.Copy();
    return S_OK;
  }
  STDMETHOD(FileInOutSet)(DOUBLE, DOUBLE) override { return S_OK; }
  STDMETHOD(FileInOutGet)(DOUBLE* in, DOUBLE* out, DOUBLE* duration) override {
    if (in) *in = 0;
    if (out) *out = 0;
    if (duration) *duration = frames_ / 25.0;
    return S_OK;
  }
  STDMETHOD(FilePosSet)(DOUBLE pos, DOUBLE) override {
    {
      std::lock_guard<std::mutex> g(m_);
      next_ = Script().ignoreSeeks.load() ? 0 : std::max<int64_t>(0, static_cast<int64_t>(pos * 25 + 1e-6));
      brk_ = true;
      held_ = false;
    }
    cv_.notify_all();
    return S_OK;
  }
  STDMETHOD(FilePosGet)(DOUBLE* pos) override {
    std::lock_guard<std::mutex> g(m_);
    if (pos) *pos = next_ / 25.0;
    return S_OK;
  }
  STDMETHOD(FilePlayStart)() override {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!open_) return static_cast<HRESULT>(0x80040227L);
      playing_ = true;
      held_ = false;
      if (!thread_.joinable()) {
        quit_ = false;
        thread_ = std::thread([this] { Loop(); });
      }
    }
    cv_.notify_all();
    return S_OK;
  }
  STDMETHOD(FilePlayPause)(DOUBLE) override { return FilePlayStop(0); }
  STDMETHOD(FilePlayStop)(DOUBLE) override {
    std::lock_guard<std::mutex> g(m_);
    playing_ = false;
    return S_OK;
  }
  STDMETHOD(FileStateGet)(eKState* state, DOUBLE*) override {
    std::lock_guard<std::mutex> g(m_);
    if (state) *state = playing_ ? eKS_Running : eKS_Stopped;
    return S_OK;
  }
  STDMETHOD(FileRateSet)(DOUBLE) override { return S_OK; }
  STDMETHOD(FileRateGet)(DOUBLE* rate) override {
    if (rate) *rate = 1.0;
    if (Dead()) return static_cast<HRESULT>(0x80010108L);  // RPC_E_DISCONNECTED
    return Script().rateAnswer.load();
  }
  STDMETHOD(FileFrameGet)(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

 private:
  // A start or a stop in progress; one that meets another is counted.
  struct Control {
    explicit Control(CScriptedReader* r) : reader(r) {
      if (reader->control_.fetch_add(1) > 0) Script().overlaps.fetch_add(1);
    }
    ~Control() { reader->control_.fetch_sub(1); }
    CScriptedReader* reader;
  };
  std::atomic<int> control_{0};
  bool Dead() const { return serial_ == Script().deadSerial.load(); }
  void Halt() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    IKPackerImpl<CScriptedReader>::PackerStop();  // a delivery waiting for a receiver ends
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> l(m_);
    while (!quit_) {
      if (!playing_ || held_ || next_ >= frames_ || Dead()) {
        if (Dead()) {
          cv_.wait_for(l, std::chrono::milliseconds(10));
          continue;
        }
        cv_.wait(l);
        continue;
      }
      const int64_t n = next_++;
      int flags = brk_ ? eKFF_Break : 0;
      brk_ = false;
      if (n == frames_ - 1) flags |= eKFF_Last;
      const bool twice = n == Script().duplicateAt.load();
      l.unlock();
      CComPtr<IKFrame_I> frame = ScriptFrame(n, n * 400000, flags);
      HRESULT hr = frame ? IKPackerImpl<CScriptedReader>::MediaReceive(nullptr, GetUnknown(), frame) : E_FAIL;
      if (twice && SUCCEEDED(hr)) hr = IKPackerImpl<CScriptedReader>::MediaReceive(nullptr, GetUnknown(), frame);
      l.lock();
      if (hr == HRESULT_FROM_WIN32(25) || hr == static_cast<HRESULT>(0x80040226L)) held_ = true;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  CComBSTR name_;
  int serial_ = 0;
  int64_t frames_ = 50;
  int64_t next_ = 0;
  bool open_ = false, playing_ = false, held_ = false, brk_ = true, quit_ = false;
};

// The delay: its answer to a frame is the frame before it (none to the
// first); with `stuck` it never answers until released.
class ATL_NO_VTABLE CFrameDelay : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKDelay,
                                  public IKPlugin,
                                  public IKPropsImpl<CFrameDelay, IKPropsDual> {
 public:
  BEGIN_COM_MAP(CFrameDelay)
  COM_INTERFACE_ENTRY(IKDelay)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()
  static std::atomic<bool>& Stuck() {
    static std::atomic<bool> stuck{false};
    return stuck;
  }
  static caldre::test::Gate*& Holder() {
    static caldre::test::Gate* gate = nullptr;
    return gate;
  }
  STDMETHOD(DelayStart)() override { return S_OK; }
  STDMETHOD(DelayStop)() override { return S_OK; }
  STDMETHOD(DelayAvailableGet)(LONGLONG* start, LONGLONG* end) override {
    std::lock_guard<std::mutex> g(m_);
    if (start) *start = 0;
    if (end) *end = held_ ? 400000 : 0;
    return S_OK;
  }
  STDMETHOD(DelayReserved06)() override { return E_NOTIMPL; }
  STDMETHOD(DelayReserved07)() override { return E_NOTIMPL; }
  STDMETHOD(DelayReserved08)() override { return E_NOTIMPL; }
  STDMETHOD(DelayReserved09)() override { return E_NOTIMPL; }
  STDMETHOD(DelayReserved10)() override { return E_NOTIMPL; }
  STDMETHOD(OnMediaReceive)(LONGLONG, IUnknown*, IKFrame* frame, IKFrame** result) override {
    if (Stuck().load() && Holder()) Holder()->Wait();
    std::lock_guard<std::mutex> g(m_);
    if (result) *result = held_.Detach();
    held_ = frame;
    return S_OK;
  }
  STDMETHOD(OnMediaEnd)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHOD(OnMediaFlush)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }

 private:
  std::mutex m_;
  CComPtr<IKFrame> held_;
};

// Two frames for each one: the frame itself, then (asked again without a
// frame) a copy of it.
class ATL_NO_VTABLE CDoublingFilter : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKPlugin,
                                      public IKPropsImpl<CDoublingFilter, IKPropsDual> {
 public:
  BEGIN_COM_MAP(CDoublingFilter)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()
  static std::atomic<int>& Made() {
    static std::atomic<int> made{0};
    return made;
  }
  HRESULT FinalConstruct() {
    ++Made();
    return S_OK;
  }
  STDMETHOD(OnMediaReceive)(LONGLONG, IUnknown*, IKFrame* frame, IKFrame** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (frame) {
      last_ = frame;
      frame->AddRef();
      *result = frame;
      return S_OK;
    }
    if (!last_) return S_FALSE;
    CComQIPtr<IKXFrame> x(last_);
    CComPtr<IKXFrame> copy;
    if (x) x->KXClone(&copy, eKFC_VideoRef, eKXCC_Default);
    last_.Release();
    if (copy) copy->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(result));
    return S_OK;
  }
  STDMETHOD(OnMediaEnd)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHOD(OnMediaFlush)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }

 private:
  CComPtr<IKFrame> last_;
};

}  // namespace filetest
