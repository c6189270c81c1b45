// A program whose manifest lies beside it: classes are created by class
// identifier with nothing activated and nothing registered.
#include <atlbase.h>
#include <caldrecom.h>

#include <gtest/gtest.h>

#include "comtest_itf.h"

namespace {

TEST(DefaultManifest, TheExecutablesManifestIsInEffect) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_NE(caldre::com::DefaultManifestPath().find(u"com_default_manifest_test.manifest"), std::u16string::npos);
  HANDLE current = reinterpret_cast<HANDLE>(1);
  ASSERT_TRUE(GetCurrentActCtx(&current));
  EXPECT_EQ(current, nullptr);  // nothing activated

  CComPtr<ITestWidget> widget;
  ASSERT_EQ(widget.CoCreateInstance(CLSID_TestWidget), S_OK);
  LONG sum = 0;
  widget->Add(3, 4, &sum);
  EXPECT_EQ(sum, 7);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Caldre.TestWidget.1", &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestWidget));
  // A class the manifest does not list, and nothing registered.
  CComPtr<ITestCounter> counter;
  EXPECT_EQ(counter.CoCreateInstance(CLSID_TestCounter), REGDB_E_CLASSNOTREG);
  widget.Release();
  CoUninitialize();
}

}  // namespace
