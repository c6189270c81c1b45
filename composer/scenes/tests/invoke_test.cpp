// Element invoke on elements made directly: selection (toggle, flags, the
// default highlight, one selected element per scene, several on request)
// and views (a sequence queued on the scene root, a single view applied);
// the side effects of removing an attribute of a content element.
#include "scenes/invoke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>

#include "scenes/animation.h"

namespace {

using namespace KScenes;

struct Scene {
  explicit Scene(const char16_t* xml) {
    ElementCreate(&root, u"m_scene", nullptr, u"id");
    EXPECT_EQ(XMLParse::NodeParseText(root.Get(), xml), S_OK);
  }
  CoElement* At(const char16_t* path) {
    held.emplace_back(XMLParse::NodeByPathGet(root.Get(), path, nullptr, false));
    EXPECT_TRUE(held.back()) << "no element";
    return held.back().Get();
  }
  ElementPtr root;
  std::vector<ElementPtr> held;
};

std::u16string Attr(CoElement* e, const OLECHAR* name) {
  bool found = false;
  const std::u16string v = XMLParse::NodeAttributeStringGet(e, name, nullptr, &found);
  return found ? v : u"<none>";
}

HRESULT Invoke(CoElement* e, const OLECHAR* command, const OLECHAR* param, double time = 0) {
  return e->ElementInvoke(command ? CComBSTR(command) : CComBSTR(), param ? CComBSTR(param) : CComBSTR(), time);
}

TEST(ElementSelect, ToggleAndFlags) {
  Scene s(u"<m_scene><group id='g' x='0.3' w='0.5'/></m_scene>");
  CoElement* g = s.At(u"g");
  struct Step {
    const OLECHAR* command;
    const OLECHAR* param;
    HRESULT result;
    const char16_t* selected;
    const char16_t* x;
    const char16_t* w;
  } steps[] = {
      {u"select", nullptr, S_OK, u"true", u"0", u"1"},       // toggled on: the default highlight
      {u"SELECT", u"true", S_FALSE, u"true", u"0", u"1"},    // already selected
      {u"Select", u"", S_OK, u"<none>", u"0.3", u"0.5"},     // toggled off: the kept values
      {u"select", u"false", S_FALSE, u"<none>", u"0.3", u"0.5"},
      {u"select", u"off", S_FALSE, u"<none>", u"0.3", u"0.5"},
      {u"select", u"yes", S_OK, u"true", u"0", u"1"},
      {u"select", u"0", S_OK, u"<none>", u"0.3", u"0.5"},
      {u"choose", nullptr, E_NOTIMPL, u"<none>", u"0.3", u"0.5"},
      {nullptr, nullptr, E_NOTIMPL, u"<none>", u"0.3", u"0.5"},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(Invoke(g, st.command, st.param), st.result) << (st.param ? "param" : "null");
    EXPECT_EQ(Attr(g, u"selected"), st.selected);
    const std::u16string x = Attr(g, u"x"), w = Attr(g, u"w");
    EXPECT_EQ(std::stod(std::string(x.begin(), x.end())),
              std::stod(std::string(st.x, st.x + std::char_traits<char16_t>::length(st.x))));
    EXPECT_EQ(std::stod(std::string(w.begin(), w.end())),
              std::stod(std::string(st.w, st.w + std::char_traits<char16_t>::length(st.w))));
  }
  // The highlight holds the element's own attributes only.
  CoElement* highlight = s.At(u"g::on_select");
  EXPECT_EQ(Attr(highlight, u"x"), u"0.0");
  EXPECT_EQ(Attr(highlight, u"w"), u"1.0");
  EXPECT_EQ(Attr(highlight, u"y"), u"<none>");
  EXPECT_EQ(Attr(highlight, u"h"), u"<none>");
  // Deselecting when nothing is kept makes nothing.
  EXPECT_FALSE(ObjectElementGet(g, u"_sel_restore_", false));
}

TEST(ElementSelect, AGivenHighlightAnimatesThereAndBack) {
  Scene s(u"<m_scene><group id='g' x='0.2' alpha='1'><on_select alpha='0.5'/></group></m_scene>");
  CoElement* g = s.At(u"g");
  EXPECT_EQ(Invoke(g, u"select", nullptr, 2.0), S_OK);
  // A change over 2 s towards 0.5; "x" is not touched.
  EXPECT_TRUE(ObjectElementGet(g, u"node_from", false));
  EXPECT_EQ(Attr(g, u"x"), u"0.2");
  ElementPtr kept = ObjectElementGet(g, u"_sel_restore_", false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Attr(kept.Get(), u"alpha"), u"1");
  EXPECT_EQ(Attr(kept.Get(), u"x"), u"<none>");
  EXPECT_EQ(Invoke(g, u"select", u"false", 0), S_OK);
  EXPECT_EQ(Attr(g, u"alpha"), u"1");
}

TEST(ElementSelect, OnePerSceneUnlessSeveralAreAsked) {
  Scene s(u"<m_scene><group id='a' x='0.1'/><group id='b' x='0.2'/><group id='c' x='0.3'>"
          u"<group id='inner' x='0.4'/></group></m_scene>");
  CoElement* a = s.At(u"a");
  CoElement* b = s.At(u"b");
  CoElement* inner = s.At(u"c::inner");
  ASSERT_EQ(Invoke(a, u"select", u"1"), S_OK);
  ASSERT_EQ(Invoke(b, u"select", u"1"), S_OK);
  EXPECT_EQ(Attr(a, u"selected"), u"<none>");
  EXPECT_EQ(Attr(a, u"x"), u"0.1");
  EXPECT_EQ(Attr(b, u"selected"), u"true");
  // Several: the others stay selected; nested elements count too.
  ASSERT_EQ(Invoke(inner, u"select", u"select=true multiple_select=true"), S_OK);
  EXPECT_EQ(Attr(b, u"selected"), u"true");
  EXPECT_EQ(Attr(inner, u"selected"), u"true");
  // An attribute list without "select" toggles.
  ASSERT_EQ(Invoke(inner, u"select", u"multiple_select=true"), S_OK);
  EXPECT_EQ(Attr(inner, u"selected"), u"<none>");
  ASSERT_EQ(Invoke(a, u"select", u"true"), S_OK);
  EXPECT_EQ(Attr(b, u"selected"), u"<none>");
  EXPECT_EQ(Attr(a, u"selected"), u"true");
}

TEST(ElementViewInvoke, ASequenceIsQueuedOnTheSceneRoot) {
  Scene s(u"<m_scene><view invoke='true'><view id='wide'/><view id='close'/>"
          u"<view id='v' on_invoke='wide, close;missing'/></view></m_scene>");
  CoElement* v = s.At(u"view::v");
  // With a time: the sequence, then the view itself; the first existing view
  // is played at once, so it has left the queue.
  EXPECT_EQ(Invoke(v, u"anything", u"p=1", 3), S_FALSE);
  std::shared_ptr<SceneInvokeState> state = SceneInvokeStateGet(s.root.Get());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->queue, (std::deque<std::u16string>{u"view::close", u"view::missing", u"view::v"}));
  EXPECT_DOUBLE_EQ(state->stepTime, 3);
  EXPECT_EQ(state->param, u"p=1");
  // The next steps skip a view that does not exist.
  EXPECT_EQ(ViewInvokeNext(s.root.Get()), S_OK);
  EXPECT_EQ(ViewInvokeNext(s.root.Get()), S_OK);
  EXPECT_TRUE(state->queue.empty());
  EXPECT_EQ(ViewInvokeNext(s.root.Get()), S_FALSE);
  // Without a time (or a time that is no number) only the view itself is
  // applied, and the queue is emptied; applying belongs to the scene drawing.
  EXPECT_EQ(Invoke(v, nullptr, nullptr, 3), S_FALSE);
  for (double t : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(Invoke(v, nullptr, nullptr, t), E_NOTIMPL) << t;
    EXPECT_TRUE(state->queue.empty()) << t;
  }
  // A view without "on_invoke" is applied alone.
  EXPECT_EQ(Invoke(s.At(u"view::wide"), nullptr, nullptr, 3), E_NOTIMPL);
}

TEST(ElementViewInvoke, AViewOutsideASceneIsRefused) {
  ElementPtr lone;
  ASSERT_EQ(ElementCreate(&lone, u"view", nullptr, u"id"), S_OK);
  EXPECT_EQ(Invoke(lone.Get(), u"select", nullptr, 1), E_UNEXPECTED);
}

TEST(ElementAttributes, SubNodeAttributesShowAsPrefixed) {
  Scene s(u"<m_scene><group id='g' x='1' y='2'><on_show alpha='0'/><group id='child' w='3'/></group></m_scene>");
  CoElement* g = s.At(u"g");
  INT count = 0;
  EXPECT_EQ(g->AttributesGetCount(&count), S_OK);
  EXPECT_EQ(count, 3);  // x, y and on_show::alpha (the ID is the element's name); the child's stay its own
  CComBSTR name, value;
  ASSERT_EQ(g->AttributesGetByIndex(2, &name, &value), S_OK);
  EXPECT_EQ(std::u16string(name.m_str), u"on_show::alpha");
  EXPECT_EQ(std::u16string(value.m_str), u"0");
  EXPECT_EQ(g->AttributesGetByIndex(3, nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(g->AttributesGetByIndex(-1, nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  CComBSTR saved;
  ASSERT_EQ(g->AttributesSave(&saved), S_OK);
  EXPECT_NE(std::u16string(saved.m_str).find(u"on_show::alpha=\"0\""), std::u16string::npos);
  EXPECT_EQ(g->AttributesRemove(CComBSTR(u"on_show::alpha")), S_OK);
  EXPECT_EQ(Attr(s.At(u"g::on_show"), u"alpha"), u"<none>");
}

TEST(ElementAttributes, UnsignedReads) {
  Scene s(u"<m_scene><video id='a' ref_id='7'/><video id='b'/><video id='c' ref_id='4294967295'/>"
          u"<video id='d'><group id='e' ref_id='12'/></video></m_scene>");
  struct Case {
    const char16_t* element;
    const OLECHAR* path;
    uint32_t value;
    bool found;
  } cases[] = {{u"a", u"ref_id", 7, true},  {u"b", u"ref_id", 0, false}, {u"c", u"ref_id", 4294967295u, true},
               {u"d", u"e::ref_id", 12, true}, {u"d", u"ref_id", 0, false}};
  for (const Case& c : cases) {
    bool found = !c.found;
    EXPECT_EQ(XMLParse::NodeAttributeUIntGet(s.At(c.element), c.path, 0, &found), c.value) << c.value;
    EXPECT_EQ(found, c.found) << c.value;
  }
  EXPECT_EQ(XMLParse::NodeAttributeUIntGet(s.At(u"b"), u"ref_id", 99), 99u);
  // Read as unsigned, the text stays the same.
  EXPECT_EQ(Attr(s.At(u"a"), u"ref_id"), u"7");
}

TEST(ElementAttributes, RemovalDropsWhatAContentElementBuiltFromIt) {
  // "text" stands for the element's text layout, "made" for anything built
  // below it.
  struct Case {
    const char16_t* type;
    const OLECHAR* removed;
    bool textKept, madeKept;
  } cases[] = {{u"text", u"color", false, false}, {u"text", u"src", false, true}, {u"crawl", u"x", false, false},
               {u"TEXT", u"Color", false, false}, {u"group", u"color", true, true}, {u"text", u"SRC", false, false}};
  for (const Case& c : cases) {
    std::u16string xml = std::u16string(u"<m_scene><") + c.type + u" id='e' color='red' Color='red' src='a.txt' "
                         u"SRC='b' x='1'><group id='inner'/></" + c.type + u"></m_scene>";
    Scene s(xml.c_str());
    CoElement* e = s.At(u"e");
    CoElement* inner = s.At(u"e::inner");
    ASSERT_TRUE(ObjectElementGet(e, u"text", true));
    ASSERT_TRUE(ObjectElementGet(inner, u"made", true));
    EXPECT_EQ(e->AttributesRemove(CComBSTR(c.removed)), S_OK) << std::string(c.removed, c.removed + 1);
    EXPECT_EQ(static_cast<bool>(ObjectElementGet(e, u"text", false)), c.textKept);
    EXPECT_EQ(static_cast<bool>(ObjectElementGet(inner, u"made", false)), c.madeKept);
  }
}

}  // namespace
