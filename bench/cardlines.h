// What the card plug-in benchmarks share: the count of the frames a capture
// line hands to its callback, awaited without polling.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <objbase.h>
#include <typelib/frames.h>

namespace caldre::bench {

// Pass `this` as the line's owner and `&Delivered::Callback` as its callback.
struct Delivered {
  std::mutex lock;
  std::condition_variable cv;
  int64_t frames = 0;
  static HRESULT Callback(void* owner, IKXFrame* frame, INT32, const OLECHAR*) {
    auto* d = static_cast<Delivered*>(owner);
    if (frame) {
      std::lock_guard<std::mutex> g(d->lock);
      ++d->frames;
      d->cv.notify_all();
    }
    return S_OK;
  }
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return frames >= n; });
  }
};

}  // namespace caldre::bench
