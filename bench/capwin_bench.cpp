// The window capture plug-in's pump, per delivered frame, beside memcpy of
// one 1920 x 1080 BGRA frame (8,294,400 bytes). The figures are the
// process's CPU time (every thread: pump, X thread, reader), so the rate
// timer's waits do not count; the X server runs in its own process.
//   Pump_Idle      the window rests: idle turns, the last frame serves again
//   Pump_Changing  the client repaints the whole window before every frame:
//                  damage, read-back, view, compose skipped as a copy, HDYC
#include <stdlib.h>

#include <cstring>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <benchmark/benchmark.h>

#include "component.h"
#include "anchors.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

using caldre::capture::test::TestClient;
using caldre::capture::test::WindowSpec;
using caldre::capwin::CoKXCaptureWindows;

struct Fixture {
  caldre::test::XvfbServer server{kWidth, kHeight};
  TestClient* client = nullptr;
  xcb_window_t window = 0;
  CComPtr<CComObject<CoKXCaptureWindows>> object;
  LONGLONG reader = 0;
  uint32_t tick = 0;

  Fixture() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!server.Started()) return;
    setenv("DISPLAY", server.Display().c_str(), 1);
    client = new TestClient(server.Display());
    WindowSpec w;
    w.width = kWidth;
    w.height = kHeight;
    w.title = "bench";
    window = client->Create(w);
    client->MoveTo(kWidth - 1, kHeight - 1);
    client->Sync();
    CComObject<CoKXCaptureWindows>* o = nullptr;
    if (FAILED(CComObject<CoKXCaptureWindows>::CreateInstance(&o))) return;
    object = o;
    Set(u"capture.frame_size", u"1920x1080");
    Set(u"capture.memory_format", u"HDYC");
    Set(u"capture.fps_limit", u"60");
    Set(u"capture.show_mouse", u"hide");
    Set(u"capture.highlight_mouse", u"hide");
    Set(u"capture.audio_device", u"none");
    char text[32];
    std::snprintf(text, sizeof text, "%#x", window);
    Set(u"capture.follow_window_by_handle", std::u16string(text, text + std::strlen(text)));
  }
  void Set(const OLECHAR* name, const std::u16string& value) {
    object->PropsSet(CComBSTR(name), CComBSTR(value.c_str()));
  }
  bool Ok() const { return object != nullptr; }
  bool Pull() {
    CComPtr<IKXFrame> f;
    return object->SourceFrameGetByFlags(&reader, &f, 50000000, nullptr) == S_OK && f;
  }
  void Repaint() { client->Paint(window, (++tick & 1) ? 0x000000u : 0xFFFFFFu); }
};

Fixture& Bench() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_Anchor_Memcpy(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, kFrameBytes); }
BENCHMARK(BM_Anchor_Memcpy)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Pump_Idle(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no capture");
  for (int i = 0; i < 10; ++i) f.Pull();  // the first frames are made; then it rests
  CComPtr<caldre::capwin::KCaptureWindows> device = f.object->DeviceSelectedGet();
  const uint64_t made = device->FramesMade(), idle = device->IdleTurns();
  for (auto _ : state)
    if (!f.Pull()) return state.SkipWithError("no frame");
  state.counters["made"] = static_cast<double>(device->FramesMade() - made);
  state.counters["idle"] = static_cast<double>(device->IdleTurns() - idle);
}
BENCHMARK(BM_Pump_Idle)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Iterations(120);

void BM_Pump_Changing(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no capture");
  for (auto _ : state) {
    f.Repaint();
    if (!f.Pull()) return state.SkipWithError("no frame");
  }
}
BENCHMARK(BM_Pump_Changing)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Iterations(120);

}  // namespace

BENCHMARK_MAIN();
