// What the property part reads of a tree's attribute schema (kept in the
// tree itself): the names a node's schema declares, the information of one
// attribute and the help of one value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <oleauto.h>
#include <windows.h>

#include <proptree/xmlnode.h>
#include <typelib/types.h>

// The names a node's schema declares (its own schema first, then schemas it
// inherits), then the node's attribute names that no schema declares, each
// once with whether it is declared. False (names left empty) when the node
// has no schema.
bool PropsSchemaNamesCollect(XMLParse::CoXMLNode* node, std::vector<std::pair<std::u16string, bool>>& names);
// Whether the node has a schema child of its own.
bool PropsSchemaOwnHas(XMLParse::CoXMLNode* node);
// The name of entry `index` of the root's schema; false past the last one.
bool PropsSchemaEntryName(XMLParse::CoXMLNode* root, int index, std::u16string* name);
// Information of kind `type` about the attribute `name` of the root: S_OK
// with the text, S_FALSE when the schema has none, E_INVALIDARG for a kind
// outside 0 to 6.
HRESULT PropsSchemaInfoGet(XMLParse::CoXMLNode* root, const OLECHAR* name, eKInfoType type, std::u16string* info);
// The help text of one value of the attribute `name`; S_FALSE when none.
HRESULT PropsSchemaValueHelpGet(XMLParse::CoXMLNode* root, const OLECHAR* name, const OLECHAR* value,
                                std::u16string* help);
