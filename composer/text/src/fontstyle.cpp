// Font style of a text node.
#include "text/fontstyle.h"

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <win32/text.h>

namespace text {

namespace {

// The node or one of its ancestors is of the type.
bool HasTypeUp(XMLParse::CoXMLNode* node, const char16_t* type) {
  const OLECHAR* list[] = {type, nullptr};
  XMLParse::XMLNodePtr at(node);
  for (int depth = 0; at && depth < 4096; ++depth) {
    std::u16string part;
    if (!at->IsText() && at->NodeNameInList(list, &part) == 0) return true;
    at = at->NodeParentGet();
  }
  return false;
}

}  // namespace

FontStyle& FontStyleParse(XMLParse::CoXMLNode* node, FontStyle& style) {
  style.face.clear();
  style.flags = 0;
  if (!node) return style;
  style.face = XMLParse::NodeAttributeStringGet(node, u"face");
  for (char16_t& c : style.face) c = caldre::ToLower16(c);
  struct Flag {
    uint32_t bit;
    const char16_t* attribute;
    const char16_t* type;
  } static constexpr kFlags[] = {
      {kFontItalic, u"italic", u"i"},
      {kFontUnderline, u"underline", u"u"},
      {kFontStrikeOut, u"strikeout", u"s"},
      {kFontBold, u"bold", u"b"},
  };
  for (const Flag& f : kFlags)
    if (XMLParse::NodeAttributeBoolGet(node, f.attribute, false) || HasTypeUp(node, f.type)) style.flags |= f.bit;
  if (XMLParse::NodeAttributeDoubleGet(node, u"depth", 0) > 0) style.flags |= kFontExtruded;
  return style;
}

}  // namespace text
