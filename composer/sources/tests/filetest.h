// Fixtures of the file source tests: a file object made the way the
// composer makes it (FileSourceCreate), its output taken by a recording
// receiver on an output channel, its events by a recording callback. The
// recorder reads each picture's barcode (the frame number of the media
// fixtures, tests/support/mediacheck.h) and the sample counter of channel 0.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>

#include "mediacheck.h"
#include "signals.h"

#include <runtime/runtimeobj.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

#include "sources/filesource.h"

namespace filetest {

inline void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string N(const OLECHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

// One frame the output delivered.
struct Got {
  int64_t number = -1;   // the barcode, -1 without a picture
  int64_t bottom = -1;   // the barcode in the bottom rows (the same number)
  int64_t counter = -1;  // the first sample's count on channel 0, -1 without counting audio
  int samples = 0;
  LONGLONG start = 0, end = 0;
  int flags = 0;
  K_TIMECODE tc{};
  K_AV_PROPS props{};
};

// The output: every frame, its barcode and its audio counter.
class ATL_NO_VTABLE CRecorder : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CRecorder)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()

  static CComPtr<CComObject<CRecorder>> Make() {
    CComObject<CRecorder>* r = nullptr;
    CComObject<CRecorder>::CreateInstance(&r);
    return CComPtr<CComObject<CRecorder>>(r);
  }

  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I* frame) override {
    if (!frame) return E_POINTER;
    Got g;
    K_TIME t{};
    INT cbAudio = 0, cbVideo = 0;
    BYTE *audio = nullptr, *video = nullptr;
    frame->FrameAllGet(&t, &g.props, &cbAudio, &audio, &cbVideo, &video);
    g.start = t.rtStartTime;
    g.end = t.rtEndTime;
    g.flags = t.eFFlags;
    g.tc = t.tcFrame;
    const K_VID_PROPS& v = g.props.vidProps;
    if (video) {
      g.number = caldre::test::MediaBarcode(video, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes);
      g.bottom = caldre::test::MediaBarcode(video, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes,
                                            std::abs(v.nHeight) - 8);
    }
    const K_AUD_PROPS& a = g.props.audProps;
    const int frameBytes = a.nChannels > 0 ? a.nChannels * ((std::abs(a.nBitsPerSample) + 7) / 8) : 0;
    if (audio && frameBytes > 0) {
      g.samples = cbAudio / frameBytes;
      g.counter = caldre::test::MediaCounterStart(audio, g.samples, a.nChannels, a.nBitsPerSample);
    }
    {
      std::lock_guard<std::mutex> l(lock_);
      frames_.push_back(g);
      if (keep_.load()) kept_.emplace_back(frame);
    }
    arrived_.notify_all();
    count_.Add();
    if (block_.load()) gate_.Wait();
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override {
    ends_.Add();
    return S_OK;
  }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }

  std::vector<Got> Frames() {
    std::lock_guard<std::mutex> l(lock_);
    return frames_;
  }
  bool WaitFrames(int n, int seconds = 30) { return count_.WaitFor(n, seconds); }
  // Waits for a frame with this number (the output runs on its own threads:
  // the frames of a source may still be on their way when its end is told).
  bool WaitNumber(int64_t number, int seconds = 30) {
    std::unique_lock<std::mutex> l(lock_);
    return arrived_.wait_for(l, std::chrono::seconds(seconds), [&] {
      return std::any_of(frames_.begin(), frames_.end(), [&](const Got& g) { return g.number == number; });
    });
  }
  // Waits for a frame that `match` accepts.
  template <class F>
  bool WaitWhere(F match, int seconds = 30) {
    std::unique_lock<std::mutex> l(lock_);
    return arrived_.wait_for(l, std::chrono::seconds(seconds),
                             [&] { return std::any_of(frames_.begin(), frames_.end(), match); });
  }
  int Count() { return count_.Get(); }
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    frames_.clear();
  }
  caldre::test::Counter& Ends() { return ends_; }
  // The frames themselves are kept from now on (their audio is read later).
  void Keep() { keep_.store(true); }
  std::vector<CComPtr<IKFrame_I>> Kept() {
    std::lock_guard<std::mutex> l(lock_);
    return kept_;
  }
  // Frames wait in the receiver until the gate opens.
  void Block() { block_.store(true); }
  void Unblock() {
    block_.store(false);
    gate_.Open();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Got> frames_;
  std::vector<CComPtr<IKFrame_I>> kept_;
  std::atomic<bool> keep_{false};
  caldre::test::Counter count_;
  caldre::test::Counter ends_;
  std::atomic<bool> block_{false};
  caldre::test::Gate gate_;
};

// The events of the object, in order.
class ATL_NO_VTABLE CEventLog : public CComObjectRootEx<CComMultiThreadModel>, public IKCallback {
 public:
  BEGIN_COM_MAP(CEventLog)
  COM_INTERFACE_ENTRY(IKCallback)
  END_COM_MAP()
  static CComPtr<CComObject<CEventLog>> Make() {
    CComObject<CEventLog>* r = nullptr;
    CComObject<CEventLog>::CreateInstance(&r);
    return CComPtr<CComObject<CEventLog>>(r);
  }
  STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR name, BSTR param, IUnknown*) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      events_.push_back(N(name) + "/" + N(param));
    }
    cv_.notify_all();
    return S_OK;
  }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(lock_);
    return events_;
  }
  // Waits until `event` ("name/param") has been seen `times` times.
  bool WaitFor(const std::string& event, int times = 1, int seconds = 30) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(seconds),
                        [&] { return std::count(events_.begin(), events_.end(), event) >= times; });
  }
  int CountOf(const std::string& event) {
    std::lock_guard<std::mutex> l(lock_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    events_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A file object with its output recorded and its events logged: output
// pacing off ("rate_control" 0), events at once to the callback.
struct FileUnderTest {
  CComPtr<IKFile> file;
  CComQIPtr<IKProps> props;
  CComQIPtr<IKObject> object;
  CComPtr<CComObject<CRecorder>> out = CRecorder::Make();
  CComPtr<CComObject<CEventLog>> events = CEventLog::Make();

  explicit FileUnderTest(int flags = 0) {
    ComEnter();
    EXPECT_EQ(FileSourceCreate(&file.p, flags), S_OK);
    props = file;
    object = file;
    Set(u"rate_control", u"0");
    Set(u"object::on_event.callback_sync", u"true");
    Set(u"object::external_process", u"false");
    CComQIPtr<IKSender_I> sender(file);
    EXPECT_EQ(sender->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), nullptr, nullptr), S_OK);
    EXPECT_EQ(object->ObjectCallbackSet(events, 0), S_OK);
  }
  ~FileUnderTest() {
    if (object) object->ObjectClose();
  }
  HRESULT Set(const char16_t* name, const char16_t* value) { return props->PropsSet(CComBSTR(name), CComBSTR(value)); }
  std::u16string Get(const char16_t* name) {
    CComBSTR v;
    if (props->PropsGet(CComBSTR(name), &v) != S_OK || !v.m_str) return u"<none>";
    return v.m_str;
  }
  HRESULT Open(const std::string& media, const char16_t* params = u"") {
    return file->FileNameSet(CComBSTR(U(caldre::test::MediaFile(media.c_str())).c_str()), CComBSTR(params));
  }
  eKState State() {
    eKState s = eKS_Error;
    file->FileStateGet(&s, nullptr);
    return s;
  }
};

}  // namespace filetest
