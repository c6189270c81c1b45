// The process's browser thread: a GMainContext of its own, pushed
// thread-default, where the fdo backend's shared-memory export host is set up
// once and where every WebKit call runs.
//
// Tasks reach it through a queue of our own (a mutex, a deque and a GSource
// woken by g_main_context_wakeup) rather than g_main_context_invoke: the
// hand-over then goes through a pthread mutex, which the thread sanitizer
// sees (GLib's own locks are futexes it cannot see).
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace caldre::browser {

class BrowserThread {
 public:
  // The thread, started on first use. Null when WebKit's export host could
  // not be set up (the reason in `error`); later calls answer the same.
  static BrowserThread* Get(std::string* error = nullptr);
  static bool Started();

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }
  GMainContext* Context() const { return context_; }

  // Runs `task` on the browser thread: inline when called there, else queued.
  void Post(std::function<void()> task);

  // Runs `task` there and waits up to `wait` for its result (nullopt on time-out).
  template <class R>
  std::optional<R> Call(std::function<R()> task, std::chrono::milliseconds wait) {
    if (IsCurrent()) return task();
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      std::optional<R> value;
    };
    auto answer = std::make_shared<Answer>();
    Post([answer, task = std::move(task)] {
      R r = task();
      std::lock_guard<std::mutex> lock(answer->m);
      answer->value = std::move(r);
      answer->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(answer->m);
    answer->cv.wait_for(lock, wait, [&] { return answer->value.has_value(); });
    return answer->value;
  }

 private:
  BrowserThread() = default;
  void Run(std::promise<std::string>* started);
  static gboolean Dispatch(GSource*, GSourceFunc, gpointer);
  static gboolean Prepare(GSource*, gint*);
  static gboolean Check(GSource*);

  GMainContext* context_ = nullptr;
  GSource* queueSource_ = nullptr;
  std::thread::id id_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool pending_ = false;  // guarded by mutex_
};

}  // namespace caldre::browser
