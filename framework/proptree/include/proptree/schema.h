// The attribute schema: descriptions of a node's attributes (type, default,
// values, range, dynamic, help) found in a local schema child
// ("attributes_info"), at the parent, or in a global schema tree of element
// types with single inheritance, kept in an ancestor's object map under
// "attributes_info".
//
// Inheritance chains are followed once per type: a chain that comes back to
// a type it has passed ends there, and queries that ended on such a cycle
// without an answer report HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY).
#pragma once

#include <string>

#include "proptree/xmlnode.h"

#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_CIRCULAR_DEPENDENCY
#define ERROR_CIRCULAR_DEPENDENCY 1059L
#endif

namespace XMLParse {

inline constexpr const OLECHAR* kSchemaName = u"attributes_info";

// The entry describing the attribute at `path`; `container` receives the
// schema node it was found in (or the last one looked at). `cycle` (optional)
// is set when a type chain came back to a type it had passed.
XMLNodePtr AttributeSchemaFind(CoXMLNode* node, const OLECHAR* path, XMLNodePtr* container = nullptr,
                               bool* cycle = nullptr);
// The same with creation: the node at the path (nodes on the way created),
// its schema child and the entry under it are found or made, each under its
// parent's child lock (two threads make one of each). No parent or global
// schema is consulted. Without `create`, the lookup above.
XMLNodePtr AttributeSchemaFind(CoXMLNode* node, const OLECHAR* path, bool create);
// The entry of one value of the attribute (the current value when `value`
// is empty).
XMLNodePtr AttributeValueEntryFind(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value);
// The schema node that holds the entry at `index` (relative index back in
// `index`), or without an index the local schema, else the parent's, else
// the last type of the chain. `count` receives the number of entries;
// `names` collects schema names with 1 and then the node's own names with 0.
XMLNodePtr AttributeSchemaEntries(CoXMLNode* node, int* count, int* index, NameSet* names = nullptr);

// The node's own schema child (the first of the tree's special names,
// "attributes_info" by default); empty when it has none. Parent and global
// schemas are not looked at.
XMLNodePtr AttributeSchemaOwn(CoXMLNode* node);

// The schema queries of the node interface, over std::u16string.
HRESULT SchemaInfoCount(CoXMLNode* node, int* count);
HRESULT SchemaInfoName(CoXMLNode* node, int index, std::u16string* name);
// kind: eKInfoType (0 help ... 6 dynamic). S_OK for a non-empty answer,
// S_FALSE when empty or absent (`written` tells whether there was an entry).
HRESULT SchemaInfo(CoXMLNode* node, const OLECHAR* path, int kind, std::u16string* info, bool* written);
HRESULT SchemaValueInfo(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value, const OLECHAR* type,
                        std::u16string* info, bool* written);
// The type's description (empty info type) or the first type-level
// attribute of that name along the inherit chain; `written` (optional)
// tells whether there was one to write.
HRESULT SchemaNodeInfo(CoXMLNode* node, const OLECHAR* infoType, std::u16string* info, bool* written = nullptr);

}  // namespace XMLParse
