// Message queues and named objects beside their anchors, measured in the
// same run:
//
//   Message_RoundTrip (PostMessage -> GetMessage, two threads)
//                                     vs  Anchor_CondVar_RoundTrip
//   NamedEvent_RoundTrip (two threads) vs  Event_RoundTrip (unnamed events)
//
// Each round trip is one message (or signal) to the partner thread and one
// back.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "anchors.h"
#include <windows.h>

namespace {

// ---- messages ----

LRESULT CALLBACK EchoProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    // Back to the thread that posted (its id in wParam).
    PostThreadMessageW(static_cast<DWORD>(wParam), WM_USER, 0, 0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void Message_RoundTrip(benchmark::State& state) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &EchoProc;
  wc.lpszClassName = u"CaldreBenchEcho";
  RegisterClassExW(&wc);
  std::atomic<HWND> window{nullptr};
  std::thread partner([&] {
    HWND hwnd = CreateWindowExW(0, u"CaldreBenchEcho", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
    window.store(hwnd, std::memory_order_release);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(hwnd);
  });
  while (!window.load(std::memory_order_acquire)) std::this_thread::yield();
  const HWND hwnd = window.load();
  const WPARAM self = GetCurrentThreadId();
  MSG msg;
  for (auto _ : state) {
    PostMessageW(hwnd, WM_USER, self, 0);
    GetMessageW(&msg, nullptr, 0, 0);
  }
  PostMessageW(hwnd, WM_QUIT, 0, 0);
  partner.join();
}
BENCHMARK(Message_RoundTrip)->UseRealTime();

void Anchor_CondVar_RoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(Anchor_CondVar_RoundTrip)->UseRealTime();

// ---- named and unnamed events ----

void RoundTrip(benchmark::State& state, HANDLE ping, HANDLE pong) {
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load(std::memory_order_acquire)) return;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop.store(true, std::memory_order_release);
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}

void NamedEvent_RoundTrip(benchmark::State& state) {
  const std::string pid = std::to_string(getpid());
  std::u16string a = u"CaldreBenchPing-", b = u"CaldreBenchPong-";
  for (char c : pid) {
    a += static_cast<char16_t>(c);
    b += static_cast<char16_t>(c);
  }
  RoundTrip(state, CreateEventW(nullptr, FALSE, FALSE, a.c_str()), CreateEventW(nullptr, FALSE, FALSE, b.c_str()));
}
BENCHMARK(NamedEvent_RoundTrip)->UseRealTime();

void Event_RoundTrip(benchmark::State& state) {
  RoundTrip(state, CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr));
}
BENCHMARK(Event_RoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
