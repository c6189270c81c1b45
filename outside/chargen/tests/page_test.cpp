// A page item of the character generator on the real page engine (WPE
// WebKit on llvmpipe): a local page blended at the item's box with the
// item's alpha, a call run as the page's script changing what the frames
// show, calls refused by items that are no pages, and the page let go with
// its item. Every wait has a deadline; the frame path never waits, so the
// test passes frames until the page's picture shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/chargen.h>
#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/plugins.h>

#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;  // a loaded machine starts web processes slowly

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Bgra {
  int b, g, r;
};

// An opaque grey BGRA picture of w x h, stored top-down.
CComPtr<IKXFrame> Grey(int w, int h) {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_ARGB32;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = -h;
  p.vidProps.dblRate = 25;
  std::vector<BYTE> grey(static_cast<size_t>(w) * h * 4, 100);
  for (size_t i = 3; i < grey.size(); i += 4) grey[i] = 255;
  CComPtr<IKXFrame> f;
  KXFactoryGet()->KXFrameCreateFromMem(&p, grey.data(), 0, nullptr, &f, nullptr);
  return f;
}

Bgra At(IKXFrame* f, int x, int y) {
  K_AV_PROPS p{};
  INT samples = 0;
  f->KXAVPropsGet(&p, &samples);
  INT cb = 0;
  BYTE* v = nullptr;
  f->KXVideoGetBytes(&cb, &v);
  const BYTE* q = v + (static_cast<size_t>(y) * p.vidProps.nWidth + x) * 4;
  return {q[0], q[1], q[2]};
}

bool Near(Bgra a, Bgra e) { return std::abs(a.b - e.b) <= 2 && std::abs(a.g - e.g) <= 2 && std::abs(a.r - e.r) <= 2; }

// Passes fresh frames through the character generator until `done` holds
// for one of them (or the deadline passes); the last frame out.
CComPtr<IKXFrame> PassUntil(IKPlugin* plugin, const std::function<bool(IKXFrame*)>& done) {
  CComPtr<IKXFrame> last;
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    CComPtr<IKXFrame> in = Grey(320, 180);
    CComPtr<IKFrame> input, out;
    in->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&input));
    if (plugin->OnMediaReceive(0, nullptr, input, &out) == S_OK && out) {
      last.Release();
      out->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&last));
      if (last && done(last)) return last;
    }
    std::this_thread::sleep_for(5ms);  // the next frame
  }
  return last;
}

TEST(CharGenPage, BlendedAtItsBoxAndCalledAsScript) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CComPtr<IKVCharGen> cg;
  ASSERT_EQ(CoCreateInstance(CLSID_CoKVCharGen, nullptr, CLSCTX_ALL, __uuidof(IKVCharGen),
                             reinterpret_cast<void**>(&cg)),
            S_OK);
  CComQIPtr<IKPlugin> plugin(cg);
  ASSERT_TRUE(plugin);
  const std::string dir = caldre::test::MakeTempDir("cgpage");
  const std::string page = dir + "/box.html";
  std::ofstream(page) << "<html><body style='margin:0;background:rgb(255,0,0)'></body></html>";
  CComBSTR id(u"page");
  ASSERT_EQ(cg->CGItemAdd(CComBSTR(U(page).c_str()), 40, 20, 0, 0, &id.m_str), S_OK);
  ASSERT_EQ(cg->CGItemSizeSet(id, 64, 48, 0, 0), S_OK);
  ASSERT_EQ(cg->CGItemAnchorSet(id, 5, 5), S_OK);  // top left at the top left
  ASSERT_EQ(cg->CGItemShow(id, 1, 0), S_OK);
  const Bgra grey{100, 100, 100}, red{0, 0, 255}, blue{255, 0, 0};
  CComPtr<IKXFrame> out = PassUntil(plugin, [&](IKXFrame* f) { return Near(At(f, 70, 40), red); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(Near(At(out, 70, 40), red));
  EXPECT_TRUE(Near(At(out, 40, 20), red));
  EXPECT_TRUE(Near(At(out, 103, 67), red));
  for (const auto& [x, y] : {std::pair{39, 20}, {40, 19}, {104, 40}, {70, 68}, {200, 100}})
    EXPECT_TRUE(Near(At(out, x, y), grey)) << x << "," << y;
  // A call runs as the page's script.
  CComBSTR result;
  EXPECT_EQ(cg->CGItemFlashCall(id, CComBSTR(u"document.body.style.background='rgb(0,0,255)'"), &result), S_OK);
  out = PassUntil(plugin, [&](IKXFrame* f) { return Near(At(f, 70, 40), blue); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(Near(At(out, 70, 40), blue));
  // Half alpha: half the page over the picture.
  ASSERT_EQ(cg->CGItemAlphaSet(id, 128, 0), S_OK);
  out = PassUntil(plugin, [&](IKXFrame* f) { return Near(At(f, 70, 40), {178, 50, 50}); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(Near(At(out, 70, 40), {178, 50, 50}));
  // Items that are no pages refuse calls; unknown items are no items.
  CG_TEXT_PROPS text{};
  CComBSTR t(u"x"), textId(u"text");
  text.bsTextString = t;
  ASSERT_EQ(cg->CGTextItemAdd(&text, 0, 0, 0, 0, &textId.m_str), S_OK);
  EXPECT_EQ(cg->CGItemFlashCall(textId, CComBSTR(u"f()"), &result), E_NOTIMPL);
  EXPECT_EQ(cg->CGItemFlashCall(CComBSTR(u"Page"), CComBSTR(u"f()"), &result), E_INVALIDARG);
  // Deleted, its page goes with it: frames pass unchanged.
  ASSERT_EQ(cg->CGItemDelete(id, 0), S_OK);
  ASSERT_EQ(cg->CGItemDelete(textId, 0), S_OK);
  CComPtr<IKXFrame> in = Grey(320, 180);
  CComPtr<IKFrame> input, passed;
  in->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&input));
  EXPECT_EQ(plugin->OnMediaReceive(0, nullptr, input, &passed), S_OK);
  EXPECT_EQ(passed.p, input.p) << "the frame itself, not drawn on";
  CComQIPtr<IKObject> object(cg);
  EXPECT_EQ(object->ObjectClose(), S_OK);
}

}  // namespace
