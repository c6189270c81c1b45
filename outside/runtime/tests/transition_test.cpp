// The converter's transitions through the module, as the composer calls
// them: the ends are the two frames, the crossfade and a wipe between,
// formats and GPU frames kept, unknown types refused.
#include <atlbase.h>
#include <objbase.h>

#include <cstring>

#include <gtest/gtest.h>

#include "runtime/frameaccess.h"
#include "runtime/runtimeobj.h"
#include "typelib/classes.h"
#include "typelib/frames.h"

namespace {

struct Transition : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    factory = KXFactoryGet();
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_ALL, __uuidof(IKXTransition),
                               reinterpret_cast<void**>(&transition)),
              S_OK);
  }
  void TearDown() override {
    transition.Release();
    CoUninitialize();
  }
  CComPtr<IKXFrame> Solid(eKXCC fcc, int w, int h, uint8_t value) {
    K_AV_PROPS p{};
    p.vidProps.fccType = fcc, p.vidProps.nWidth = w, p.vidProps.nHeight = fcc == eKXCC_ARGB32 ? -h : h;
    p.vidProps.dblRate = 25;
    CComPtr<IKXFrame> f;
    EXPECT_EQ(factory->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr), S_OK);
    INT cb = 0;
    BYTE* bytes = nullptr;
    f->KXVideoGetBytes(&cb, &bytes);
    std::memset(bytes, value, size_t(cb));
    if (fcc == eKXCC_UYVY) {
      for (INT i = 0; i < cb; i += 2) bytes[i] = 128;  // grey: neutral chroma
    }
    if (fcc == eKXCC_ARGB32) {
      for (INT i = 3; i < cb; i += 4) bytes[i] = 255;
    }
    return f;
  }
  static uint8_t At(IKXFrame* f, int offset) {
    INT cb = 0;
    BYTE* bytes = nullptr;
    f->KXVideoGetBytes(&cb, &bytes);
    return bytes[offset];
  }
  CComPtr<IKXFrame> Run(IKXFrame* from, IKXFrame* to, double p, const char16_t* type, const char16_t* props = u"",
                        HRESULT expected = S_OK) {
    CComPtr<IKXFrame> out;
    EXPECT_EQ(transition->KXTransitionProcess(0, from, to, p, &out, CComBSTR(type), CComBSTR(props)), expected);
    return out;
  }
  IKXFactory* factory = nullptr;
  CComPtr<IKXTransition> transition;
};

TEST_F(Transition, FadeAndMixCrossfadeBetweenExactEnds) {
  CComPtr<IKXFrame> a = Solid(eKXCC_ARGB32, 40, 22, 20), b = Solid(eKXCC_ARGB32, 40, 22, 220);
  for (const char16_t* type : {u"fade", u"mix", u"FADE"}) {
    EXPECT_EQ(At(Run(a, b, 0.0, type), 0), 20);
    EXPECT_EQ(At(Run(a, b, 1.0, type), 0), 220);
    EXPECT_NEAR(At(Run(a, b, 0.5, type), 0), 120, 1);
  }
  // An outgoing frame of another size is scaled to the incoming one's.
  CComPtr<IKXFrame> small = Solid(eKXCC_ARGB32, 10, 6, 20);
  CComPtr<IKXFrame> mixed = Run(small, b, 0.25, u"fade");
  K_AV_PROPS p{};
  mixed->KXAVPropsGet(&p, nullptr);
  EXPECT_EQ(p.vidProps.nWidth, 40);
  EXPECT_NEAR(At(mixed, 0), 70, 1);
}

TEST_F(Transition, WipesKeepTheIncomingFormatAndGpuFrames) {
  CComPtr<IKXFrame> a = Solid(eKXCC_UYVY, 64, 36, 16), b = Solid(eKXCC_UYVY, 64, 36, 200);
  CComPtr<IKXFrame> barn = Run(a, b, 0.5, u"barn", u"type=barn orientation=vertical");
  K_AV_PROPS p{};
  barn->KXAVPropsGet(&p, nullptr);
  EXPECT_EQ(p.vidProps.fccType, eKXCC_UYVY);
  // The middle columns show B, the edges A (luma at odd bytes).
  EXPECT_NEAR(At(barn, 64 + 1), 200, 2);
  EXPECT_NEAR(At(barn, 1), 16, 2);
  // Parameters in the type's parentheses.
  CComPtr<IKXFrame> in = Run(a, b, 0.5, u"barn(motion=in)");
  EXPECT_NEAR(At(in, 64 + 1), 16, 2);
  EXPECT_NEAR(At(in, 1), 200, 2);

  CComPtr<IKXFrame> ga, gb;
  ASSERT_EQ(factory->KXFrameClone(Solid(eKXCC_ARGB32, 32, 18, 10), &ga, eKFC_Reference_ForceGPU, eKXCC_Default), S_OK);
  ASSERT_EQ(factory->KXFrameClone(Solid(eKXCC_ARGB32, 32, 18, 250), &gb, eKFC_Reference_ForceGPU, eKXCC_Default), S_OK);
  CComPtr<IKXFrame> g = Run(ga, gb, 1.0, u"spiral");
  EXPECT_EQ(FrameGPUTypeGet(g), 1);
  EXPECT_EQ(At(g, 0), 250);

  Run(a, b, 0.5, u"wheel", u"", E_INVALIDARG);
  CComPtr<IKXFrame> none;
  EXPECT_EQ(transition->KXTransitionProcess(0, nullptr, b, 0.5, &none, CComBSTR(u"fade"), nullptr), E_INVALIDARG);
}

}  // namespace
