// Text sources of text spans and tickers: which texts can name a file, and
// the picture links written inside plain text.
#pragma once

#include <string>

#include <typelib/types.h>

namespace text {

// True when the text can be a file name: at most 2600 characters, none of
// ? * " < > |, and an absolute path or URL, or a file-name part whose
// extension (the dot included) is exactly 3 characters.
bool FileNameValid(const OLECHAR* text);

// Turns "#name#" tokens of ticker text into "<img src='name<suffix>'/>"
// ("&#" is no delimiter, "##" is dropped, an unpaired "#" stays text; the
// name is written as an escaped attribute value). When a tag was made and
// `tag` is given, the text is enclosed in <tag>...</tag>. True when a tag
// was made; false, text unchanged, when `tag` is no XML name.
bool TickerImageMarkup(std::u16string* text, const OLECHAR* suffix, const OLECHAR* tag);

// Rewrites the picture references of a plain text as "img" elements:
// with `hashLinks` "#name#" becomes a picture "name.png" ("&#" is a
// character reference, not a delimiter; "##" is dropped; an unpaired "#"
// stays text); then "[[name:file]]" defines the alias name for a media or
// text file and shows it, "[[name]]" shows a file reference, an alias of
// this text or the name itself; "[[]]" is dropped. Names are written as
// escaped attribute values, so no quote or bracket of the text becomes
// markup.
void PictureLinksConvert(std::u16string* text, bool hashLinks);

}  // namespace text
