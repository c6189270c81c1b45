// The node interfaces (IKNode, IKAttributes) and the attribute schema.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <oleauto.h>

#include <string>

#include "proptree/nodepath.h"
#include "proptree/schema.h"
#include "proptree/services.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kInvalidIndex = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);

std::u16string S(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"(null)"; }

CComBSTR B(const char16_t* s) { return CComBSTR(s); }

XMLNodePtr Parse(const char16_t* text) {
  XMLNodePtr n(u"x", nullptr, nullptr);
  EXPECT_EQ(NodeParseText(n.Get(), text), S_OK);
  return n;
}

TEST(NodeInterface, Attributes) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  IKNode* k = n.Get();
  INT count = -1;
  EXPECT_EQ(k->AttributesGetCount(&count), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(k->AttributesGetByIndex(0, nullptr, nullptr), kInvalidIndex);
  EXPECT_EQ(k->AttributesStringSet(B(u"video::size"), B(u"1920x1080")), S_OK);
  EXPECT_EQ(NodeAttributeStringGet(n.Get(), u"video::size"), u"1920x1080");
  EXPECT_EQ(k->AttributesIntSet(B(u"i"), 7), S_OK);
  EXPECT_EQ(k->AttributesBoolSet(B(u"b"), 5), S_OK);
  EXPECT_EQ(k->AttributesDoubleSet(B(u"d"), 2.5), S_OK);
  EXPECT_EQ(k->AttributesGetCount(&count), S_OK);
  EXPECT_EQ(count, 3);
  CComBSTR name, value;
  EXPECT_EQ(k->AttributesGetByIndex(1, &name, &value), S_OK);
  EXPECT_EQ(S(name), u"b");
  EXPECT_EQ(S(value), u"true");

  INT iv = -1;
  EXPECT_EQ(k->AttributesIntGet(B(u"missing"), &iv), kNotFound);
  EXPECT_EQ(iv, 0);
  EXPECT_EQ(k->AttributesIntGet(B(u"i"), &iv), S_OK);
  EXPECT_EQ(iv, 7);
  DOUBLE dv = 0;
  EXPECT_EQ(k->AttributesDoubleGet(B(u"d"), &dv), S_OK);
  EXPECT_EQ(dv, 2.5);
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(k->AttributesStringGet(B(u"missing"), &untouched), kNotFound);
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(k->AttributesStringGet(B(u"i"), nullptr), E_POINTER);
  LONG have = -1;
  CComBSTR dflt;
  EXPECT_EQ(k->AttributesHave(B(u"missing"), &have, &dflt), S_FALSE);
  EXPECT_EQ(have, 0);
  EXPECT_FALSE(dflt);

  // Lists: names are paths, values replace whatever the update type.
  XMLNodePtr m = XMLNodePtrFromText(u"a=5", 1);
  EXPECT_EQ(m->AttributesMultipleSet(B(u"a=1 b=2"), eKUT_AddNew), S_FALSE);
  EXPECT_EQ(NodeAttributeStringGet(m.Get(), u"a"), u"1");
  EXPECT_EQ(m->AttributesMultipleSet(B(u""), eKUT_Update), S_OK);
  CComBSTR list;
  EXPECT_EQ(m->AttributesSave(&list), S_OK);
  EXPECT_EQ(S(list), u" a='1' b='2'");

  struct Case {
    eKUpdateType update;
    const char* result;
  } cases[] = {{eKUT_AddNew, "<t a='keep' z='9' b='2'/>"},
               {eKUT_Update, "<t a='1' z='9' b='2'/>"},
               {eKUT_ClearDest, "<t a='1' b='2'/>"}};
  for (const Case& c : cases) {
    XMLNodePtr t = Parse(u"<t a='keep' z='9'/>");
    EXPECT_EQ(t->AttributesSet(m.Get(), c.update), S_OK);
    std::u16string xml;
    NodeWriteXml(t.Get(), xml, -1);
    EXPECT_EQ(std::string(xml.begin(), xml.end()), c.result);
  }
  CComPtr<IKAttributes> clone;
  EXPECT_EQ(m->AttributesClone(&clone), S_OK);
  INT cc = 0;
  clone->AttributesGetCount(&cc);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(k->AttributesRemove(B(u"i")), S_OK);
  EXPECT_EQ(k->AttributesRemove(B(u"i")), kNotFound);
  EXPECT_EQ(k->AttributesRemoveAll(), S_OK);
  EXPECT_EQ(n->AttributeCount(), 0);
}

TEST(NodeInterface, Navigation) {
  XMLNodePtr root = Parse(u"<root><list>t1<attributes_info/><item id='a'/>t2<item id='b'><x/></item></list></root>");
  CComPtr<IKNode> list;
  ASSERT_EQ(root->NodeGet(B(u"list"), 0, &list), S_OK);
  EXPECT_EQ(root->NodeGet(B(u"none"), 0, nullptr), kNotFound);
  INT count = 0;
  EXPECT_EQ(list->NodeGetCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  CComBSTR name;
  CComPtr<IKNode> first;
  EXPECT_EQ(list->NodeGetByIndex(-1, &name, &first), S_OK);
  EXPECT_EQ(S(name), u"item");
  EXPECT_EQ(list->NodeGetByIndex(2, nullptr, nullptr), kInvalidIndex);
  CComPtr<IKNode> x;
  ASSERT_EQ(root->NodeGet(B(u"list::item[b]::x"), 0, &x), S_OK);
  CComBSTR path;
  x->NodePathGet(&path, nullptr);
  EXPECT_EQ(S(path), u"list::item::x");
  CComBSTR relative;
  x->NodePathGet(&relative, list);
  EXPECT_EQ(S(relative), u"item::x");
  CComPtr<IKNode> parent;
  EXPECT_EQ(x->NodeParentGet(&parent), S_OK);
  EXPECT_EQ(root->NodeParentGet(&parent.p), S_FALSE);

  CComBSTR value;
  EXPECT_EQ(list->NodeValueGet(&value), S_OK);
  EXPECT_EQ(S(value), u"t1");
  EXPECT_EQ(list->NodeValueSet(B(u"T")), S_OK);
  std::u16string xml;
  NodeWriteXml(NodeByPathGet(root.Get(), u"list").Get(), xml, -1);
  EXPECT_EQ(xml, u"<list>T<attributes_info/><item id='a'/>t2<item id='b'><x/></item></list>");

  CComPtr<IKNode> added;
  EXPECT_EQ(root->NodeAdd(B(u"list::item"), B(u"text"), &added), S_OK);
  EXPECT_EQ(root->NodeAdd(B(u""), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(root->NodeRemove(B(u"list::item[a]")), S_OK);
  EXPECT_EQ(root->NodeRemove(B(u"list::item[a]")), S_FALSE);
  EXPECT_EQ(x->NodeDetach(), S_OK);
  EXPECT_EQ(x->NodeDetach(), S_FALSE);
  EXPECT_EQ(x->NodeParentGet(&parent.p), S_FALSE);

  CComPtr<IKNode> clone;
  ASSERT_EQ(root->NodeClone(&clone), S_OK);
  CComBSTR a, b;
  root->NodeSave(&a);
  clone->NodeSave(&b);
  EXPECT_EQ(S(a), S(b));
  EXPECT_EQ(root->NodeSet(clone, eKUT_Update), E_NOTIMPL);

  XMLNodePtr p(u"keep", nullptr, nullptr);
  EXPECT_EQ(p->NodeParse(B(u"<Other a='1'/>"), 0), S_OK);
  EXPECT_EQ(p->NodeNameCopy(), u"keep");
  EXPECT_EQ(p->NodeParse(B(u"<Other a='1'/>"), 1), S_OK);
  EXPECT_EQ(p->NodeNameCopy(), u"other");
  EXPECT_EQ(p->NodeParse(nullptr, 1), E_INVALIDARG);

  IUnknown* unk = nullptr;
  EXPECT_EQ(root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  IKAttributes* attrs = nullptr;
  EXPECT_EQ(root->QueryInterface(__uuidof(IKAttributes), reinterpret_cast<void**>(&attrs)), S_OK);
  EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(attrs));
  unk->Release();
  attrs->Release();
  IPersist* none = nullptr;
  EXPECT_EQ(root->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
}

// A global schema of element types with inheritance, kept in the root's
// object map.
XMLNodePtr Schema() {
  return Parse(
      u"<schema>"
      u"<group help='grouping'>A group of elements"
      u"<show type='bool' default='true'>Shows the element</show>"
      u"<pos type='option_fixed' default='center' values='left,center,right'/>"
      u"<mode><fast note='quick'>Fast mode</fast><slow/></mode>"
      u"</group>"
      u"<block inherit='group'><size type='int' min='0' max='100'/></block>"
      u"<loop1 inherit='loop2' kind='1'><a/></loop1><loop2 inherit='loop1'><b/></loop2>"
      u"</schema>");
}

TEST(Schema, GlobalTypesWithInheritance) {
  XMLNodePtr root(u"scene", nullptr, nullptr);
  root->ObjectsMapNodeSet(kSchemaName, Schema());
  XMLNodePtr block = NodeChildCreate(root.Get(), u"block");
  XMLNodePtr sub = NodeChildCreate(root.Get(), u"block.wide");
  IKNode* k = block.Get();
  INT count = 0;
  EXPECT_EQ(k->AttributesInfoGetCount(&count), S_OK);
  EXPECT_EQ(count, 4);
  struct Index {
    INT index;
    HRESULT result;
    const char16_t* name;
  } indexes[] = {{0, S_OK, u"size"}, {1, S_OK, u"show"}, {3, S_OK, u"mode"}, {4, kInvalidIndex, nullptr},
                 {-1, E_INVALIDARG, nullptr}};
  for (const Index& c : indexes) {
    CComBSTR name;
    EXPECT_EQ(k->AttributesInfoGetByIndex(c.index, &name), c.result) << c.index;
    if (c.name) {
      EXPECT_EQ(S(name), c.name);
    }
  }
  struct Info {
    const char16_t* attr;
    eKInfoType type;
    HRESULT result;
    const char16_t* text;
  } infos[] = {
      {u"pos", eKIT_Values, S_OK, u"left,center,right"}, {u"mode", eKIT_Values, S_OK, u"fast|slow|"},
      {u"show", eKIT_Help, S_OK, u"Shows the element"}, {u"size", eKIT_Max, S_OK, u"100"},
      {u"size", eKIT_Default, S_FALSE, u""},            {u"nothing", eKIT_Type, S_FALSE, nullptr},
  };
  for (const Info& c : infos) {
    CComBSTR text;
    EXPECT_EQ(k->AttributesInfoGet(B(c.attr), c.type, &text), c.result);
    if (c.text) {
      EXPECT_EQ(S(text), c.text);
    } else {
      EXPECT_FALSE(text);
    }
  }
  CComBSTR info;
  EXPECT_EQ(k->AttributesValuesInfoGet(B(u"mode"), B(u"fast"), B(u"note"), &info), S_OK);
  EXPECT_EQ(S(info), u"quick");
  CComBSTR help;
  EXPECT_EQ(k->AttributesValuesInfoGet(B(u"mode"), B(u"fast"), B(u""), &help), S_OK);
  EXPECT_EQ(S(help), u"Fast mode");
  LONG have = 1;
  CComBSTR dflt;
  EXPECT_EQ(k->AttributesHave(B(u"pos"), &have, &dflt), S_FALSE);
  EXPECT_EQ(S(dflt), u"center");
  CComBSTR subDefault;
  EXPECT_EQ(sub->AttributesInfoGet(B(u"pos"), eKIT_Default, &subDefault), S_OK);  // "block.wide" uses "block"
  CComBSTR desc;
  EXPECT_EQ(k->NodeInfoGet(B(u"help"), &desc), S_OK);
  EXPECT_EQ(S(desc), u"grouping");
  CComBSTR none;
  EXPECT_EQ(k->NodeInfoGet(B(u"none"), &none), S_FALSE);
}

TEST(Schema, CyclicInheritEndsWithAnError) {
  XMLNodePtr root(u"scene", nullptr, nullptr);
  root->ObjectsMapNodeSet(kSchemaName, Schema());
  XMLNodePtr loop = NodeChildCreate(root.Get(), u"loop1");
  IKNode* k = loop.Get();
  INT count = 0;
  EXPECT_EQ(k->AttributesInfoGetCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  CComBSTR t;
  EXPECT_EQ(k->AttributesInfoGet(B(u"b"), eKIT_Type, &t), S_FALSE);  // found in loop2: no type, empty
  CComBSTR t2;
  EXPECT_EQ(k->AttributesInfoGet(B(u"zzz"), eKIT_Type, &t2), HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY));
  CComBSTR d;
  EXPECT_EQ(k->NodeInfoGet(B(u"missing"), &d), HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY));
  CComBSTR d2;
  EXPECT_EQ(k->NodeInfoGet(B(u"kind"), &d2), S_OK);
}

TEST(Schema, LocalAndParentSchemas) {
  XMLNodePtr parent = Parse(
      u"<p><attributes_info><pa type='int'/></attributes_info>"
      u"<c><attributes_info><ca default='x'/></attributes_info></c>"
      u"<d><attributes_info inherit='false'><da/></attributes_info></d></p>");
  XMLNodePtr c = NodeByPathGet(parent.Get(), u"c");
  XMLNodePtr d = NodeByPathGet(parent.Get(), u"d");
  INT count = 0;
  c->AttributesInfoGetCount(&count);
  EXPECT_EQ(count, 2);
  CComBSTR n0, n1;
  c->AttributesInfoGetByIndex(0, &n0);
  c->AttributesInfoGetByIndex(1, &n1);
  EXPECT_EQ(S(n0), u"pa");
  EXPECT_EQ(S(n1), u"ca");
  CComBSTR type;
  EXPECT_EQ(c->AttributesInfoGet(B(u"pa"), eKIT_Type, &type), S_OK);
  d->AttributesInfoGetCount(&count);
  EXPECT_EQ(count, 1);
  CComBSTR none;
  EXPECT_EQ(d->AttributesInfoGet(B(u"pa"), eKIT_Type, &none), S_FALSE);
  XMLNodePtr bare(u"bare", nullptr, nullptr);
  EXPECT_EQ(bare->AttributesInfoGetCount(&count), S_FALSE);
  EXPECT_EQ(count, 0);
}

TEST(NodeInterface, CloneOfANamedElementAndOutParameters) {
  // A clone has no naming attribute: it is named by the type and carries
  // the current name as an ordinary "id".
  XMLNodePtr scene(u"scene", nullptr, u"id");
  XMLNodePtr el = NodeChildCreate(scene.Get(), u"text");
  el->AttributeSet(u"id", -1, u"t1", true);
  el->AttributeSet(u"x", -1, u"1", true);
  NodeChildCreate(el.Get(), u"line", u"hello");
  CComPtr<IKNode> clone;
  ASSERT_EQ(el->NodeClone(&clone), S_OK);
  CComBSTR name, xml;
  clone->NodeNameGet(&name);
  EXPECT_EQ(S(name), u"text");
  clone->NodeSave(&xml);
  EXPECT_EQ(S(xml), u"<text id='t1' x='1'>\r\n\t<line>hello</line>\r\n</text>");
  CComPtr<IKNode> parent;
  EXPECT_EQ(clone->NodeParentGet(&parent), S_FALSE);

  EXPECT_EQ(el->AttributesInfoGetByIndex(-1, nullptr), E_INVALIDARG);
  EXPECT_EQ(el->AttributesInfoGetByIndex(0, nullptr), E_POINTER);
  EXPECT_EQ(el->AttributesInfoGetCount(nullptr), E_POINTER);
  EXPECT_EQ(el->NodeClone(nullptr), E_POINTER);
  EXPECT_EQ(el->NodeSave(nullptr), E_POINTER);
  EXPECT_EQ(el->NodeNameGet(nullptr), E_POINTER);
  EXPECT_EQ(el->NodeGetCount(nullptr), E_POINTER);
  EXPECT_EQ(el->AttributesIntGet(B(u"x"), nullptr), E_POINTER);
  EXPECT_EQ(el->AttributesMultipleSet(nullptr, eKUT_Update), E_INVALIDARG);
  EXPECT_EQ(el->AttributesSet(nullptr, eKUT_Update), E_INVALIDARG);
  EXPECT_EQ(el->NodeNameSet(B(u"")), E_INVALIDARG);
  EXPECT_EQ(el->NodeGet(B(u""), 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(el->NodeRemove(nullptr), E_INVALIDARG);
  XMLNodePtr tn;
  NodeTextCreate(&tn, u"text", nullptr);
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(tn->NodeNameGet(&untouched), S_OK);  // a text node writes no name
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(tn->NodePathGet(&untouched, nullptr), S_OK);
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
}

TEST(Schema, ValuesFromAnotherNodeAndTypeInformation) {
  XMLNodePtr root(u"scene", nullptr, nullptr);
  root->ObjectsMapNodeSet(kSchemaName, Parse(
      u"<schema>"
      u"<group>A group of elements"
      u"<anchor select_from='positions'/>"
      u"<corner select_from='corners'/>"
      u"<positions values='tl,tr'><tl note='top left'>Top left</tl><tr/></positions>"
      u"<corners><a/><b/></corners>"
      u"</group>"
      u"<panel inherit='group' help=''/>"
      u"<block inherit='group'/>"
      u"</schema>"));
  XMLNodePtr panel = NodeChildCreate(root.Get(), u"panel");
  XMLNodePtr group = NodeChildCreate(root.Get(), u"group");
  XMLNodePtr sub = NodeChildCreate(root.Get(), u"block.wide");
  struct Info {
    CoXMLNode* node;
    const char16_t* attr;
    const char16_t* text;
  } infos[] = {
      {panel.Get(), u"anchor", u"tl,tr"},  // the "values" of the node named by select_from
      {panel.Get(), u"corner", u"a|b|"},   // else that node's element children
      {group.Get(), u"positions", u"tl,tr"},
  };
  for (const Info& c : infos) {
    CComBSTR text;
    EXPECT_EQ(c.node->AttributesInfoGet(B(c.attr), eKIT_Values, &text), S_OK);
    EXPECT_EQ(S(text), c.text);
  }
  CComBSTR note, help;
  EXPECT_EQ(panel->AttributesValuesInfoGet(B(u"anchor"), B(u"tl"), B(u"note"), &note), S_OK);
  EXPECT_EQ(S(note), u"top left");
  EXPECT_EQ(panel->AttributesValuesInfoGet(B(u"anchor"), B(u"tl"), nullptr, &help), S_OK);
  EXPECT_EQ(S(help), u"Top left");
  CComBSTR none;
  EXPECT_EQ(panel->AttributesValuesInfoGet(B(u"anchor"), B(u"zz"), nullptr, &none), S_FALSE);
  EXPECT_FALSE(none);
  EXPECT_EQ(panel->AttributesValuesInfoGet(B(u"anchor"), B(u""), nullptr, &none), E_INVALIDARG);
  EXPECT_EQ(panel->AttributesValuesInfoGet(B(u"anchor"), B(u"tl"), nullptr, nullptr), E_POINTER);
  // Without a value, the attribute's own value picks the entry.
  panel->AttributeSet(u"anchor", -1, u"tr", true);
  XMLNodePtr entry = AttributeValueEntryFind(panel.Get(), u"anchor", nullptr);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->NodeNameCopy(), u"tr");
  XMLNodePtr container;
  EXPECT_TRUE(AttributeSchemaFind(panel.Get(), u"anchor", &container));
  EXPECT_EQ(container->NodeNameCopy(), u"group");

  // Type information: the first present attribute along the chain, also an
  // empty one; the description without an information name.
  struct NodeInfo {
    CoXMLNode* node;
    const char16_t* type;
    HRESULT result;
    const char16_t* text;  // null: nothing written
  } nodeInfos[] = {
      {panel.Get(), u"help", S_OK, u""},
      {group.Get(), u"", S_OK, u"A group of elements"},
      {group.Get(), nullptr, S_OK, u"A group of elements"},
      {panel.Get(), u"", S_OK, nullptr},       // the type exists without a description
      {sub.Get(), u"", S_FALSE, nullptr},      // no "." fallback here
      {panel.Get(), u"missing", S_FALSE, nullptr},
  };
  for (const NodeInfo& c : nodeInfos) {
    CComBSTR text;
    EXPECT_EQ(c.node->NodeInfoGet(c.type ? B(c.type) : CComBSTR(), &text), c.result);
    if (c.text) {
      EXPECT_EQ(S(text), c.text);
    } else {
      EXPECT_FALSE(text);
    }
  }
  EXPECT_EQ(panel->NodeInfoGet(B(u"help"), nullptr), E_POINTER);
}

TEST(Schema, EntriesMadeOnRequest) {
  XMLNodePtr n(u"n", nullptr, nullptr);
  XMLNodePtr entry = AttributeSchemaFind(n.Get(), u"video::mode", true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(AttributeSchemaFind(n.Get(), u"video::mode", true).Get(), entry.Get());
  EXPECT_EQ(AttributeSchemaFind(n.Get(), u"video::mode").Get(), entry.Get());
  EXPECT_EQ(NodeByPathGet(n.Get(), u"video::attributes_info::mode").Get(), entry.Get());
  EXPECT_FALSE(AttributeSchemaFind(n.Get(), u"none::mode", false));
  EXPECT_FALSE(NodeByPathGet(n.Get(), u"none"));

  // Entries defined by code for an attribute path are found by the queries.
  PropsTypeDefine(n.Get(), u"video::mode", u"int", u"The mode");
  CComBSTR type, text;
  EXPECT_EQ(n->AttributesInfoGet(B(u"video::mode"), eKIT_Type, &type), S_OK);
  EXPECT_EQ(S(type), u"int");
  XMLNodePtr video = NodeByPathGet(n.Get(), u"video");
  EXPECT_EQ(video->AttributesInfoGet(B(u"mode"), eKIT_Help, &text), S_OK);
  EXPECT_EQ(S(text), u"The mode");
  EXPECT_EQ(NodeByPathGet(video.Get(), u"attributes_info")->NodeChildCountGet(), 1);
}

}  // namespace
