// The still-image reader per 1080p ARGB frame: its thread clones the one
// picture as a reference, stamps it and hands it through the reader's
// packer to a receiver that answers at once. The figure is the counter
// cpu_us_per_frame: process CPU time per delivered frame (the thread rests
// 2 ms between frames by design, so wall time would measure the rest). The anchor: memcpy of the picture
// (8,294,400 bytes), each iteration between other buffers than the last.
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <benchmark/benchmark.h>

#include "anchors.h"

#include <proptree/nodepath.h>
#include <typelib/internal.h>

#include "kfileimg.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kPicture = size_t{kWidth} * kHeight * 4;

class ATL_NO_VTABLE CCounter : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CCounter)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override {
    bool wake;
    {
      std::lock_guard<std::mutex> g(m);
      wake = ++frames > target;
    }
    if (wake) cv.notify_one();  // the waiting thread wakes once per batch
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  void WaitBeyond(int64_t n) {
    std::unique_lock<std::mutex> g(m);
    target = n;
    cv.wait(g, [&] { return frames > n; });
  }
  int64_t Count() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
  std::mutex m;
  std::condition_variable cv;
  int64_t frames = 0;
  int64_t target = 0;
};

void BM_StillReaderFrame1080ARGB(benchmark::State& state) {
  XMLParse::XMLNodePtr root(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(root.Get(), u"file::video_format", u"custom");
  XMLParse::NodeAttributeIntSet(root.Get(), u"file::width", kWidth);
  XMLParse::NodeAttributeIntSet(root.Get(), u"file::height", kHeight);
  XMLParse::NodeAttributeStringSet(root.Get(), u"file::pixel_format", u"ARGB32");
  XMLParse::NodeAttributeDoubleSet(root.Get(), u"file::rate", 25.0);
  CComPtr<IUnknown> settings, reader;
  root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&settings));
  if (FAILED(ImageReaderCreate(settings, &reader))) {
    state.SkipWithError("no reader");
    return;
  }
  CComQIPtr<IKPacker_I> packer(reader);
  CComQIPtr<IKFile> file(reader);
  file->FileNameSet(CComBSTR(u"Teal(200)"), nullptr);
  CComObject<CCounter>* counter = nullptr;
  CComObject<CCounter>::CreateInstance(&counter);
  CComPtr<IUnknown> keep(counter->GetUnknown());
  if (FAILED(packer->PackerStart(keep))) {
    state.SkipWithError("no start");
    return;
  }
  K_VID_PROPS vp{};
  packer->PackerFormatGet(&vp, nullptr);
  state.counters["width"] = vp.nWidth;
  state.counters["height"] = std::abs(vp.nHeight);
  // Each iteration takes 16 frames, so that the waiting thread's own
  // wake-ups count little; the counter is CPU time per frame.
  constexpr int kBatch = 16;
  counter->WaitBeyond(2);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const int64_t first = counter->Count();
  for (auto _ : state) counter->WaitBeyond(counter->Count() + kBatch - 1);
  getrusage(RUSAGE_SELF, &after);
  const int64_t frames = counter->Count() - first;
  auto us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  state.counters["cpu_us_per_frame"] = frames > 0 ? (us(after) - us(before)) / static_cast<double>(frames) : 0;
  packer->PackerStop();
}
BENCHMARK(BM_StillReaderFrame1080ARGB)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Iterations(200);

void BM_AnchorMemcpy1080ARGB(benchmark::State& state) { caldre::bench::MemcpyAnchorPooled(state, kPicture); }
BENCHMARK(BM_AnchorMemcpy1080ARGB)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/caldre-bench-XXXXXX";
  const bool made = ::mkdtemp(dir.data()) != nullptr;
  if (made) ::setenv("CALDRE_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (made) std::filesystem::remove_all(dir, ec);
  return 0;
}
