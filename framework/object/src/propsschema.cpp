// The property part's view of the attribute schema.
#include "object/propsschema.h"

#include <proptree/schema.h>
#include <runtime/namemap.h>

using namespace XMLParse;

bool PropsSchemaNamesCollect(CoXMLNode* node, std::vector<std::pair<std::u16string, bool>>& names) {
  names.clear();
  if (!node) return false;
  NameSet set;
  if (!AttributeSchemaEntries(node, nullptr, nullptr, &set)) return false;
  for (int32_t i = 0; i < set.NamedMapGetSize(); ++i) {
    const OLECHAR* key = set.NamedMapKeyAt(i);
    names.emplace_back(key ? key : u"", set.NamedMapValueAt(i) != 0);
  }
  return true;
}

bool PropsSchemaOwnHas(CoXMLNode* node) { return node && AttributeSchemaOwn(node); }

bool PropsSchemaEntryName(CoXMLNode* root, int index, std::u16string* name) {
  if (name) name->clear();
  std::u16string n;
  if (!root || index < 0 || FAILED(SchemaInfoName(root, index, &n)) || n.empty()) return false;
  if (name) *name = std::move(n);
  return true;
}

HRESULT PropsSchemaInfoGet(CoXMLNode* root, const OLECHAR* name, eKInfoType type, std::u16string* info) {
  if (info) info->clear();
  if (type < eKIT_Help || type > eKIT_Dynamic) return E_INVALIDARG;
  if (!root || !name) return S_FALSE;
  std::u16string text;
  bool written = false;
  const HRESULT hr = SchemaInfo(root, name, static_cast<int>(type), &text, &written);
  if (FAILED(hr)) return hr;
  if (text.empty()) return S_FALSE;
  if (info) *info = std::move(text);
  return S_OK;
}

HRESULT PropsSchemaValueHelpGet(CoXMLNode* root, const OLECHAR* name, const OLECHAR* value, std::u16string* help) {
  if (help) help->clear();
  if (!root || !name) return S_FALSE;
  std::u16string text;
  bool written = false;
  const HRESULT hr = SchemaValueInfo(root, name, value, nullptr, &text, &written);
  if (FAILED(hr) || text.empty()) return S_FALSE;
  if (help) *help = std::move(text);
  return S_OK;
}
