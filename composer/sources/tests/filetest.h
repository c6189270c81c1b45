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

#include "framerecorder.h"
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

// One frame the output delivered; the recorder of the output.
using Got = caldre::test::RecordedFrame;
using CRecorder = caldre::test::CFrameRecorder;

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
