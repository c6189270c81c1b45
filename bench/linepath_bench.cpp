// The frame paths of the renderer and the live input beside their anchor,
// in one run:
//   Renderer_ChannelToPut  a 1080p UYVY frame pushed into a started media
//                          object (the transport tests' sender), handed to
//                          the renderer as its output channel
//                          ("rate_control=1"), through the renderer's
//                          crop, conversion (none: the line plays the
//                          frames' format), plug-in chain and
//                          ReceiverFramePut into a playout line that does
//                          no work of its own; timed until the line has it
//   Live_CallbackToReader  a 1080p UYVY frame handed to the capture
//                          callback of a line that does no work of its own,
//                          taken by the live input's pull thread, through
//                          its frame path (live flag, audio tracks, the
//                          proxy's direct pass, plug-ins, sender) to a
//                          reader of the live input's output on a thread
//                          of its own; timed until that reader has it
//   Anchor_Memcpy1080p     memcpy of the frame's bytes (fresh buffers; "Hot":
//                          the same two buffers each time)
// The lines are classes of this program registered under the test module's
// playout and capture classes, so the renderer and the live input find them
// as they find any line. Frames come from a ring of eight.
#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <runtime/frameaccess.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/objects.h>

#include "anchors.h"
#include "benchlines.h"
#include "classfactory.h"
#include "testmedia.h"

namespace {

constexpr int kW = 1920, kH = 1080;

class ATL_NO_VTABLE CBenchRender : public CComObjectRootEx<CComMultiThreadModel>,
                                   public KXDeviceBase_Render<CBenchRender, KBenchRender> {
 public:
  BEGIN_COM_MAP(CBenchRender)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    CComPtr<KBenchRender> line(new KBenchRender);
    DeviceListAdd(line);
    return DeviceSet(0, 0, nullptr);
  }
  void FinalRelease() { RenderObjectDestroy(); }
};

KBenchCapture* g_captureLine = nullptr;  // the one line of the capture class made

class ATL_NO_VTABLE CBenchCapture : public CComObjectRootEx<CComMultiThreadModel>,
                                    public KXDeviceBase_Capture<CBenchCapture, KBenchCapture> {
 public:
  BEGIN_COM_MAP(CBenchCapture)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    CComPtr<KBenchCapture> line(new KBenchCapture);
    line->CapturePropsSet(PropsNodeGet());
    DeviceListAdd(line);
    g_captureLine = line;
    return S_OK;
  }
  void FinalRelease() { CaptureObjectDestroy(); }
};

void BM_Renderer_ChannelToPut(benchmark::State& state) {
  CComPtr<IKObject> media;
  if (FAILED(media.CoCreateInstance(CLSID_TransportTestMedia)) || !media) {
    state.SkipWithError("no media object");
    return;
  }
  CComQIPtr<IKProps>(media)->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  media->ObjectStart(nullptr);
  CComQIPtr<IKReceiver_I> input(media);
  CComPtr<IKDevice> renderer;
  if (FAILED(renderer.CoCreateInstance(CLSID_KRenderer)) ||
      FAILED(renderer->DeviceSet(CComBSTR(u"renderer"), CComBSTR(u"bench out"), nullptr))) {
    state.SkipWithError("no renderer line");
    return;
  }
  CComQIPtr<IKObject> object(renderer);
  if (FAILED(object->ObjectStart(media))) {
    state.SkipWithError("the renderer did not start");
    return;
  }
  std::vector<CComPtr<IKXFrame>> ring;
  for (int i = 0; i < 8; ++i) ring.push_back(BenchFrame(kW, kH, eKVF_HD1080_25p));
  size_t next = 0;
  for (auto _ : state) {
    const int64_t want = KBenchRender::puts.load(std::memory_order_acquire) + 1;
    CComQIPtr<IKFrame_I> frame(ring[next]);
    next = (next + 1) % ring.size();
    input->MediaReceive(CComBSTR(u"in"), media, frame);
    while (KBenchRender::puts.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  object->ObjectClose();
  media->ObjectClose();
}
BENCHMARK(BM_Renderer_ChannelToPut)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Live_CallbackToReader(benchmark::State& state) {
  CComPtr<IKDevice> live;
  if (FAILED(live.CoCreateInstance(CLSID_KLive)) ||
      FAILED(live->DeviceSet(CComBSTR(u"video"), CComBSTR(u"bench"), nullptr)) || !g_captureLine) {
    state.SkipWithError("no live input line");
    return;
  }
  CComQIPtr<IKObject> object(live);
  CComQIPtr<IKXSource_I> output(live);
  LONGLONG id = 0;
  output->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=8"));
  if (FAILED(object->ObjectStart(nullptr))) {
    state.SkipWithError("the live input did not start");
    return;
  }
  std::atomic<int64_t> taken{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_acquire)) {
      CComPtr<IKXFrame> f;
      if (output->SourceFrameGetByFlags(&id, &f, 1000000, nullptr) == S_OK && f) taken.fetch_add(1);
    }
  });
  std::vector<CComPtr<IKXFrame>> ring;
  for (int i = 0; i < 8; ++i) ring.push_back(BenchFrame(kW, kH, eKVF_HD1080_25p));
  int64_t n = 0;
  for (auto _ : state) {
    const int64_t want = taken.load(std::memory_order_acquire) + 1;
    IKXFrame* frame = ring[static_cast<size_t>(n % 8)];
    K_TIME t{};
    t.rtStartTime = n * 400000;
    t.rtEndTime = t.rtStartTime + 400000;
    frame->KXTimeSet(&t);
    ++n;
    g_captureLine->Deliver(frame);
    while (taken.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  stop = true;
  LONGLONG gone = id;
  output->SourceFrameGetByFlags(&gone, nullptr, 0, CComBSTR(u"remove_reader"));  // ends a waiting get
  reader.join();
  object->ObjectClose();
}
BENCHMARK(BM_Live_CallbackToReader)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Anchor_Memcpy1080p(benchmark::State& state) { caldre::bench::MemcpyAnchorPooled(state, size_t(kW) * kH * 2); }
BENCHMARK(BM_Anchor_Memcpy1080p)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// The same copy between two buffers that stay in the cache (the kinder anchor).
void BM_Anchor_Memcpy1080pHot(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, size_t(kW) * kH * 2); }
BENCHMARK(BM_Anchor_Memcpy1080pHot)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static caldre::test::FunctionClassFactory factory(caldre::test::ComObjectMake<CBenchRender>);
  static caldre::test::FunctionClassFactory captures(caldre::test::ComObjectMake<CBenchCapture>);
  DWORD cookie = 0, captureCookie = 0;
  CoRegisterClassObject(CLSID_KXRenderTest, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  CoRegisterClassObject(CLSID_KXCaptureTest, &captures, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &captureCookie);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoRevokeClassObject(cookie);
  CoRevokeClassObject(captureCookie);
  return 0;
}
