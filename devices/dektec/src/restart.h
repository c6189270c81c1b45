// The one-shot restart threads of the DekTec devices: a matrix callback
// that sees the format change starts one; it holds a reference to its
// device for as long as it runs, and the device's stop, close and release
// wait for every restart in progress (without the device lock, which the
// restart takes).
#pragma once

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace dt {

class RestartGate {
 public:
  // Runs `work` on a new thread holding a reference to `device`; false
  // (nothing runs) when no thread could be made.
  template <class Device, class Work>
  bool Launch(Device* device, Work work) {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++running_;
    }
    device->AddRef();
    try {
      std::thread([this, device, work = std::move(work)]() mutable {
        work();
        Leave();
        device->Release();  // may be the last reference: nothing of the device after it
      }).detach();
      return true;
    } catch (const std::system_error&) {
      Leave();
      device->Release();
      return false;
    }
  }
  // Waits until no restart runs.
  void WaitIdle() {
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [&] { return running_ == 0; });
  }

 private:
  void Leave() {
    std::lock_guard<std::mutex> g(lock_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace dt
