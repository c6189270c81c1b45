// The property bag of DirectShow filters and image transforms.
#include <atlbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "object/propertybag.h"

namespace {

TEST(PropertyBag, ValuesByNameReadInTheTypeAskedFor) {
  CComPtr<IPropertyBag> bag;
  ASSERT_EQ(PropertyBagCreate(&bag), S_OK);
  EXPECT_EQ(PropertyBagCreate(nullptr), E_POINTER);
  EXPECT_TRUE(CComQIPtr<IErrorLog>(bag));

  CComVariant sixteen(16), text(u"out");
  ASSERT_EQ(bag->Write(u"bands", &sixteen), S_OK);
  ASSERT_EQ(bag->Write(u"motion", &text), S_OK);
  EXPECT_EQ(bag->Write(nullptr, &text), E_POINTER);
  EXPECT_EQ(bag->Write(u"x", nullptr), E_POINTER);

  // As stored, and converted when a type is asked for.
  CComVariant any;
  ASSERT_EQ(bag->Read(u"bands", &any, nullptr), S_OK);
  EXPECT_EQ(any.vt, VT_I4);
  EXPECT_EQ(any.lVal, 16);
  CComVariant asText;
  asText.vt = VT_BSTR;
  asText.bstrVal = nullptr;
  ASSERT_EQ(bag->Read(u"bands", &asText, nullptr), S_OK);
  EXPECT_EQ(std::u16string(asText.bstrVal), u"16");
  CComVariant asNumber(0.0);
  EXPECT_EQ(bag->Read(u"motion", &asNumber, nullptr), E_FAIL);  // "out" is no number

  // Names are case-sensitive; a missing one is E_INVALIDARG.
  CComVariant none;
  EXPECT_EQ(bag->Read(u"Bands", &none, nullptr), E_INVALIDARG);
  EXPECT_EQ(bag->Read(nullptr, &none, nullptr), E_POINTER);

  // Writing a name again replaces its value and marks the bag changed.
  CComVariant four(4);
  ASSERT_EQ(bag->Write(u"bands", &four), S_OK);
  CComVariant back;
  ASSERT_EQ(bag->Read(u"bands", &back, nullptr), S_OK);
  EXPECT_EQ(back.lVal, 4);
  auto* own = static_cast<CCoPropertyBag*>(static_cast<IPropertyBag*>(bag));
  EXPECT_TRUE(own->Changed());
  EXPECT_EQ(std::u16string(CCoPropertyBag::ClassNameGet()), u"CCoPropertyBag");
}

}  // namespace
