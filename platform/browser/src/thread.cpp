#include "thread.h"

#include <wpe/fdo.h>
#include <wpe/unstable/fdo-shm.h>
#include <wpe/wpe.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace caldre::browser {

namespace {

struct QueueSource {
  GSource base;
  BrowserThread* owner;
};

std::mutex g_startMutex;
BrowserThread* g_thread = nullptr;  // lives as long as the process
bool g_tried = false;
std::string g_error;

// The process is ending: the browser thread stops between two of its tasks
// and calls nothing any more (no page paints into a module whose statics are
// being destroyed). Registered when the thread starts, so it runs before the
// destructors of every module loaded until then.
void ParkAtExit() {
  BrowserThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_startMutex);
    thread = g_thread;
  }
  if (!thread || thread->IsCurrent()) return;
  auto parked = std::make_shared<std::promise<void>>();
  auto done = parked->get_future();
  thread->Post([parked] {
    parked->set_value();
    for (;;) pause();
  });
  done.wait_for(std::chrono::seconds(2));
}

}  // namespace

gboolean BrowserThread::Prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* self = reinterpret_cast<QueueSource*>(source)->owner;
  std::lock_guard<std::mutex> lock(self->mutex_);
  return self->pending_;
}

gboolean BrowserThread::Check(GSource* source) {
  auto* self = reinterpret_cast<QueueSource*>(source)->owner;
  std::lock_guard<std::mutex> lock(self->mutex_);
  return self->pending_;
}

gboolean BrowserThread::Dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<QueueSource*>(source)->owner;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    tasks.swap(self->tasks_);
    self->pending_ = false;
  }
  for (auto& task : tasks) task();
  return G_SOURCE_CONTINUE;
}

void BrowserThread::Post(std::function<void()> task) {
  if (IsCurrent()) {
    task();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    pending_ = true;
  }
  g_main_context_wakeup(context_);
}

void BrowserThread::Run(std::promise<std::string>* started) {
  id_ = std::this_thread::get_id();
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);

  static GSourceFuncs funcs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};
  queueSource_ = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(queueSource_)->owner = this;
  g_source_set_priority(queueSource_, G_PRIORITY_DEFAULT);
  g_source_attach(queueSource_, context_);

  // The export host: process-wide, bound to this thread's context.
  if (!wpe_loader_init("libWPEBackend-fdo-1.0.so.1")) {
    started->set_value("the WPE backend libWPEBackend-fdo-1.0.so.1 cannot be loaded");
    return;
  }
  if (!wpe_fdo_initialize_shm()) {
    started->set_value("the shared-memory export host of WPEBackend-fdo cannot start");
    return;
  }
  started->set_value(std::string());

  GMainLoop* loop = g_main_loop_new(context_, FALSE);
  g_main_loop_run(loop);  // runs for the life of the process
}

BrowserThread* BrowserThread::Get(std::string* error) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (!g_tried) {
    g_tried = true;
    auto* t = new BrowserThread();
    auto started = std::make_shared<std::promise<std::string>>();
    auto result = started->get_future();
    std::thread([t, started] { t->Run(started.get()); }).detach();
    g_error = result.get();
    if (g_error.empty()) {
      g_thread = t;
      std::atexit(&ParkAtExit);
    }
    // A thread that failed has ended; its record stays (it is tiny).
  }
  if (!g_thread && error) *error = g_error;
  return g_thread;
}

bool BrowserThread::Started() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  return g_tried;
}

}  // namespace caldre::browser
