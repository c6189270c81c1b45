// Window capture beside its anchors, against a private Xvfb of 1920 x 1080
// that the program starts, whose root window the capture reads:
//
// - read-back per frame: the whole window changes (a damage), the capture
//   thread reads it back and the picture is taken out opaque; beside memcpy
//   of the same 8,294,400 bytes and beside a bare xcb_shm_get_image of the
//   root on a connection of its own (both after the same change, whose cost
//   alone is measured too); and a 16 x 16 spot changing;
// - a whole pump turn to an HDYC frame: the read-back, the view taken, the
//   cursor drawn into it, the output composed at 1920 x 1080 (a copy, which
//   the pump skips) or scaled to 1280 x 720, packed as BT.709 4:2:2; beside
//   the same memcpy;
// - an idle turn (nothing damaged, nothing moved): the questions a pump asks
//   when nothing changed; beside the same memcpy.
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/compose.h"
#include "capture/session.h"
#include "video/framecopy.h"
#include "scratch.h"
#include "anchors.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace caldre::bench {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

struct Fixture {
  caldre::test::XvfbServer server{kWidth, kHeight};
  std::unique_ptr<capture::test::TestClient> client;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  std::unique_ptr<capture::WindowCapture> capture;
  uint32_t tick = 0;

  Fixture() {
    if (!server.Started()) return;
    client = std::make_unique<capture::test::TestClient>(server.Display());
    capture::test::WindowSpec spec;
    spec.width = kWidth;
    spec.height = kHeight;
    spec.title = "bench";
    spec.quadrants = true;
    window = client->Create(spec);
    client->SetTestCursor(window);
    client->MoveTo(500, 400);
    gc = xcb_generate_id(client->get());
    xcb_create_gc(client->get(), gc, window, 0, nullptr);
    capture::WindowCapture::Create(server.Display().c_str(), 5000, &capture);
    if (capture) capture->Start(client->root());
  }
  bool Ok() const { return capture && capture->CurrentWindow() != 0; }
  // The whole window changes (or a 16 x 16 spot of it): a damage.
  void Touch(bool whole = true) {
    uint32_t colour = (++tick & 1) ? 0x000000u : 0xFFFFFFu;
    xcb_change_gc(client->get(), gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{100, 100, static_cast<uint16_t>(whole ? kWidth : 16), static_cast<uint16_t>(whole ? kHeight : 16)};
    if (whole) r.x = r.y = 0;
    xcb_poly_fill_rectangle(client->get(), window, gc, 1, &r);
    client->Sync();
  }
};

Fixture& Bench() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_Anchor_Memcpy(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, kFrameBytes); }
BENCHMARK(BM_Anchor_Memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What every read-back figure below includes: the client drawing the change
// and its round trip.
void BM_Anchor_DamageOnly(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  for (auto _ : state) f.Touch();
}
BENCHMARK(BM_Anchor_DamageOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadBack_Anchor_ShmGetImage(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  xcb_connection_t* c = xcb_connect(f.server.Display().c_str(), nullptr);
  int id = shmget(IPC_PRIVATE, kFrameBytes, IPC_CREAT | 0600);
  void* addr = shmat(id, nullptr, 0);
  xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, static_cast<uint32_t>(id), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (auto _ : state) {
    f.Touch();
    free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr));
    benchmark::DoNotOptimize(addr);
  }
  xcb_shm_detach(c, seg);
  shmdt(addr);
  shmctl(id, IPC_RMID, nullptr);
  xcb_disconnect(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ReadBack_Anchor_ShmGetImage)->Unit(benchmark::kMicrosecond)->UseRealTime();



void BM_ReadBack_Ours(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  capture::Image picture;
  uint64_t seen = 0;
  const uint64_t before = f.capture->ReadBacks();
  for (auto _ : state) {
    f.Touch();
    f.capture->Sync();
    if (!f.capture->TakePicture(&picture, &seen)) return state.SkipWithError("no picture");
  }
  state.counters["readbacks_per_frame"] =
      static_cast<double>(f.capture->ReadBacks() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ReadBack_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 16 x 16 spot changing: only what changed is read.
void BM_ReadBack_Ours_SmallChange(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  capture::Image picture;
  uint64_t seen = 0;
  const uint64_t before = f.capture->ReadBackPixels();
  for (auto _ : state) {
    f.Touch(false);
    f.capture->Sync();
    if (!f.capture->TakePicture(&picture, &seen)) return state.SkipWithError("no picture");
  }
  state.counters["pixels_per_frame"] =
      static_cast<double>(f.capture->ReadBackPixels() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadBack_Ours_SmallChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One pump turn after a change of the whole window: the view taken straight
// from the newest picture, the cursor drawn, the output composed (skipped
// when it would only copy) and packed as BT.709 4:2:2 at the output size.
void PumpTurn(benchmark::State& state, int outWidth, int outHeight) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  capture::Image area, out;
  capture::CursorImage cursor;
  capture::Composer composer;
  std::vector<uint8_t> hdyc(static_cast<size_t>(outWidth) * outHeight * 2);
  uint64_t seen = 0;
  const RECT view{0, 0, kWidth, kHeight};
  RECT source{};
  for (auto _ : state) {
    f.Touch();
    f.capture->Sync();
    if (!f.capture->TakeView(view, true, &area, &source, &seen)) return state.SkipWithError("no picture");
    capture::PointerState p = f.capture->PointerTake();
    f.capture->CursorImageGet(cursor.serial, &cursor);
    RECT dest{p.x - cursor.hotX, p.y - cursor.hotY, p.x - cursor.hotX + cursor.image.width,
              p.y - cursor.hotY + cursor.image.height};
    capture::DrawOverlay(&area, view, cursor.image, dest, 0, capture::Sampler::Point);
    const capture::Image* frame = &area;
    if (!capture::ComposeIsCopy(view, source, outWidth, outHeight)) {
      composer.Compose(area, view, source, 0xAA000000, capture::Sampler::Linear, outWidth, outHeight, &out);
      frame = &out;
    }
    video::BGRToCbYCr422_709CSC_8u_C4C2R(frame->pixels.data(), static_cast<int32_t>(frame->stride), hdyc.data(),
                                         outWidth * 2, video::ImageSize{outWidth, outHeight});
    benchmark::DoNotOptimize(hdyc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_PumpTurn_Hdyc(benchmark::State& state) {
  PumpTurn(state, kWidth, kHeight);
}
BENCHMARK(BM_PumpTurn_Hdyc)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same window scaled to a 1280 x 720 output (bilinear).
void BM_PumpTurn_Hdyc_Scaled720(benchmark::State& state) {
  PumpTurn(state, 1280, 720);
}
BENCHMARK(BM_PumpTurn_Hdyc_Scaled720)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The CPU steps of a turn alone (no read-back): take the picture out,
// draw the cursor, compose, pack; each beside memcpy above.
void BM_PumpCpu_Take(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  capture::Image picture;
  for (auto _ : state) {
    uint64_t seen = 0;
    f.capture->TakePicture(&picture, &seen);
    benchmark::DoNotOptimize(picture.pixels.data());
  }
}
BENCHMARK(BM_PumpCpu_Take)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PumpCpu_Compose(benchmark::State& state) {
  capture::Image picture, out;
  picture.Reset(kWidth, kHeight);
  picture.Fill(0xFF102030);
  capture::Composer composer;
  const RECT source{0, 0, kWidth, kHeight};
  for (auto _ : state) {
    composer.Compose(picture, source, source, 0xAA000000, capture::Sampler::Linear, kWidth, kHeight, &out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_PumpCpu_Compose)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PumpCpu_PackHdyc(benchmark::State& state) {
  capture::Image picture;
  picture.Reset(kWidth, kHeight);
  picture.Fill(0xFF102030);
  std::vector<uint8_t> hdyc(static_cast<size_t>(kWidth) * kHeight * 2);
  for (auto _ : state) {
    video::BGRToCbYCr422_709CSC_8u_C4C2R(picture.pixels.data(), static_cast<int32_t>(picture.stride), hdyc.data(),
                                         kWidth * 2, video::ImageSize{kWidth, kHeight});
    benchmark::DoNotOptimize(hdyc.data());
  }
}
BENCHMARK(BM_PumpCpu_PackHdyc)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IdleTurn(benchmark::State& state) {
  Fixture& f = Bench();
  if (!f.Ok()) return state.SkipWithError("no X server");
  capture::Image picture;
  uint64_t seen = 0;
  f.capture->Sync();
  f.capture->TakePicture(&picture, &seen);
  const uint64_t before = f.capture->ReadBacks();
  uint32_t serial = f.capture->CursorSerial();
  for (auto _ : state) {
    bool fresh = f.capture->TakePicture(&picture, &seen);
    capture::PointerState p = f.capture->PointerTake();
    bool moved = p.leftPressed || p.rightPressed || f.capture->CursorSerial() != serial;
    benchmark::DoNotOptimize(fresh);
    benchmark::DoNotOptimize(moved);
  }
  state.counters["readbacks"] = static_cast<double>(f.capture->ReadBacks() - before);
}
BENCHMARK(BM_IdleTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace caldre::bench

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;  // Xvfb's log goes there
  if (!scratch.Ok()) return 2;
  caldre::bench::RunBenchmarks(&argc, argv);
  delete &caldre::bench::Bench();
  return 0;
}
