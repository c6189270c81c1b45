// The writer beside the ffmpeg command, in one run: 1080p25 UYVY pictures
// (testsrc2, made by the ffmpeg command at the start) written
// - with libx264 "veryfast" into mp4 (4:2:0 on both sides),
// - with prores_ks HQ into mov (4:2:2 10-bit on both sides),
// by KWriter fed from a sending object that lets it pace the delivery (every
// picture written), beside `ffmpeg -f rawvideo ... -c:v <same> <same
// settings>` over the same pictures in a raw file. The encoders' threads are
// automatic on both sides. Ours and the anchor run in turns; figures:
// frames a second (medians), the median of the pairs' ratios, CPU time a
// picture. Each iteration writes a new file from another window of the
// pictures.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <benchmark/benchmark.h>

#include <object/propsimpl.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <transport/sender.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/playlist.h>

#include "anchors.h"
#include "command.h"
#include "scratch.h"
#include "sendertest.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 50, kMade = 100;
constexpr int64_t kPictureBytes = int64_t{kWidth} * kHeight * 2;
std::string g_scratch, g_raw;
std::vector<CComPtr<IKFrame_I>> g_frames;  // kMade pictures

bool FramesMake() {
  std::ifstream raw(g_raw, std::ios::binary);
  std::vector<char> picture(kPictureBytes);
  for (int n = 0; n < kMade; ++n) {
    if (!raw.read(picture.data(), kPictureBytes)) return false;
    K_AV_PROPS p{};
    p.vidProps.fccType = eKXCC_UYVY;
    p.vidProps.nWidth = kWidth;
    p.vidProps.nHeight = kHeight;
    p.vidProps.eInterlace = eKI_Progressive;
    p.vidProps.dblRate = 25;
    p.vidProps.nRowBytes = kWidth * 2;
    CComPtr<IKXFrame> x;
    if (FAILED(KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &x, nullptr))) return false;
    CComQIPtr<IKFrame_I> f(x);
    BYTE* video = nullptr;
    INT cb = 0;
    f->FrameVideoGetBytes(&cb, &video);
    if (!video || cb < kPictureBytes) return false;
    std::memcpy(video, picture.data(), kPictureBytes);
    g_frames.push_back(f);
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int64_t CpuNs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
         (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
}

// The window of pictures an iteration writes (another one each time).
int WindowStart(int iteration) { return (iteration * 17) % (kMade - kFrames + 1); }

struct Run {
  int64_t wallNs = 0, cpuNs = 0;
};

// Ours: the writer started on a paced source, the pictures sent, closed
// (the file complete). False when the file does not hold every picture.
bool Ours(const char16_t* props, const std::string& path, int first, Run* run) {
  CComPtr<IKWriter> w;
  if (FAILED(CoCreateInstance(CLSID_KWriter, nullptr, CLSCTX_ALL, __uuidof(IKWriter), reinterpret_cast<void**>(&w))))
    return false;
  const std::u16string wide(path.begin(), path.end());
  w->WriterNameSet(CComBSTR(wide.c_str()), CComBSTR(props));
  auto s = ttest::CSenderOwner::Make(nullptr);
  CComPtr<IUnknown> keep(s->GetUnknown());
  CComQIPtr<IKObject> o(w);
  const int64_t c0 = CpuNs(), t0 = caldre::bench::MonotonicNowNs();
  if (FAILED(o->ObjectStart(keep))) return false;
  for (int n = 0; n < kFrames; ++n) {
    IKFrame_I* f = g_frames[first + n];
    K_TIME t{};
    t.rtStartTime = n * 400000LL;
    t.rtEndTime = t.rtStartTime + 400000LL;
    t.eFFlags = n == 0 ? eKFF_Break : static_cast<eKFrameFlags>(0);
    CComQIPtr<IKXFrame>(f)->KXTimeSet(&t);
    s->Sender_SendMedia(s->GetUnknown(), f, 1, 0);
  }
  o->ObjectClose();
  run->wallNs = caldre::bench::MonotonicNowNs() - t0;
  run->cpuNs = CpuNs() - c0;
  CComBSTR frames;
  CComQIPtr<IKProps>(w)->PropsGet(CComBSTR(u"stat::total::frames"), &frames);
  unlink(path.c_str());
  return frames && std::u16string(frames.m_str) == u"50";
}

bool Anchor(const std::vector<std::string>& codec, const std::string& path, int first, Run* run) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "uyvy422",
                                   "-s", "1920x1080", "-r", "25", "-i", g_raw, "-vf",
                                   "trim=start_frame=" + std::to_string(first) + ":end_frame=" +
                                       std::to_string(first + kFrames) + ",setpts=PTS-STARTPTS"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path);
  const bool ok = caldre::bench::RunCommand(args, &run->wallNs, &run->cpuNs);
  unlink(path.c_str());
  return ok;
}

// Ours and the anchor in turns, each iteration on another window, so a
// change of the machine's load meets both alike. Counters: frames a second
// of each (medians), the median of the pairs' ratios, CPU milliseconds a
// picture of each.
void Pair(benchmark::State& state, const char16_t* props, const std::vector<std::string>& codec, const char* ext) {
  std::vector<double> ours, anchor, ratio, oursCpu, anchorCpu;
  int iteration = 0;
  for (auto _ : state) {
    const int first = WindowStart(iteration);
    Run a, b;
    if (!Ours(props, g_scratch + "/ours_" + std::to_string(iteration) + ext, first, &a)) {
      state.SkipWithError("the writer did not write every picture");
      return;
    }
    if (!Anchor(codec, g_scratch + "/anchor_" + std::to_string(iteration) + ext, first, &b)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    ++iteration;
    state.SetIterationTime(a.wallNs / 1e9);
    ours.push_back(kFrames / (a.wallNs / 1e9));
    anchor.push_back(kFrames / (b.wallNs / 1e9));
    ratio.push_back(ours.back() / anchor.back());
    oursCpu.push_back(a.cpuNs / 1e6 / kFrames);
    anchorCpu.push_back(b.cpuNs / 1e6 / kFrames);
  }
  state.counters["ours_fps"] = Median(ours);
  state.counters["anchor_fps"] = Median(anchor);
  state.counters["ratio"] = Median(ratio);
  state.counters["ours_cpu_ms"] = Median(oursCpu);
  state.counters["anchor_cpu_ms"] = Median(anchorCpu);
}

void BM_X264VeryfastMp4_OursVsFfmpeg(benchmark::State& s) {
  Pair(s, u"format=mp4 format::video=libx264 format::video::preset=veryfast",
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "nv12"}, ".mp4");
}
void BM_ProResHqMov_OursVsFfmpeg(benchmark::State& s) {
  Pair(s, u"format=mov format::video=prores_ks format::video::profile=hq",
       {"-c:v", "prores_ks", "-profile:v", "hq", "-pix_fmt", "yuv422p10le"}, ".mov");
}

BENCHMARK(BM_X264VeryfastMp4_OursVsFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ProResHqMov_OursVsFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;
  if (!scratch.Ok()) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_scratch = scratch.Path();
  g_raw = g_scratch + "/testsrc2_1080p25.uyvy";
  if (!caldre::bench::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=s=1920x1080:r=25", "-frames:v", std::to_string(kMade), "-pix_fmt",
                                  "uyvy422", "-f", "rawvideo", g_raw},
                                 nullptr, nullptr) ||
      !FramesMake()) {
    std::fprintf(stderr, "writer_bench: the pictures could not be made\n");
    return 1;
  }
  caldre::bench::RunBenchmarks(&argc, argv);
  g_frames.clear();
  return 0;
}
