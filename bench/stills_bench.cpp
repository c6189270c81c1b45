// Still pictures beside their anchors, measured in one run, each iteration
// on the next of four different files (fresh data):
// - a 1080p RGBA PNG through LoadImageFirstFrame / libpng's simplified read
//   of the same file to BGRA (target: within 1.1x);
// - a 1080p JPEG through LoadImageFirstFrame / libjpeg reading the same
//   file to JCS_EXT_BGRA (target: within 1.1x);
// - a 1080p 32-bit RLE TGA through LoadImageFirstFrame / libavcodec's targa
//   decoder over the same file's bytes, read from the file each time
//   (target: within 1.0x);
// - GetImageTex on the draw thread while the loader thread decodes a 1080p
//   PNG / that PNG's decode time (target: within 0.02x).
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// jmorecfg.h declares its own INT32 unless told that one exists.
#define XMD_H
#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "gl/glplatform.h"
#include "proptree/nodepath.h"
#include "render/glcontext.h"
#include "render/glstore.h"
#include "scratch.h"
#include "video/imageload.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFiles = 4;

std::string g_dir;
bool g_gl = false;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A photograph-like picture: smooth shading with grain, a soft alpha ramp.
std::vector<uint8_t> Photo(int seed) {
  std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
  uint32_t state = 12345u + static_cast<uint32_t>(seed) * 7919u;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 28) - 8;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * kW + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(((x * 255 / kW) + seed * 20 + grain) & 0xFF, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / kH + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(((x + y) * 128 / kW) + grain + 40, 0, 255));
      p[3] = static_cast<uint8_t>(200 + (x * 55 / kW));
    }
  }
  return rgba;
}

// A graphic of flat areas (run-length coding pays): bars, boxes, a ramp.
std::vector<uint8_t> Graphic(int seed) {
  std::vector<uint8_t> bgra(static_cast<size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * kW + x) * 4];
      const int bar = (x + seed * 37) / 137;
      const bool box = ((x / 64 + y / 48 + seed) % 5) == 0;
      p[0] = static_cast<uint8_t>(box ? 255 : bar * 40);
      p[1] = static_cast<uint8_t>(box ? 255 : (bar * 90) & 0xFF);
      p[2] = static_cast<uint8_t>(y > kH * 3 / 4 ? x * 255 / kW : (bar * 150) & 0xFF);
      p[3] = static_cast<uint8_t>(box ? 128 : 255);
    }
  }
  return bgra;
}

void WritePng(const std::string& path, const std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kW;
  image.height = kH;
  image.format = PNG_FORMAT_RGBA;
  png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
}

void WriteJpeg(const std::string& path, const std::vector<uint8_t>& rgba) {
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgba.data()) + static_cast<size_t>(c.next_scanline) * kW * 4;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// A 32-bit TGA with run-length packets, rows stored from the top.
void WriteRleTga(const std::string& path, const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> f = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, kW & 0xFF, kW >> 8, kH & 0xFF, kH >> 8, 32, 0x28};
  const uint32_t* px = reinterpret_cast<const uint32_t*>(bgra.data());
  const size_t n = static_cast<size_t>(kW) * kH;
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (i + run < n && run < 128 && px[i + run] == px[i]) ++run;
    if (run > 1) {
      f.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      f.insert(f.end(), bgra.begin() + static_cast<ptrdiff_t>(i * 4), bgra.begin() + static_cast<ptrdiff_t>(i * 4 + 4));
      i += run;
      continue;
    }
    size_t raw = 1;
    while (i + raw < n && raw < 128 && (i + raw + 1 >= n || px[i + raw] != px[i + raw + 1])) ++raw;
    f.push_back(static_cast<uint8_t>(raw - 1));
    f.insert(f.end(), bgra.begin() + static_cast<ptrdiff_t>(i * 4),
             bgra.begin() + static_cast<ptrdiff_t>((i + raw) * 4));
    i += raw;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

// The i-th file of a kind ("photo", ".png" gives photo0.png ...).
std::string File(const char* stem, int i) {
  const std::string s(stem);
  const size_t dot = s.rfind('.');
  return g_dir + "/" + s.substr(0, dot) + std::to_string(i) + s.substr(dot);
}

void Ours(benchmark::State& state, const char* stem) {
  int i = 0;
  for (auto _ : state) {
    CBLOBHolder<CCoTaskAlloc> block;
    PixelLayout layout{};
    if (FAILED(video::LoadImageFirstFrame(Wide(File(stem, i++ % kFiles)).c_str(), nullptr, true, block, &layout))) {
      state.SkipWithError("the picture did not load");
      break;
    }
    benchmark::DoNotOptimize(block.Data());
  }
}

void BM_LoadImageFirstFrame_Png1080(benchmark::State& state) { Ours(state, "photo.png"); }
BENCHMARK(BM_LoadImageFirstFrame_Png1080)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibpngSimplifiedBgra1080(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_file(&image, File("photo.png", i++ % kFiles).c_str());
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Anchor_LibpngSimplifiedBgra1080)->Unit(benchmark::kMillisecond);

void BM_LoadImageFirstFrame_Jpeg1080(benchmark::State& state) { Ours(state, "photo.jpg"); }
BENCHMARK(BM_LoadImageFirstFrame_Jpeg1080)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibjpegExtBgra1080(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(File("photo.jpg", i++ % kFiles).c_str(), "rb");
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&c);
    std::vector<uint8_t> out(static_cast<size_t>(c.output_width) * c.output_height * 4);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = out.data() + static_cast<size_t>(c.output_scanline) * c.output_width * 4;
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Anchor_LibjpegExtBgra1080)->Unit(benchmark::kMillisecond);

void BM_LoadImageFirstFrame_RleTga1080(benchmark::State& state) { Ours(state, "graphic.tga"); }
BENCHMARK(BM_LoadImageFirstFrame_RleTga1080)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibavcodecTarga1080(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_TARGA);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context || avcodec_open2(context, codec, nullptr) < 0) {
    state.SkipWithError("no targa decoder");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int i = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = ReadAll(File("graphic.tga", i++ % kFiles));
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(context, packet) < 0 || avcodec_receive_frame(context, frame) < 0) {
      state.SkipWithError("the decoder refused the file");
      break;
    }
    benchmark::DoNotOptimize(frame->data[0]);
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}
BENCHMARK(BM_Anchor_LibavcodecTarga1080)->Unit(benchmark::kMillisecond);

// GetImageTex calls of the draw thread while the loader thread decodes: each
// iteration is one call for the picture being loaded (uploads held back);
// when the loader has it, the next file is bound under a new alias.
void BM_GetImageTexWhilePngLoads(benchmark::State& state) {
  if (!g_gl) {
    state.SkipWithError("no GL context");
    return;
  }
  GLImageStore store;
  store.UploadAllowanceSet(1);
  XMLParse::XMLNodePtr element = XMLParse::XMLNodePtrCreate(u"image");
  XMLParse::NodeAttributeSet<const OLECHAR*>(element.Get(), u"async_load", u"1");
  int loads = 0, calls = 0;
  std::u16string alias = u"load0";
  std::u16string name = Wide(File("photo.png", 0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.GetImageTex(0, name.c_str(), element.Get(), true, alias.c_str(), false));
    ++calls;
    state.PauseTiming();
    GLImageStore::CImage* image = store.ImageFind(alias.c_str());
    const bool loaded = image && image->LayoutGet().width != 0;
    if (image) image->Release();
    if (loaded) {
      ++loads;
      store.ReleaseAll();
      alias = u"load" + Wide(std::to_string(loads));
      name = Wide(File("photo.png", loads % kFiles));
    }
    state.ResumeTiming();
  }
  store.LoaderStop();
  state.counters["loads"] = loads;
  state.counters["calls"] = calls;
}
BENCHMARK(BM_GetImageTexWhilePngLoads)->Unit(benchmark::kMicrosecond)->Iterations(300000);

}  // namespace

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;
  if (!scratch.Ok()) return 1;
  g_dir = scratch.Path();
  for (int i = 0; i < kFiles; ++i) {
    const std::vector<uint8_t> photo = Photo(i);
    WritePng(File("photo.png", i), photo);
    WriteJpeg(File("photo.jpg", i), photo);
    WriteRleTga(File("graphic.tga", i), Graphic(i));
  }
  GLPreviewContext context;
  g_gl = SUCCEEDED(context.InitOnWindow(64, 64)) && SUCCEEDED(context.MakeCurrent());
  const char* threads = std::getenv("LP_NUM_THREADS");
  benchmark::AddCustomContext("renderer", g_gl ? caldre::gl::RendererText() : std::string("(none)"));
  benchmark::AddCustomContext("LP_NUM_THREADS", threads ? threads : "(unset: one per core)");
  benchmark::AddCustomContext("png bytes", std::to_string(ReadAll(File("photo.png", 0)).size()));
  benchmark::AddCustomContext("jpeg bytes", std::to_string(ReadAll(File("photo.jpg", 0)).size()));
  benchmark::AddCustomContext("tga bytes", std::to_string(ReadAll(File("graphic.tga", 0)).size()));
  caldre::bench::RunBenchmarks(&argc, argv);
  if (g_gl) context.ClosePreview();
  return 0;
}
