// The character generator on 1080p UYVY frames beside its anchor, in one run:
// - four text items, two half-transparent pictures and a crawling ticker
//   with a background drawn onto a frame (in place, frames taken in turn
//   from a set, so each iteration draws onto other bytes) /
// - libyuv doing the same work on the same areas (each item's box, found by
//   drawing it alone): UYVYToARGB of the area, ARGBBlend of a picture of
//   that size onto it and ARGBToUYVY back (target: at most 1.5x).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include <libyuv.h>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/chargen.h>
#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/plugins.h>


namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 8;

CComPtr<IKXFrame> Frame(eKXCC fcc, int w, int h, BYTE fill) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = h;
  p.vidProps.dblRate = 25;
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr);
  if (f) {
    INT cb = 0;
    BYTE* v = nullptr;
    f->KXVideoGetBytes(&cb, &v);
    for (INT i = 0; i < cb; ++i) v[i] = static_cast<BYTE>(fill + i * 7);
  }
  return f;
}

std::vector<BYTE> Bytes(IKXFrame* f) {
  INT cb = 0;
  BYTE* v = nullptr;
  f->KXVideoGetBytes(&cb, &v);
  return std::vector<BYTE>(v, v + cb);
}

struct Area {
  int x, y, w, h;
};

struct Scene {
  CComPtr<IKVCharGen> cg;
  CComPtr<IKPlugin> plugin;
  std::vector<std::u16string> ids;
  std::vector<Area> areas;  // each item's drawn box
  std::vector<CComPtr<IKXFrame>> frames;
  bool ok = false;

  Scene() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(CoCreateInstance(CLSID_CoKVCharGen, nullptr, CLSCTX_ALL, __uuidof(IKVCharGen),
                                reinterpret_cast<void**>(&cg))) ||
        !cg || FAILED(cg.QueryInterface(&plugin)))
      return;
    for (int i = 0; i < 4; ++i) {
      CComBSTR text(u"Caldre headline text number " + std::u16string(1, u'1' + i)), face(u"DejaVu Sans");
      CG_TEXT_PROPS p{};
      p.bsTextString = text;
      p.bsFontFace = face;
      p.nFontHeight = 48;
      p.nTextColor = static_cast<LONG>(0xFFF0F0F0);
      CComBSTR id(u"");
      if (FAILED(cg->CGTextItemAdd(&p, 100, 100 + 140 * i, 0, 0, &id.m_str))) return;
      cg->CGItemAnchorSet(id, 5, 5);
      ids.emplace_back(id, id.Length());
    }
    char made[] = "/tmp/cgbench.XXXXXX";
    if (!::mkdtemp(made)) return;
    const std::string dir = made;
    for (int i = 0; i < 2; ++i) {
      CComPtr<IKXFrame> picture = Frame(eKXCC_ARGB32, 400, 226, static_cast<BYTE>(0x30 + i));
      CComPtr<IKFrame> pf;
      picture->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&pf));
      const std::string path = dir + "/p" + std::to_string(i) + ".png";
      CComBSTR file(std::u16string(path.begin(), path.end()).c_str());
      CComBSTR id(u"");
      if (!pf || FAILED(pf->FrameVideoSaveToFile(file)) || FAILED(cg->CGItemAdd(file, 1400, 100 + 300 * i, 0, 0, &id.m_str)))
        return;
      cg->CGItemAnchorSet(id, 5, 5);
      cg->CGItemAlphaSet(id, 200, 0);
      ids.emplace_back(id, id.Length());
    }
    CComBSTR ticker(u"");
    if (FAILED(cg->CGTickerAdd(CComBSTR(u"<cg-item><ticker type='crawl' speed='-4.0'/><graphics color='Navy-Blue-Navy'/>"
                                        u"<default-text face='DejaVu Sans' color='White'/></cg-item>"),
                               0, 0, 0, 0, 0, 0, &ticker.m_str)) ||
        FAILED(cg->CGTickerContentAdd(ticker, CComBSTR(u"Caldre news: the ticker crawls along the bottom of the "
                                                        u"picture, one strip of text after another"),
                                      CComBSTR(u"remove-all"))))
      return;
    ids.emplace_back(ticker, ticker.Length());
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);  // the pictures are loaded at their add
    // Each item's box: what drawing it alone changes.
    CComPtr<IKXFrame> clean = Frame(eKXCC_UYVY, kW, kH, 0x40);
    const std::vector<BYTE> before = Bytes(clean);
    for (const std::u16string& id : ids) {
      CComPtr<IKXFrame> f;
      clean->KXClone(&f, eKFC_Full, eKXCC_Default);
      cg->CGItemShow(CComBSTR(id.c_str()), 1, 0);
      Draw(f);
      cg->CGItemShow(CComBSTR(id.c_str()), 0, 0);
      const std::vector<BYTE> after = Bytes(f);
      int x0 = kW, y0 = kH, x1 = -1, y1 = -1;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; x += 2)
          if (std::memcmp(&after[(size_t(y) * kW + x) * 2], &before[(size_t(y) * kW + x) * 2], 4) != 0) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y);
          }
      if (x1 < 0) return;
      areas.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1});
    }
    for (const std::u16string& id : ids) cg->CGItemShow(CComBSTR(id.c_str()), 1, 0);
    for (int i = 0; i < kFrames; ++i) frames.push_back(Frame(eKXCC_UYVY, kW, kH, static_cast<BYTE>(0x20 + i)));
    ok = true;
  }
  // In place: the chain asks for no result.
  void Draw(IKXFrame* f) {
    CComPtr<IKFrame> in;
    f->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&in));
    plugin->OnMediaReceive(0, nullptr, in, nullptr);
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

void BM_CharGenSceneOnUyvy1080p(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.ok) {
    state.SkipWithError("no character generator beside the program");
    return;
  }
  int i = 0;
  for (auto _ : state) s.Draw(s.frames[i++ % kFrames]);
}
BENCHMARK(BM_CharGenSceneOnUyvy1080p)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvBlendOfTheAreas(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.ok) {
    state.SkipWithError("no character generator beside the program");
    return;
  }
  std::vector<std::vector<BYTE>> frames(kFrames, std::vector<BYTE>(size_t{kW} * kH * 2));
  for (int f = 0; f < kFrames; ++f)
    for (size_t b = 0; b < frames[f].size(); ++b) frames[f][b] = static_cast<BYTE>(0x20 + f + b * 7);
  std::vector<std::vector<BYTE>> pictures, work;
  for (const Area& a : s.areas) {
    pictures.emplace_back(size_t(a.w) * a.h * 4);
    for (size_t b = 0; b < pictures.back().size(); ++b) pictures.back()[b] = static_cast<BYTE>(b * 13);
    work.emplace_back(size_t(a.w) * a.h * 4);
  }
  const int stride = kW * 2;
  int i = 0;
  for (auto _ : state) {
    BYTE* uyvy = frames[i++ % kFrames].data();
    for (size_t k = 0; k < s.areas.size(); ++k) {
      const Area& a = s.areas[k];
      BYTE* at = uyvy + size_t(a.y) * stride + size_t(a.x) * 2;
      libyuv::UYVYToARGB(at, stride, work[k].data(), a.w * 4, a.w, a.h);
      libyuv::ARGBBlend(pictures[k].data(), a.w * 4, work[k].data(), a.w * 4, work[k].data(), a.w * 4, a.w, a.h);
      libyuv::ARGBToUYVY(work[k].data(), a.w * 4, at, stride, a.w, a.h);
    }
    benchmark::DoNotOptimize(uyvy);
  }
}
BENCHMARK(BM_Anchor_LibyuvBlendOfTheAreas)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
