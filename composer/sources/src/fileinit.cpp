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

int64_t FileSizeGet(const OLECHAR* path) {
  if (!path || !*path) return -1;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(path, &data);
  if (find == INVALID_HANDLE_VALUE) return -1;
  FindClose(find);
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}
