// Frame helpers: side-data objects and GPU textures through fakes.
#include <gtest/gtest.h>

#include <string>

#include "proptree/framehelpers.h"

using namespace XMLParse;

namespace {

// A source with side data and a GPU picture.
class Source : public IKXSideData, public IKXFrameGPU {
 public:
  std::u16string asked = u"(none)";
  IUnknown* object = nullptr;
  HRESULT textureResult = S_OK;
  long refs = 1;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IKXSideData))) {
      *out = static_cast<IKXSideData*>(this);
    } else if (IsEqualGUID(iid, __uuidof(IKXFrameGPU))) {
      *out = static_cast<IKXFrameGPU*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

  STDMETHODIMP KXDataGetByIndex(INT, BSTR*, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP KXDataGet(BSTR, INT*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP KXDataSet(BSTR, INT, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP KXObjGetByIndex(INT, BSTR*, IUnknown**, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP KXObjGet(BSTR name, IUnknown** out, BOOL) override {
    asked = name ? std::u16string(name) : u"(null)";
    *out = object;
    if (object) object->AddRef();
    return S_OK;
  }
  STDMETHODIMP KXObjSet(BSTR, IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP KXStrGetByIndex(INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP KXStrGet(BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP KXStrSet(BSTR, BSTR) override { return E_NOTIMPL; }

  STDMETHODIMP KXVideoGetTexture(INT, IUnknown** texture, BSTR) override {
    if (textureResult != S_OK) return textureResult;
    *texture = static_cast<IKXSideData*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP KXVideoLock(eKXLockType, eKXCC, K_VID_PROPS*, KX_VID_PTR*, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXVideoUnlock() override { return E_NOTIMPL; }
  STDMETHODIMP KXVideoWaitExecution(BSTR) override { return E_NOTIMPL; }
};

TEST(FrameHelpers, SideDataObjects) {
  Source s;
  Source held;
  IKXFrameGPU* gpu = nullptr;
  EXPECT_EQ(SideDataObjectGet(static_cast<IKXSideData*>(&s), nullptr, &gpu, false), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(s.asked, u"");
  s.object = static_cast<IKXSideData*>(&held);
  EXPECT_EQ(SideDataObjectGet(static_cast<IKXSideData*>(&s), u"d3d11device", &gpu, true), S_OK);
  EXPECT_EQ(s.asked, u"d3d11device");
  EXPECT_EQ(gpu, static_cast<IKXFrameGPU*>(&held));
  gpu->Release();
  IKXFrame* frame = nullptr;
  EXPECT_EQ(SideDataObjectGet(static_cast<IKXSideData*>(&s), u"x", &frame, false), E_NOINTERFACE);
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(held.refs, 1);  // every reference given back
  EXPECT_EQ(s.refs, 1);
}

TEST(FrameHelpers, Textures) {
  Source s;
  IUnknown* texture = nullptr;
  EXPECT_EQ(FrameTextureGet(0, static_cast<IKXSideData*>(&s), &texture, u"dx11texture=true"), S_OK);
  ASSERT_NE(texture, nullptr);
  texture->Release();
  EXPECT_EQ(FrameTextureGet<IUnknown>(0, static_cast<IKXSideData*>(&s), nullptr, nullptr), S_OK);
  s.textureResult = S_FALSE;
  EXPECT_EQ(FrameTextureGet(1, static_cast<IKXSideData*>(&s), &texture, nullptr), HRESULT_FROM_WIN32(ERROR_EMPTY));
  EXPECT_EQ(s.refs, 1);
  EXPECT_EQ(FrameTextureGet<IUnknown>(0, nullptr, &texture, nullptr), E_NOINTERFACE);
}

}  // namespace
