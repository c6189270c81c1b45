// Small helpers of the file source's opening.
#include "fileinit.h"

#include <windows.h>

XMLParse::XMLNodePtr NodeChildGetOrCreate(XMLParse::CoXMLNode* node, const OLECHAR* name, bool create, bool* created) {
  if (created) *created = false;
  if (!node || !name || !*name) return {};
  XMLParse::XMLNodePtr child = node->ObjectsMapNodeGet(name);
  if (child || !create) return child;
  XMLParse::XMLNodePtr made(name, nullptr, nullptr);
  if (!made) return {};
  if (!node->ObjectsMapNodeSet(name, made)) return {};
  if (created) *created = true;
  return made;
}

