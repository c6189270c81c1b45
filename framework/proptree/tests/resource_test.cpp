// Node trees from module resources: the lookups and their failures, text
// encodings, the attribute schema read from its resource, and each module
// reading its own resources.
#include <gtest/gtest.h>

#include <string>

#include "proptree/nodepath.h"
#include "proptree/regconfig.h"
#include "proptree/schema.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

std::u16string Text(CoXMLNode* node) {
  std::u16string text;
  NodeSaveText(node, &text, -1);
  return text;
}

TEST(Resources, NodesFromTheResourcesOfThisModule) {
  struct Case {
    const char* what;
    UINT id;
    const OLECHAR* type;
    HRESULT result;
    const char16_t* text;  // the node afterwards (one line); null: not looked at
  } cases[] = {
      {"8-bit text declared as windows-1252", 201, u"XML", S_OK, nullptr},
      {"type names ignore case", 201, u"xml", S_OK, nullptr},
      {"UTF-16 with a byte-order mark", 203, u"XML", S_OK, u"<wide title='\u65e5\u672c \u00e9'/>"},
      {"no resource of that number", 202, u"XML", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr},
      {"no resource of that type", 201, u"HTML", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr},
      {"a number above 16 bits does not wrap to 201", 201 + 0x10000, u"XML",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr},
      {"an empty resource", 300, u"XML", HRESULT_FROM_WIN32(ERROR_FILE_INVALID), nullptr},
      {"a bitmap is no element", 113, u"CUSTOM", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMLNodePtr node(u"before", nullptr, nullptr);
    node->AttributeSet(u"old", -1, u"1", true);
    EXPECT_EQ(NodeLoadFromResource(node.Get(), c.id, c.type), c.result);
    if (c.text) {
      EXPECT_EQ(Text(node.Get()), c.text);
    }
  }
  EXPECT_EQ(NodeLoadFromResource(nullptr, 201, u"XML"), E_POINTER);
}

TEST(Resources, TheAttributeSchemaFromItsResource) {
  XMLNodePtr schema(u"attributes_info", nullptr, nullptr);
  ASSERT_EQ(NodeLoadFromResource(schema.Get(), 201, u"XML"), S_OK);
  EXPECT_EQ(schema->NodeNameCopy(), u"kcomposer_attributes");

  // As the global schema of a tree: a "block" finds its own entries and
  // those of the type it inherits.
  XMLNodePtr root(u"scene", nullptr, nullptr);
  root->ObjectsMapNodeSet(kSchemaName, schema);
  XMLNodePtr block = NodeChildCreate(root.Get(), u"block");
  ASSERT_TRUE(block);
  struct Query {
    const char16_t* attribute;
    int kind;  // eKIT_*
    const char16_t* info;
  } queries[] = {
      {u"alpha", eKIT_Max, u"1"},
      {u"pos", eKIT_Default, u"center"},
      {u"pos", eKIT_Values, u"left,center,right"},
      // The 8-bit help text decoded as its declaration says.
      {u"pos", eKIT_Help, u"Position d\u00e9cal\u00e9e"},
      {u"show", eKIT_Type, u"bool"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(std::string(q.attribute, q.attribute + std::char_traits<char16_t>::length(q.attribute)));
    std::u16string info;
    bool written = false;
    EXPECT_EQ(SchemaInfo(block.Get(), q.attribute, q.kind, &info, &written), S_OK);
    EXPECT_EQ(info, q.info);
  }
}

using ModuleLoadFn = HRESULT (*)(UINT, const char16_t*, char16_t*, size_t);

TEST(Resources, EachModuleReadsItsOwn) {
  HMODULE mod = LoadLibraryW(u"proptree_resmod.so");
  ASSERT_NE(mod, nullptr) << GetLastError();
  auto load = reinterpret_cast<ModuleLoadFn>(GetProcAddress(mod, "ProptreeResModLoad"));
  ASSERT_NE(load, nullptr);
  char16_t text[512] = {};
  // 201 of the module is its own schema, not the program's.
  EXPECT_EQ(load(201, u"XML", text, 512), S_OK);
  EXPECT_EQ(std::u16string(text), u"<module_attributes><own type='int' default='7'/></module_attributes>");
  // The program's other resources are not the module's.
  EXPECT_EQ(load(203, u"XML", text, 512), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(load(113, u"XML", text, 512), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(load(113, u"CUSTOM", text, 512), E_INVALIDARG);
  // And the program still reads its own.
  XMLNodePtr node(u"n", nullptr, nullptr);
  EXPECT_EQ(NodeLoadFromResource(node.Get(), 201, u"XML"), S_OK);
  EXPECT_EQ(node->NodeNameCopy(), u"kcomposer_attributes");
  EXPECT_TRUE(FreeLibrary(mod));
}

}  // namespace
