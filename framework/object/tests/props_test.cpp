// The property part on a class assembled from the templates: the own tree,
// the names every object answers itself, routing to the runtime object and
// to wrapped objects, removal, enumeration, options, and the helpers.
#include <thread>

#include <gtest/gtest.h>

#include "object/propsroute.h"

#include "objtest.h"
#include "testsupport.h"

#include <proptree/xmltext.h>

using namespace objtest;

namespace {

class PropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRuntimeInstall();
    FakeRuntime()->PropsRemove(CComBSTR(u"_all_props_"));
    FakeRuntime()->PropsRemove(CComBSTR(u"_all_nodes_"));
    obj = CTestObject::Make();
  }
  std::string RuntimeText(const char* name) { return GetText(FakeRuntime()->GetUnknown(), name); }
  TestObjectPtr obj;
};

TEST_F(PropsTest, OwnTreeSetAndGet) {
  struct Step {
    const char* name;
    const char* value;  // null: a get
    HRESULT hr;
    const char* expect;  // get: the value read ("<null>": untouched)
  };
  const Step steps[] = {
      {"a.b", "1", S_OK, nullptr},          // one root attribute with a dot
      {"a.b", nullptr, S_OK, "1"},
      {"a", nullptr, S_FALSE, "<null>"},    // no attribute, no node "a"
      {"x", "5", S_OK, nullptr},
      {"x::y", "7", S_OK, nullptr},         // x becomes a node with the text 5
      {"x", nullptr, S_OK, "5"},
      {"x::y", nullptr, S_OK, "7"},
      {"x", "9", S_OK, nullptr},            // sets the node's text
      {"x", nullptr, S_OK, "9"},
      {"n::p", "1", S_OK, nullptr},
      {"n::q", "two words", S_OK, nullptr},
      {"n", nullptr, S_OK, "p='1' q='two words'"},  // a node without text: its attributes
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + (s.value ? std::string(" = ") + s.value : " ?"));
    if (s.value) {
      EXPECT_EQ(Set(obj, s.name, s.value), s.hr);
    } else {
      std::string v;
      EXPECT_EQ(Get(obj, s.name, &v), s.hr);
      EXPECT_EQ(v, s.expect);
    }
  }
  // The root has no attribute "x" left: the tree text shows x as a node.
  std::string tree;
  EXPECT_EQ(Get(obj, "", &tree), S_OK);
  EXPECT_NE(tree.find("<x y='7'>9</x>"), std::string::npos) << tree;
  EXPECT_EQ(tree.find(" x="), std::string::npos) << tree;
}

TEST_F(PropsTest, EmptyNameAppliesWholeValues) {
  EXPECT_EQ(Set(obj, "", ""), E_INVALIDARG);
  EXPECT_EQ(Set(obj, "", nullptr), E_INVALIDARG);
  EXPECT_EQ(Set(obj, "", "alpha=1 beta='two'"), S_OK);
  EXPECT_EQ(GetText(obj, "alpha"), "1");
  EXPECT_EQ(GetText(obj, "beta"), "two");
  EXPECT_EQ(Set(obj, "", "plainword"), S_OK);
  EXPECT_NE(GetText(obj, "").find(">plainword<"), std::string::npos);
  EXPECT_EQ(Set(obj, "", "<k-props gamma='3'><c d='4'/></k-props>"), S_OK);
  EXPECT_EQ(GetText(obj, "gamma"), "3");
  EXPECT_EQ(GetText(obj, "c::d"), "4");
  EXPECT_EQ(GetText(obj, "alpha"), "<null>");  // XML replaces the whole content
}

TEST_F(PropsTest, NamesAnsweredByEveryObject) {
  Set(obj, "dll-version", "stored");  // the tree's own attribute does not win
  for (const char* name : {"dll-version", "DLL-VERSION", "dll-file-version"}) {
    SCOPED_TRACE(name);
    std::string v;
    EXPECT_EQ(Get(obj, name, &v), S_OK);
    EXPECT_EQ(v, "0.0.0.0");  // modules here carry no version resource
  }
  EXPECT_EQ(GetText(obj, "_process_pid_"), std::to_string(GetCurrentProcessId()));
  const std::string exe = GetText(obj, "_PROCESS_NAME_");
  EXPECT_NE(exe.find("object_props_test"), std::string::npos) << exe;
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(GetText(obj, "dll-path").front(), '/');
  const std::string date = GetText(obj, "dll-date");  // "Mmm dd yyyy hh:mm:ss"
  ASSERT_EQ(date.size(), 20u) << date;
  EXPECT_EQ(date[11], ' ');
  EXPECT_EQ(date[14], ':');
  CComBSTR n(u"dll-path");
  EXPECT_EQ(obj->PropsGet(n, nullptr), E_POINTER);
}

TEST_F(PropsTest, RuntimeNamesReachTheRuntimeObject) {
  // "runtime::" in any letter case goes to the runtime object without the prefix.
  EXPECT_EQ(Set(obj, "RunTime::gpu_pipeline", "1"), S_OK);
  EXPECT_EQ(RuntimeText("gpu_pipeline"), "1");
  EXPECT_EQ(GetText(obj, "runtime::gpu_pipeline"), "1");
  EXPECT_EQ(GetText(obj, "gpu_pipeline"), "<null>");
  // A routed read that fails is answered S_FALSE.
  std::string v;
  EXPECT_EQ(Get(obj, "runtime::", &v), S_OK);  // the runtime's whole tree
  CComBSTR missing(u"runtime::missing"), out;
  EXPECT_EQ(obj->PropsGet(missing, nullptr), S_FALSE);  // the runtime answered E_POINTER
  // The bare word: a set reaches the runtime object with an empty name (an
  // attribute list for its root); a get stays on the own tree.
  EXPECT_EQ(Set(obj, "runtime", "w=2 z=3"), S_OK);
  EXPECT_EQ(RuntimeText("w"), "2");
  EXPECT_EQ(Get(obj, "runtime", &v), S_FALSE);
  EXPECT_EQ(GetText(obj, "w"), "<null>");
  // Removal routes as well; a routed failure is S_FALSE.
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"runtime::w")), S_OK);
  EXPECT_EQ(RuntimeText("w"), "<null>");
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"runtime::w")), S_FALSE);
}

TEST_F(PropsTest, ItemRuleRoutesToTheInnerObject) {
  PropsTargetPtr inner = CPropsTarget::Make();
  obj->inner = inner->GetUnknown();
  struct Case {
    const char* name;
    bool routedSet;
    bool routedGet;
  };
  const Case cases[] = {
      {"loop", true, true},          {"DeInterlace", true, true},  {"audio::gain", true, true},
      {"device", true, false},       {"stat", true, false},        {"audio", true, false},
      {"preview.type", true, true},  {"file::x", true, true},      {"other", false, false},
      {"devices", false, false},     {"cs::a", true, true},
      // The other scope words, whole and in any letter case.
      {"object", true, false},       {"FILE", true, false},        {"cs", true, false},
      {"Device", true, false},       {"objects", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(obj, c.name, "v"), S_OK);
    EXPECT_EQ(GetText(inner, c.name) == "v", c.routedSet);
    Set(inner, c.name, "inner");
    std::string v;
    Get(obj, c.name, &v);
    EXPECT_EQ(v == "inner", c.routedGet) << v;
  }
  // A composer stream keeps its own bare "audio".
  obj->composerStream = true;
  EXPECT_EQ(Set(obj, "audio", "own"), S_OK);
  EXPECT_EQ(GetText(inner, "audio"), "inner");
  // Without an inner object every name stays.
  obj->inner.Release();
  EXPECT_EQ(Set(obj, "loop", "own"), S_OK);
  EXPECT_EQ(GetText(obj, "loop"), "own");
}

TEST_F(PropsTest, FileRuleRoutesToReaderAndPreview) {
  PropsTargetPtr reader = CPropsTarget::Make(), preview = CPropsTarget::Make();
  obj->reader = reader->GetUnknown();
  obj->preview = preview->GetUnknown();
  struct Case {
    const char* name;
    const char* where;  // "reader", "preview", "own"
    const char* as;     // the name the target sees
  };
  const Case cases[] = {
      {"file::statistics", "reader", "statistics"}, {"FILE::SPLITTER::x", "reader", "SPLITTER::x"},
      {"file::vdec.name", "reader", "vdec.name"},  {"file::ffm::opt", "reader", "opt"},
      {"file::path", "own", "file::path"},          {"preview::size", "preview", "size"},
      {"preview.type", "own", "preview.type"},      {"previewx::a", "own", "previewx::a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(obj, c.name, "v"), S_OK);
    IUnknown* where = std::string(c.where) == "reader" ? reader->GetUnknown()
                      : std::string(c.where) == "preview" ? preview->GetUnknown()
                                                          : obj->GetUnknown();
    EXPECT_EQ(GetText(where, c.as), "v");
  }
  // "preview" alone reaches the preview object as the empty name.
  EXPECT_EQ(Set(obj, "preview", "k=1"), S_OK);
  EXPECT_EQ(GetText(preview, "k"), "1");
  // Without a reader, reader names stay; preview names still go.
  obj->reader.Release();
  EXPECT_EQ(Set(obj, "file::stat", "own"), S_OK);
  EXPECT_EQ(GetText(obj, "file::stat"), "own");
  EXPECT_EQ(Set(obj, "preview::w", "p"), S_OK);
  EXPECT_EQ(GetText(preview, "w"), "p");
}

TEST_F(PropsTest, RemoveNamesAndNodes) {
  Set(obj, "a", "1");
  Set(obj, "b", "2");
  Set(obj, "n::c", "3");
  Set(obj, "m::d", "4");
  EXPECT_EQ(obj->PropsRemove(nullptr), E_INVALIDARG);
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"")), E_INVALIDARG);
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"nothing")), E_INVALIDARG);
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"n::c")), S_OK);
  EXPECT_EQ(GetText(obj, "n::c"), "<null>");
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"n")), S_OK);  // the node
  EXPECT_EQ(Get(obj, "n", nullptr), S_FALSE);
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"_ALL_PROPS_")), S_OK);
  EXPECT_EQ(GetText(obj, "a"), "<null>");
  EXPECT_EQ(GetText(obj, "m::d"), "4");  // child nodes stay
  EXPECT_EQ(obj->PropsRemove(CComBSTR(u"_all_nodes_")), S_OK);
  EXPECT_EQ(Get(obj, "m", nullptr), S_FALSE);
}

// A part whose tree was taken away answers E_FAIL for the tree operations;
// the names every object answers itself need no tree.
TEST_F(PropsTest, WithoutATree) {
  obj->PropsRootSet(XMLNodePtr());
  CComBSTR name(u"a"), value(u"1"), out, empty(u"");
  INT count = 0;
  EXPECT_EQ(obj->PropsSet(name, value), E_FAIL);
  EXPECT_EQ(obj->PropsGet(name, &out), E_FAIL);
  EXPECT_EQ(obj->PropsGet(empty, &out), E_FAIL);
  EXPECT_EQ(obj->PropsRemove(name), E_FAIL);
  EXPECT_EQ(obj->PropsInfoGet(name, eKIT_Help, &out), E_FAIL);
  EXPECT_EQ(obj->PropsOptionGetCount(name, &count), E_FAIL);
  EXPECT_EQ(obj->PropsOptionGetByIndex(name, 0, &out, nullptr), E_FAIL);
  EXPECT_EQ(obj->PropsOptionSetByIndex(name, 0), E_FAIL);
  EXPECT_EQ(obj->PropsOptionGet(name, nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(obj->PropsGetCount(nullptr, &count), E_INVALIDARG);  // no node to count
  EXPECT_EQ(GetText(obj, "_process_pid_"), std::to_string(GetCurrentProcessId()));
  // Routed names still reach their target.
  EXPECT_EQ(Set(obj, "runtime::from_treeless", "1"), S_OK);
  EXPECT_EQ(RuntimeText("from_treeless"), "1");
}

TEST_F(PropsTest, ChangeHandlerAndSkipUnchanged) {
  obj->changeAnswer = E_ACCESSDENIED;
  EXPECT_EQ(Set(obj, "k", "1"), E_ACCESSDENIED);  // the handler's answer is the answer
  obj->changeAnswer = S_OK;
  obj->SkipUnchanged(true);
  obj->changes.clear();
  const struct {
    const char* value;
    HRESULT hr;
  } sets[] = {{"same", S_OK}, {"same", S_FALSE}, {"SAME", S_OK}, {"", S_OK}, {"", S_OK}};
  for (const auto& s : sets) EXPECT_EQ(Set(obj, "k", s.value), s.hr) << s.value;
  EXPECT_EQ(obj->changes.size(), 4u);  // the unchanged set ran no handler
}

TEST_F(PropsTest, EnumerationOfANode) {
  Set(obj, "node::p", "1");
  Set(obj, "node::q", "2");
  Set(obj, "node::m", "3");  // becomes a node below
  Set(obj, "node::m::z", "9");
  Set(obj, "node::n::z", "8");
  CComBSTR node(u"node");
  INT count = 0;
  EXPECT_EQ(obj->PropsGetCount(node, nullptr), E_POINTER);
  ASSERT_EQ(obj->PropsGetCount(node, &count), S_OK);
  EXPECT_EQ(count, 4);
  const struct {
    const char* name;
    const char* value;
    INT isNode;
  } expected[] = {{"p", "1", 0}, {"q", "2", 0}, {"m", "3", 1}, {"n", "", 1}};
  for (INT i = 0; i < 4; ++i) {
    CComBSTR name, value;
    INT isNode = -1;
    ASSERT_EQ(obj->PropsGetByIndex(node, i, &name, &value, &isNode), S_OK) << i;
    EXPECT_EQ(N(name.m_str), expected[i].name);
    EXPECT_EQ(N(value.m_str), expected[i].value);
    EXPECT_EQ(isNode, expected[i].isNode);
  }
  CComBSTR name, value;
  EXPECT_EQ(obj->PropsGetByIndex(node, 4, &name, &value, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(obj->PropsGetByIndex(node, -1, &name, &value, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(obj->PropsGetCount(CComBSTR(u"absent"), &count), E_INVALIDARG);
  EXPECT_EQ(obj->PropsGetByIndex(CComBSTR(u"absent"), 0, &name, &value, nullptr), E_INVALIDARG);
  // Without a schema "_info_" has no entries.
  EXPECT_EQ(obj->PropsGetByIndex(CComBSTR(u"_INFO_"), 0, &name, &value, nullptr), E_INVALIDARG);
}

TEST_F(PropsTest, ValuesThroughGetReadThroughTheObject) {
  PropsTargetPtr reader = CPropsTarget::Make();
  obj->reader = reader->GetUnknown();
  Set(obj, "file::stat_a", "own");  // routed: the reader holds "stat_a"
  obj->reader.Release();
  Set(obj, "file::stat_a", "tree");
  obj->reader = reader->GetUnknown();
  obj->ValuesThroughGet(true);
  CComBSTR name, value;
  ASSERT_EQ(obj->PropsGetByIndex(CComBSTR(u"file"), 0, &name, &value, nullptr), S_OK);
  EXPECT_EQ(N(name.m_str), "stat_a");
  EXPECT_EQ(N(value.m_str), "own");  // "file::stat_a" read through the routing
  obj->ValuesThroughGet(false);
  CComBSTR value2;
  ASSERT_EQ(obj->PropsGetByIndex(CComBSTR(u"file"), 0, nullptr, &value2, nullptr), S_OK);
  EXPECT_EQ(N(value2.m_str), "tree");
}

TEST_F(PropsTest, InformationAndOptionsWithoutSchema) {
  CComBSTR info;
  EXPECT_EQ(obj->PropsInfoGet(CComBSTR(u""), eKIT_Help, &info), E_INVALIDARG);
  EXPECT_EQ(obj->PropsInfoGet(CComBSTR(u"runtime::x"), eKIT_Help, &info), S_FALSE);  // routed, nothing known
  EXPECT_EQ(obj->PropsInfoGet(CComBSTR(u"k"), static_cast<eKInfoType>(7), &info), E_INVALIDARG);
  EXPECT_EQ(obj->PropsInfoGet(CComBSTR(u"k"), eKIT_Values, &info), S_FALSE);
  INT count = -1, index = 5;
  EXPECT_EQ(obj->PropsOptionGetCount(CComBSTR(u"k"), nullptr), E_POINTER);
  EXPECT_EQ(obj->PropsOptionGetCount(CComBSTR(u"k"), &count), S_OK);
  EXPECT_EQ(count, 0);
  CComBSTR option, help;
  EXPECT_EQ(obj->PropsOptionGetByIndex(CComBSTR(u"k"), 0, &option, &help), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(obj->PropsOptionSetByIndex(CComBSTR(u"k"), 0), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
  EXPECT_EQ(obj->PropsOptionGet(CComBSTR(u"k"), &index, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(index, -1);
  Set(obj, "k", "v");
  index = 5;
  EXPECT_EQ(obj->PropsOptionGet(CComBSTR(u"k"), &index, nullptr, nullptr), S_OK);
  EXPECT_EQ(index, -1);  // a value that is no option
}

TEST_F(PropsTest, ObjectPropertiesOfAnyObject) {
  CComBSTR v;
  EXPECT_EQ(ObjectPropSet(nullptr, u"gpu_supported", u"3"), S_OK);  // the runtime object
  EXPECT_EQ(ObjectPropIntGet(nullptr, u"gpu_supported", 0), 3);
  EXPECT_EQ(ObjectPropSet(Unk(obj), u"t", u"on"), S_OK);
  EXPECT_EQ(ObjectPropBoolGet(Unk(obj), u"t", 0), 1);
  EXPECT_EQ(ObjectPropBoolGet(Unk(obj), u"absent", 7), 7);
  const struct {
    const char* text;  // null: absent
    int value;
  } ints[] = {{"010", 10}, {"0x10", 0}, {"12abc", 12}, {" -7", -7}, {"on", 0}, {"99999999999", INT32_MAX},
              {"", 4}, {nullptr, 4}};
  for (const auto& c : ints) {
    if (c.text) Set(obj, "n", c.text);
    else obj->PropsRemove(CComBSTR(u"n"));
    EXPECT_EQ(ObjectPropIntGet(Unk(obj), u"n", 4), c.value) << (c.text ? c.text : "absent");
  }
  EXPECT_EQ(N(ObjectPropGetBstr(Unk(obj), u"t").m_str), "on");
  EXPECT_EQ(ObjectPropGetBstr(Unk(obj), u"absent").m_str, nullptr);
  auto sink = CTestSink::Make(true);
  EXPECT_EQ(ObjectPropGet(Unk(sink), u"x", &v), E_NOINTERFACE);
  int supported = 0;
  ObjectPropSet(nullptr, u"gpu_pipeline", u"0");
  EXPECT_FALSE(GpuPipelineEnabled(&supported));
  EXPECT_EQ(supported, 3);
  ObjectPropSet(nullptr, u"gpu_pipeline", u"1");
  EXPECT_TRUE(GpuPipelineEnabled());
  EXPECT_TRUE(RuntimePropBoolGet(u"gpu_pipeline", false));
}

TEST_F(PropsTest, StatisticsNode) {
  XMLNodePtr stat = obj->StatisticsNodeGet();
  ASSERT_TRUE(stat);
  EXPECT_EQ(N(stat->NodeNameCopy()), "stat");
  Set(obj, "object::statistics.extended", "perf");
  EXPECT_EQ(N(obj->StatisticsNodeGet()->NodeNameCopy()), "perf");
  Set(obj, "object::statistics.extended", "");
  EXPECT_EQ(N(obj->StatisticsNodeGet(u"fallback")->NodeNameCopy()), "fallback");
  EXPECT_FALSE(obj->StatisticsNodeGet(nullptr));
}

// --- helpers -------------------------------------------------------------------

// A name addressing a scope: the scope alone, with "::" and a rest, with
// an index when one is asked for; letters of any case, the rest kept as it
// was.
TEST(PropsHelpers, NameScopeMatch) {
  struct Case {
    const char16_t* name;
    const char16_t* scope;
    bool withIndex;
    bool match;
    const char16_t* stripped;  // the held name after a stripping match (null: emptied)
    int index;                 // -1: not written
  } cases[] = {
      {u"preview", u"preview", false, true, nullptr, -1},
      {u"PREVIEW::Size", u"preview", false, true, u"Size", -1},
      {u"preview::a::b", u"preview", false, true, u"a::b", -1},
      {u"previews", u"preview", false, false, u"previews", -1},
      {u"preview[2]::w", u"preview", false, false, u"preview[2]::w", -1},
      {u"preview[2]::w", u"preview", true, true, u"w", 2},
      {u"Preview[13]", u"preview", true, true, nullptr, 13},
      {u"preview[]x", u"preview", true, true, nullptr, 0},
      {u"file::x", u"preview", true, false, u"file::x", -1},
      {u"preview", u"", true, false, u"preview", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    CComBSTR kept(c.name), stripped(c.name);
    int index = -1, unused = -1;
    EXPECT_EQ(NameScopeMatch(kept, c.scope, false, c.withIndex ? &unused : nullptr), c.match);
    EXPECT_EQ(std::u16string(kept), c.name);  // without strip the name stays
    EXPECT_EQ(NameScopeMatch(stripped, c.scope, true, c.withIndex ? &index : nullptr), c.match);
    if (c.stripped) EXPECT_EQ(std::u16string(stripped.m_str ? stripped.m_str : u"<null>"), c.stripped);
    else EXPECT_EQ(stripped.m_str, nullptr);
    EXPECT_EQ(index, c.index);
  }
}

TEST(PropsHelpers, ValueKinds) {
  const struct {
    const OLECHAR* text;
    PropsValueKindType kind;
  } cases[] = {
      {nullptr, PropsValueEmpty},        {u"", PropsValueEmpty},
      {u"plain", PropsValuePlain},       {u"'a=b'", PropsValuePlain},
      {u"\"x=1\" y", PropsValuePlain},   {u"a=1", PropsValueAttributes},
      {u"a='<b>'", PropsValueAttributes}, {u"<n a='1'/>", PropsValueXml},
      {u"a=1 <", PropsValueXml},
  };
  for (const auto& c : cases) EXPECT_EQ(PropsValueKind(c.text), c.kind) << N(c.text);
}

std::vector<std::string> Items(const StringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < StringListSize(list); ++i) out.push_back(N(list.items[i]));
  return out;
}

TEST(PropsHelpers, OptionLists) {
  using V = std::vector<std::string>;
  const struct {
    const OLECHAR* values;
    V options;
  } cases[] = {
      {u"a||b||c", V{"a", "b", "c"}},    {u"1, 2;3", V{"1", "2", "3"}},
      {u"|x", V{"", "x"}},               {u" lead", V{"", "lead"}},
      {u"one two\t\nthree", V{"one", "two", "three"}},
      {u"tail,,", V{"tail"}},            {u"", V{}},
      {u"a b|c d", V{"a b", "c d"}},
  };
  for (const auto& c : cases) {
    StringList list;
    OptionsListBuild(c.values, list);
    EXPECT_EQ(Items(list), c.options) << N(c.values);
  }
  StringList list;
  EXPECT_EQ(OptionsSplit(u"", list), E_INVALIDARG);
  EXPECT_EQ(OptionsSplitAtChar(nullptr, list, u'|'), E_INVALIDARG);
}

TEST(PropsHelpers, StringListSplitJoinIndex) {
  using V = std::vector<std::string>;
  const struct {
    const OLECHAR* text;
    V pieces;
    HRESULT hr;
  } cases[] = {
      {u"a::b::c", V{"a", "b", "c"}, S_OK}, {u"::a", V{"", "a"}, S_OK}, {u"a::::b", V{"a", "", "b"}, S_OK},
      {u"a::", V{"a"}, S_OK},               {u"", V{}, S_FALSE},        {u"::", V{""}, S_OK},
  };
  for (const auto& c : cases) {
    StringList list;
    EXPECT_EQ(StringListSplit(c.text, list, u"::"), c.hr) << N(c.text);
    EXPECT_EQ(Items(list), c.pieces) << N(c.text);
  }
  StringList list;
  EXPECT_EQ(StringListSplit(nullptr, list, u"::"), E_INVALIDARG);
  CComBSTR joined;
  EXPECT_EQ(StringListJoin(list, &joined, u"::"), E_INVALIDARG);
  StringListSplit(u"x::y::z", list, u"::");
  EXPECT_EQ(StringListJoin(list, nullptr, u"::"), E_POINTER);
  EXPECT_EQ(StringListJoin(list, &joined, u"::"), S_OK);
  EXPECT_EQ(N(joined.m_str), "x::y::z");
  EXPECT_EQ(StringListIndex(list, u"y"), 1);
  EXPECT_EQ(StringListIndex(list, u"Y"), -1);
  EXPECT_TRUE(StringInListNoCase(u"Y", list.items));
  EXPECT_FALSE(StringInListNoCase(nullptr, list.items));
  EXPECT_TRUE(StringInListNoCase(u"any", nullptr));
}

TEST(PropsHelpers, Counters) {
  XMLNodePtr root(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeIntSet(root.Get(), u"stat::seen", 2);
  const struct {
    const OLECHAR* path;
    int increment;
    bool create;
    int modulo;
    int result;
    const char* stored;  // null: nothing stored
  } cases[] = {
      {u"stat::missing", 1, false, 0, -1, nullptr},
      {u"stat::made", 4, true, 0, 4, "4"},
      {u"nonode::made", 4, true, 0, 4, nullptr},  // a missing node is not created
      {u"stat::seen", 2, false, 3, 1, "1"},       // (2 + 2) mod 3
      {u"stat::seen", -5, false, 3, -1, "-1"},    // the remainder takes the value's sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.path));
    EXPECT_EQ(PropsCounterAdd(root.Get(), c.path, &c.increment, c.create, c.modulo), c.result);
    bool found = false;
    const std::u16string stored = XMLParse::NodeAttributeStringGet(root.Get(), c.path, nullptr, &found);
    EXPECT_EQ(found, c.stored != nullptr);
    if (c.stored) {
      EXPECT_EQ(N(stored), c.stored);
    }
  }
  EXPECT_FALSE(XMLParse::NodeByPathGet(root.Get(), u"nonode", nullptr, false));
  // The value form with a literal increment is this counter, even where the
  // property tree's names are in scope (its counter would make the node).
  {
    using namespace XMLParse;
    EXPECT_EQ(PropsCounterAdd(root.Get(), u"other::made", 5), 5);
    EXPECT_EQ(PropsCounterAdd(root.Get(), u"stat::made", 1, false), 5);
    EXPECT_EQ(PropsCounterAdd(root.Get(), u"stat::absent", 1, false, 0), -1);
  }
  EXPECT_FALSE(XMLParse::NodeByPathGet(root.Get(), u"other", nullptr, false));
}

TEST(PropsHelpers, ApplyToObject) {
  FakeRuntimeInstall();
  XMLNodePtr source(u"src", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(source.Get(), u"a", u"1");
  XMLParse::NodeAttributeStringSet(source.Get(), u"b", u"2");
  XMLParse::NodeAttributeStringSet(source.Get(), u"c::d", u"3");
  XMLParse::NodeAttributeStringSet(source.Get(), u"c::e::f", u"4");
  auto target = CTestObject::Make();
  const OLECHAR* const names[] = {u"a", u"zz", u"c::d", nullptr};
  EXPECT_EQ(PropsApplyToObject(source, Unk(target), names, nullptr, false, false), 2);
  EXPECT_EQ(GetText(target, "a"), "1");
  EXPECT_EQ(GetText(target, "c::d"), "3");
  EXPECT_EQ(GetText(target, "b"), "<null>");
  // Whole node: a value the target holds stays unless forced; one level of
  // children, forced.
  Set(target, "p.b", "kept");
  Set(target, "p.c::d", "replaced");
  EXPECT_EQ(PropsApplyToObject(source, Unk(target), nullptr, u"p.", true, false), 0);
  EXPECT_EQ(GetText(target, "p.b"), "kept");
  EXPECT_EQ(GetText(target, "p.a"), "1");
  EXPECT_EQ(GetText(target, "p.c::d"), "3");
  EXPECT_EQ(GetText(target, "p.c::e::f"), "<null>");  // grandchildren are not visited
  EXPECT_EQ(PropsApplyToObject(source, Unk(target), nullptr, u"p.", false, true), 0);
  EXPECT_EQ(GetText(target, "p.b"), "2");
  EXPECT_EQ(PropsApplyToObject(XMLNodePtr(), Unk(target), names, nullptr, false, false), 0);
  auto sink = CTestSink::Make(true);
  EXPECT_EQ(PropsApplyToObject(source, Unk(sink), names, nullptr, false, false), 0);
}

TEST(PropsHelpers, AttributeFullNames) {
  XMLNodePtr root(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(root.Get(), u"top", u"1");
  XMLParse::NodeAttributeStringSet(root.Get(), u"a::b::leaf", u"2");
  XMLNodePtr b = XMLParse::NodeByPathGet(root.Get(), u"a::b", nullptr, false);
  std::u16string full, own;
  EXPECT_TRUE(AttributeFullNameGet(b.Get(), 0, &full, &own));
  EXPECT_EQ(N(full), "a::b::leaf");
  EXPECT_EQ(N(own), "leaf");
  EXPECT_TRUE(AttributeFullNameGet(root.Get(), 0, &full));
  EXPECT_EQ(N(full), "top");
  EXPECT_FALSE(AttributeFullNameGet(b.Get(), 1, &full));
}

TEST(PropsHelpers, ModuleVersion) {
  ModuleVersion v;
  EXPECT_EQ(ModuleVersionGet(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(ModuleVersionGet(u"/", nullptr), E_POINTER);
  const std::u16string missing = U((caldre::test::ScratchDir() + "/none.so").c_str());
  EXPECT_EQ(ModuleVersionGet(missing.c_str(), &v), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const std::u16string exe = U(caldre::test::ProgramDir().c_str());
  EXPECT_EQ(ModuleVersionGet(exe.c_str(), &v), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(N(ModuleVersionText(0x00010002, 0x00030004)), "1.2.3.4");
}

// Concurrent increments of one counter are never lost.
TEST(PropsThreading, CounterIncrementsFromManyThreads) {
  XMLNodePtr root(u"k-props", nullptr, nullptr);
  XMLParse::NodeByPathGet(root.Get(), u"stat", nullptr, true);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      const int one = 1;
      for (int i = 0; i < kEach; ++i) PropsCounterAdd(root.Get(), u"stat::n", &one, true, 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(root.Get(), u"stat::n", 0), kThreads * kEach);
}

}  // namespace

namespace {

// Enumeration, information and options with a schema in the tree.
TEST_F(PropsTest, SchemaDrivesEnumerationInformationAndOptions) {
  ASSERT_EQ(Set(obj, "",
                "<k-props mode='b'>"
                "<attributes_info>"
                "<mode type='option' values='a||b||c' default='a'>The mode</mode>"
                "<level values='1, 2;3'/><flags values='|x'/>"
                "<pick><one>First</one><two>Second</two></pick>"
                "</attributes_info>"
                "<n s='1' t='2'><attributes_info inherit='0'><r>R help</r><s>S help</s></attributes_info><c/></n>"
                "</k-props>"),
            S_OK);
  // A node whose schema declares r and s and that holds s and t.
  INT count = 0;
  ASSERT_EQ(obj->PropsGetCount(CComBSTR(u"n"), &count), S_OK);
  EXPECT_EQ(count, 4);
  const struct {
    const char* name;
    const char* value;
    INT isNode;
  } expected[] = {{"r", "", 0}, {"s", "1", 0}, {"t", "2", 0}, {"c", "", 1}};
  for (INT i = 0; i < 4; ++i) {
    CComBSTR name, value;
    INT isNode = -1;
    ASSERT_EQ(obj->PropsGetByIndex(CComBSTR(u"n"), i, &name, &value, &isNode), S_OK) << i;
    EXPECT_EQ(N(name.m_str), expected[i].name);
    EXPECT_EQ(N(value.m_str), expected[i].value);
    EXPECT_EQ(isNode, expected[i].isNode);
  }
  // "_info_": the values of the root's schema entries, in schema order.
  const char* infoValues[] = {"b", "", "", ""};
  for (INT i = 0; i < 4; ++i) {
    CComBSTR name, value;
    ASSERT_EQ(obj->PropsGetByIndex(CComBSTR(u"_info_"), i, &name, &value, nullptr), S_OK) << i;
    EXPECT_EQ(name.m_str, nullptr);
    EXPECT_EQ(N(value.m_str), infoValues[i]);
  }
  CComBSTR n4, v4;
  EXPECT_EQ(obj->PropsGetByIndex(CComBSTR(u"_info_"), 4, &n4, &v4, nullptr), E_INVALIDARG);
  // Information of each kind.
  const struct {
    eKInfoType kind;
    HRESULT hr;
    const char* text;
  } infos[] = {{eKIT_Help, S_OK, "The mode"}, {eKIT_Type, S_OK, "option"}, {eKIT_Default, S_OK, "a"},
               {eKIT_Values, S_OK, "a||b||c"}, {eKIT_Min, S_FALSE, ""}};
  for (const auto& i : infos) {
    CComBSTR info;
    EXPECT_EQ(obj->PropsInfoGet(CComBSTR(u"mode"), i.kind, &info), i.hr) << i.kind;
    EXPECT_EQ(N(info.m_str), i.text);
  }
  // Options: split at "|" when the text holds one, else at the separators;
  // children of the entry name the options when there is no values text.
  const struct {
    const OLECHAR* property;
    std::vector<std::string> options;
  } lists[] = {{u"mode", {"a", "b", "c"}}, {u"level", {"1", "2", "3"}}, {u"flags", {"", "x"}},
               {u"pick", {"one", "two"}}};
  for (const auto& l : lists) {
    SCOPED_TRACE(N(l.property));
    INT n = -1;
    ASSERT_EQ(obj->PropsOptionGetCount(CComBSTR(l.property), &n), S_OK);
    ASSERT_EQ(n, static_cast<INT>(l.options.size()));
    for (INT i = 0; i < n; ++i) {
      CComBSTR option;
      EXPECT_EQ(obj->PropsOptionGetByIndex(CComBSTR(l.property), i, &option, nullptr), S_OK);
      EXPECT_EQ(N(option.m_str), l.options[static_cast<size_t>(i)]);
    }
  }
  CComBSTR option, help;
  EXPECT_EQ(obj->PropsOptionGetByIndex(CComBSTR(u"pick"), 0, &option, &help), S_OK);
  EXPECT_EQ(N(help.m_str), "First");
  INT index = -1;
  EXPECT_EQ(obj->PropsOptionGet(CComBSTR(u"mode"), &index, nullptr, nullptr), S_OK);
  EXPECT_EQ(index, 1);
  // Setting an option goes through the object's own PropsSet.
  obj->changes.clear();
  EXPECT_EQ(obj->PropsOptionSetByIndex(CComBSTR(u"mode"), 2), S_OK);
  EXPECT_EQ(GetText(obj, "mode"), "c");
  ASSERT_EQ(obj->changes.size(), 1u);
  EXPECT_EQ(obj->changes[0], (std::pair<std::string, std::string>{"mode", "c"}));
  EXPECT_EQ(obj->PropsOptionSetByIndex(CComBSTR(u"mode"), 3), HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
}

// A read by index with an empty name cache fills it only from the node's
// own schema child; a count fills it from the schemas the node inherits too.
TEST_F(PropsTest, ReadByIndexFillsTheCacheFromTheOwnSchemaOnly) {
  ASSERT_EQ(Set(obj, "",
                "<k-props><attributes_info><p>P</p><q>Q</q></attributes_info>"
                "<m x='1'/>"
                "<o y='2'><attributes_info inherit='0'><r/></attributes_info></o></k-props>"),
            S_OK);
  const struct {
    const OLECHAR* node;
    bool countFirst;
    std::vector<std::string> names;
  } cases[] = {
      {u"m", false, {"x"}},            // the parent's schema is not read: the attributes
      {u"m", true, {"p", "q", "x"}},   // the count read it
      {u"o", false, {"r", "y"}},       // its own schema
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.node) + (c.countFirst ? " after a count" : ""));
    obj->PropsRemove(CComBSTR(u"no-such-name"));  // empties the cache
    if (c.countFirst) {
      INT count = 0;
      ASSERT_EQ(obj->PropsGetCount(CComBSTR(c.node), &count), S_OK);
      EXPECT_EQ(count, static_cast<INT>(c.names.size()));
    }
    std::vector<std::string> names;
    for (INT i = 0;; ++i) {
      CComBSTR name;
      if (obj->PropsGetByIndex(CComBSTR(c.node), i, &name, nullptr, nullptr) != S_OK) break;
      names.push_back(N(name.m_str));
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
