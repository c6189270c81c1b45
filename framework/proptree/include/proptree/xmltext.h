// The framework's XML text: writing node trees as UTF-16 text and reading
// them back.
//
// Written form: TAB indentation (at most 64 in a run), CR LF line ends, no
// declaration; attribute values in single quotes ('), or in double quotes
// when the value holds a single quote and no double quote. Values are
// escaped so that they always read back unchanged: "&" as "&amp;", "<" as
// "&lt;", and a single quote inside a value that also holds a double quote
// as "&apos;". Element text escapes "&", "<" and ">".
#pragma once

#include <cstdint>
#include <string>

#include <objidl.h>

#include "proptree/xmlnode.h"

namespace XMLParse {

// Writes the element (and its subtree) at `level` (negative: one line, no
// TABs or line breaks); with `terminate` one U+0000 follows. A text node
// writes nothing. `rich` selects the inline layout of rich text.
HRESULT NodeWriteXml(CoXMLNode* node, std::u16string& out, int level = 0, bool terminate = false, bool rich = false);

// Changes a writing makes on the way, so that a tree is written as a copy of
// it with a few values changed would be, without making that copy (the
// composer's scene set). Called under the node lock of the node written.
class NodeWriteFilter {
 public:
  // For each pair written (the naming pair too; `value` cut at its first
  // U+0000): true when `text` holds the value to write instead.
  virtual bool ValueEdit(CoXMLNode* node, int level, std::u16string_view name, std::u16string_view value,
                         std::u16string& text) = 0;
  // A pair written after the node's own; false for none.
  virtual bool AttributeAppend(CoXMLNode* /*node*/, int /*level*/, std::u16string& /*name*/,
                               std::u16string& /*value*/) {
    return false;
  }

 protected:
  ~NodeWriteFilter() = default;
};
// Appends the element (not rich) as NodeWriteXml does, through `filter`, and
// as a copy into plain nodes (NodeCopyTo) would be written: of the attributes
// whose names fold to the naming attribute's only the naming pair, text
// children cut at U+0000, empty ones left out and neighbours joined.
HRESULT NodeWriteXmlFiltered(CoXMLNode* node, std::u16string& out, int level, NodeWriteFilter* filter);
// The element as text (indentation level 0 unless told otherwise).
HRESULT NodeSaveText(CoXMLNode* node, std::u16string* text, int level = 0, bool rich = false);
// " name='value'" pairs (naming pair first); `prefix` goes before each
// attribute name. S_FALSE when the node has no attributes.
HRESULT NodeAttributesWrite(CoXMLNode* node, std::u16string& out, bool terminate, const OLECHAR* prefix);
HRESULT NodeAttributesSave(CoXMLNode* node, std::u16string* text, const OLECHAR* prefix = nullptr);
// The same over COM: the text written to a stream (UTF-16 code units,
// little-endian; E_INVALIDARG for a null stream), or returned as a BSTR.
HRESULT NodeWriteXml(CoXMLNode* node, IStream* stream, int level, bool terminate, bool rich);
HRESULT NodeSaveText(CoXMLNode* node, BSTR* text, int level = 0, bool rich = false);
HRESULT NodeAttributesSave(CoXMLNode* node, BSTR* text, const OLECHAR* prefix = nullptr);
// One quoted value.
void AttributeValueQuotedWrite(std::u16string& out, const OLECHAR* value);
// "&", "<", ">" as references (and both quotes when `quotes` is set).
std::u16string XmlTextEscaped(const OLECHAR* text, bool quotes);
// Plain text lines as XML: every line (ended by LF or CR LF; a CR alone
// stays in the line; a last line without an end counts too) becomes
// "<tag>line</tag>", its "&", "<" and ">" escaped. The result replaces *out
// (the old string freed) and is returned; null (out untouched) for a null
// text, tag or out.
BSTR TextLinesWrap(const OLECHAR* text, BSTR* out, const OLECHAR* tag);
// 4 plain, 1 "br", 2 "tab", 3 inline ("i", "b", "u", "p", "font", "span"),
// 0 any other.
int NodeInlineKind(CoXMLNode* node);

// Reads one element (or, with `fragment`, the whole text as content) into
// the node, which is cleared first. `end` (optional, in and out): where
// reading stops, and after the call the position after the element.
// E_INVALIDARG for null text or (not fragment) no start tag.
HRESULT NodeParseText(CoXMLNode* node, const OLECHAR* text, const OLECHAR** end = nullptr, bool fragment = false);

// Makes the nodes a reading enters, for a caller that wants parts of the
// tree made of its own node kind as they are read (the composer's scene
// elements), instead of copying a plain tree afterwards.
class NodeReadMaker {
 public:
  // Asked for each element child (its tag lower-cased) before the tag is
  // read into it; `depth` is the parent's (0: the node read into). S_OK
  // with a node: that node (no parent link, not entered anywhere: the reader
  // sets its name, attributes, parent link and enters it); S_FALSE: the
  // reader's own rule (a node of the parent's kind with the parent's naming
  // attribute); a failure ends the reading of the parent's content.
  virtual HRESULT ChildMake(CoXMLNode* parent, int depth, const std::u16string& tag, XMLNodePtr* child) = 0;
  // Reads a tag's attribute text [body, end) into an element node (the node
  // read into too); false leaves it to the reader.
  virtual bool AttributesRead(CoXMLNode* /*node*/, const OLECHAR* /*body*/, const OLECHAR* /*end*/) { return false; }

 protected:
  ~NodeReadMaker() = default;
};
// NodeParseText with the children made through `maker` (null: as NodeParseText).
HRESULT NodeParseTextWith(CoXMLNode* node, const OLECHAR* text, NodeReadMaker* maker, const OLECHAR** end = nullptr,
                          bool fragment = false);
// name=value pairs into the node's attributes; true when one was set. A
// reader passes its store (new attributes and keys from it).
bool NodeAttributesParse(CoXMLNode* node, const OLECHAR* list, const OLECHAR** end, bool bareNames,
                         eKUpdateType update, bool pathNames, NodeReadStore* store = nullptr);
// Decodes character references and turns TAB, CR, LF into blanks. False
// (and the text emptied) when nothing but blanks is left and no "&nbsp;"
// was met.
bool XmlEntitiesDecode(std::u16string& text);

// Tokens of the tag finder.
enum XmlTagKind { eXTK_End = -1, eXTK_Empty = 0, eXTK_Start = 1, eXTK_Section = 2 };
struct XmlTag {
  const OLECHAR* lt = nullptr;      // the tag's "<"
  const OLECHAR* after = nullptr;   // just after the tag
  std::u16string name;              // lower-cased (sections: the marker)
  const OLECHAR* body = nullptr;    // attribute text, or a section's content
  size_t bodyLength = 0;
  int kind = 0;
};
// The next tag from `pos` before `end`. False when there is none (tag.after
// is then `end`) or when the tag has no name (tag.after is past it and
// tag.lt is set).
bool TagScan(const OLECHAR* pos, const OLECHAR* end, XmlTag& tag);

// Nesting beyond this depth is not read: deeper tags are passed over and
// their text joins the deepest element read.
inline constexpr int kXmlMaxDepth = 256;

}  // namespace XMLParse
