// A small, strict XML reader for manifests: elements, attributes, character
// and the five predefined entity references, comments, processing
// instructions and CDATA. Document type declarations are refused. Input is
// UTF-8 (with or without a byte-order mark) or UTF-16 with a byte-order mark
// (or UTF-16LE starting with '<'). Errors name the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace caldre::com::xml {

struct Attribute {
  std::u16string name;
  std::u16string value;
};

struct Element {
  std::u16string name;
  std::vector<Attribute> attributes;
  std::vector<Element> children;
  int line = 0;

  // The name after any namespace prefix ("asmv1:assembly" -> "assembly").
  std::u16string_view LocalName() const;
  const Attribute* Find(std::u16string_view attributeName) const;
};

struct ParseError {
  int line = 0;
  std::string message;
};

bool Parse(std::string_view bytes, Element* root, ParseError* error);

}  // namespace caldre::com::xml
