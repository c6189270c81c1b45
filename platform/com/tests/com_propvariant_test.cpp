// PropVariantClear frees what each kind of value owns (the address
// sanitizer sees a leak or a double free) and leaves VT_EMPTY.
#include <gtest/gtest.h>

#include <atomic>

#include <oleauto.h>
#include <propsys.h>

namespace {

struct Counted final : IUnknown {
  std::atomic<ULONG> refs{1};
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(PropVariant, ClearFreesWhatTheValueOwns) {
  Counted unknown;
  struct Case {
    const char* what;
    void (*fill)(PROPVARIANT*, Counted*);
  } cases[] = {
      {"empty", [](PROPVARIANT* v, Counted*) { v->vt = VT_EMPTY; }},
      {"integer", [](PROPVARIANT* v, Counted*) { v->vt = VT_I4, v->lVal = -5; }},
      {"double", [](PROPVARIANT* v, Counted*) { v->vt = VT_R8, v->dblVal = 1.5; }},
      {"text", [](PROPVARIANT* v, Counted*) {
         v->vt = VT_LPWSTR;
         v->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(8));
       }},
      {"narrow text", [](PROPVARIANT* v, Counted*) {
         v->vt = VT_LPSTR;
         v->pszVal = static_cast<LPSTR>(CoTaskMemAlloc(8));
       }},
      {"BSTR", [](PROPVARIANT* v, Counted*) { v->vt = VT_BSTR, v->bstrVal = SysAllocString(u"name"); }},
      {"blob", [](PROPVARIANT* v, Counted*) {
         v->vt = VT_BLOB;
         v->blob.cbSize = 16;
         v->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(16));
       }},
      {"identifier", [](PROPVARIANT* v, Counted*) {
         v->vt = VT_CLSID;
         v->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
       }},
      {"interface", [](PROPVARIANT* v, Counted* u) {
         v->vt = VT_UNKNOWN;
         u->AddRef();
         v->punkVal = u;
       }},
  };
  for (const auto& c : cases) {
    PROPVARIANT v;
    PropVariantInit(&v);
    c.fill(&v, &unknown);
    EXPECT_EQ(PropVariantClear(&v), S_OK) << c.what;
    EXPECT_EQ(v.vt, VT_EMPTY) << c.what;
  }
  EXPECT_EQ(unknown.refs.load(), 1u);
  EXPECT_EQ(PropVariantClear(nullptr), S_OK);

  PROPVARIANT array;
  PropVariantInit(&array);
  array.vt = VT_ARRAY | VT_I4;
  EXPECT_EQ(PropVariantClear(&array), DISP_E_BADVARTYPE);
  EXPECT_EQ(array.vt, VT_ARRAY | VT_I4) << "unchanged";
}

}  // namespace
