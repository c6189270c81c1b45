// The composer's mix part, beside its anchor in the same run:
// - a file-like stream's picture hand-over: the stream's thread hands a frame
//   into the one-frame slot (waiting until it is free), the cycle's thread
//   waits for it and takes it, which frees the slot for the next; one
//   iteration is one frame across (a different frame of a pool each time);
// - the anchor: one value handed to another thread and one handed back,
//   each with a mutex and a condition variable (bench/anchors.h);
// - the audio mix of one output frame: 4 stereo 16-bit streams of 1,920
//   samples each put into the streams' buffers (fresh samples each time)
//   and mixed with their gains into the frame's buffer, draining them;
// - the anchor: the same samples converted to float and mixed with the
//   same gains into a float frame by a plain loop.
// Both mixes leave out the gains' look-up in the scene.
// - the mix cycle at 1080p UYVY with 1 and 4 full-frame stream layers and
//   one download step: the draw loop on its own thread, its streams fed by
//   threads of their own (frames of a pool of 3 per stream, each in turn);
//   one iteration is one output frame;
// - the anchor: the GL foundation's steps in one context, N x (PutImage of
//   a 1080p UYVY frame + a textured 1080p quad) + GLImageDownload to UYVY
//   (conversion and read-back) (target: within 1.25x);
// - the cycle's conversion and read-back of the 1080p picture to UYVY with
//   one download step (convert, start the read, copy the earlier one out)
//   beside libyuv ARGBToUYVY (target: within 6x at LP_NUM_THREADS=8, which
//   the context prints).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <libyuv.h>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <render/glcontext.h>
#include <render/gldownload.h>
#include <render/gltexture.h>
#include <render/glupload.h>
#include "gl/glplatform.h"
#include "glbench.h"
#include "mix/drawloop.h"
#include "proptree/xmltext.h"
#include "scenes/element.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <audio/audiobuffer.h>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/internal.h>

#include "anchors.h"
#include "mix/audiomix.h"
#include "mix/streampicture.h"

namespace {

std::vector<CComPtr<IKFrame_I>> Frames(int count) {
  static const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)com;
  std::vector<CComPtr<IKFrame_I>> out;
  for (int i = 0; i < count; ++i) {
    CComPtr<IKXFrame> made;
    CComPtr<IKFrame_I> frame;
    if (FAILED(RuntimeFrameCreate(640 * 180, &made)) || !made ||
        FAILED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))))
      return {};
    K_AV_PROPS av{};
    av.vidProps.fccType = eKXCC_UYVY;
    av.vidProps.nWidth = 320;
    av.vidProps.nHeight = 180;
    av.vidProps.nRowBytes = 640;
    av.vidProps.eInterlace = eKI_Progressive;
    av.vidProps.dblRate = 25;
    av.audProps.nChannels = -1;
    frame->FrameAVPropsSet(&av);
    out.push_back(frame);
  }
  return out;
}

void BM_Mix_FileStreamHandOver(benchmark::State& state) {
  std::vector<CComPtr<IKFrame_I>> frames = Frames(8);
  if (frames.empty()) {
    state.SkipWithError("no runtime frames");
    return;
  }
  mix::StreamPicture picture;
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    for (size_t i = 0; !stop.load(std::memory_order_acquire); ++i)
      picture.HandOver(frames[i % frames.size()], false, 0);
  });
  for (auto _ : state) {
    CComPtr<IKFrame_I> taken;
    while (!taken) {
      WaitForSingleObject(picture.FrameReadyEvent(), INFINITE);
      taken = picture.Take();
    }
    benchmark::DoNotOptimize(taken.p);
  }
  stop.store(true, std::memory_order_release);
  picture.Stop();
  stream.join();
}
BENCHMARK(BM_Mix_FileStreamHandOver)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Mix_Anchor_CondVarRoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(BM_Mix_Anchor_CondVarRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int kSamples = 1920;
constexpr double kGains[4] = {1.0, 0.5, 0.25, 0.125};

std::vector<int16_t> Tone(int seed) {
  std::vector<int16_t> v(2 * kSamples);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>((static_cast<int>(i) * 37 + seed * 101) % 20000 - 10000);
  return v;
}

void BM_Mix_AudioMix_4Streams1920(benchmark::State& state) {
  const K_AUD_PROPS format{2, 48000, 16, 0};
  KAudioBuffer2 streams[4], out;
  CRITICAL_SECTION locks[4];
  std::vector<mix::AudioMixInput> inputs;
  for (int i = 0; i < 4; ++i) {
    InitializeCriticalSection(&locks[i]);
    AudioBufferFormatInit(&streams[i], &format, 0);
    inputs.push_back({&streams[i], &locks[i], kGains[i]});
  }
  int seed = 0;
  std::vector<int16_t> tones[8];
  for (int i = 0; i < 8; ++i) tones[i] = Tone(i);
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const std::vector<int16_t>& tone = tones[(++seed) % 8];
      AudioBufferPut(&streams[i], &format, tone.data(), static_cast<int64_t>(tone.size() * 2));
    }
    benchmark::DoNotOptimize(mix::AudioMixStreams(&out, format, kSamples, inputs));
  }
  for (CRITICAL_SECTION& l : locks) DeleteCriticalSection(&l);
}
BENCHMARK(BM_Mix_AudioMix_4Streams1920)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Mix_Anchor_FloatLoop4x1920(benchmark::State& state) {
  std::vector<float> in[4], out(2 * kSamples);
  std::vector<int16_t> tones[8];
  for (int i = 0; i < 8; ++i) tones[i] = Tone(i);
  int seed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const std::vector<int16_t>& tone = tones[(++seed) % 8];
      in[i].assign(tone.begin(), tone.end());
    }
    std::fill(out.begin(), out.end(), 0.0f);
    for (int i = 0; i < 4; ++i) {
      const float g = static_cast<float>(kGains[i]);
      const float* src = in[i].data();
      for (size_t k = 0; k < out.size(); ++k) out[k] += src[k] * g;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mix_Anchor_FloatLoop4x1920)->Repetitions(5)->ReportAggregatesOnly(true);

// --- the mix cycle at 1080p ---------------------------------------------------------

constexpr int kW = 1920, kH = 1080;
constexpr size_t kUyvyBytes = size_t{kW} * kH * 2;

K_VID_PROPS Uyvy1080p() {
  K_VID_PROPS p{};
  p.fccType = eKXCC_UYVY;
  p.nWidth = kW;
  p.nHeight = kH;
  p.nRowBytes = kW * 2;
  p.eInterlace = eKI_Progressive;
  p.nAspectX = 16;
  p.nAspectY = 9;
  p.dblRate = 25;
  return p;
}

std::vector<uint8_t> Pattern(size_t bytes, int seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 4096 + seed * 31) & 0xFF);
  return v;
}

int GreyOf(int seed);

// A 1080p UYVY frame of the pool.
CComPtr<IKFrame_I> Frame1080(int seed) {
  static const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)com;
  CComPtr<IKXFrame> made;
  CComPtr<IKFrame_I> frame;
  if (FAILED(RuntimeFrameCreate(static_cast<INT>(kUyvyBytes), &made)) || !made ||
      FAILED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))))
    return {};
  K_AV_PROPS av{};
  av.vidProps = Uyvy1080p();
  av.audProps.nChannels = -1;
  frame->FrameAVPropsSet(&av);
  INT size = 0;
  BYTE* bytes = nullptr;
  frame->FrameVideoGetBytes(&size, &bytes);
  if (!bytes || size < static_cast<INT>(kUyvyBytes)) return {};
  // Grey with a fine ripple: the level tells which frame shows.
  for (size_t i = 0; i < kUyvyBytes; i += 2) {
    bytes[i] = 128;
    bytes[i + 1] = static_cast<BYTE>(GreyOf(seed) + ((i / 2) % 3));
  }
  return frame;
}

// The luma level of the pool's frame `seed` (streams s x 3 + k).
int GreyOf(int seed) { return 32 + 12 * seed; }

// The composer's part of the cycle for the bench: the streams, a scene
// whose background layer shows each of them in a full-frame "video"
// element (drawn by the loop's scene drawer, as the composer draws it),
// 1080p UYVY, one download step, no multisampling, and an output step that
// counts.
class BenchHost : public mix::MixCycleHost {
 public:
  explicit BenchHost(int streams) : pictures(static_cast<size_t>(streams)) {
    std::u16string xml = u"<m_scene><background id='background'>";
    for (int i = 0; i < streams; ++i)
      xml += u"<video stream_idx='" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"' h='1'/>";
    xml += u"</background></m_scene>";
    KScenes::ElementCreate(&scene, u"m_scene", nullptr, u"id");
    XMLParse::NodeParseText(scene.Get(), xml.c_str());
    XMLParse::XMLNodeCreate(&settings);
    XMLParse::NodeAttributeIntSet(settings.Get(), u"opengl.fsaa", 0);
    XMLParse::NodeAttributeIntSet(settings.Get(), u"opengl.download_steps", 1);
    XMLParse::NodeAttributeStringSet(settings.Get(), u"debug.show_fps", u"false");
    XMLParse::XMLNodeCreate(&root);
    frameOut = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~BenchHost() { CloseHandle(frameOut); }
  void MixInputsGet(std::vector<mix::MixInput>& out) override {
    out.clear();
    for (size_t i = 0; i < pictures.size(); ++i) {
      mix::MixInput in;
      in.picture = &pictures[i];
      in.index = static_cast<int32_t>(i);
      out.push_back(in);
    }
  }
  K_VID_PROPS MixOutputFormatGet() override { return Uyvy1080p(); }
  XMLParse::XMLNodePtr MixObjectNodeGet() override { return settings; }
  XMLParse::XMLNodePtr MixRootNodeGet() override { return root; }
  bool MixPausedGet() override { return false; }
  KScenes::ElementPtr MixSceneGet() override { return scene; }
  HRESULT MixLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance) override {
    return loop->SceneLayerDraw(layer, time, eye, viewDistance);
  }
  bool MixWaitLimitGet() override { return false; }
  void MixFrameOut(IKFrame_I* frame) override {
    // The luma at the centre: the top stream's frame shows there.
    INT size = 0;
    BYTE* bytes = nullptr;
    if (frame && SUCCEEDED(frame->FrameVideoGetBytes(&size, &bytes)) && bytes && size >= static_cast<INT>(kUyvyBytes))
      centre.store(bytes[(kH / 2) * kW * 2 + kW + 1], std::memory_order_release);
    frames.fetch_add(1, std::memory_order_acq_rel);
    SetEvent(frameOut);
  }
  void MixStatisticSet(const OLECHAR*, double) override {}

  std::vector<mix::StreamPicture> pictures;
  mix::GLDrawLoop* loop = nullptr;
  KScenes::ElementPtr scene;
  XMLParse::XMLNodePtr settings, root;
  HANDLE frameOut = nullptr;
  std::atomic<int64_t> frames{0};
  std::atomic<int> centre{-1};
};

void BM_Mix_Cycle1080pUyvy(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  BenchHost host(streams);
  // Each stream's pool of 3 frames, fed in turn with the times of a 25p
  // file, so every frame fills one output picture.
  std::vector<std::vector<CComPtr<IKFrame_I>>> pools(static_cast<size_t>(streams));
  for (int s = 0; s < streams; ++s)
    for (int k = 0; k < 3; ++k) {
      pools[static_cast<size_t>(s)].push_back(Frame1080(s * 3 + k));
      if (!pools[static_cast<size_t>(s)].back()) {
        state.SkipWithError("no runtime frames");
        return;
      }
    }
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  for (int s = 0; s < streams; ++s)
    feeders.emplace_back([&, s] {
      for (int64_t n = 0; !stop.load(std::memory_order_acquire); ++n) {
        IKFrame_I* f = pools[static_cast<size_t>(s)][static_cast<size_t>(n % 3)];
        K_TIME t{};
        t.rtStartTime = n * 400000;
        t.rtEndTime = (n + 1) * 400000;
        t.eFFlags = n == 0 ? eKFF_Break : static_cast<eKFrameFlags>(0);
        f->FrameTimeSet(&t);
        if (host.pictures[static_cast<size_t>(s)].HandOver(f, false, 0) != S_OK) break;
      }
    });
  mix::GLDrawLoop loop;
  host.loop = &loop;
  if (FAILED(loop.Start(&host))) {
    state.SkipWithError("the draw loop did not start");
  } else {
    // A few cycles to settle (targets made, the pipeline filled).
    for (int k = 0; k < 3; ++k) WaitForSingleObject(host.frameOut, 20000);
    for (auto _ : state) WaitForSingleObject(host.frameOut, 20000);
    // The output showed the top stream's pictures (one of its pool's
    // levels, within the ripple and the conversions).
    const int y = host.centre.load(std::memory_order_acquire);
    bool shown = false;
    for (int k = 0; k < 3; ++k) shown = shown || std::abs(y - GreyOf((streams - 1) * 3 + k) - 1) <= 3;
    if (!shown) state.SkipWithError("the output does not show the top stream");
  }
  stop.store(true, std::memory_order_release);
  for (auto& p : host.pictures) p.Stop();
  loop.Stop();
  for (auto& t : feeders) t.join();
}
BENCHMARK(BM_Mix_Cycle1080pUyvy)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_Mix_Anchor_FoundationSteps1080pUyvy(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const K_VID_PROPS props = Uyvy1080p();
  std::vector<std::vector<uint8_t>> pool;
  for (int k = 0; k < 3 * streams; ++k) pool.push_back(Pattern(kUyvyBytes, k));
  std::vector<GLImageUpload> uploads(static_cast<size_t>(streams));
  GLFBuffer target;
  target.Init(1, kW, kH, GL_LINEAR, GL_RGBA8, nullptr);
  GLImageDownload download;
  std::vector<uint8_t> out(kUyvyBytes);
  size_t turn = 0;
  for (auto _ : state) {
    for (int s = 0; s < streams; ++s) {
      const std::vector<uint8_t>& frame = pool[(turn++) % pool.size()];
      uploads[static_cast<size_t>(s)].PutImage(props, frame.data(), static_cast<int64_t>(frame.size()), GL_LINEAR,
                                                1.0);
    }
    target.BindBuffer(true, false);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    for (GLImageUpload& u : uploads)
      if (GLFBuffer* picture = u.GetOutput(0, 2)) picture->Draw(false, nullptr, -1, nullptr, nullptr);
    target.BindBuffer(false, false);
    if (FAILED(download.CopyFromGLMemory(&target, nullptr, &props, -1, 0, nullptr)) ||
        FAILED(download.Read(out.data(), static_cast<int64_t>(out.size())))) {
      state.SkipWithError("the 4:2:2 download failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Mix_Anchor_FoundationSteps1080pUyvy)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The cycle's conversion and read-back with one download step: the drawn
// picture converted into the staging framebuffer, its read started, the
// one read in the previous iteration copied into the frame.
void BM_Mix_ConvertReadBack1080pUyvy(benchmark::State& state) {
  const K_VID_PROPS props = Uyvy1080p();
  GLFBuffer scenes[3];
  std::vector<uint8_t> pictures[3];
  for (int k = 0; k < 3; ++k) {
    scenes[k].Init(1, kW, kH, GL_LINEAR, GL_RGBA8, nullptr);
    pictures[k] = Pattern(size_t{kW} * kH * 4, k);
    scenes[k].Bind(true, GL_TEXTURE0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_BGRA, GL_UNSIGNED_BYTE, pictures[k].data());
    scenes[k].Bind(false, GL_TEXTURE0);
  }
  GLImageDownload download;
  std::vector<uint8_t> out(kUyvyBytes);
  int turn = 0;
  for (auto _ : state) {
    if (download.Reads() > 0) download.CopyBuffered(out.data(), static_cast<int64_t>(out.size()), nullptr);
    if (FAILED(download.CopyFromGLMemory(&scenes[(turn++) % 3], nullptr, &props, -1, 0, nullptr)) ||
        FAILED(download.Read(nullptr, 0))) {
      state.SkipWithError("the 4:2:2 download failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Mix_ConvertReadBack1080pUyvy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_Mix_Anchor_LibyuvARGBToUYVY1080p(benchmark::State& state) {
  std::vector<uint8_t> argb[3];
  for (int k = 0; k < 3; ++k) argb[k] = Pattern(size_t{kW} * kH * 4, k);
  std::vector<uint8_t> uyvy(kUyvyBytes);
  int turn = 0;
  for (auto _ : state) {
    libyuv::ARGBToUYVY(argb[(turn++) % 3].data(), kW * 4, uyvy.data(), kW * 2, kW, kH);
    benchmark::DoNotOptimize(uyvy.data());
  }
}
BENCHMARK(BM_Mix_Anchor_LibyuvARGBToUYVY1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return caldre::bench::GLBenchMain(argc, argv, "composer_mix_bench");
}
