// A module with the property tree compiled in and resources of its own: the
// resource tests ask it to load them, to show that each copy of the library
// reads its own module's resources.
#include <cstring>
#include <string>

#include "proptree/regconfig.h"
#include "proptree/xmltext.h"

// The element read from resource `id` of `type`, as text (at most size - 1
// characters); the result of NodeLoadFromResource.
extern "C" __attribute__((visibility("default"))) HRESULT ProptreeResModLoad(UINT id, const char16_t* type,
                                                                            char16_t* out, size_t size) {
  XMLParse::XMLNodePtr node(u"empty", nullptr, nullptr);
  const HRESULT hr = XMLParse::NodeLoadFromResource(node.Get(), id, type);
  std::u16string text;
  if (SUCCEEDED(hr)) XMLParse::NodeSaveText(node.Get(), &text, -1);
  text.resize(std::min(text.size(), size - 1));
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return hr;
}
