// Text sources of text spans and tickers: which texts can name a file, and
// the picture links written inside plain text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <typelib/types.h>

namespace XMLParse {
class CoXMLNode;
}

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

// Limits of what a source may read: a text source (the draw thread reads
// it) and the files of one folder pattern.
constexpr size_t kSourceBytesMax = size_t{64} << 20;
constexpr int kSourceFolderFilesMax = 10000;

// Reads a regular file whole (a FIFO, device or folder is refused, so that
// nothing blocks): HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it cannot
// be opened or is no regular file, E_OUTOFMEMORY above `limit` bytes.
HRESULT RegularFileRead(const OLECHAR* path, size_t limit, std::vector<uint8_t>* bytes);

// Reads a source into the node. `mode` 1: the source is a file (".xml"
// parsed as XML; any other text one "text" element a line, markup inside
// a line kept, picture links converted by the node's "sharp_as_links",
// default true); 0: a folder pattern "<folder>/*.<ext>" adds an "img" child
// per file (at most kSourceFolderFilesMax), anything else is XML text;
// below 0: a file when FileNameValid. E_INVALIDARG without source or node,
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a file that cannot be read,
// else the parser's code (the node then as the parser left it).
HRESULT SourceRead(const OLECHAR* source, XMLParse::CoXMLNode* node, int mode);

// List files (playlists) are read whole up to 1 GiB.
constexpr size_t kListFileBytesMax = size_t{1} << 30;

// The list text of a stream source: a source holding both '<' and '>' is
// list text itself; else a regular file of at most kListFileBytesMax bytes
// that is ".kpl" or ".k-list" (UTF-16), or whose first 10,240 bytes hold
// "<file " and " path=" (any case) as UTF-16 (the file is UTF-16) or as
// 8-bit text (the file is decoded). False when the source is no list.
bool ListFileTextGet(const OLECHAR* source, std::u16string* text);
// The same test without reading the list: only the first 10,240 bytes of a
// file are read (a stream's kind is chosen by it).
bool ListFileIs(const OLECHAR* source);

// The change stamp of a watched source file: its path and last-write time
// (-1 for a text that is no file name, or a file that is not there).
class ChangeDetector {
 public:
  void WatchedFileSet(const OLECHAR* path);
  // True when the file's last-write time is no longer the stored one.
  bool Changed() const;
  const std::u16string& Path() const { return path_; }
  int64_t Stamp() const { return stamp_; }

 private:
  static int64_t StampOf(const std::u16string& path);
  std::u16string path_;
  int64_t stamp_ = -1;
};

}  // namespace text
