// The page engine: the paint copy beside memcpy, paint-to-pull latency beside
// one frame period, and a static page's CPU use beside 1 % of one core.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "anchors.h"
#include "browser/browser.h"
#include "browser/geometry.h"

namespace caldre::bench {
namespace {

using namespace caldre::browser;

constexpr int kW = 1920, kH = 1080;

void BM_PaintCopy1080p(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kW) * kH * 4, 1), dst(src.size());
  for (auto _ : state) {
    PaintCopy(src.data(), kW, kH, size_t(kW) * 4, Insets{}, dst.data(), size_t(kW) * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_PaintCopy1080p);

void BM_Anchor_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kW) * kH * 4, 1), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Anchor_Memcpy1080p);

// A consumer of paints: the newest one under a publication counter.
class Consumer : public PageClient {
 public:
  void OnPaint(const Paint& p) override {
    std::lock_guard<std::mutex> lock(m);
    ++published;
    publishedAt = MonotonicNowNs();
    (void)p;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  uint64_t published = 0;
  int64_t publishedAt = 0;
};

std::string PageFile(const char* name, const char* html) {
  char dir[] = "/tmp/browser-bench-XXXXXX";
  std::string path = std::string(mkdtemp(dir)) + "/" + name;
  std::ofstream(path) << html;
  return path;
}

// Paint to pull: the page animates every frame; a consumer pulls at the rate
// (clock_nanosleep to each due time) and, for each paint it takes, records
// how long ago that paint was exported.
void BM_PaintToPullLatency(benchmark::State& state) {
  const int rate = int(state.range(0));
  auto consumer = std::make_shared<Consumer>();
  PageOptions o;
  o.width = kW;
  o.height = kH;
  o.frameRate = rate;
  o.extensionFolder = CALDRE_OVERLAYHOST_DIR;
  auto page = Page::Create(o, consumer);
  if (!page) {
    state.SkipWithError("no page");
    return;
  }
  page->LoadUri("file://" + PageFile("anim.html", R"HTML(<body style="margin:0"><div id="d"
    style="width:400px;height:400px"></div><script>var n = 0; (function f() { n++;
    document.getElementById('d').style.background = 'rgb(' + (n % 256) + ',0,0)';
    requestAnimationFrame(f); })();</script></body>)HTML"));
  const int64_t period = 1000000000 / rate;
  std::vector<int64_t> latency;
  for (auto _ : state) {
    uint64_t seen = 0;
    int64_t due = MonotonicNowNs();
    for (int k = 0; k < rate * 4; ++k) {  // four seconds
      due += period;
      timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      std::lock_guard<std::mutex> lock(consumer->m);
      if (consumer->published != seen) {
        seen = consumer->published;
        if (k >= rate) latency.push_back(MonotonicNowNs() - consumer->publishedAt);  // past the first second
      }
      page->FrameTaken();
    }
  }
  ReportLateness(state, latency);
  state.counters["period_us"] = double(period) / 1000.0;
  page->Close();
}
BENCHMARK(BM_PaintToPullLatency)->Arg(25)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && in >> field; ++k) {
    if (k == 14) utime = std::stoul(field);
    if (k == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A static page pulled at 25 frames per second for ten seconds: the host and
// the web process together, beside a budget of 1 % of one core.
void BM_StaticPageCpu(benchmark::State& state) {
  auto consumer = std::make_shared<Consumer>();
  PageOptions o;
  o.width = kW;
  o.height = kH;
  o.frameRate = 25;
  o.extensionFolder = CALDRE_OVERLAYHOST_DIR;
  auto page = Page::Create(o, consumer);
  if (!page) {
    state.SkipWithError("no page");
    return;
  }
  page->LoadUri("file://" + PageFile("static.html", "<body style='background:transparent'><h1>static</h1></body>"));
  {
    std::unique_lock<std::mutex> lock(consumer->m);
    consumer->cv.wait_for(lock, std::chrono::seconds(20), [&] { return consumer->published > 0; });
  }
  usleep(500000);  // let the load settle
  const int pid = page->WebProcessId();
  uint64_t paints0 = 0;
  double cpu = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(consumer->m);
      paints0 = consumer->published;
    }
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const double web0 = ProcessCpuSeconds(pid);
    const int64_t t0 = MonotonicNowNs();
    int64_t due = t0;
    for (int k = 0; k < 250; ++k) {
      due += 40000000;
      timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      page->FrameTaken();
    }
    getrusage(RUSAGE_SELF, &r1);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double self = secs(r1.ru_utime) - secs(r0.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_stime);
    const double wall = double(MonotonicNowNs() - t0) / 1e9;
    cpu = (self + ProcessCpuSeconds(pid) - web0) / wall * 100.0;
  }
  std::lock_guard<std::mutex> lock(consumer->m);
  state.counters["cpu_percent"] = cpu;
  state.counters["budget_percent"] = 1.0;
  state.counters["paints_in_10s"] = double(consumer->published - paints0);
  page->Close();
}
BENCHMARK(BM_StaticPageCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace caldre::bench

BENCHMARK_MAIN();
