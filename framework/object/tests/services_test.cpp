// Small services other subsystems call by name.
#include <gtest/gtest.h>

#include "objtest.h"

#include "object/services.h"

using namespace objtest;

namespace {

TEST(Services, PathNormalize) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"a\\b\\..\\c", "a/c"},        {"../x/../y", "../y"},
      {"/../x", "/x"},             {"C:\\dir\\.\\f.png", "C:/dir/f.png"}, {"http://h/a/../b", "http://h/b"},
      {"", ""},                    {"//server/share/../x", "//server/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(N(PathNormalize(U(c.in))), c.out) << c.in;
}

TEST(Services, NodePathResolveAlongTheAncestors) {
  XMLNodePtr root(u"scene", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(root.Get(), u"src", u"/media/show/scene.xml");
  XMLNodePtr group = XMLParse::NodeByPathGet(root.Get(), u"group::item", nullptr, true);
  XMLNodePtr middle = XMLParse::NodeByPathGet(root.Get(), u"group", nullptr, false);
  XMLParse::NodeAttributeStringSet(middle.Get(), u"src", u"relative/only.xml");  // not absolute: passed over
  std::u16string path = u"../pics/./a.png";
  NodePathResolve(path, group.Get(), u"src", nullptr);
  EXPECT_EQ(N(path), "/media/pics/a.png");
  std::u16string absolute = u"/x/../y.png";
  NodePathResolve(absolute, group.Get(), u"src", nullptr);
  EXPECT_EQ(N(absolute), "/y.png");
  XMLNodePtr lonely(u"e", nullptr, nullptr);
  XMLNodePtr extra(u"x", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(extra.Get(), u"src", u"/base/doc.xml");
  std::u16string viaExtra = u"f.png";
  NodePathResolve(viaExtra, lonely.Get(), u"src", extra.Get());
  EXPECT_EQ(N(viaExtra), "/base/f.png");
}

TEST(Services, SideDataAndFramesThroughTheRuntime) {
  FakeRuntimeInstall();
  FakeRuntime()->Reset();
  auto held = CTestObject::Make();
  FakeRuntime()->KXObjSet(CComBSTR(u"d3d11device"), Unk(held));
  FakeRuntime()->KXStrSet(CComBSTR(u"__kserver_path_"), CComBSTR(u"/opt/KServer.exe"));
  CComPtr<IKObject> object;
  EXPECT_EQ(StoreObjectQuery(nullptr, u"d3d11device", false, __uuidof(IKObject), reinterpret_cast<void**>(&object)), S_OK);
  EXPECT_TRUE(object.IsEqualObject(Unk(held)));
  CComPtr<IUnknown> none;
  EXPECT_EQ(StoreObjectQuery(nullptr, u"absent", false, IID_IUnknown, reinterpret_cast<void**>(&none)),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(StoreObjectQuery(Unk(held), u"x", false, IID_IUnknown, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(N(StoreStringGet(nullptr, u"__kserver_path_").m_str), "/opt/KServer.exe");
  EXPECT_EQ(StoreStringGet(Unk(held), u"__kserver_path_").m_str, nullptr);
  // Clones through the runtime into a holder.
  auto frame = CFakeFrame::Make(3);
  CComPtr<ITestFrame_I> clone;
  EXPECT_EQ(FrameCloneByFactory(Unk(frame), clone, eKFC_Full, eKXCC_UYVY), S_OK);
  ASSERT_TRUE(clone);
  EXPECT_EQ(FakeRuntime()->Clones().back().type, eKFC_Full);
  // A frame's own clone replaces the holder's frame.
  CComPtr<IKXFrame> holder;
  frame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&holder));
  EXPECT_EQ(FrameHolderClone(holder, eKFC_Audio), S_OK);
  EXPECT_EQ(FrameIdOf(holder), 503);
  CComPtr<IKFrame> asFrame;
  EXPECT_EQ(FrameToIKFrame(holder, &asFrame), S_OK);
  // The runtime answers the frame makers' failures unchanged.
  CComPtr<IKXFrame> made;
  EXPECT_EQ(FrameCreate(100, &made), E_NOTIMPL);
  EXPECT_EQ(ImageToFrame(u"/a.png", &made, nullptr), E_NOTIMPL);
  // Floats from a property.
  std::vector<float> floats;
  auto obj = CTestObject::Make();
  Set(obj, "gpu.rgb_transform_matrix", "1, 0.5;-2");
  EXPECT_EQ(ObjectPropFloatListGet(Unk(obj), u"gpu.rgb_transform_matrix", floats), S_OK);
  EXPECT_EQ(floats, (std::vector<float>{1.0f, 0.5f, -2.0f}));
  EXPECT_EQ(ObjectPropFloatListGet(Unk(obj), u"absent", floats), E_INVALIDARG);
}

TEST(Services, OpenCountOfFileObjects) {
  FakeRuntimeInstall();
  LONG a = 0, b = 0;
  EXPECT_EQ(ObjectOpenCountChange(a, true, u"kfile"), 1);
  EXPECT_EQ(ObjectOpenCountChange(a, true, u"kfile"), -1);  // already open: no change
  EXPECT_EQ(ObjectOpenCountChange(b, true, u"kfile"), 2);
  EXPECT_EQ(ObjectPropIntGet(nullptr, u"kfile.open", 0), 2);
  EXPECT_EQ(ObjectOpenCountChange(a, false, u"kfile"), 1);
  EXPECT_EQ(ObjectOpenCountChange(a, false, u"kfile"), -1);
  EXPECT_EQ(ObjectPropIntGet(nullptr, u"kfile.open", 0), 1);
}

TEST(Services, HoldersMarksAndMaps) {
  FakeRuntimeInstall();
  CAutoObj<IUnknown> empty;
  CComPtr<IKDeckControl> deck;
  EXPECT_EQ(ItemInnerDeckControlGet(empty, &deck), E_UNEXPECTED);
  auto obj = CTestObject::Make();
  CAutoObj<IUnknown> inner(Unk(obj));
  EXPECT_EQ(ItemInnerDeckControlGet(inner, &deck), E_NOINTERFACE);
  // Reading a mark name marks the object and answers like any absent name.
  EXPECT_EQ(obj->PropsMarkGet(), 0);
  std::string v;
  EXPECT_EQ(Get(obj, N(kPropsMarkName2).c_str(), &v), S_FALSE);
  EXPECT_EQ(obj->PropsMarkGet(), 2);
  Get(obj, N(kPropsMarkName3).c_str(), &v);
  EXPECT_EQ(obj->PropsMarkGet(), 3);
  NameMap<int> map(true);
  map.NamedMapAdd(u"a", 1);
  NameMapArraysClear(map);
  EXPECT_EQ(map.NamedMapGetSize(), 0);
  EXPECT_FALSE(EventConnectionsAny(*obj));
  EXPECT_EQ(SinkSlotGet(*obj, 0, 1), nullptr);
}

}  // namespace
