// The property part's view of the attribute schema.
#include "object/propsschema.h"

// Trees carry no attribute schema yet: nothing is declared, and every
// attribute is without information.
bool PropsSchemaNamesCollect(XMLParse::CoXMLNode*, std::vector<std::u16string>&) { return false; }

bool PropsSchemaEntryName(XMLParse::CoXMLNode*, int, std::u16string* name) {
  if (name) name->clear();
  return false;
}

HRESULT PropsSchemaInfoGet(XMLParse::CoXMLNode*, const OLECHAR*, eKInfoType type, std::u16string* info) {
  if (info) info->clear();
  if (type < eKIT_Help || type > eKIT_Dynamic) return E_INVALIDARG;
  return S_FALSE;
}

HRESULT PropsSchemaValueHelpGet(XMLParse::CoXMLNode*, const OLECHAR*, const OLECHAR*, std::u16string* help) {
  if (help) help->clear();
  return S_FALSE;
}
