// Scenes and elements through the composer module: the scene list with its
// IDs, defaults and activation, and the element operations' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <proptree/schema.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <typelib/composer.h>
#include <typelib/objects.h>

#include "scenes/element.h"

namespace {

std::u16string S(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
std::string N(const OLECHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

class ScenesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKScenes),
                               reinterpret_cast<void**>(&scenes)),
              S_OK);
    elements = CComQIPtr<IKElements>(scenes);
    ASSERT_TRUE(elements);
  }
  void TearDown() override {
    if (CComQIPtr<IKObject> o{scenes}) o->ObjectClose();
  }
  std::u16string Active(INT* index = nullptr) {
    CComBSTR id;
    scenes->ScenesActiveGet(&id, index, nullptr);
    return S(id);
  }
  std::u16string Add(const OLECHAR* description, const OLECHAR* wanted = nullptr, HRESULT expected = S_OK) {
    CComBSTR id(wanted);
    EXPECT_EQ(scenes->ScenesAdd(description ? CComBSTR(description) : CComBSTR(), wanted ? &id.m_str : nullptr, nullptr),
              expected);
    return S(id);
  }
  CComPtr<IKElement> Child(IKElements* parent, const OLECHAR* id, const OLECHAR* type, const OLECHAR* description,
                           double time = 0, HRESULT expected = S_OK) {
    CComPtr<IKElement> e;
    EXPECT_EQ(parent->ElementsAdd(id ? CComBSTR(id) : CComBSTR(), type ? CComBSTR(type) : CComBSTR(),
                                  description ? CComBSTR(description) : CComBSTR(), &e, time),
              expected);
    return e;
  }
  static std::u16string Attr(IKElement* e, const OLECHAR* name) {
    CComBSTR v;
    if (e->AttributesStringGet(CComBSTR(name), &v) != S_OK) return u"<none>";
    return S(v);
  }
  CComPtr<IKScenes> scenes;
  CComPtr<IKElements> elements;
};

TEST_F(ScenesTest, ANewComposerHasItsDefaultSceneActive) {
  INT count = 0, index = -2;
  ASSERT_EQ(scenes->ScenesGetCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Active(&index), u"scene_000");
  EXPECT_EQ(index, 0);
  CComPtr<IKElement> camera;
  ASSERT_EQ(elements->ElementsGetByID(CComBSTR(u"scene_3d::camera"), &camera), S_OK);
  DOUBLE focus = 0, zoom = 0;
  camera->AttributesDoubleGet(CComBSTR(u"focus_distance"), &focus);
  camera->AttributesDoubleGet(CComBSTR(u"zoom"), &zoom);
  EXPECT_EQ(focus, 10);
  EXPECT_EQ(zoom, 1);
  for (const OLECHAR* layer : {u"background", u"foreground", u"view"}) {
    CComPtr<IKElement> e;
    EXPECT_EQ(elements->ElementsGetByID(CComBSTR(layer), &e), S_OK) << std::string(layer, layer + 4).c_str();
  }
  CComPtr<IKElements> root;
  ASSERT_EQ(scenes->ScenesGet(CComBSTR(u"scene_000"), &root), S_OK);
  CComQIPtr<IKElement> rootElement(root);
  ASSERT_TRUE(rootElement);
  EXPECT_EQ(Attr(rootElement, u"video_stub"), u"video-stub.png");
  EXPECT_EQ(Attr(rootElement, u"view::invoke"), u"true");
  EXPECT_EQ(scenes->ScenesGetCount(nullptr), E_POINTER);
}

TEST_F(ScenesTest, IdsActivationAndRemoval) {
  EXPECT_EQ(Add(nullptr, u""), u"scene_001");
  EXPECT_EQ(Add(nullptr, u"intro"), u"intro");
  EXPECT_EQ(Add(nullptr, u"intro"), u"intro_001");
  EXPECT_EQ(Add(nullptr, u"Intro"), u"Intro");  // IDs keep their case
  std::u16string nul = u"a";
  nul += u'\0';
  nul += u"b";
  CComBSTR nulId(static_cast<int>(nul.size()), nul.data());
  ASSERT_EQ(scenes->ScenesAdd(nullptr, &nulId.m_str, nullptr), S_OK);
  EXPECT_EQ(S(nulId), nul);
  CComPtr<IKElements> found;
  EXPECT_EQ(scenes->ScenesGet(CComBSTR(u"a"), &found), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(scenes->ScenesGet(nulId, &found), S_OK);
  EXPECT_EQ(Active(), u"scene_000");  // the first stays active

  struct Case {
    const char* name;
    HRESULT result;
    HRESULT (*call)(IKScenes*);
  };
  const Case cases[] = {
      {"null ID", E_INVALIDARG, [](IKScenes* s) { return s->ScenesActiveSet(nullptr, nullptr); }},
      {"empty ID", E_INVALIDARG, [](IKScenes* s) { return s->ScenesRemove(CComBSTR(u"")); }},
      {"unknown ID", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       [](IKScenes* s) { return s->ScenesActiveSet(CComBSTR(u"nope"), nullptr); }},
      {"active again", S_FALSE, [](IKScenes* s) { return s->ScenesActiveSet(CComBSTR(u"scene_000"), nullptr); }},
      {"index out of range", E_INVALIDARG, [](IKScenes* s) { return s->ScenesGetByIndex(99, nullptr, nullptr); }},
      {"negative index", E_INVALIDARG, [](IKScenes* s) { return s->ScenesGetByIndex(-1, nullptr, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(scenes), c.result);
  }
  // Removing the active scene in the middle activates the next; the last,
  // the one before it.
  ASSERT_EQ(scenes->ScenesActiveSet(CComBSTR(u"intro"), nullptr), S_OK);
  ASSERT_EQ(scenes->ScenesRemove(CComBSTR(u"intro")), S_OK);
  EXPECT_EQ(Active(), u"intro_001");
  ASSERT_EQ(scenes->ScenesActiveSet(nulId, nullptr), S_OK);
  ASSERT_EQ(scenes->ScenesRemove(nulId), S_OK);
  EXPECT_EQ(Active(), u"Intro");
  // Down to one: it cannot go.
  for (const OLECHAR* id : {u"scene_000", u"scene_001", u"intro_001"}) ASSERT_EQ(scenes->ScenesRemove(CComBSTR(id)), S_OK);
  EXPECT_EQ(scenes->ScenesRemove(CComBSTR(u"Intro")), HRESULT_FROM_WIN32(ERROR_EMPTY));
  INT count = 0;
  scenes->ScenesGetCount(&count);
  EXPECT_EQ(count, 1);
}

TEST_F(ScenesTest, DescriptionsOfNewScenes) {
  Child(elements, u"logo", u"img", u"src='a.png'");
  const std::u16string copy = Add(u"copy_active=true", u"copy");
  const std::u16string plain = Add(u"something=else", u"plain");
  const std::u16string xml = Add(u"<m_scene><group id='g1' x='0.5'/></m_scene>", u"xml");
  EXPECT_EQ(Add(u"<m_scene><broken", u"bad", S_OK), u"bad");  // lenient reader: what it got
  auto has = [&](const std::u16string& scene, const OLECHAR* path) {
    CComPtr<IKElements> root;
    if (scenes->ScenesGet(CComBSTR(scene.c_str()), &root) != S_OK) return false;
    CComPtr<IKElement> e;
    return root->ElementsGetByID(CComBSTR(path), &e) == S_OK;
  };
  EXPECT_TRUE(has(copy, u"logo"));
  EXPECT_TRUE(has(copy, u"scene_3d::camera"));
  EXPECT_FALSE(has(plain, u"background"));  // a parameter text starts empty
  EXPECT_TRUE(has(xml, u"g1"));
}

TEST_F(ScenesTest, AddingChildren) {
  CComPtr<IKElement> group = Child(elements, u"g", u"group", u"x=0.1");
  CComQIPtr<IKElements> g(group);
  ASSERT_TRUE(g);
  struct Case {
    const OLECHAR* id;
    const OLECHAR* type;
    const OLECHAR* expectedId;  // "<none>" without one
  };
  const Case cases[] = {{nullptr, u"text", u"text_000"}, {nullptr, u"text", u"text_001"},
                        {nullptr, nullptr, u"item_000"}, {u"title", u"text", u"title"},
                        {nullptr, u"face", u"<none>"},   {nullptr, u"FACE", u"<none>"}};
  for (const Case& c : cases) {
    CComPtr<IKElement> e = Child(g, c.id, c.type, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(Attr(e, u"id"), c.expectedId);
  }
  // The ID of an existing child sets that child.
  CComPtr<IKElement> again = Child(g, u"title", u"text", u"size=0.2");
  EXPECT_EQ(Attr(again, u"size"), u"0.2");
  INT count = 0;
  EXPECT_EQ(g->ElementsGetCount(&count), S_OK);
  EXPECT_EQ(count, 6);
  CComBSTR type;
  again->ElementTypeGet(&type);
  EXPECT_EQ(S(type), u"text");  // the ID does not change the type
  EXPECT_EQ(again->ElementTypeGet(nullptr), E_POINTER);
  // Views only inside views.
  Child(g, u"v", u"view", nullptr, 0, HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  // Text, roll and crawl report no element children.
  CComPtr<IKElement> roll = Child(g, u"r", u"roll", u"<roll><group id='inner'/></roll>");
  CComQIPtr<IKElements> r(roll);
  count = -1;
  EXPECT_EQ(r->ElementsGetCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  CComPtr<IKElement> empty = Child(g, u"e", u"group", nullptr);
  EXPECT_EQ(CComQIPtr<IKElements>(empty)->ElementsGetCount(&count), S_FALSE);
  CComPtr<IKElement> none;
  EXPECT_EQ(g->ElementsGetByIndex(99, &none), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(g->ElementsGetByIndex(-1, &none), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(g->ElementsGetByID(CComBSTR(u"missing"), &none), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(g->ElementsGetByID(nullptr, &none), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(elements->ElementsGetByID(CComBSTR(u"g::title"), &none), S_OK);
  // Media and position operations are not offered.
  EXPECT_EQ(g->ElementsMediaAdd(nullptr, nullptr, nullptr, nullptr, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(group->ElementAbsolutePosSet(0, 0, 1, 1), E_NOTIMPL);
}

// Element children by index skip text and the reserved sub-nodes in any
// case (a type beyond ASCII is compared in full), and count as
// ElementsGetCount does.
TEST_F(ScenesTest, ElementChildrenByIndexSkipTextAndReservedSubNodes) {
  CComPtr<IKElement> group =
      Child(elements, u"g", u"group",
            u"<group id='g'>lead<ON_SHOW alpha='0'/><item id='a'/>mid<b/><Set x='1'/><bb id='c'/>"
            u"<gr\u00fcppe id='d'/><vary/><font/><tabs id='e'/>tail</group>");
  CComQIPtr<IKElements> g(group);
  ASSERT_TRUE(g);
  const std::u16string expected[] = {u"a", u"c", u"d", u"e"};
  INT count = 0;
  EXPECT_EQ(g->ElementsGetCount(&count), S_OK);
  EXPECT_EQ(count, static_cast<INT>(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    CComPtr<IKElement> e;
    ASSERT_EQ(g->ElementsGetByIndex(static_cast<INT>(i), &e), S_OK) << i;
    EXPECT_EQ(Attr(e, u"id"), expected[i]);
  }
  CComPtr<IKElement> past;
  EXPECT_EQ(g->ElementsGetByIndex(static_cast<INT>(std::size(expected)), &past),
            HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_FALSE(past);
  EXPECT_EQ(g->ElementsGetByIndex(0, nullptr), S_OK);
  // The scene's own first element child is "background", as the mixer reads it.
  CComPtr<IKElement> first;
  ASSERT_EQ(elements->ElementsGetByIndex(0, &first), S_OK);
  CComBSTR type;
  first->ElementTypeGet(&type);
  EXPECT_EQ(S(type), u"background");
}

// The composer's own elements are the active scene's: switching or removing
// the active scene changes what the same calls find.
TEST_F(ScenesTest, ElementCallsFollowTheActiveScene) {
  Add(u"<m_scene><background id='bg'><video id='inner'/></background><video id='only_here'/></m_scene>", u"other");
  auto found = [&](const OLECHAR* id) {
    CComPtr<IKElement> e;
    return elements->ElementsGetByID(CComBSTR(id), &e) == S_OK && e;
  };
  // The first element child's ID, else its type.
  auto first = [&] {
    CComPtr<IKElement> e;
    if (elements->ElementsGetByIndex(0, &e) != S_OK || !e) return std::u16string(u"<none>");
    CComBSTR text;
    if (e->AttributesStringGet(CComBSTR(u"id"), &text) != S_OK) e->ElementTypeGet(&text);
    return S(text);
  };
  EXPECT_FALSE(found(u"only_here"));
  EXPECT_EQ(first(), u"background");
  ASSERT_EQ(scenes->ScenesActiveSet(CComBSTR(u"other"), nullptr), S_OK);
  EXPECT_TRUE(found(u"only_here"));
  EXPECT_TRUE(found(u"bg::inner"));
  EXPECT_FALSE(found(u"inner"));
  EXPECT_EQ(first(), u"bg");
  ASSERT_EQ(scenes->ScenesRemove(CComBSTR(u"other")), S_OK);
  EXPECT_FALSE(found(u"only_here"));
  EXPECT_EQ(first(), u"background");
}

// By ID an element finds what the path search finds, nothing more: a plain
// name is a direct child's (the first of that name; a deeper element of the
// same name is not it), "::" goes down, an index or a selector picks among
// the children, a single colon belongs to the name, the ID ends at its
// first U+0000; text, nodes of another kind and the element itself are
// never handed out. By index: the element children only, in order.
TEST(ElementLookUps, ByIdAndByIndexOnATreeOfEveryKindOfChild) {
  using KScenes::ElementPtr;
  ElementPtr root;
  ASSERT_EQ(KScenes::ElementCreate(&root, u"m_scene", nullptr, u"id"), S_OK);
  ASSERT_EQ(XMLParse::NodeParseText(root.Get(), u"<m_scene><background id='bg'>lead"
                                                u"<group id='g'><video id='deep'/><video id='l1' n='deeper'/></group>"
                                                u"<video id='l1' n='direct'/>"
                                                u"<video id='a:b' n='colon'/>"
                                                u"<item id='x' n='selected'/>"
                                                u"<video id='dup' n='first'/><video id='dup' n='second'/>"
                                                u"<on_show alpha='0' n='reserved'/>tail"
                                                u"</background></m_scene>"),
            S_OK);
  ElementPtr bgNode(XMLParse::NodeByPathFind(root.Get(), u"bg"));
  ASSERT_TRUE(bgNode);
  // A node of another kind among the children, under a name of its own.
  XMLParse::XMLNodePtr plain;
  ASSERT_EQ(XMLParse::NodeCreate(&plain, u"plain", nullptr, nullptr), S_OK);
  ASSERT_TRUE(bgNode->NodeChildInsert(plain, -1));
  IKElements* bg = static_cast<IKElements*>(bgNode.Get());
  auto label = [](IKElement* e) {
    CComBSTR v;
    if (e->AttributesStringGet(CComBSTR(u"n"), &v) == S_OK) return S(v);
    e->AttributesStringGet(CComBSTR(u"id"), &v);
    return S(v);
  };
  auto byId = [&](const std::u16string& id) {
    CComBSTR text(static_cast<int>(id.size()), id.data());
    CComPtr<IKElement> e;
    const HRESULT hr = bg->ElementsGetByID(text, &e);
    if (hr != S_OK) return hr == HRESULT_FROM_WIN32(ERROR_INVALID_INDEX) && !e ? std::u16string(u"-") : u"?";
    return e ? label(e) : u"(null)";
  };
  struct Case {
    std::u16string id;
    std::u16string found;  // "-": not found
  };
  const Case cases[] = {
      {u"l1", u"direct"},
      {u"L1", u"direct"},
      {u"deep", u"-"},
      {u"g::deep", u"deep"},
      {u"g::l1", u"deeper"},
      {u"G::L1", u"deeper"},
      {u"g::deep::l1", u"-"},
      {u"a:b", u"colon"},
      {u"a", u"-"},
      {u"b", u"-"},
      {u"item[x]", u"selected"},
      {u"[x]", u"selected"},
      {u"video[x]", u"-"},
      {u"dup", u"first"},
      {u"dup[0]", u"first"},
      {u"dup[1]", u"second"},
      {u"dup[2]", u"-"},
      {std::u16string(u"l1\0g", 4), u"direct"},
      {std::u16string(u"g\0::deep", 8), u"g"},
      {std::u16string(u"\0l1", 3), u"-"},
      {u"", u"-"},
      {u"g::", u"-"},
      {u"::l1", u"-"},
      {u"lead", u"-"},
      {u"on_show", u"reserved"},
      {u"plain", u"-"},
      {u"bg", u"-"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + N(cases[i].id.c_str()));
    EXPECT_EQ(byId(cases[i].id), cases[i].found);
  }
  CComPtr<IKElement> none;
  EXPECT_EQ(bg->ElementsGetByID(nullptr, &none), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(bg->ElementsGetByID(CComBSTR(u"l1"), nullptr), S_OK);

  auto byIndex = [&] {
    std::u16string order;
    for (INT i = 0;; ++i) {
      CComPtr<IKElement> e;
      const HRESULT hr = bg->ElementsGetByIndex(i, &e);
      if (hr != S_OK) {
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
        EXPECT_FALSE(e);
        break;
      }
      order += label(e) + u" ";
    }
    return order;
  };
  EXPECT_EQ(byIndex(), u"g direct colon selected first second ");
  EXPECT_EQ(bg->ElementsGetByIndex(-1, &none), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));

  // Renamed: found under the new ID only; detached: not found, and the next
  // of its name is.
  CComPtr<IKElement> l1, first;
  ASSERT_EQ(bg->ElementsGetByID(CComBSTR(u"l1"), &l1), S_OK);
  ASSERT_EQ(l1->AttributesStringSet(CComBSTR(u"id"), CComBSTR(u"l9")), S_OK);
  EXPECT_EQ(byId(u"l1"), u"-");
  EXPECT_EQ(byId(u"l9"), u"direct");
  EXPECT_EQ(byId(u"g::l1"), u"deeper");
  ASSERT_EQ(bg->ElementsGetByID(CComBSTR(u"dup"), &first), S_OK);
  ASSERT_EQ(first->ElementDetach(0), S_OK);
  EXPECT_EQ(byId(u"dup"), u"second");
  EXPECT_EQ(byId(u"dup[1]"), u"-");
  EXPECT_EQ(byIndex(), u"g direct colon selected second ");
}

TEST_F(ScenesTest, ReparentingAndReordering) {
  CComPtr<IKElement> a = Child(elements, u"a", u"group", nullptr);
  CComPtr<IKElement> b = Child(elements, u"b", u"group", nullptr);
  CComPtr<IKElement> a1 = Child(CComQIPtr<IKElements>(a), u"a1", u"group", nullptr);
  // Another scene's element.
  CComPtr<IKElements> other;
  CComBSTR otherId(u"other");
  ASSERT_EQ(scenes->ScenesAdd(nullptr, &otherId.m_str, &other), S_OK);
  CComPtr<IKElement> stranger = Child(other, u"s", u"group", nullptr);
  struct Case {
    const char* name;
    IKElement* element;
    IKElement* parent;
    HRESULT result;
  };
  const Case cases[] = {
      {"itself", a, a, HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY)},
      {"its own child", a, a1, HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY)},
      {"another scene", a, stranger, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {"the parent it has", a1, a, S_FALSE},
      {"a sibling", a1, b, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.element->ElementParentSet(c.parent), c.result);
  }
  // The moved element is among its new parent's children (found by path).
  CComPtr<IKElement> moved;
  EXPECT_EQ(elements->ElementsGetByID(CComBSTR(u"b::a1"), &moved), S_OK);
  moved.Release();
  EXPECT_EQ(elements->ElementsGetByID(CComBSTR(u"a::a1"), &moved), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  CComPtr<IKElement> parent;
  ASSERT_EQ(a1->ElementParentGet(&parent), S_OK);
  CComBSTR pid;
  parent->AttributesStringGet(CComBSTR(u"id"), &pid);
  EXPECT_EQ(S(pid), u"b");

  // Reordering among a's children: c0 c1 c2.
  CComQIPtr<IKElements> ae(a);
  CComPtr<IKElement> c[3];
  for (int i = 0; i < 3; ++i) c[i] = Child(ae, (u"c" + std::u16string(1, u'0' + i)).c_str(), u"group", nullptr);
  auto order = [&] {
    std::u16string o;
    INT n = 0;
    ae->ElementsGetCount(&n);
    for (INT i = 0; i < n; ++i) {
      CComPtr<IKElement> e;
      ae->ElementsGetByIndex(i, &e);
      o += Attr(e, u"id") + u" ";
    }
    return o;
  };
  EXPECT_EQ(c[0]->ElementReorder(0), S_FALSE);
  EXPECT_EQ(c[0]->ElementReorder(1), S_OK);
  EXPECT_EQ(order(), u"c1 c0 c2 ");
  EXPECT_EQ(c[2]->ElementReorder(-1), S_OK);
  EXPECT_EQ(order(), u"c1 c2 c0 ");
  EXPECT_EQ(c[0]->ElementReorder(5), S_FALSE);  // already last
  // Detached: emptied and out of the tree.
  EXPECT_EQ(c[1]->ElementDetach(0), S_OK);
  EXPECT_EQ(order(), u"c2 c0 ");
  EXPECT_EQ(c[1]->ElementParentGet(nullptr), S_FALSE);
  EXPECT_EQ(c[1]->ElementReorder(1), S_FALSE);
  // Null parent: out of the tree.
  EXPECT_EQ(c[2]->ElementParentSet(nullptr), S_OK);
  EXPECT_EQ(order(), u"c0 ");
}

TEST_F(ScenesTest, SettersAndTheirRoads) {
  CComPtr<IKElement> g = Child(elements, u"g", u"group", u"x=0");
  CComPtr<IKElement> t = Child(elements, u"t", u"text", u"w=1");
  // An attribute set to the text it has: nothing to do.
  EXPECT_EQ(t->ElementStringSet(CComBSTR(u"w"), CComBSTR(u"1"), 0), S_FALSE);
  EXPECT_EQ(g->ElementStringSet(CComBSTR(u"name"), CComBSTR(u"n"), 1), S_OK);  // not animatable: at once
  EXPECT_EQ(Attr(g, u"name"), u"n");
  EXPECT_EQ(g->ElementDoubleSet(CComBSTR(u"x"), 0.5, 1), S_OK);  // animated: the target stands at once
  EXPECT_EQ(Attr(g, u"x"), u"0.5");
  EXPECT_EQ(g->ElementMultipleSet(CComBSTR(u"y=0.25 alpha=0.5"), 0), S_OK);
  EXPECT_EQ(Attr(g, u"y"), u"0.25");
  EXPECT_EQ(g->ElementBoolSet(CComBSTR(u"show"), FALSE, 0), S_OK);
  EXPECT_EQ(Attr(g, u"show"), u"false");
  // Content: XML replaces it and keeps the ID.
  EXPECT_EQ(g->ElementSet(nullptr, CComBSTR(u"<group x='0.7'><img id='pic'/></group>"), 0), S_OK);
  EXPECT_EQ(Attr(g, u"x"), u"0.7");
  EXPECT_EQ(Attr(g, u"id"), u"g");
  CComPtr<IKElement> pic;
  EXPECT_EQ(elements->ElementsGetByID(CComBSTR(u"g::pic"), &pic), S_OK);
  // simple_text makes the description the text.
  EXPECT_EQ(t->ElementSet(CComBSTR(u"simple_text"), CComBSTR(u"Hello"), 0), S_OK);
  CComBSTR type, xmlText;
  ASSERT_EQ(t->ElementGet(&type, &xmlText), S_OK);
  EXPECT_EQ(S(type), u"text");
  EXPECT_NE(S(xmlText).find(u"Hello"), std::u16string::npos);
  // A timed set of a missing file is refused and changes nothing.
  EXPECT_TRUE(FAILED(g->ElementSet(nullptr, CComBSTR(u"/no/such/file.xml"), 1)));
  // Information without a schema.
  CComBSTR info;
  EXPECT_EQ(g->ElementInfoGet(CComBSTR(u"type"), &info), S_FALSE);
  EXPECT_EQ(g->ElementInfoGet(nullptr, nullptr), E_POINTER);
  // Invoke knows one command on an element that is no view.
  EXPECT_EQ(g->ElementInvoke(CComBSTR(u"play"), nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(g->ElementInvoke(CComBSTR(u"select"), nullptr, 0), S_OK);
}

// A view invoked through the module is applied by the scene drawing: its
// children become changes of their targets, the parameters changes of the
// elements they name.
TEST_F(ScenesTest, InvokedViewsChangeTheirTargets) {
  CComPtr<IKElement> g = Child(elements, u"g", u"group", u"x=0 y=0");
  CComPtr<IKElement> layer;
  ASSERT_EQ(elements->ElementsGetByID(CComBSTR(u"view"), &layer), S_OK);
  CComPtr<IKElement> wide = Child(CComQIPtr<IKElements>(layer), u"wide", u"view", nullptr);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->ElementSet(nullptr, CComBSTR(u"<view><group target_id='g' x='0.5'/></view>"), 0), S_OK);
  EXPECT_EQ(wide->ElementInvoke(CComBSTR(u"anything"), CComBSTR(u"g::y='0.25'"), 1), S_OK);
  EXPECT_EQ(Attr(g, u"x"), u"0.5");
  EXPECT_EQ(Attr(g, u"y"), u"0.25");
  EXPECT_EQ(Attr(wide, u"group::target_id"), u"g");  // the view keeps its target
}

// The module schema (resource 201) as an active scene sees it.
TEST_F(ScenesTest, ModuleSchemaLookupsAndEnumeration) {
  constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  constexpr HRESULT kBadIndex = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  CComPtr<IKElement> block = Child(elements, u"b", u"block", nullptr);
  CComPtr<IKElement> group = Child(elements, u"g", u"group", nullptr);
  CComPtr<IKElement> cloud = Child(elements, u"c", u"cloud", nullptr);
  CComPtr<IKElement> tickerImg = Child(elements, u"t", u"ticker_item.img", nullptr);
  CComPtr<IKElement> imgOther = Child(elements, u"i", u"img.other", nullptr);
  // Enumeration: the block's own 5 entries, then the 13 of "group".
  INT count = 0;
  EXPECT_EQ(block->AttributesInfoGetCount(&count), S_OK);
  EXPECT_EQ(count, 18);
  struct Index {
    int index;
    HRESULT result;
    const char16_t* name;
  } indexes[] = {{0, S_OK, u"d"}, {5, S_OK, u"show"}, {17, S_OK, u"limits"},
                 {18, kNotFound, u""}, {19, kBadIndex, u""}, {-1, E_INVALIDARG, u""}};
  for (const Index& c : indexes) {
    CComBSTR name;
    EXPECT_EQ(block->AttributesInfoGetByIndex(c.index, &name), c.result) << c.index;
    EXPECT_EQ(S(name), c.name) << c.index;
  }
  // Lookups: the first entry found wins, also when it lacks what is asked.
  struct Info {
    IKElement* element;
    const OLECHAR* name;
    eKInfoType kind;
    HRESULT result;
    const char16_t* info;
  } infos[] = {
      {block, u"d", eKIT_Default, S_OK, u"0.1"},
      {group, u"d", eKIT_Default, S_OK, u"1.0"},
      {cloud, u"layers", eKIT_Default, S_FALSE, u""},
      {cloud, u"cell_dx", eKIT_Help, S_OK, u"Horizontal distance between cells"},
      {tickerImg, u"sw", eKIT_Type, S_OK, u"double"},
      {imgOther, u"async_load", eKIT_Values, S_OK, u"auto, true, false"},
      {group, u"alpha", eKIT_Type, S_OK, u"double"},
      {group, u"nothing", eKIT_Help, S_FALSE, u""},
      {group, u"x", static_cast<eKInfoType>(7), E_INVALIDARG, u""},
  };
  for (const Info& c : infos) {
    CComBSTR info;
    EXPECT_EQ(c.element->AttributesInfoGet(CComBSTR(c.name), c.kind, &info), c.result) << N(c.name);
    EXPECT_EQ(S(info), c.info) << N(c.name);
  }
  CComBSTR positions;
  ASSERT_EQ(group->AttributesInfoGet(CComBSTR(u"pos"), eKIT_Values, &positions), S_OK);
  EXPECT_EQ(std::count(positions.m_str, positions.m_str + positions.Length(), u',') + 1, 32);
  // The schema default of an absent attribute.
  LONG have = 7;
  CComBSTR value;
  EXPECT_EQ(group->AttributesHave(CComBSTR(u"alpha"), &have, &value), S_FALSE);
  EXPECT_EQ(have, 0);
  EXPECT_EQ(S(value), u"1.0");
  // The type's description.
  CComBSTR description;
  EXPECT_EQ(group->ElementInfoGet(nullptr, &description), S_OK);
  EXPECT_EQ(S(description).find(u"Put description here"), 0u);
}

TEST_F(ScenesTest, RemovingAnAttribute) {
  CComPtr<IKElement> e = Child(elements, nullptr, u"text", u"color='red' x='1'");
  EXPECT_EQ(e->AttributesRemove(CComBSTR(u"color")), S_OK);
  CComBSTR v;
  EXPECT_EQ(e->AttributesStringGet(CComBSTR(u"color"), &v), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(e->AttributesRemove(CComBSTR(u"color")), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(e->AttributesRemove(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->AttributesRemove(CComBSTR(u"")), E_INVALIDARG);
}

}  // namespace

// --- scene set persistence -------------------------------------------------------------

#include <fstream>
#include <sstream>

#include <unistd.h>

#include <win32/text.h>

#include "testsupport.h"

namespace {

std::u16string U(const std::string& s) { return caldre::Utf8ToUtf16(s); }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ScenesTest, SceneSetRoundTrips) {
  const std::string dir = caldre::test::MakeTempDir("sets");
  CComQIPtr<IKPersist> persist(scenes);
  ASSERT_TRUE(persist);
  // Three scenes, the second active, one picture with an absolute path.
  Add(nullptr, u"two");
  Add(nullptr, u"three");
  ASSERT_EQ(scenes->ScenesActiveSet(CComBSTR(u"two"), nullptr), S_OK);
  Child(elements, u"logo", u"img", U("src='" + dir + "/img/logo.png'").c_str());
  struct Case {
    const char* name;
    const OLECHAR* params;
  };
  const Case cases[] = {{"inline", nullptr}, {"separate files", u"separate_files=true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + c.name[0] + "news.xml";
    ASSERT_EQ(persist->PersistSaveToFile(CComBSTR(u"Scenes"), CComBSTR(U(file).c_str()),
                                         c.params ? CComBSTR(c.params) : CComBSTR()),
              S_OK);
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("<m_scenes"), std::string::npos);
    EXPECT_NE(text.find("active_scene='two'"), std::string::npos);
    if (!c.params) EXPECT_NE(text.find("img/logo.png"), std::string::npos);
    if (!c.params) EXPECT_EQ(text.find(dir), std::string::npos);  // written relative to the document
    // Another composer reads it back: the same scenes, the second active.
    CComPtr<IKScenes> other;
    ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKScenes),
                               reinterpret_cast<void**>(&other)),
              S_OK);
    ASSERT_EQ(CComQIPtr<IKPersist>(other)->PersistLoad(CComBSTR(u"scenes"), CComBSTR(U(file).c_str()), nullptr), S_OK);
    INT count = 0, index = -1;
    other->ScenesGetCount(&count);
    EXPECT_EQ(count, 3);
    CComBSTR active;
    other->ScenesActiveGet(&active, &index, nullptr);
    EXPECT_EQ(S(active), u"two");
    EXPECT_EQ(index, 1);
    CComPtr<IKElement> logo;
    ASSERT_EQ(CComQIPtr<IKElements>(other)->ElementsGetByID(CComBSTR(u"logo"), &logo), S_OK);
    EXPECT_EQ(Attr(logo, u"src"), U(dir + "/img/logo.png"));
    CComQIPtr<IKObject>(other)->ObjectClose();
  }
  // Separate files: one file per scene, named by its ID.
  for (const char* id : {"scene_000", "two", "three"})
    EXPECT_FALSE(ReadFile(dir + "/snews/snews_" + id + ".xml").empty()) << id;
  // A relative "src" read from another folder resolves against that folder.
  const std::string elsewhere = caldre::test::MakeTempDir("moved");
  std::ofstream(elsewhere + "/copy.xml") << ReadFile(dir + "/inews.xml");
  ASSERT_EQ(persist->PersistLoad(CComBSTR(u"scenes"), CComBSTR(U(elsewhere + "/copy.xml").c_str()), nullptr), S_OK);
  CComPtr<IKElement> logo;
  ASSERT_EQ(elements->ElementsGetByID(CComBSTR(u"logo"), &logo), S_OK);
  EXPECT_EQ(Attr(logo, u"src"), U(elsewhere + "/img/logo.png"));
  // A single scene replaces the set; hostile input loses nothing else.
  ASSERT_EQ(persist->PersistLoad(CComBSTR(u"scenes"), CComBSTR(u"<scene name='solo'><group id='g'/></scene>"), nullptr),
            S_OK);
  INT count = 0;
  scenes->ScenesGetCount(&count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Active(), u"solo");
  EXPECT_EQ(persist->PersistLoad(CComBSTR(u"scenes"), CComBSTR(u""), nullptr), E_INVALIDARG);
  EXPECT_EQ(persist->PersistSaveToFile(CComBSTR(u"scenes"), CComBSTR(u""), nullptr), E_INVALIDARG);
  CComBSTR config;
  ASSERT_EQ(persist->PersistSaveToString(CComBSTR(u"all"), &config, nullptr), S_OK);
  EXPECT_NE(S(config).find(u"<m_config"), std::u16string::npos);
  EXPECT_NE(S(config).find(u"<m_scenes"), std::u16string::npos);
}

TEST_F(ScenesTest, LastSceneSetIsWrittenAtCloseAndReadAtCreation) {
  const std::string dir = caldre::test::MakeTempDir("last");
  const std::u16string path = U(dir + "/last.xml");
  CComQIPtr<IKProps> props(scenes);
  ASSERT_EQ(props->PropsSet(CComBSTR(u"last_scene.path"), CComBSTR(path.c_str())), S_OK);
  Add(nullptr, u"kept");
  ASSERT_EQ(scenes->ScenesActiveSet(CComBSTR(u"kept"), nullptr), S_OK);
  ASSERT_EQ(CComQIPtr<IKObject>(scenes)->ObjectClose(), S_OK);
  EXPECT_NE(ReadFile(dir + "/last.xml").find("active_scene='kept'"), std::string::npos);
  // Unsafe paths are not written: a link, a relative climb, a missing folder.
  ASSERT_EQ(::symlink((dir + "/last.xml").c_str(), (dir + "/link.xml").c_str()), 0);
  for (const std::string& bad : {dir + "/link.xml", dir + "/none/x.xml", dir + "/../x.xml"}) {
    props->PropsSet(CComBSTR(u"last_scene.path"), CComBSTR(U(bad).c_str()));
    ASSERT_EQ(CComQIPtr<IKObject>(scenes)->ObjectClose(), S_OK);
  }
  EXPECT_NE(ReadFile(dir + "/last.xml").find("kept"), std::string::npos);
  EXPECT_TRUE(ReadFile(dir + "/none/x.xml").empty());
  // A new composer whose stored settings name the file starts with that set.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvane\\Ondaxis\\KComposer", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, u"last_scene.path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * 2));
  RegCloseKey(key);
  CComPtr<IKScenes> next;
  ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKScenes), reinterpret_cast<void**>(&next)),
            S_OK);
  CComBSTR active;
  next->ScenesActiveGet(&active, nullptr, nullptr);
  EXPECT_EQ(S(active), u"kept");
  CComQIPtr<IKProps>(next)->PropsSet(CComBSTR(u"last_scene.save"), CComBSTR(u"0"));
  CComQIPtr<IKObject>(next)->ObjectClose();
  RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Korvane\\Ondaxis\\KComposer");
}

}  // namespace
