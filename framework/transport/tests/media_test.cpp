// Two media objects of the test class (activated through the manifest):
// A's sender into B's receiver; numbered pictures arrive once, in order,
// with breaks where due; B lists A once A publishes itself.
#include <gtest/gtest.h>

#include "testmedia.h"
#include "transporttest.h"

using namespace ttest;

namespace {

CComPtr<IUnknown> Media(const char16_t* name) {
  CComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(CLSID_TransportTestMedia, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  CComQIPtr<IKProps> props(object);
  if (props) props->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  CComQIPtr<IKObject> o(object);
  if (o) {
    o->ObjectNameSet(CComBSTR(name));
    o->ObjectStart(nullptr);
  }
  return object;
}

TEST(MediaObjects, SenderIntoReceiverEndToEnd) {
  ComEnter();
  ASSERT_NE(KXFactoryGet(), nullptr);
  CComPtr<IUnknown> a = Media(u"media-a"), b = Media(u"media-b");
  CComQIPtr<IKSender_I> sa(a), sb(b);
  ASSERT_TRUE(sa && sb);
  CComBSTR nameA;
  sa->SenderNameGet(&nameA);
  EXPECT_EQ(std::u16string(nameA.m_str), u"media-a");
  auto out = CRecorder::Make();
  ASSERT_EQ(sa->SenderChannelAdd(b, CComBSTR(u"a-to-b"), CComBSTR(u"rate_control=0"), nullptr), S_OK);
  ASSERT_EQ(sb->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), CComBSTR(u"rate_control=0"), nullptr), S_OK);

  CComQIPtr<IKReceiver_I> intoA(a);
  K_AV_PROPS p{};
  p.vidProps = Video();
  for (int i = 0; i < 12; ++i) {
    const int flags = i == 6 ? eKFF_Break : 0;  // a new stream starts at 6
    ASSERT_EQ(intoA->MediaReceive(CComBSTR(u"in"), nullptr, MakeFrame(p, i * 400000LL, (i + 1) * 400000LL, flags, i)),
              S_OK);
  }
  auto got = out->Calls(Received::kFrame);
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].number, i);
    EXPECT_EQ(got[i].flags & 1, (i == 0 || i == 6) ? 1 : 0) << i;
  }
  EXPECT_EQ(got[0].sender, b.p);

  // A publishes itself: B lists it by its name.
  CComQIPtr<IKSenders> list(b);
  INT count = 0;
  EXPECT_EQ(list->SendersGetCount(&count), S_FALSE);
  ASSERT_EQ(sa->SenderExternalAccessSet(1), S_OK);
  ASSERT_EQ(list->SendersGetCount(&count), S_OK);
  CComBSTR listed;
  list->SendersGetByIndex(0, &listed, nullptr, nullptr);
  EXPECT_EQ(std::u16string(listed.m_str), u"media-a");
  CComQIPtr<IKObject>(a)->ObjectClose();
  CComQIPtr<IKObject>(b)->ObjectClose();
  EXPECT_EQ(list->SendersGetCount(&count), S_FALSE);
}

}  // namespace
