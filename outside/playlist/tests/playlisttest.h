// Fixtures of the playlist tests: the classes made by class identifier
// (KPlaylist, KFile, the composer module's source factory) from a manifest
// beside the test program, the playlist's output recorded
// (tests/support/framerecorder.h), its events logged.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>

#include "framerecorder.h"
#include "mediacheck.h"
#include "testsupport.h"
#include "signals.h"

#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/internal.h>
#include <typelib/nodes.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

namespace pltest {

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
inline CComBSTR Media(const char* name) { return CComBSTR(U(caldre::test::MediaFile(name)).c_str()); }

// One frame of the output; the recorder of the output.
using Got = caldre::test::RecordedFrame;
using CRecorder = caldre::test::CFrameRecorder;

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
  bool WaitFor(const std::string& event, int times = 1, int seconds = 60) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(seconds),
                        [&] { return std::count(events_.begin(), events_.end(), event) >= times; });
  }
  int CountOf(const std::string& event) {
    std::lock_guard<std::mutex> l(lock_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// An object that records the commands it is given (a command entry's
// target).
class ATL_NO_VTABLE CCommandLog : public CComObjectRootEx<CComMultiThreadModel>, public IKObject {
 public:
  BEGIN_COM_MAP(CCommandLog)
  COM_INTERFACE_ENTRY(IKObject)
  END_COM_MAP()
  static CComPtr<CComObject<CCommandLog>> Make() {
    CComObject<CCommandLog>* r = nullptr;
    CComObject<CCommandLog>::CreateInstance(&r);
    return CComPtr<CComObject<CCommandLog>>(r);
  }
  STDMETHODIMP ObjectNameSet(BSTR) override { return S_OK; }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown*) override { return S_OK; }
  STDMETHODIMP ObjectClose() override { return S_OK; }
  STDMETHODIMP ObjectStateGet(eKState*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR command, BSTR param, IUnknown*, BSTR*) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      calls_.push_back(N(command) + "(" + N(param) + ")");
      count_.Add();
    }
    if (hold) hold->Wait();  // the caller held until the test opens it
    return S_OK;
  }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }
  caldre::test::Counter& Count() { return count_; }
  caldre::test::Gate* hold = nullptr;  // set before the first command

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
  caldre::test::Counter count_;
};

// A playlist made by class identifier, its output recorded (pacing off),
// its events logged.
struct PlaylistUnderTest {
  CComPtr<IKPlaylist> list;
  CComQIPtr<IKFile> file;
  CComQIPtr<IKProps> props;
  CComQIPtr<IKObject> object;
  CComPtr<CComObject<CRecorder>> out = CRecorder::Make();
  CComPtr<CComObject<CEventLog>> events = CEventLog::Make();

  explicit PlaylistUnderTest(IUnknown* made = nullptr) {
    ComEnter();
    if (made) {
      made->QueryInterface(__uuidof(IKPlaylist), reinterpret_cast<void**>(&list));
    } else {
      EXPECT_EQ(CoCreateInstance(CLSID_KPlaylist, nullptr, CLSCTX_ALL, __uuidof(IKPlaylist),
                                 reinterpret_cast<void**>(&list)),
                S_OK);
    }
    file = list;
    props = list;
    object = list;
    Set(u"rate_control", u"0");
    Set(u"on_event.callback_sync", u"true");
    CComQIPtr<IKSender_I> sender(list);
    EXPECT_EQ(sender->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), nullptr, nullptr), S_OK);
    EXPECT_EQ(object->ObjectCallbackSet(events, 0), S_OK);
  }
  ~PlaylistUnderTest() {
    if (object) object->ObjectClose();
  }
  HRESULT Set(const char16_t* name, const char16_t* value) { return props->PropsSet(CComBSTR(name), CComBSTR(value)); }
  HRESULT Add(const char* media, const char16_t* params = u"", IKItem** item = nullptr) {
    return list->PlaylistAdd(nullptr, Media(media), CComBSTR(params), nullptr, item);
  }
  eKState State() {
    eKState s = eKS_Error;
    file->FileStateGet(&s, nullptr);
    return s;
  }
  int Count() {
    INT n = -1;
    list->PlaylistGetCount(&n, nullptr);
    return n;
  }
};

inline std::vector<int64_t> Numbers(const std::vector<Got>& frames) {
  std::vector<int64_t> n;
  for (const Got& g : frames) n.push_back(g.number);
  return n;
}
inline std::vector<int64_t> Span(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace pltest
