// The templates in a process without a runtime object: "runtime::" names
// stay on the own tree, reads of the runtime's properties give their
// defaults, usage records go nowhere, frame copies fail cleanly and queued
// frames travel as given.
#include <gtest/gtest.h>

#include "objtest.h"

#include "object/usage.h"

using namespace objtest;

namespace {

TEST(NoRuntime, RuntimeNamesStayOnTheOwnTree) {
  ASSERT_EQ(ObjectRuntimeGet(), nullptr);
  auto obj = CTestObject::Make();
  EXPECT_EQ(Set(obj, "Runtime::gpu_pipeline", "1"), S_OK);
  EXPECT_EQ(GetText(obj, "runtime::gpu_pipeline"), "1");
  EXPECT_EQ(GetText(obj, "Runtime::gpu_pipeline"), "1");
  EXPECT_TRUE(obj->PropsNodeFind(u"runtime"));  // stored below a node "runtime"
  EXPECT_EQ(Set(obj, "runtime", "a=1"), S_OK);  // the bare word is an own property here
  EXPECT_EQ(GetText(obj, "runtime"), "a=1");
}

TEST(NoRuntime, RuntimeReadsGiveDefaults) {
  CComBSTR value;
  EXPECT_EQ(ObjectPropGet(nullptr, u"gpu_pipeline", &value), E_POINTER);
  EXPECT_EQ(ObjectPropSet(nullptr, u"gpu_pipeline", u"1"), E_POINTER);
  EXPECT_EQ(ObjectPropBoolGet(nullptr, u"gpu_pipeline", 7), 7);
  int supported = 5;
  EXPECT_FALSE(GpuPipelineEnabled(&supported));
  EXPECT_EQ(supported, 0);
  EXPECT_EQ(UsageEventPost(u"composer_created", nullptr, u"Feature", nullptr, nullptr, false), E_NOINTERFACE);
}

TEST(NoRuntime, FramesWithoutTheFactory) {
  auto obj = CTestObject::Make();
  ASSERT_EQ(obj->ObjectStart(nullptr), S_OK);
  auto sink = CTestSink::Make(true);
  CComQIPtr<IConnectionPointContainer> container(Unk(obj));
  CComPtr<IConnectionPoint> point;
  container->FindConnectionPoint(__uuidof(IKEvents), &point);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(Unk(sink), &cookie), S_OK);
  auto frame = CFakeFrame::Make(9);
  obj->ObjectFrameFire(u"c", Unk(frame), false, false);  // the clone fails: the frame goes as given
  ASSERT_TRUE(sink->calls.WaitFor(1));
  EXPECT_EQ(sink->Log()[0].frameId, 9);
  CComPtr<IKFrame> got;
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0")), CO_E_CLASS_CREATE_FAILED);
  EXPECT_EQ(obj->ObjectFrameGet(&got, CComBSTR(u"max_wait=0 direct=1")), S_OK);  // the slot kept it
  obj->ObjectClose();
}

}  // namespace
