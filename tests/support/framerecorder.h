// A receiver that records every frame a sender gives it: each picture's
// barcode (top and bottom rows: the frame number of the media fixtures,
// mediacheck.h), the first sample of channel 0's counter, times, flags,
// timecode and the record; the ends it is told. Tests of sources and
// playlists take their output with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include "mediacheck.h"
#include "signals.h"

#include <typelib/internal.h>

namespace caldre::test {

// One frame the output delivered.
struct RecordedFrame {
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
class ATL_NO_VTABLE CFrameRecorder : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CFrameRecorder)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()

  static CComPtr<CComObject<CFrameRecorder>> Make() {
    CComObject<CFrameRecorder>* r = nullptr;
    CComObject<CFrameRecorder>::CreateInstance(&r);
    return CComPtr<CComObject<CFrameRecorder>>(r);
  }

  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I* frame) override {
    if (!frame) return E_POINTER;
    RecordedFrame g;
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
      g.number = MediaBarcode(video, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes);
      g.bottom = MediaBarcode(video, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes,
                                            std::abs(v.nHeight) - 8);
    }
    const K_AUD_PROPS& a = g.props.audProps;
    const int frameBytes = a.nChannels > 0 ? a.nChannels * ((std::abs(a.nBitsPerSample) + 7) / 8) : 0;
    if (audio && frameBytes > 0) {
      g.samples = cbAudio / frameBytes;
      g.counter = MediaCounterStart(audio, g.samples, a.nChannels, a.nBitsPerSample);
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

  std::vector<RecordedFrame> Frames() {
    std::lock_guard<std::mutex> l(lock_);
    return frames_;
  }
  bool WaitFrames(int n, int seconds = 60) { return count_.WaitFor(n, seconds); }
  // Waits for a frame with this number (the output runs on its own threads:
  // the frames of a source may still be on their way when its end is told).
  bool WaitNumber(int64_t number, int seconds = 30) {
    std::unique_lock<std::mutex> l(lock_);
    return arrived_.wait_for(l, std::chrono::seconds(seconds), [&] {
      return std::any_of(frames_.begin(), frames_.end(), [&](const RecordedFrame& g) { return g.number == number; });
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
  Counter& Ends() { return ends_; }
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
  std::vector<RecordedFrame> frames_;
  std::vector<CComPtr<IKFrame_I>> kept_;
  std::atomic<bool> keep_{false};
  Counter count_;
  Counter ends_;
  std::atomic<bool> block_{false};
  Gate gate_;
};

}  // namespace caldre::test
