// Our headers beside the C library's, in either order, and the declarations
// of property bags and class information.
#include <atlbase.h>
#include <atlcom.h>
#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "com_headers_parts.h"

namespace {

TEST(HeaderOrder, EitherOrderCompilesAndMeansTheSame) {
  const HeaderProbe probes[] = {ProbeSystemHeadersFirst(), ProbeSystemHeadersLast()};
  for (const HeaderProbe& p : probes) {
    EXPECT_EQ(p.lockExclusive, 2);
    EXPECT_EQ(p.varcmpEqual, 1);
    EXPECT_EQ(p.rotKeepAlive, 1u);
    EXPECT_EQ(p.avProps, 2144u);
    EXPECT_EQ(p.statstg, sizeof(STATSTG));
    EXPECT_EQ(p.openFlags, O_RDWR | O_CREAT);
    EXPECT_TRUE(p.iidStream);
  }
}

std::u16string Text(REFGUID g) {
  OLECHAR buf[CHARS_IN_GUID];
  return StringFromGUID2(g, buf, CHARS_IN_GUID) ? std::u16string(buf) : std::u16string();
}

// The identifiers are those every COM implementation uses for these
// interfaces.
TEST(Declarations, WellKnownIdentifiers) {
  struct Case {
    const char* name;
    GUID iid;
    const GUID* exported;
    const char16_t* text;
  } cases[] = {
      {"IPropertyBag", __uuidof(IPropertyBag), &IID_IPropertyBag, u"{55272A00-42CB-11CE-8135-00AA004BB851}"},
      {"IErrorLog", __uuidof(IErrorLog), &IID_IErrorLog, u"{3127CA40-446E-11CE-8135-00AA004BB851}"},
      {"IProvideClassInfo", __uuidof(IProvideClassInfo), &IID_IProvideClassInfo,
       u"{B196B283-BAB4-101A-B69C-00AA00341D07}"},
      {"IConnectionPointContainer", __uuidof(IConnectionPointContainer), &IID_IConnectionPointContainer,
       u"{B196B284-BAB4-101A-B69C-00AA00341D07}"},
      {"IPersistStream", __uuidof(IPersistStream), &IID_IPersistStream, u"{00000109-0000-0000-C000-000000000046}"},
      {"IMarshal", __uuidof(IMarshal), &IID_IMarshal, u"{00000003-0000-0000-C000-000000000046}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.iid), c.text) << c.name;
    EXPECT_TRUE(IsEqualGUID(c.iid, *c.exported)) << c.name;
  }
}

// {3E0C2B61-8F4D-4A57-9B21-6C3D7E8F9A10}
constexpr CLSID kClsidInfoSample = {0x3E0C2B61, 0x8F4D, 0x4A57, {0x9B, 0x21, 0x6C, 0x3D, 0x7E, 0x8F, 0x9A, 0x10}};
// {7A1D4E92-5C38-4B6F-8E07-2F9A1B3C4D5E}
constexpr GUID kLibidInfoSample = {0x7A1D4E92, 0x5C38, 0x4B6F, {0x8E, 0x07, 0x2F, 0x9A, 0x1B, 0x3C, 0x4D, 0x5E}};

class ATL_NO_VTABLE CInfoSample : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CInfoSample, &kClsidInfoSample>,
                                  public IProvideClassInfoImpl<&kClsidInfoSample, &kLibidInfoSample> {
 public:
  BEGIN_COM_MAP(CInfoSample)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  END_COM_MAP()
};

// Without a loadable type library the class information cannot be given;
// the answer says so instead of handing out something half made.
TEST(Declarations, ClassInformationWithoutALoadableLibrary) {
  CComPtr<IProvideClassInfo> info;
  ASSERT_EQ(CInfoSample::CreateInstance(&info), S_OK);
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(info.p);  // anything but null
  EXPECT_EQ(info->GetClassInfo(&ti), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(ti, nullptr);
}

}  // namespace
