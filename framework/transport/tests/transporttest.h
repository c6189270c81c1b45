// Fixtures of the transport tests: frames of the runtime module (found
// through a manifest beside the test program) that describe themselves (the
// frame number in the first bytes of the picture, a ramp with a running
// sample counter as audio), a small owner class that assembles the parts
// with its property and statistics nodes, and a recording receiver that
// logs every call and can block or ask to be called again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "signals.h"

#include <object/propsimpl.h>
#include <runtime/runtimeobj.h>
#include <typelib/internal.h>

namespace ttest {

// COM for the test program (one multithreaded apartment).
inline void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

inline K_AUD_PROPS Audio(int channels, int rate = 48000, int bits = 16) { return {channels, rate, bits, 0}; }
inline K_VID_PROPS Video(int width = 64, int height = 8, double rate = 25.0, eKXCC fcc = eKXCC_UYVY) {
  K_VID_PROPS v{};
  v.fccType = fcc;
  v.nWidth = width;
  v.nHeight = height;
  v.dblRate = rate;
  v.eInterlace = eKI_Progressive;
  return v;
}

// The 16-bit sample of a ramp: the running counter of the sample frame,
// plus the channel, folded into the 16-bit range.
inline int16_t RampSample(int64_t counter, int channel) {
  return static_cast<int16_t>(((counter * 4 + channel) % 30000));
}

// A frame of the runtime module. With video: number in the first 4 bytes
// of the picture. With audio: `samples` sample frames of the ramp from
// `counter` on (16-bit formats).
inline CComPtr<IKFrame_I> MakeFrame(const K_AV_PROPS& props, LONGLONG start, LONGLONG end, int flags, int number,
                                    int samples = 0, int64_t counter = 0) {
  IKXFactory* runtime = KXFactoryGet();
  EXPECT_NE(runtime, nullptr);
  if (!runtime) return {};
  std::vector<BYTE> audio;
  if (samples > 0 && props.audProps.nBitsPerSample == 16) {
    audio.resize(size_t(samples) * props.audProps.nChannels * 2);
    int16_t* s = reinterpret_cast<int16_t*>(audio.data());
    for (int i = 0; i < samples; ++i)
      for (int c = 0; c < props.audProps.nChannels; ++c) *s++ = RampSample(counter + i, c);
  }
  CComPtr<IKXFrame> f;
  EXPECT_EQ(runtime->KXFrameCreateFromMem(&props, nullptr, samples, audio.empty() ? nullptr : audio.data(), &f, nullptr),
            S_OK);
  if (!f) return {};
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = end;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  f->KXTimeSet(&t);
  CComQIPtr<IKFrame_I> fi(f);
  if (fi && props.vidProps.nWidth > 0) {
    BYTE* video = nullptr;
    fi->FrameVideoPointerGet(&video);
    if (video) std::memcpy(video, &number, sizeof number);
  }
  return fi;
}

inline int FrameNumber(IKFrame_I* f) {
  BYTE* video = nullptr;
  if (!f || FAILED(f->FrameVideoPointerGet(&video)) || !video) return -1;
  int n;
  std::memcpy(&n, video, sizeof n);
  return n;
}

using Counter = caldre::test::Counter;
using Gate = caldre::test::Gate;

// One call that reached the recording receiver.
struct Received {
  enum Kind { kFrame, kEnd, kFlush } kind = kFrame;
  std::u16string channel;
  LONGLONG start = 0, end = 0;
  int flags = 0;
  int number = -1;
  std::vector<BYTE> audio;
  K_AV_PROPS props{};
  int arg = 0;  // end flags, flush begin
  IUnknown* sender = nullptr;
};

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

  std::mutex lock;
  std::vector<Received> calls;
  Counter frames, ends, flushes;
  std::atomic<int> busyAnswers{0};  // VFW_E_ENUM_OUT_OF_SYNC this many times
  std::atomic<bool> block{false};   // frames wait at `gate`
  std::atomic<HRESULT> answer{S_OK};  // the result of a recorded frame
  Gate gate;
  Counter entered;
  std::function<void()> onFlush;  // called inside every flush call

  std::vector<Received> Calls(Received::Kind kind) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Received> out;
    for (auto& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  STDMETHODIMP MediaReceive(BSTR channel, IUnknown* sender, IKFrame_I* frame) override {
    entered.Add();
    if (block) gate.Wait();
    if (busyAnswers > 0) {
      --busyAnswers;
      return static_cast<HRESULT>(0x80040203L);
    }
    Received r;
    r.kind = Received::kFrame;
    r.channel = channel ? channel : u"";
    r.sender = sender;
    K_TIME t{};
    INT cbAudio = 0;
    BYTE* audio = nullptr;
    frame->FrameAllGet(&t, &r.props, &cbAudio, &audio, nullptr, nullptr);
    r.start = t.rtStartTime;
    r.end = t.rtEndTime;
    r.flags = t.eFFlags;
    r.number = FrameNumber(frame);
    if (audio && cbAudio > 0) r.audio.assign(audio, audio + cbAudio);
    {
      std::lock_guard<std::mutex> g(lock);
      calls.push_back(std::move(r));
    }
    frames.Add();
    return answer.load();
  }
  // Keeps an end or flush call in the list.
  void Record(Received::Kind kind, BSTR channel, IUnknown* sender, INT arg) {
    Received r;
    r.kind = kind;
    r.channel = channel ? channel : u"";
    r.sender = sender;
    r.arg = arg;
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(std::move(r));
  }
  STDMETHODIMP MediaEnd(BSTR channel, IUnknown* sender, INT flags) override {
    Record(Received::kEnd, channel, sender, flags);
    ends.Add();
    return S_OK;
  }
  STDMETHODIMP MediaFlush(BSTR channel, IUnknown* sender, BOOL begin) override {
    Record(Received::kFlush, channel, sender, begin);
    if (onFlush) onFlush();
    flushes.Add();
    return S_OK;
  }
};

}  // namespace ttest
