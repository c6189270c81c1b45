// The file source object's frame path per 1080p frame, decode left out:
// frames made beforehand (NV12 1920 x 1080 with 1920 samples of stereo
// audio) go in through the object's input as its reader hands them, pass
// the frame logic, the conversion and the output stage, and reach a
// receiver that answers at once. The anchor: memcpy of the NV12 picture
// (3,110,400 bytes), each iteration from and to other buffers than the
// last, so that neither works from the cache.
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <benchmark/benchmark.h>

#include "anchors.h"

#include "classfactory.h"

#include <object/propsimpl.h>
#include <runtime/runtimeobj.h>
#include <transport/packer.h>
#include <typelib/classes.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

#include "sources/filesource.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kPicture = size_t{kWidth} * kHeight * 3 / 2;
constexpr int kPool = 8;

// A reader that only opens: the benchmark hands its frames in itself.
class ATL_NO_VTABLE CPushReader : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKPropsImpl<CPushReader, IKPropsDual>,
                                  public IKPackerImpl<CPushReader>,
                                  public IKFile {
 public:
  BEGIN_COM_MAP(CPushReader)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()
  CPushReader() { m_bPassThrough = 1; }
  HRESULT FinalConstruct() {
    Last() = GetUnknown();
    return S_OK;
  }
  static IUnknown*& Last() {
    static IUnknown* last = nullptr;
    return last;
  }
  STDMETHOD(FileNameSet)(BSTR name, BSTR) override {
    name_ = name;
    return S_OK;
  }
  STDMETHOD(FileNameGet)(BSTR* name) override { return name_.CopyTo(name); }
  STDMETHOD(FileInOutSet)(DOUBLE, DOUBLE) override { return S_OK; }
  STDMETHOD(FileInOutGet)(DOUBLE*, DOUBLE*, DOUBLE* duration) override {
    if (duration) *duration = 3600;
    return S_OK;
  }
  STDMETHOD(FilePosSet)(DOUBLE, DOUBLE) override { return S_OK; }
  STDMETHOD(FilePosGet)(DOUBLE*) override { return S_OK; }
  STDMETHOD(FilePlayStart)() override { return S_OK; }
  STDMETHOD(FilePlayPause)(DOUBLE) override { return S_OK; }
  STDMETHOD(FilePlayStop)(DOUBLE) override { return S_OK; }
  STDMETHOD(FileStateGet)(eKState*, DOUBLE*) override { return S_OK; }
  STDMETHOD(FileRateSet)(DOUBLE) override { return S_OK; }
  STDMETHOD(FileRateGet)(DOUBLE* rate) override {
    if (rate) *rate = 1;
    return S_OK;
  }
  STDMETHOD(FileFrameGet)(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

 private:
  CComBSTR name_;
};

class ATL_NO_VTABLE CAtOnce : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CAtOnce)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  std::atomic<int64_t> frames{0};
};

caldre::test::FunctionClassFactory g_readers(&caldre::test::ComObjectMake<CPushReader>);

CComPtr<IKFrame_I> Picture() {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_NV12;
  p.vidProps.nWidth = kWidth;
  p.vidProps.nHeight = kHeight;
  p.vidProps.nRowBytes = kWidth;
  p.vidProps.dblRate = 25.0;
  p.vidProps.eInterlace = eKI_Progressive;
  p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  std::vector<BYTE> audio(1920 * 4, 0);
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 1920, audio.data(), &f, nullptr);
  CComQIPtr<IKFrame_I> fi(f);
  BYTE* video = nullptr;
  if (fi && SUCCEEDED(fi->FrameVideoPointerGet(&video)) && video) std::memset(video, 0x80, kPicture);
  return fi;
}

// `internal`: read as the composer reads its sources (the packer started
// with the receiver, "internal_receiver" 1: the object's packer hands each
// frame over on the caller's thread); else through an output channel of the
// object's sender (its own delivery thread).
void FramePath(benchmark::State& state, bool internal) {
  CComPtr<IKFile> file;
  if (FAILED(FileSourceCreate(&file.p, 0))) {
    state.SkipWithError("no file object");
    return;
  }
  CComQIPtr<IKProps> props(file);
  props->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  CComObject<CAtOnce>* out = nullptr;
  CComObject<CAtOnce>::CreateInstance(&out);
  CComPtr<IUnknown> keep(out->GetUnknown());
  CComQIPtr<IKObject> object(file);
  file->FileNameSet(CComBSTR(u"/bench/clip.mov"), CComBSTR(u""));
  if (internal) {
    props->PropsSet(CComBSTR(u"internal_receiver"), CComBSTR(u"1"));
    CComQIPtr<IKPacker_I> packer(file);
    if (FAILED(packer->PackerStart(out->GetUnknown()))) {
      state.SkipWithError("no packer start");
      return;
    }
  } else {
    CComQIPtr<IKSender_I> sender(file);
    sender->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), CComBSTR(u"rate_control=0"), nullptr);
  }
  if (FAILED(file->FilePlayStart())) {
    state.SkipWithError("no start");
    return;
  }
  IUnknown* reader = CPushReader::Last();
  CComQIPtr<IKReceiver_I> input(file);
  std::vector<CComPtr<IKFrame_I>> pool;
  for (int i = 0; i < kPool; ++i) pool.push_back(Picture());
  int64_t n = 0;
  for (auto _ : state) {
    IKFrame_I* frame = pool[n % kPool];
    K_TIME t{};
    t.rtStartTime = n * 400000;
    t.rtEndTime = t.rtStartTime + 400000;
    t.eFFlags = static_cast<eKFrameFlags>(n == 0 ? eKFF_Break : 0);
    frame->FrameTimeSet(&t);
    benchmark::DoNotOptimize(input->MediaReceive(CComBSTR(u"KPacker"), reader, frame));
    ++n;
  }
  state.counters["delivered"] = static_cast<double>(out->frames.load());
  object->ObjectClose();
  state.SetItemsProcessed(state.iterations());
}
void BM_FileObjectFramePath(benchmark::State& state) { FramePath(state, false); }
BENCHMARK(BM_FileObjectFramePath)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_FileObjectFramePathInternal(benchmark::State& state) { FramePath(state, true); }
BENCHMARK(BM_FileObjectFramePathInternal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AnchorMemcpyNV12(benchmark::State& state) { caldre::bench::MemcpyAnchorPooled(state, kPicture); }
BENCHMARK(BM_AnchorMemcpyNV12)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/caldre-bench-XXXXXX";
  const bool made = ::mkdtemp(dir.data()) != nullptr;
  if (made) ::setenv("CALDRE_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DWORD cookie = 0;
  CoRegisterClassObject(CLSID_KFileFFM_I, &g_readers, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (made) std::filesystem::remove_all(dir, ec);
  return 0;
}
