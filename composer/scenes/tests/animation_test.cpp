// Timed changes at exact scene times, against the Part's formulas: the
// eased progress with its accelerations, interruption, show and hide (also
// nested), "add" with wrap, "vary", the ticker's next-item reaction.
#include "scenes/animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <runtime/colors.h>

namespace {

using namespace KScenes;

// The reference curve, written out from the formula.
double Reference(double p, double a) {
  if (a <= 0) return p;
  const double d = p <= 0.5 ? std::pow(2 * p, a + 1) / 2 : 1 - std::pow(2 * (1 - p), a + 1) / 2;
  const double e = (1 - std::cos(M_PI * d)) / 2;
  return a < 1 ? d * (1 - a) + e * a : e;
}

// A scene root with the given content; the element at `path` below it.
struct Scene {
  explicit Scene(const char16_t* xml) {
    ElementCreate(&root, u"m_scene", nullptr, u"id");
    EXPECT_EQ(XMLParse::NodeParseText(root.Get(), xml), S_OK);
  }
  CoElement* At(const char16_t* path) {
    held = ElementPtr(XMLParse::NodeByPathGet(root.Get(), path, nullptr, false));
    EXPECT_TRUE(held) << "no element";
    return held.Get();
  }
  ElementPtr root, held;
};

double X(CoElement* e, double t, const char16_t* name = u"x") { return ElementDoubleAt(e, name, 0, t); }

TEST(Animation, EaseCurve) {
  EXPECT_NEAR(ChangeEase(0.25, 1), 0.0381, 1e-4);
  EXPECT_NEAR(ChangeEase(0.25, 0.5), 0.1260, 1e-4);
  EXPECT_DOUBLE_EQ(ChangeEase(0.25, 0), 0.25);
  for (double a : {0.0, 0.3, 1.0, 2.0, 7.0}) EXPECT_NEAR(ChangeEase(0.5, a), 0.5, 1e-12);
}

TEST(Animation, TimedChangeAtExactTimesForEachAcceleration) {
  struct Case {
    const char16_t* list;  // the change
    double accel;
    double atHalfSecond;   // the Part's figure at t0 + 0.5
  };
  const Case cases[] = {{u"x=1", 1, 0.0381},
                        {u"x=1 _change_accel_=0", 0, 0.25},
                        {u"x=1 _change_accel_=0.5", 0.5, 0.126},
                        {u"x=1 _change_accel_=2", 2, 0.0096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accel);
    Scene s(u"<m_scene><group id='g' x='0' color='red'/></m_scene>");
    CoElement* g = s.At(u"g");
    ASSERT_EQ(ElementChange(g, nullptr, c.list, 2, 0), S_OK);
    const double t0 = 10;
    EXPECT_DOUBLE_EQ(X(g, t0), 0);  // the first reading starts the clock
    for (double dt : {0.5, 1.0, 1.5, 2.0}) {
      EXPECT_NEAR(X(g, t0 + dt), Reference(dt / 2, c.accel), 1e-9) << dt;
    }
    EXPECT_NEAR(X(g, t0 + 0.5), c.atHalfSecond, 1e-4);
    // The colour of the element does not move with it.
    EXPECT_EQ(ElementColorAt(g, u"color", 0, t0 + 1), ColorFromString(u"red", 0));
    double p = -1;
    int direction = 7;
    EXPECT_EQ(ElementChangeStep(g, t0 + 2, &p, &direction), -1);
    EXPECT_EQ(direction, 0);
    EXPECT_DOUBLE_EQ(X(g, t0 + 3), 1);  // past the end: the element's own value
    EXPECT_EQ(ElementChangeStep(g, t0 + 3), 1);
    EXPECT_FALSE(ObjectElementGet(g, u"node_from", false));
    EXPECT_EQ(ElementChangeStep(g, t0 + 4), 0);
  }
}

TEST(Animation, ChangesAtOnce) {
  Scene s(u"<m_scene><group id='g' x='0' r='90'/></m_scene>");
  CoElement* g = s.At(u"g");
  struct Case {
    const char16_t* name;
    const char16_t* value;
    double time;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Not animatable, no time, a NaN or negative time: at once, no snapshot.
  const Case cases[] = {{u"face", u"Arial", 1}, {u"x", u"0.5", 0}, {u"x", u"0.6", nan}, {u"x", u"0.7", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ElementChange(g, c.name, c.value, c.time, 0), S_OK);
    EXPECT_EQ(XMLParse::NodeAttributeStringGet(g, c.name, u""), c.value);
    EXPECT_FALSE(ObjectElementGet(g, u"node_from", false));
  }
  EXPECT_EQ(ElementChange(g, u"x", u"0.7", 1, 0), S_FALSE);  // the same text
  EXPECT_EQ(ElementChange(nullptr, u"x", u"1", 1, 0), E_INVALIDARG);
}

TEST(Animation, InterruptedChangeGoesOnFromTheDrawnValue) {
  Scene s(u"<m_scene><group id='g' x='0' r='90'/></m_scene>");
  CoElement* g = s.At(u"g");
  ElementChange(g, u"x", u"1", 2, 0);
  X(g, 10);
  EXPECT_NEAR(X(g, 11), 0.5, 1e-12);
  ElementChange(g, u"x", u"2", 2, 0);
  EXPECT_NEAR(X(g, 11), 0.5, 1e-12);  // armed again: starts from the last drawn value
  EXPECT_NEAR(X(g, 12), 0.5 + 1.5 * Reference(0.5, 1), 1e-12);
  EXPECT_NEAR(X(g, 13), 2, 1e-12);
  // A value outside -1..1 is taken over as it was drawn (no wrap).
  ElementChange(g, u"r", u"180", 2, 0);
  ElementDoubleAt(g, u"r", 0, 20, 360);
  EXPECT_NEAR(ElementDoubleAt(g, u"r", 0, 21, 360), 135, 1e-9);
  ElementChange(g, u"r", u"0", 2, 0);
  EXPECT_NEAR(ElementDoubleAt(g, u"r", 0, 21, 360), 135, 1e-9);
}

TEST(Animation, ShowFadesInAndHideMovesToItsState) {
  Scene s(u"<m_scene><group id='a' show='false' alpha='0.8'/>"
          u"<group id='b' x='0.3'><on_hide x='-2'/></group>"
          u"<group id='c' show='false'><on_show/></group></m_scene>");
  CoElement* a = s.At(u"a");
  double d = -1;
  ElementChange(a, u"show", u"true", 1, 0, &d);
  EXPECT_DOUBLE_EQ(d, 1);
  EXPECT_TRUE(ElementShowAt(a));
  EXPECT_DOUBLE_EQ(ElementDoubleAt(a, u"alpha", 1, 5), 0);
  EXPECT_NEAR(ElementDoubleAt(a, u"alpha", 1, 5.5), 0.4, 1e-12);
  int direction = 0;
  ElementChangeStep(a, 5.5, nullptr, &direction);
  EXPECT_EQ(direction, 1);
  EXPECT_NEAR(ElementDoubleAt(a, u"alpha", 1, 6), 0.8, 1e-12);

  CoElement* b = s.At(u"b");
  ElementChange(b, u"show", u"false", 1, 0);
  EXPECT_NEAR(X(b, 5), 0.3, 1e-12);
  EXPECT_NEAR(X(b, 5.5), 0.3 * 0.5 - 2 * 0.5, 1e-12);
  EXPECT_TRUE(ElementShowAt(b));  // still drawn while it hides
  ElementChangeStep(b, 5.5, nullptr, &direction);
  EXPECT_EQ(direction, -1);
  EXPECT_EQ(ElementChangeStep(b, 6.5), 1);
  EXPECT_FALSE(ElementShowAt(b));
  EXPECT_NEAR(X(b, 7), 0.3, 1e-12);  // its own x for the next show

  // A show while a hide runs leaves the hide behind.
  ElementChange(b, u"show", u"true", 0, 0);
  ElementChange(b, u"show", u"false", 1, 0);
  X(b, 10);
  EXPECT_TRUE(ObjectElementGet(b, u"node_hide", false));
  ElementChange(b, u"show", u"true", 1, 0);
  EXPECT_FALSE(ObjectElementGet(b, u"node_hide", false));
  EXPECT_NEAR(X(b, 12), 0.3, 1e-12);

  // An empty "on_show": shown at once, no snapshot.
  CoElement* c = s.At(u"c");
  ElementChange(c, u"show", u"true", 1, 0);
  EXPECT_FALSE(ObjectElementGet(c, u"node_from", false));
}

TEST(Animation, NestedShowAndHideChainTheChildren) {
  Scene s(u"<m_scene><group id='p' show='false'><on_show nested='true' delay='0.5'/>"
          u"<on_hide nested='true' delay='0.5'/><group id='k1'/><group id='k2'/></group></m_scene>");
  CoElement* p = s.At(u"p");
  auto delayOf = [&](const char16_t* path) {
    ElementPtr snap = ObjectElementGet(s.At(path), u"node_from", false);
    return snap ? XMLParse::NodeAttributeDoubleGet(snap.Get(), u"_delay_time_", 0) : -1.0;
  };
  double d = 0;
  ElementChange(p, u"show", u"true", 1, 0, &d);
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_DOUBLE_EQ(delayOf(u"p"), 0);
  EXPECT_DOUBLE_EQ(delayOf(u"p::k1"), 0.5);
  EXPECT_DOUBLE_EQ(delayOf(u"p::k2"), 1.0);
  for (const char16_t* path : {u"p", u"p::k1", u"p::k2"}) ElementChangeStep(s.At(path), 100), ElementChangeStep(s.At(path), 200);
  ElementChange(p, u"show", u"false", 1, 0, &d);
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_DOUBLE_EQ(delayOf(u"p::k1"), 0);
  EXPECT_DOUBLE_EQ(delayOf(u"p::k2"), 0.5);
  EXPECT_DOUBLE_EQ(delayOf(u"p"), 1.0);
}

TEST(Animation, AddAccumulatesAndWraps) {
  Scene s(u"<m_scene><group id='g' r='0'><add r='30'/></group></m_scene>");
  CoElement* g = s.At(u"g");
  double r = 0;
  for (int i = 1; i <= 359; ++i) r = ElementDoubleAt(g, u"r", 0, i / 30.0, 360);
  EXPECT_NEAR(r, 359, 1e-6);
  EXPECT_NEAR(ElementDoubleAt(g, u"r", 0, 12, 360), 0, 1e-6);
  // A range around 0: -2 wraps into -2..2.
  Scene t(u"<m_scene><group id='g' x='1.95'><add x='3'/></group></m_scene>");
  EXPECT_NEAR(ElementDoubleAt(t.At(u"g"), u"x", 0, 0, -2), -1.95, 1e-9);  // 2.05 comes in at the other end
}

TEST(Animation, VaryOscillatesOnlyWithAPeriod) {
  struct Case {
    const char16_t* xml;
    double at0, at2;
  };
  const Case cases[] = {
      {u"<m_scene><group id='g' alpha='0.5'><vary alpha='0.2' time='4'/></group></m_scene>", 0.7, 0.3},
      {u"<m_scene><group id='g' alpha='0.5'><vary alpha='0.2' time='4'><time alpha='8'/></vary></group></m_scene>",
       0.7, 0.5},
      {u"<m_scene><group id='g' alpha='0.5'><vary alpha='0.2' time='0'/></group></m_scene>", 0.5, 0.5},
      {u"<m_scene><group id='g' alpha='0.5'><vary alpha='0.2' time='-4'/></group></m_scene>", 0.5, 0.5},
      {u"<m_scene><group id='g' alpha='0.5'><vary alpha='0.2' time='nan'/></group></m_scene>", 0.5, 0.5},
      {u"<m_scene><group id='g' alpha='0.5'><vary alpha='0.00001' time='4'/></group></m_scene>", 0.5, 0.5},
  };
  for (const Case& c : cases) {
    Scene s(c.xml);
    CoElement* g = s.At(u"g");
    EXPECT_NEAR(ElementDoubleAt(g, u"alpha", 1, 0), c.at0, 1e-9);
    EXPECT_NEAR(ElementDoubleAt(g, u"alpha", 1, 2), c.at2, 1e-9);
    EXPECT_NEAR(ElementDoubleAt(g, u"alpha", 1, 1e12), ElementDoubleAt(g, u"alpha", 1, 0), 1e-6);
  }
}

// A reading keeps its look-ups from frame to frame; whatever changes the
// element between two readings (values set in place, sub-nodes, the
// snapshot and hide state coming and going) shows in the next one.
TEST(Animation, KeptReadingsFollowTheElement) {
  using Change = void (*)(CoElement*);
  struct Case {
    const char16_t* what;
    const char16_t* xml;
    Change change;
    double wrap;
    double expected;  // "x" read at t = 2 after the change (first read at t = 1)
  };
  const Case cases[] = {
      {u"value set in place", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeDoubleSet(g, u"x", 0.25); }, 0, 0.25},
      {u"value set as text", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeStringSet(g, u"x", u"1.5"); }, 0, 1.5},
      {u"value removed", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeRemove(g, u"x"); }, 0, -7},
      {u"value added", u"<m_scene><group id='g'/></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeDoubleSet(g, u"x", 0.75); }, 0, 0.75},
      // 0.5 + 3/30 at the first reading, then the new amount's step.
      {u"add amount set in place", u"<m_scene><group id='g' x='0.5'><add x='3'/></group></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeDoubleSet(g, u"add::x", 6); }, 0, 0.5 + 0.1 + 0.2},
      {u"add removed", u"<m_scene><group id='g' x='0.5'><add x='3'/></group></m_scene>",
       [](CoElement* g) { XMLParse::NodeChildRemoveByPath(g, u"add"); }, 0, 0.6},
      {u"add made", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeDoubleSet(g, u"add::x", 3); }, 0, 0.6},
      // No "x": the default -7 + 1 wrapped into -2..2 is written as -2 at the
      // first reading, and goes on from there.
      {u"add writes an attribute the element lacks", u"<m_scene><group id='g'><add x='30'/></group></m_scene>",
       [](CoElement*) {}, -2, -1},
      // vary at t = 2 with period 8: cos(pi/2) = 0; with its own period 4: cos(pi) = -1.
      {u"vary made", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) {
         XMLParse::NodeAttributeDoubleSet(g, u"vary::x", 0.2);
         XMLParse::NodeAttributeDoubleSet(g, u"vary::time", 16);
       },
       0, 0.5 + 0.2 * std::cos(2 * M_PI * 2 / 16)},
      {u"vary's own period made", u"<m_scene><group id='g' x='0.5'><vary x='0.2' time='8'/></group></m_scene>",
       [](CoElement* g) { XMLParse::NodeAttributeDoubleSet(g, u"vary::time::x", 4); }, 0, 0.5 - 0.2},
      // A linear change over 2 s from 0.5 to 1.5, started at t = 1 by the reading
      // after it (which stamps its start), read 1 s later: halfway.
      {u"change begun", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) {
         ElementChange(g, nullptr, u"x=1.5 _change_accel_=0", 2, 0);
         ElementDoubleAt(g, u"x", -7, 1);
       },
       0, 1.0},
      {u"change ended by its step", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) {
         ElementChange(g, nullptr, u"x=1.5", 0.5, 0);
         ElementDoubleAt(g, u"x", -7, 1);
         ElementChangeStep(g, 1.75);
       },
       0, 1.5},
      // A hide without "on_hide" fades "alpha"; "x" takes its target from the
      // hide state, which a later in-place value of the element does not reach.
      {u"hide state begun", u"<m_scene><group id='g' x='0.5'/></m_scene>",
       [](CoElement* g) {
         ElementChange(g, u"show", u"false", 4, 0);
         XMLParse::NodeAttributeDoubleSet(g, u"x", 9);
       },
       0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what, c.what + std::char_traits<char16_t>::length(c.what)));
    Scene s(c.xml);
    CoElement* g = s.At(u"g");
    ElementDoubleAt(g, u"x", -7, 1, c.wrap);
    c.change(g);
    EXPECT_NEAR(ElementDoubleAt(g, u"x", -7, 2, c.wrap), c.expected, 1e-9);
  }
}

// Names the kept readings do not keep ("::" paths, indexes, the ID) read as
// before; a change of the ID's holder is seen.
TEST(Animation, ReadingsOfPathsAndTheIdReadThePlainWay) {
  Scene s(u"<m_scene><group id='7' x='0.5'><on_show x='0.25'/><add x='3'/></group></m_scene>");
  CoElement* g = s.At(u"7");
  for (int round = 0; round < 2; ++round) {
    EXPECT_NEAR(ElementDoubleAt(g, u"on_show::x", -1, 1), 0.25, 1e-12);
    EXPECT_NEAR(ElementDoubleAt(g, u"id", -1, 1), 7, 1e-12);
  }
  XMLParse::NodeAttributeDoubleSet(g, u"on_show::x", 0.125);
  EXPECT_NEAR(ElementDoubleAt(g, u"on_show::x", -1, 1), 0.125, 1e-12);
}

TEST(Animation, TickerNextReaction) {
  Scene s(u"<m_scene><group id='g' y='0.2'><on_ticker_next time='0.5'><add y='0.1'/></on_ticker_next></group>"
          u"<group id='z' y='0'><on_ticker_next><add y='1'/></on_ticker_next></group>"
          u"<group id='n'/></m_scene>");
  CoElement* g = s.At(u"g");
  EXPECT_FALSE(ElementTickerNext(g, false));
  EXPECT_FALSE(ElementTickerNext(s.At(u"n"), true));
  ASSERT_TRUE(ElementTickerNext(g, true));
  EXPECT_NEAR(XMLParse::NodeAttributeDoubleGet(g, u"y", 0), 0.3, 1e-12);
  EXPECT_NEAR(X(g, 4, u"y"), 0.2, 1e-12);
  EXPECT_NEAR(X(g, 4.25, u"y"), 0.25, 1e-12);
  EXPECT_NEAR(X(g, 4.5, u"y"), 0.3, 1e-12);
  ASSERT_TRUE(ElementTickerNext(g, true));
  ElementPtr restore = ObjectElementGet(g, u"_ticker_next_restore_", false);
  ASSERT_TRUE(restore);
  EXPECT_NEAR(XMLParse::NodeAttributeDoubleGet(restore.Get(), u"y", 0), 0.2, 1e-12);
  // Without a time the reaction is over at the next reading.
  CoElement* z = s.At(u"z");
  ASSERT_TRUE(ElementTickerNext(z, true));
  EXPECT_NEAR(X(z, 1, u"y"), 1, 1e-12);
  EXPECT_EQ(ElementChangeStep(z, 1), 1);
}

}  // namespace

// --- tree helpers ---------------------------------------------------------------------------

namespace {

// The walk compares types by a key kept on each node and skips the child
// lock of nodes without children: a type or a child changed after the tree
// was read is collected as it is now, and a type beyond ASCII is still
// compared in full.
TEST(ElementHelpers, CollectByTypeSeesTypesAndChildrenAsTheyAreNow) {
  using Change = void (*)(Scene&);
  struct Case {
    const char* what;
    Change change;
    const OLECHAR* type;
    std::vector<std::u16string> paths;
  };
  const Case cases[] = {
      {"as read", [](Scene&) {}, u"IMG", {u"a::p1", u"a::b::p2"}},
      {"type set on an element with an ID", [](Scene& s) { s.At(u"a::b")->NodeTypeSet(u"Img"); }, u"img",
       {u"a::p1", u"a::b", u"a::b::p2"}},
      {"type set away", [](Scene& s) { s.At(u"a::p1")->NodeTypeSet(u"block"); }, u"img", {u"a::b::p2"}},
      {"renamed element without an ID", [](Scene& s) { s.At(u"a::leaf")->NodeNameSet(u"IMG"); }, u"img",
       {u"a::p1", u"a::IMG", u"a::b::p2"}},
      {"child given to a leaf",
       [](Scene& s) { XMLParse::NodeParseText(s.At(u"a::leaf"), u"<leaf><img id='p3'/></leaf>"); }, u"img",
       {u"a::p1", u"a::leaf::p3", u"a::b::p2"}},
      {"children cleared", [](Scene& s) { s.At(u"a::b")->NodeClear(false); }, u"img", {u"a::p1"}},
      // Names in paths are those the parents know their children by.
      {"IDs changed", [](Scene& s) {
         XMLParse::NodeAttributeStringSet(s.At(u"a::b"), u"id", u"B2");
         XMLParse::NodeAttributeStringSet(s.At(u"a::B2::p2"), u"id", u"q");
       }, u"img", {u"a::p1", u"a::B2::q"}},
      {"moved to another parent", [](Scene& s) {
         CComPtr<IKElement> b(static_cast<IKElement*>(s.At(u"a::b")));
         EXPECT_EQ(b->ElementParentSet(static_cast<IKElement*>(s.At(u"a::leaf"))), S_OK);
       }, u"img", {u"a::p1", u"a::leaf::b::p2"}},
      {"text given to a leaf (nothing to enter)", [](Scene& s) { s.At(u"a::leaf")->NodeTextSet(u"t"); }, u"img",
       {u"a::p1", u"a::b::p2"}},
      {"element given to a node that held only text", [](Scene& s) {
         s.At(u"a::leaf")->NodeTextSet(u"t");
         XMLParse::NodeChildCreate(s.At(u"a::leaf"), u"img");
       }, u"img", {u"a::p1", u"a::leaf::img", u"a::b::p2"}},
      {"the only element below text taken away", [](Scene& s) {
         XMLParse::NodeChildCreate(s.At(u"a::leaf"), u"img");
         s.At(u"a::leaf")->NodeTextAppend(u"t");
         XMLParse::NodeChildRemoveByPath(s.At(u"a::leaf"), u"img");
       }, u"img", {u"a::p1", u"a::b::p2"}},
      {"type beyond ASCII", [](Scene&) {}, u"bild\u00e9", {u"a::u"}},
      // Short types are told by their keys alone; others are read in full.
      {"a type one unit longer", [](Scene& s) { s.At(u"a::b")->NodeTypeSet(u"img_"); }, u"img", {u"a::p1", u"a::b::p2"}},
      {"a type of six units", [](Scene& s) { s.At(u"a::b")->NodeTypeSet(u"Imager"); }, u"imageR", {u"a::b"}},
      {"a type with a blank", [](Scene& s) { s.At(u"a::b")->NodeTypeSet(u"im g"); }, u"IM G", {u"a::b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(u"<m_scene><group id='a'><img id='p1'/><leaf/><group id='b'><img id='p2'/></group>"
            u"<bild\u00e9 id='u'/></group></m_scene>");
    c.change(s);
    const OLECHAR* types[] = {c.type, nullptr};
    ElementsFound found;
    ElementsCollectByType(s.root.Get(), types, found);
    std::vector<std::u16string> paths;
    for (auto f : found) paths.emplace_back(f.path);
    EXPECT_EQ(paths, c.paths);
  }
}

// Paths of what is collected in subtrees one after the other, in nested
// collected elements and at the start itself: each path is the chain of
// names down to its element, whatever was collected before it.
TEST(ElementHelpers, CollectedPathsFollowTheWalk) {
  Scene s(u"<m_scene><group id='a'><group id='b'><img id='p1'/><text id='t'>x</text></group><block id='k'/>"
          u"<group id='c'><group id='d'/><img id='p2'><img id='p3'/></img></group></group>"
          u"<img id='p4'/><group id='e'><img id='p5'/></group></m_scene>");
  struct Case {
    std::vector<const OLECHAR*> types;
    const OLECHAR* prefix;
    int depth;
    std::vector<std::u16string> paths;
  };
  const Case cases[] = {
      {{u"img"}, nullptr, -1, {u"a::b::p1", u"a::c::p2", u"a::c::p2::p3", u"p4", u"e::p5"}},
      {{u"group", u"text"}, nullptr, -1, {u"a", u"a::b", u"a::b::t", u"a::c", u"a::c::d", u"e"}},
      {{u"img", u"block"}, u"set", 3, {u"set::m_scene::a::b::p1", u"set::m_scene::a::k", u"set::m_scene::a::c::p2",
                                       u"set::m_scene::p4", u"set::m_scene::e::p5"}},
      {{u"m_scene", u"img"}, nullptr, 1, {u"", u"p4"}},
      {{u"m_scene"}, u"", -1, {u"m_scene"}},
      // More types than keys are kept: the seventeenth is still found.
      {{u"f0", u"f1", u"f2", u"f3", u"f4", u"f5", u"f6", u"f7", u"f8", u"f9", u"f10", u"f11", u"f12", u"f13", u"f14", u"f15", u"IMG"}, nullptr, -1, {u"a::b::p1", u"a::c::p2", u"a::c::p2::p3", u"p4", u"e::p5"}},
  };
  for (const Case& c : cases) {
    std::vector<const OLECHAR*> types = c.types;
    types.push_back(nullptr);
    ElementsFound found;
    found.Add(s.At(u"e"), u"before");
    EXPECT_EQ(ElementsCollectByType(s.root.Get(), types.data(), found, c.depth, nullptr, c.prefix),
              static_cast<int>(c.paths.size()));
    std::vector<std::u16string> paths;
    for (size_t i = 1; i < found.size(); ++i) {
      paths.emplace_back(found.PathAt(i));
      // Each entry holds the element its path names.
      std::u16string own;
      if (!found.PathAt(i).empty() && found.ElementAt(i) != s.root.Get()) {
        ElementPathGet(found.ElementAt(i), &own);
        EXPECT_NE(found.PathAt(i).find(own), std::u16string::npos) << std::string(own.begin(), own.end());
      }
    }
    EXPECT_EQ(found.PathAt(0), u"before");  // appended, nothing replaced
    EXPECT_EQ(found.ElementAt(0), s.At(u"e"));
    EXPECT_EQ(paths, c.paths);
  }
}

// The list holds what it collected: elements taken out of the tree (and the
// tree itself dropped) stay readable with their paths until the list gives
// them back; a list cleared and filled again, or moved, keeps its entries
// and paths apart.
TEST(ElementHelpers, CollectedListHoldsItsElementsUntilCleared) {
  const OLECHAR* kImgs[] = {u"img", nullptr};
  ElementsFound kept;
  CoElement* deep = nullptr;
  {
    Scene s(u"<m_scene><group id='a'><img id='p1' x='0.5'/><group id='bb'><img id='p2'/></group></group></m_scene>");
    ASSERT_EQ(ElementsCollectByType(s.root.Get(), kImgs, kept), 2);
    deep = s.At(u"a::bb::p2");
    ASSERT_TRUE(XMLParse::NodeRemoveByPath(s.root.Get(), u"a"));
    s.held = ElementPtr();
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.PathAt(0), u"a::p1");
  EXPECT_EQ(kept.PathAt(1), u"a::bb::p2");
  EXPECT_EQ(kept.ElementAt(1), deep);
  EXPECT_DOUBLE_EQ(X(kept.ElementAt(0), 0), 0.5);
  // One reference each: taken by the list, given back by Clear.
  CoElement* first = kept.ElementAt(0);
  first->AddRef();
  EXPECT_EQ(first->Release(), 1u);

  Scene other(u"<m_scene><img id='long_name_beyond_the_inline_room'/><group id='g'><img id='q'/></group></m_scene>");
  kept.Clear();
  EXPECT_TRUE(kept.empty());
  ASSERT_EQ(ElementsCollectByType(other.root.Get(), kImgs, kept, -1, nullptr, u"set"), 2);
  ElementsFound moved(std::move(kept));
  EXPECT_TRUE(kept.empty());
  ASSERT_EQ(ElementsCollectByType(other.root.Get(), kImgs, moved), 2);
  std::vector<std::u16string> paths;
  for (auto [path, element] : moved) {
    paths.emplace_back(path);
    EXPECT_TRUE(element->TypeIs(u"img"));
  }
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"set::m_scene::long_name_beyond_the_inline_room",
                                                u"set::m_scene::g::q", u"long_name_beyond_the_inline_room",
                                                u"g::q"}));
  kept = std::move(moved);
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.ElementAt(3), other.At(u"g::q"));
}

TEST(ElementHelpers, CollectNamesPathsAndNamedObjects) {
  Scene s(u"<m_scene><group id='a'><img id='p1'/><roll id='r'><img id='hidden'/></roll><group id='b'><img id='p2'/>"
          u"</group></group><text_000/><text_001/></m_scene>");
  struct Case {
    int depth;
    const OLECHAR* const* skip;
    const OLECHAR* prefix;
    std::vector<std::u16string> paths;
  };
  static const OLECHAR* const kSkipRoll[] = {u"roll", nullptr};
  static const OLECHAR* const kImg[] = {u"IMG", nullptr};
  const Case cases[] = {
      {-1, nullptr, nullptr, {u"a::p1", u"a::r::hidden", u"a::b::p2"}},
      {-1, kSkipRoll, nullptr, {u"a::p1", u"a::b::p2"}},
      {2, nullptr, nullptr, {u"a::p1"}},
      {0, nullptr, nullptr, {}},
      {-1, kSkipRoll, u"", {u"m_scene::a::p1", u"m_scene::a::b::p2"}},
  };
  for (const Case& c : cases) {
    ElementsFound found;
    EXPECT_EQ(ElementsCollectByType(s.root.Get(), kImg, found, c.depth, c.skip, c.prefix),
              static_cast<int>(c.paths.size()));
    std::vector<std::u16string> paths;
    for (auto f : found) paths.emplace_back(f.path);
    EXPECT_EQ(paths, c.paths);
  }
  // Unique names: the zero suffix, then the next free number.
  EXPECT_EQ(ElementNameUnique(s.root.Get(), u"text", true), u"text_002");
  EXPECT_EQ(ElementNameUnique(s.root.Get(), u"text", false), u"text");
  EXPECT_EQ(ElementNameUnique(s.root.Get(), u"group", false), u"group");  // "a" is the group's name
  // Paths: below the root, none for the root itself.
  std::u16string path = u"untouched";
  EXPECT_FALSE(ElementPathGet(s.root.Get(), &path));
  EXPECT_EQ(path, u"untouched");
  ASSERT_TRUE(ElementPathGet(s.At(u"a::b::p2"), &path));
  EXPECT_EQ(path, u"a::b::p2");
  ASSERT_TRUE(ElementPathGet(s.At(u"a"), &path));
  EXPECT_EQ(path, u"a");
  // Named objects: kept unless also listed for removal.
  CoElement* a = s.At(u"a");
  static const OLECHAR* const kKeep[] = {u"src_props", u"clone", nullptr};
  static const OLECHAR* const kRemove[] = {u"clone", nullptr};
  for (const OLECHAR* n : {u"src_props", u"clone", u"text"}) ObjectElementGet(a, n, true);
  EXPECT_TRUE(ObjectsRemoveExcept(a, kRemove, kKeep));
  EXPECT_TRUE(ObjectElementGet(a, u"src_props", false));
  EXPECT_FALSE(ObjectElementGet(a, u"clone", false));
  EXPECT_FALSE(ObjectElementGet(a, u"text", false));
  EXPECT_TRUE(ElementSameAs(nullptr, nullptr));
  EXPECT_FALSE(ElementSameAs(a, nullptr));
  EXPECT_TRUE(ElementSameAs(a, static_cast<IKElements*>(a)));
}

// The boolean setter of elements: a missing attribute is added after the
// existing ones, a second set changes that one, a path that does not
// resolve makes no node.
TEST(ElementAttributes, BooleanSetterAddsOnceAndMakesNoNodes) {
  Scene scene(u"<m_scene><group id='b' x='1' y='2'/></m_scene>");
  CoElement* b = scene.At(u"b");
  ASSERT_TRUE(ElementAttributeBoolSet(b, u"show", false));
  ASSERT_TRUE(ElementAttributeBoolSet(b, u"show", true));
  std::vector<std::u16string> names;
  b->NodeAttributeNamesGet(&names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"y", u"show"}));
  EXPECT_TRUE(XMLParse::NodeAttributeBoolGet(b, u"show", false));
  EXPECT_FALSE(ElementAttributeBoolSet(b, u"missing::show", true));
  EXPECT_FALSE(XMLParse::NodeByPathGet(b, u"missing", nullptr, false));
}

// An attribute list set at once drops what the element built from its old
// attributes: a text-bearing element its text layout when a layout name is
// set (in any case), a ticker item everything; other elements and other
// names keep what they built, and an element that built nothing just takes
// the attributes.
TEST(ElementAttributes, ListSetAtOnceDropsWhatWasBuiltFromIt) {
  struct Case {
    const char16_t* xml;
    const char16_t* list;
    bool built;       // "text" and "src_props" made before the set
    bool textAfter;   // "text" still there after it
    bool propsAfter;  // "src_props" still there after it
  };
  const Case cases[] = {
      {u"<m_scene><text id='e'/></m_scene>", u"size=20 x=1", true, false, true},
      {u"<m_scene><crawl id='e'/></m_scene>", u"COLOR=red x=1", true, false, true},
      {u"<m_scene><text id='e'/></m_scene>", u"x=1", true, true, true},
      {u"<m_scene><ticker_item id='e'/></m_scene>", u"x=1", true, false, false},
      {u"<m_scene><loaded_item.big id='e'/></m_scene>", u"x=1", true, false, false},
      {u"<m_scene><video id='e'/></m_scene>", u"size=20 x=1", true, true, true},
      {u"<m_scene><video id='e'/></m_scene>", u"x=1", false, false, false},
      {u"<m_scene><text id='e'/></m_scene>", u"size=20 x=1", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Scene scene(c.xml);
    CoElement* e = scene.At(u"e");
    if (c.built)
      for (const OLECHAR* n : {u"text", u"src_props"}) ObjectElementGet(e, n, true);
    ASSERT_EQ(e->ElementMultipleSet(CComBSTR(c.list), 0), S_OK);
    EXPECT_EQ(XMLParse::NodeAttributeStringGet(e, u"x"), u"1");
    EXPECT_EQ(static_cast<bool>(ObjectElementGet(e, u"text", false)), c.textAfter);
    EXPECT_EQ(static_cast<bool>(ObjectElementGet(e, u"src_props", false)), c.propsAfter);
    EXPECT_EQ(scene.At(u"e"), e) << "the type and the id stay";
  }
}

}  // namespace
