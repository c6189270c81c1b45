// Text sources: file-name test and picture links.
#include "text/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <runtime/modules.h>
#include <runtime/paths.h>
#include <runtime/stringlist.h>
#include <video/imageload.h>
#include <win32/text.h>

namespace text {

bool FileNameValid(const OLECHAR* text) {
  if (!text) return false;
  size_t n = 0;
  for (const OLECHAR* p = text; *p; ++p, ++n) {
    if (n >= 2600) return false;
    switch (*p) {
      case u'?': case u'*': case u'"': case u'<': case u'>': case u'|': return false;
      default: break;
    }
  }
  if (n == 0) return false;
  if (PathIsAbsolute(text)) return true;
  return std::char_traits<char16_t>::length(PathExtensionFind(text)) == 3;
}

namespace {

// A picture element; the name is an escaped attribute value (a NUL in it
// is kept as it is).
void ImgWrite(std::u16string& out, const std::u16string& src) {
  out += u"<img src='";
  for (size_t at = 0;;) {
    const size_t nul = src.find(u'\0', at);
    out += XMLParse::XmlTextEscaped(src.substr(at, nul - at).c_str(), true);
    if (nul == std::u16string::npos) break;
    out += u'\0';
    at = nul + 1;
  }
  out += u"'/>";
}

// The next '#' from `from` that is not the '#' of a character reference.
size_t HashFind(const std::u16string& s, size_t from) {
  for (size_t i = s.find(u'#', from); i != std::u16string::npos; i = s.find(u'#', i + 1))
    if (i == 0 || s[i - 1] != u'&') return i;
  return std::u16string::npos;
}

// An XML element name (ASCII rule; other characters above 0x7F pass).
bool IsXmlName(const OLECHAR* name) {
  if (!name || !*name) return false;
  for (const OLECHAR* p = name; *p; ++p) {
    const char16_t c = *p;
    const bool start = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0x80;
    const bool later = (c >= u'0' && c <= u'9') || c == u'.' || c == u'-';
    if (!start && !(p != name && later)) return false;
  }
  return true;
}

}  // namespace

bool TickerImageMarkup(std::u16string* text, const OLECHAR* suffix, const OLECHAR* tag) {
  if (!text || (tag && !IsXmlName(tag))) return false;
  const std::u16string& s = *text;
  std::u16string out;
  bool made = false;
  size_t at = 0;
  for (;;) {
    const size_t open = HashFind(s, at);
    const size_t close = open == std::u16string::npos ? open : HashFind(s, open + 1);
    if (close == std::u16string::npos) break;
    out.append(s, at, open - at);
    if (close > open + 1) {
      ImgWrite(out, s.substr(open + 1, close - open - 1) + (suffix ? suffix : u""));
      made = true;
    }
    at = close + 1;
  }
  out.append(s, at, std::u16string::npos);
  if (made && tag) out = u"<" + std::u16string(tag) + u">" + out + u"</" + tag + u">";
  *text = std::move(out);
  return made;
}

void PictureLinksConvert(std::u16string* text, bool hashLinks) {
  if (!text) return;
  std::u16string& s = *text;
  if (hashLinks) TickerImageMarkup(&s, u".png", nullptr);
  std::map<std::u16string, std::u16string> aliases;
  std::u16string out;
  size_t at = 0;
  for (;;) {
    const size_t open = s.find(u"[[", at);
    const size_t close = open == std::u16string::npos ? open : s.find(u"]]", open + 2);
    if (close == std::u16string::npos) break;
    out.append(s, at, open - at);
    const std::u16string content = s.substr(open + 2, close - open - 2);
    at = close + 2;
    if (content.empty()) continue;
    const size_t colon = content.find(u':');
    const std::u16string name = content.substr(0, colon);
    if (colon != std::u16string::npos) {
      std::u16string value = content.substr(colon + 1);
      if (NameIsFileReference(value.c_str())) {
        aliases[name] = value;
        ImgWrite(out, value);
        continue;
      }
    }
    const auto alias = aliases.find(name);
    if (NameIsFileReference(name.c_str()) || alias == aliases.end()) ImgWrite(out, name);
    else ImgWrite(out, alias->second);
  }
  out.append(s, at, std::u16string::npos);
  s = std::move(out);
}

namespace {

// Reads as many bytes as `bytes` holds, or up to the end; keeps what came.
void ReadUpTo(int fd, std::vector<uint8_t>* bytes) {
  size_t got = 0;
  while (got < bytes->size()) {
    const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes->resize(got);
}

}  // namespace

HRESULT RegularFileRead(const OLECHAR* path, size_t limit, std::vector<uint8_t>* bytes) {
  constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!path || !*path || !bytes) return kNotFound;
  const std::u16string_view view(path);
  if (view.find(u'\0') != std::u16string_view::npos) return kNotFound;
  const std::string name = caldre::Utf16ToUtf8(view);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like any other file that is not regular.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kNotFound;
  struct stat st {};
  HRESULT hr = S_OK;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) hr = kNotFound;
  else if (static_cast<uint64_t>(st.st_size) > limit) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    bytes->resize(static_cast<size_t>(st.st_size));
    ReadUpTo(fd, bytes);  // a file that shrank while read gives what was there
  }
  ::close(fd);
  return hr;
}

namespace {

// The file-name part of a path.
std::u16string_view FileNamePart(std::u16string_view s) {
  const size_t slash = s.find_last_of(u"/\\");
  return slash == std::u16string_view::npos ? s : s.substr(slash + 1);
}

}  // namespace

HRESULT SourceRead(const OLECHAR* source, XMLParse::CoXMLNode* node, int mode) {
  if (!source || !*source || !node) return E_INVALIDARG;
  if (mode < 0) mode = FileNameValid(source) ? 1 : 0;
  const std::u16string_view src(source);
  if (mode == 1) {
    std::vector<uint8_t> bytes;
    if (FAILED(RegularFileRead(source, kSourceBytesMax, &bytes))) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::u16string text = TextBytesToString(bytes.data(), bytes.size());
    if (_wcsicmp(PathExtensionFind(source), u".xml") == 0) return XMLParse::NodeParseText(node, text.c_str());
    std::u16string markup;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(u'\n', at);
      if (end == std::u16string::npos) end = text.size();
      size_t stop = end;
      if (stop > at && text[stop - 1] == u'\r') --stop;
      markup += u"<text>";
      markup.append(text, at, stop - at);
      markup += u"</text>";
      at = end + 1;
    }
    PictureLinksConvert(&markup, XMLParse::NodeAttributeBoolGet(node, u"sharp_as_links", true));
    // The lines are the content of the node (a fragment: no one root).
    return XMLParse::NodeParseText(node, markup.c_str(), nullptr, true);
  }
  const std::u16string_view name = FileNamePart(src);
  if (name.size() > 2 && name.substr(0, 2) == u"*.") {
    StringList files;
    FolderFilesList(source, files, kSourceFolderFilesMax);
    if (files.count > 0 && files.items && files.items[0]) {
      for (int32_t i = 0; i < files.count && files.items[i]; ++i) {
        XMLParse::XMLNodePtr img = node->NodeChildCreateNamed(u"img", -1, nullptr, -1);
        if (img) XMLParse::NodeAttributeSet(img.Get(), u"src", static_cast<const OLECHAR*>(files.items[i]));
      }
      return S_OK;
    }
  }
  return XMLParse::NodeParseText(node, source);
}

namespace {

std::u16string Utf16Bytes(const std::vector<uint8_t>& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  if (!s.empty() && s[0] == 0xFEFF) s.erase(0, 1);  // a byte-order mark is no text
  return s;
}

bool ContainsNoCase(std::u16string_view hay, std::u16string_view needle) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

namespace {

// Whether the first bytes of a file name a list: "<file " and " path=" (any
// case) as UTF-16 or as 8-bit text; `wide` tells which.
bool ListHeadIs(const std::vector<uint8_t>& first, bool* wide) {
  const std::u16string wideText = Utf16Bytes(first);
  if (ContainsNoCase(wideText, u"<file ") && ContainsNoCase(wideText, u" path=")) {
    *wide = true;
    return true;
  }
  const std::u16string narrow(first.begin(), first.end());
  *wide = false;
  return ContainsNoCase(narrow, u"<file ") && ContainsNoCase(narrow, u" path=");
}

}  // namespace

bool ListFileIs(const OLECHAR* source) {
  if (!source || !*source) return false;
  const std::u16string_view src(source);
  if (src.find(u'<') != std::u16string_view::npos && src.find(u'>') != std::u16string_view::npos) return true;
  if (src.find(u'\0') != std::u16string_view::npos) return false;
  const std::string name = caldre::Utf16ToUtf8(src);
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool list = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kListFileBytesMax) {
    const OLECHAR* ext = PathExtensionFind(source);
    if (_wcsicmp(ext, u".kpl") == 0 || _wcsicmp(ext, u".k-list") == 0) {
      list = true;
    } else {
      std::vector<uint8_t> first(10240);
      ReadUpTo(fd, &first);
      bool wide = false;
      list = ListHeadIs(first, &wide);
    }
  }
  ::close(fd);
  return list;
}

bool ListFileTextGet(const OLECHAR* source, std::u16string* text) {
  if (!source || !text) return false;
  const std::u16string_view src(source);
  if (src.find(u'<') != std::u16string_view::npos && src.find(u'>') != std::u16string_view::npos) {
    *text = src;
    return true;
  }
  std::vector<uint8_t> bytes;
  if (FAILED(RegularFileRead(source, kListFileBytesMax, &bytes))) return false;
  const OLECHAR* ext = PathExtensionFind(source);
  if (_wcsicmp(ext, u".kpl") == 0 || _wcsicmp(ext, u".k-list") == 0) {
    *text = Utf16Bytes(bytes);
    return true;
  }
  const size_t head = std::min<size_t>(bytes.size(), 10240);
  const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(head));
  bool wide = false;
  if (!ListHeadIs(first, &wide)) return false;
  *text = wide ? Utf16Bytes(bytes) : TextBytesToString(bytes.data(), bytes.size());
  return true;
}

void ChangeDetector::WatchedFileSet(const OLECHAR* path) {
  path_ = path ? path : u"";
  stamp_ = StampOf(path_);
}

bool ChangeDetector::Changed() const { return StampOf(path_) != stamp_; }

int64_t ChangeDetector::StampOf(const std::u16string& path) {
  if (!FileNameValid(path.c_str())) return -1;
  return video::FileLastWriteTime(path.c_str());
}

}  // namespace text
