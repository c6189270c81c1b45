// Identifiers as text, BSTR, VARIANT, dispatch parameters, task memory and
// apartment membership.
#include <atlbase.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr GUID kSample = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

std::u16string Str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// A plain object that counts its references, optionally answering IDispatch.
class Counted final : public IDispatch {
 public:
  explicit Counted(bool dispatch) : dispatch_(dispatch) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (dispatch_ && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  ULONG refs = 1;

 private:
  bool dispatch_;
};

TEST(GuidText, FormatsUpperCaseWithBraces) {
  OLECHAR buf[CHARS_IN_GUID];
  EXPECT_EQ(StringFromGUID2(kSample, buf, CHARS_IN_GUID), 39);
  EXPECT_EQ(std::u16string(buf), u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  OLECHAR small[38];
  EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);

  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
  GUID back{};
  EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(back, kSample));
  CoTaskMemFree(text);
  ASSERT_EQ(StringFromIID(kSample, &text), S_OK);
  EXPECT_EQ(IIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(back, kSample));
  CoTaskMemFree(text);
}

TEST(GuidText, ParsingIsStrict) {
  struct Case {
    const char16_t* text;
    bool valid;
  } cases[] = {
      {u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", true},   // lower case is accepted
      {u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false},    // braces are required
      {u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false},   // unclosed
      {u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x", false}, // trailing text
      {u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}", false},  // not hexadecimal
      {u"{0A1B2C3D-4E5F-6071-829-3A4B5C6D7E8F9}", false},  // dash misplaced
      {u"{ 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}", false},  // space
      {u"", false},
      {u"Caldre.TestWidget", false},
  };
  for (const Case& c : cases) {
    CLSID clsid = kSample;
    EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.valid ? S_OK : CO_E_CLASSSTRING) << caldre::com::Utf16ToUtf8(c.text);
    if (c.valid) {
      EXPECT_TRUE(IsEqualGUID(clsid, kSample));
    }
    IID iid = kSample;
    EXPECT_EQ(IIDFromString(c.text, &iid), c.valid ? S_OK : E_INVALIDARG);
  }
  CLSID clsid = kSample;
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, GUID_NULL));
  EXPECT_EQ(CLSIDFromString(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", nullptr), E_INVALIDARG);
}

// Name-based identifiers: the hash's bytes in network order, with the
// version and variant bits forced whatever the hash held there.
TEST(GuidText, NameBasedFromHash) {
  struct Case {
    uint8_t hash[16];
    unsigned version;
    const char16_t* text;
  } cases[] = {
      // MD5 of the DNS namespace followed by "python.org": RFC 4122's version 3.
      {{0x6F, 0xA4, 0x59, 0xEA, 0xEE, 0x8A, 0x1C, 0xA4, 0x49, 0x4E, 0xDB, 0x77, 0xE1, 0x60, 0x35, 0x5E}, 3,
       u"{6FA459EA-EE8A-3CA4-894E-DB77E160355E}"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 3,
       u"{FFFFFFFF-FFFF-3FFF-BFFF-FFFFFFFFFFFF}"},
      {{0}, 5, u"{00000000-0000-5000-8000-000000000000}"},
  };
  for (const Case& c : cases) {
    GUID g = kSample;
    caldre::com::UuidFromHash(&g, c.hash, c.version);
    EXPECT_EQ(caldre::com::GuidToString(g), c.text) << caldre::com::Utf16ToUtf8(c.text);
    EXPECT_EQ(g.Data3 >> 12, c.version);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
  }
  caldre::com::UuidFromHash(nullptr, cases[0].hash, 3);  // nothing to write: no crash
}

uint32_t Prefix(BSTR b) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(b) - 4, 4);
  return n;
}

TEST(Bstr, LengthPrefixTerminatorAndNull) {
  BSTR b = SysAllocString(u"caldre");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Prefix(b), 12u);
  EXPECT_EQ(SysStringLen(b), 6u);
  EXPECT_EQ(SysStringByteLen(b), 12u);
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  SysFreeString(b);

  // A null BSTR is the empty string.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);

  // Embedded zeros count; a null source gives zeroed text of that length.
  BSTR z = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[2], u'b');
  SysFreeString(z);
  BSTR blank = SysAllocStringLen(nullptr, 5);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(blank[i], 0);
  SysFreeString(blank);

  // An odd byte length still ends with a zero byte and a zero character.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(odd), "abc"), 0);
  EXPECT_EQ(odd[2], 0);
  SysFreeString(odd);
}

TEST(Bstr, LengthsBeyondThirtyTwoBitsAreRefused) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  BSTR keep = SysAllocString(u"keep");
  EXPECT_FALSE(SysReAllocStringLen(&keep, nullptr, 0x80000000u));
  EXPECT_EQ(Str(keep), u"keep");  // unchanged on failure
  SysFreeString(keep);
}

TEST(Bstr, ReallocationMayReadFromItself) {
  BSTR b = SysAllocString(u"abcdef");
  ASSERT_TRUE(SysReAllocString(&b, b + 2));
  EXPECT_EQ(Str(b), u"cdef");
  // Growing a string from itself keeps its text and zeroes the rest.
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 8));
  EXPECT_EQ(SysStringLen(b), 8u);
  EXPECT_EQ(std::u16string(b, 4), u"cdef");
  EXPECT_EQ(b[4], 0);
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
  EXPECT_EQ(Str(b), u"cd");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

// VariantChangeType among the supported types, as OLE Automation converts.
TEST(Variant, ChangeTypeTable) {
  auto i4 = [](LONG v) { return CComVariant(v); };
  auto r8 = [](double v) { return CComVariant(v); };
  auto str = [](const char16_t* s) { return CComVariant(s); };
  auto boolean = [](bool v) { return CComVariant(v); };
  CComVariant empty;
  CComVariant null;
  null.vt = VT_NULL;
  struct Case {
    const char* what;
    CComVariant from;
    VARTYPE to;
    USHORT flags;
    HRESULT hr;
    CComVariant expect;
  } cases[] = {
      {"I4 -> BSTR", i4(42), VT_BSTR, 0, S_OK, str(u"42")},
      {"R8 1.5 -> I4 rounds to even", r8(1.5), VT_I4, 0, S_OK, i4(2)},
      {"R8 2.5 -> I4 rounds to even", r8(2.5), VT_I4, 0, S_OK, i4(2)},
      {"R8 -2.5 -> I4 rounds to even", r8(-2.5), VT_I4, 0, S_OK, i4(-2)},
      {"R8 3e9 -> I4 overflows", r8(3e9), VT_I4, 0, DISP_E_OVERFLOW, {}},
      {"R8 -> UI8 negative overflows", r8(-1.0), VT_UI8, 0, DISP_E_OVERFLOW, {}},
      {"R8 0.1 -> BSTR", r8(0.1), VT_BSTR, 0, S_OK, str(u"0.1")},
      {"BSTR with spaces -> I4", str(u" 123 "), VT_I4, 0, S_OK, i4(123)},
      {"BSTR 1.5 -> I4", str(u"1.5"), VT_I4, 0, S_OK, i4(2)},
      {"BSTR garbage -> I4", str(u"12abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
      {"BSTR +-1 -> I4", str(u"+-1"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
      {"empty BSTR -> I4", str(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
      {"BSTR -> I8 exact", str(u"9223372036854775807"), VT_I8, 0, S_OK, CComVariant(LONGLONG{INT64_MAX})},
      {"BSTR -> UI8 exact", str(u"18446744073709551615"), VT_UI8, 0, S_OK, CComVariant(ULONGLONG{UINT64_MAX})},
      {"BSTR -> I8 too big", str(u"9223372036854775808"), VT_I8, 0, DISP_E_OVERFLOW, {}},
      {"BSTR -1 -> UI4", str(u"-1"), VT_UI4, 0, DISP_E_OVERFLOW, {}},
      {"BSTR True -> BOOL", str(u"True"), VT_BOOL, 0, S_OK, boolean(true)},
      {"BSTR false -> BOOL", str(u"false"), VT_BOOL, 0, S_OK, boolean(false)},
      {"BSTR 0 -> BOOL", str(u"0"), VT_BOOL, 0, S_OK, boolean(false)},
      {"BSTR maybe -> BOOL", str(u"maybe"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, {}},
      {"BOOL -> BSTR numeric", boolean(true), VT_BSTR, 0, S_OK, str(u"-1")},
      {"BOOL -> BSTR words", boolean(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, str(u"True")},
      {"BOOL -> I4", boolean(true), VT_I4, 0, S_OK, i4(-1)},
      {"I4 -> BOOL", i4(7), VT_BOOL, 0, S_OK, boolean(true)},
      {"EMPTY -> I4", empty, VT_I4, 0, S_OK, i4(0)},
      {"EMPTY -> BSTR", empty, VT_BSTR, 0, S_OK, str(u"")},
      {"NULL -> I4", null, VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
      {"I4 -> UNKNOWN", i4(1), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, {}},
      {"UI8 -> I8 overflows", CComVariant(ULONGLONG{UINT64_MAX}), VT_I8, 0, DISP_E_OVERFLOW, {}},
      {"I4 -> EMPTY", i4(5), VT_EMPTY, 0, S_OK, empty},
      {"I4 -> byref", i4(5), VT_BYREF | VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
  };
  for (Case& c : cases) {
    CComVariant out;
    EXPECT_EQ(VariantChangeType(&out, &c.from, c.flags, c.to), c.hr) << c.what;
    if (c.hr == S_OK) {
      EXPECT_TRUE(out == c.expect) << c.what;
      if (c.to == VT_BSTR) {
        EXPECT_NE(out.bstrVal, nullptr) << c.what;
      }
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY) << c.what << ": the destination is untouched on failure";
    }
  }
}

TEST(Variant, ByReferenceSourcesAreDereferenced) {
  LONG n = 7;
  VARIANT ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &n;
  CComVariant out;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Str(out.bstrVal), u"7");

  CComBSTR text(u"by ref");
  BSTR held = text.m_str;
  VARIANT sref;
  sref.vt = VT_BYREF | VT_BSTR;
  sref.pbstrVal = &held;
  CComVariant copy;
  ASSERT_EQ(VariantCopyInd(&copy, &sref), S_OK);
  EXPECT_EQ(copy.vt, VT_BSTR);
  EXPECT_EQ(Str(copy.bstrVal), u"by ref");
  EXPECT_NE(copy.bstrVal, held);

  VARIANT arr;
  arr.vt = VT_ARRAY | VT_I4;
  arr.parray = nullptr;
  EXPECT_EQ(VariantChangeType(&out, &arr, 0, VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&arr), DISP_E_BADVARTYPE);
}

TEST(Variant, OwnershipOfStringsAndInterfaces) {
  Counted object(false);
  {
    CComVariant a(static_cast<IUnknown*>(&object));
    EXPECT_EQ(object.refs, 2u);
    CComVariant b;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(object.refs, 3u);
    // IUnknown -> IDispatch asks the object; this one has no IDispatch.
    CComVariant d;
    EXPECT_EQ(VariantChangeType(&d, &a, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(object.refs, 3u);
  }
  EXPECT_EQ(object.refs, 1u);

  Counted dispatch(true);
  {
    CComVariant a(static_cast<IUnknown*>(&dispatch));
    CComVariant d;
    ASSERT_EQ(VariantChangeType(&d, &a, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(d.vt, VT_DISPATCH);
    EXPECT_EQ(dispatch.refs, 3u);
  }
  EXPECT_EQ(dispatch.refs, 1u);

  // Strings are copied, and converting in place frees the old value (the
  // sanitizer build would report a leak).
  CComVariant s(u"12");
  CComVariant t;
  ASSERT_EQ(VariantCopy(&t, &s), S_OK);
  EXPECT_NE(t.bstrVal, s.bstrVal);
  EXPECT_TRUE(t == s);
  ASSERT_EQ(VariantChangeType(&t, &t, 0, VT_I4), S_OK);
  EXPECT_EQ(t.vt, VT_I4);
  EXPECT_EQ(t.lVal, 12);
  EXPECT_EQ(VariantCopy(&t, &t), S_OK);
}

TEST(Variant, DispGetParamReadsArgumentsInReverseOrder) {
  // A call f("chan", 5, obj): rgvarg holds obj, 5, "chan".
  Counted object(false);
  CComVariant args[3];
  args[0] = static_cast<IUnknown*>(&object);
  args[1] = 5;
  args[2] = u"chan";
  DISPPARAMS params{args, nullptr, 3, 0};
  CComVariant v;
  ASSERT_EQ(DispGetParam(&params, 0, VT_BSTR, &v, nullptr), S_OK);
  EXPECT_EQ(Str(v.bstrVal), u"chan");
  v.Clear();
  ASSERT_EQ(DispGetParam(&params, 1, VT_BSTR, &v, nullptr), S_OK);  // converted
  EXPECT_EQ(Str(v.bstrVal), u"5");
  v.Clear();
  ASSERT_EQ(DispGetParam(&params, 2, VT_UNKNOWN, &v, nullptr), S_OK);
  EXPECT_EQ(v.punkVal, static_cast<IUnknown*>(&object));
  v.Clear();
  EXPECT_EQ(DispGetParam(&params, 3, VT_I4, &v, nullptr), DISP_E_PARAMNOTFOUND);
  UINT argErr = 99;
  EXPECT_EQ(DispGetParam(&params, 0, VT_I4, &v, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 2u);

  // A named argument whose identifier is the position wins.
  CComVariant named[2];
  named[0] = 9;  // named, DISPID 0
  named[1] = 1;  // positional
  DISPID ids[] = {0};
  DISPPARAMS withNames{named, ids, 2, 1};
  ASSERT_EQ(DispGetParam(&withNames, 0, VT_I4, &v, nullptr), S_OK);
  EXPECT_EQ(v.lVal, 9);
}

TEST(TaskMemory, IsTheCHeap) {
  void* p = CoTaskMemAlloc(0);
  EXPECT_NE(p, nullptr);
  p = CoTaskMemRealloc(p, 64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 64);
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // frees
  void* q = CoTaskMemRealloc(nullptr, 16);
  ASSERT_NE(q, nullptr);
  CoTaskMemFree(q);
  // Memory from malloc (as other platform services hand out) goes back here.
  CoTaskMemFree(std::malloc(32));
  CoTaskMemFree(nullptr);
}

TEST(Apartment, CallsAreCountedPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // A single-threaded apartment is not offered: the thread stays in the
  // multithreaded one.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  std::thread other([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
  other.join();
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // one too many: ignored
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();

  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
}

// Creation needs a member of the apartment somewhere in the process; once
// one thread has joined, every thread may create (the implicit apartment).
TEST(Apartment, ActivationNeedsTheApartment) {
  const CLSID unknown = {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  IUnknown* p = nullptr;
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            CO_E_NOTINITIALIZED);
  std::promise<void> joined, done;
  std::thread member([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    joined.set_value();
    done.get_future().wait();
    CoUninitialize();
  });
  joined.get_future().wait();
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, 0, IID_IUnknown, reinterpret_cast<void**>(&p)), E_INVALIDARG);
  done.set_value();
  member.join();
}

}  // namespace
