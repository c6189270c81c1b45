// The frame and object helpers: objects that are not items, frames by
// their pictures, integer properties, handle copies, the processor's rate.
#include <gtest/gtest.h>

#include <iterator>

#include <proptree/nodepath.h>
#include <runtime/clock.h>

#include "sendertest.h"
#include "transport/helpers.h"

using namespace ttest;

namespace {

TEST(TransportHelpers, ObjectsAndItems) {
  ComEnter();
  auto a = CSenderOwner::Make();
  auto b = CSenderOwner::Make();
  struct Case {
    IUnknown* x;
    IUnknown* y;
    bool same;
    bool itemsSame;
  } cases[] = {
      {a->GetUnknown(), a->GetUnknown(), true, true},
      {a->GetUnknown(), b->GetUnknown(), false, true},  // two non-items: the same for the item test
      {nullptr, nullptr, true, true},
      {a->GetUnknown(), nullptr, false, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ObjectsSameInner(c.x, c.y), c.same);
    EXPECT_EQ(ItemsSameInner(c.x, c.y), c.itemsSame);
  }
}

TEST(TransportHelpers, FramesAndProperties) {
  ComEnter();
  auto f = CSenderOwner::Frame(1);
  CComPtr<IKFrame_I> clone;
  ASSERT_EQ(FrameClone<IKFrame_I>(f, clone, eKFC_Reference, static_cast<eKXCC>(0)), S_OK);
  auto other = CSenderOwner::Frame(1);
  EXPECT_TRUE(FramesSame(f, clone, true));    // one picture by reference
  EXPECT_TRUE(FramesSame(f, clone, false));
  EXPECT_FALSE(FramesSame(f, other, true));
  EXPECT_FALSE(FramesSame(f, nullptr, true));
  EXPECT_TRUE(FramesSame(nullptr, nullptr, true));
  CComPtr<IKFrame_I> internal;
  EXPECT_EQ(FrameInternalGet(f, &internal), S_OK);

  auto o = CSenderOwner::Make();
  struct Case {
    const char16_t* value;
    int expect;
  } cases[] = {{u"12abc", 12}, {u"", 7}, {u"-3", -3}, {u"x", 0}, {nullptr, 7}};
  for (auto& c : cases) {
    if (c.value) o->Set(u"n", c.value);
    else o->PropsRemove(CComBSTR(u"n"));
    EXPECT_EQ(ObjectIntPropGet(o->GetUnknown(), u"n", 7), c.expect);
  }
}

TEST(TransportHelpers, HandleCopyAndRate) {
  CHandleHolder source(CreateEventW(nullptr, TRUE, FALSE, nullptr)), copy, none;
  HandleHolderCopy(copy, source);
  ASSERT_TRUE(copy.HandleIsValid());
  EXPECT_NE(copy.HandleGet(), source.HandleGet());
  SetEvent(copy.HandleGet());
  EXPECT_EQ(WaitForSingleObject(source.HandleGet(), 0), WAIT_OBJECT_0);  // the same event
  HandleHolderCopy(copy, none);
  EXPECT_FALSE(copy.HandleIsValid());

  UINT32 rate = 0;
  EXPECT_TRUE(CpuMHzGet(&rate, false));
  EXPECT_GT(rate, 0u);
  TscCounter record;
  PerfTimerInit(record, nullptr);
  EXPECT_STREQ(record.name, "");
  EXPECT_GT(CpuMHzProcessGet(), 0u);
}

// The converter-use test: "kxconverter.enabled" of the object's tree, or a
// GPU texture frame whatever the property says (false, absent, no tree).
TEST(TransportHelpers, ConverterUseTest) {
  ComEnter();
  CComPtr<IKFrame_I> cpu = CSenderOwner::Frame(1);
  CComPtr<IKFrame_I> gpu = CSenderOwner::Frame(2);
  CComQIPtr<IKXFrame> x(gpu);
  ASSERT_TRUE(x);
  K_AV_PROPS props{};
  x->KXAVPropsGet(&props, nullptr);
  props.vidProps.eGPUFlags = static_cast<eGPUTextureFormat>(87);
  ASSERT_EQ(x->KXAVPropsSet(&props, CComBSTR(u"override")), S_OK);
  XMLParse::XMLNodePtr on(u"props", nullptr, nullptr), off(u"props", nullptr, nullptr), absent(u"props", nullptr, nullptr);
  XMLParse::NodeAttributeBoolSet(on.Get(), u"kxconverter.enabled", true);
  XMLParse::NodeAttributeBoolSet(off.Get(), u"kxconverter.enabled", false);
  struct Case {
    XMLParse::CoXMLNode* tree;
    IUnknown* frame;
    bool expect;
  } cases[] = {{on.Get(), cpu, true},     {off.Get(), cpu, false},    {absent.Get(), cpu, false},
               {off.Get(), gpu, true},    {absent.Get(), gpu, true},  {nullptr, gpu, true},
               {nullptr, cpu, false},     {on.Get(), nullptr, true},  {absent.Get(), nullptr, false}};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ConverterUseTest(cases[i].tree, cases[i].frame), cases[i].expect) << i;
}

}  // namespace
