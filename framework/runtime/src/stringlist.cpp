// String lists and small text helpers.
#include "runtime/stringlist.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "textutil.h"

using namespace caldre::runtime::detail;

namespace {

constexpr int32_t kStringListMaxCapacity = 0x10000000;  // refused from here on

OLECHAR* CopyText(const OLECHAR* text, size_t length) {
  auto* s = new (std::nothrow) OLECHAR[length + 1];
  if (!s) return nullptr;
  std::memcpy(s, text, length * sizeof(OLECHAR));
  s[length] = 0;
  return s;
}

// Room for one more element.
bool Reserve(StringList& list) {
  if (!list.items && !StringListInit(list)) return false;
  if (list.count < list.capacity) return true;
  const int64_t wanted = list.capacity == 0 ? 1 : 2 * static_cast<int64_t>(list.capacity);
  if (wanted >= kStringListMaxCapacity) return false;
  auto* grown = new (std::nothrow) OLECHAR*[static_cast<size_t>(wanted)];
  if (!grown) return false;
  std::memcpy(grown, list.items, sizeof(OLECHAR*) * static_cast<size_t>(list.count));
  delete[] list.items;
  list.items = grown;
  list.capacity = static_cast<int32_t>(wanted);
  return true;
}

void FreeAll(StringList& list) {
  for (int32_t i = 0; i < list.count; ++i) delete[] list.items[i];
  delete[] list.items;
  list.items = nullptr;
  list.count = 0;
  list.capacity = 0;
}

char AsciiLowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool Equal(const OLECHAR* a, const OLECHAR* b, bool caseSensitive) {
  return caseSensitive ? wcscmp(a, b) == 0 : lstrcmpiW(a, b) == 0;
}

}  // namespace

StringList::StringList() { StringListInit(*this); }

StringList::~StringList() { FreeAll(*this); }

bool StringListInit(StringList& list) {
  FreeAll(list);
  list.items = new (std::nothrow) OLECHAR*[1];
  if (!list.items) return false;
  list.items[0] = nullptr;
  list.count = 1;
  list.capacity = 1;
  return true;
}

void StringListClear(StringList& list) {
  if (!list.items) {
    StringListInit(list);
    return;
  }
  for (int32_t i = 0; i < list.count; ++i) delete[] list.items[i];
  list.items[0] = nullptr;
  list.count = 1;
}

int32_t StringListAdd(StringList& list, const OLECHAR* text, int length) {
  if (!text) return -1;
  if (!list.items && !StringListInit(list)) return -1;
  // A length beyond the text's end copies the text (never past its zero).
  OLECHAR* copy = CopyText(text, WLenLimited(text, length));
  if (!copy) return -1;
  const int32_t index = list.count - 1;
  if (!Reserve(list)) {
    delete[] copy;
    return -1;
  }
  list.items[index + 1] = nullptr;
  list.items[index] = copy;
  ++list.count;
  return index;
}

bool StringListInsertAt(StringList& list, int32_t index, const OLECHAR* value) {
  if (!list.items && !StringListInit(list)) return false;
  if (index < 0 || index > list.count - 1) return false;
  OLECHAR* copy = nullptr;
  if (value) {
    copy = CopyText(value, WLen(value));
    if (!copy) return false;
  }
  if (!Reserve(list)) {
    delete[] copy;
    return false;
  }
  std::memmove(&list.items[index + 1], &list.items[index], sizeof(OLECHAR*) * static_cast<size_t>(list.count - index));
  list.items[index] = copy;
  ++list.count;
  return true;
}

bool StringListFind(const OLECHAR* text, const OLECHAR* const* list, int32_t* index) {
  if (!text || !list) return false;
  for (int32_t i = 0; list[i]; ++i) {
    if (wcscmp(list[i], text) == 0) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

bool StringListFindNoCase(const OLECHAR* text, const OLECHAR* const* list, int32_t* index) {
  if (!text || !list) return false;
  for (int32_t i = 0; list[i]; ++i) {
    if (lstrcmpiW(list[i], text) == 0) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

bool StringListContainsNoCase(const OLECHAR* text, const OLECHAR* const* list) {
  if (!text) return false;
  if (!list) return true;
  return StringListFindNoCase(text, list, nullptr);
}

bool NameListReorder(OLECHAR** names, const int32_t* order, int32_t count) {
  if (count <= 0) return count == 0;
  if (!names || !order) return false;
  std::vector<OLECHAR*> reordered(static_cast<size_t>(count), nullptr);
  std::vector<bool> taken(static_cast<size_t>(count), false);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t from = order[i];
    if (from < 0 || from >= count || taken[static_cast<size_t>(from)]) return false;
    taken[static_cast<size_t>(from)] = true;
    reordered[static_cast<size_t>(i)] = names[from];
  }
  std::copy(reordered.begin(), reordered.end(), names);
  return true;
}

int32_t StringArrayIndexOf(const StringList& list, const OLECHAR* text, bool caseSensitive) {
  if (!text || !list.items) return -1;
  for (int32_t i = 0; i < list.count - 1; ++i) {
    if (list.items[i] && Equal(list.items[i], text, caseSensitive)) return i;
  }
  return -1;
}

bool ListIntersects(const StringList& list, const OLECHAR* const* names, bool withCase, StringList* found) {
  if (!names) return false;
  bool any = false;
  for (int32_t i = 0; names[i]; ++i) {
    if (StringArrayIndexOf(list, names[i], withCase) < 0) continue;
    any = true;
    if (!found) break;
    StringListAdd(*found, names[i]);
  }
  return any;
}

int PrefixListMatch(const OLECHAR* text, const OLECHAR* const* prefixes, const OLECHAR** rest) {
  if (!text || !prefixes) return 0;
  for (int i = 0; prefixes[i]; ++i) {
    if (StartsWithNoCase(text, prefixes[i])) {
      if (rest) *rest = text + WLen(prefixes[i]);
      return i + 1;
    }
  }
  return 0;
}

bool TextEqualsNoCase(const OLECHAR* a, const OLECHAR* b) { return lstrcmpiW(a, b) == 0; }

bool IsOptionDelimiter(OLECHAR c) {
  return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ' || c == u',' || c == u';';
}

void CopyDoublingQuotes(OLECHAR* destination, size_t capacity, const OLECHAR* source) {
  if (!destination || capacity == 0) return;
  size_t written = 0;
  if (source) {
    for (; *source && written < capacity - 1; ++source) {
      destination[written++] = *source;
      if (*source == u'\'' && written < capacity - 1) destination[written++] = u'\'';
    }
  }
  destination[written] = 0;
}

OLECHAR* CopyBounded64(OLECHAR* destination, const OLECHAR* source) {
  if (!destination) return destination;
  const size_t n = source ? WLenLimited(source, 63) : 0;
  return CopyOut(destination, 64, source ? source : u"", n);
}

OLECHAR* IndentTabs(int depth, OLECHAR* buffer) {
  if (!buffer) return buffer;
  const int n = depth < 0 ? 0 : depth > 64 ? 64 : depth;
  for (int i = 0; i < n; ++i) buffer[i] = u'\t';
  buffer[n] = 0;
  return buffer;
}

int XmlDeclCodePage(const char* text) {
  if (!text) return -1;
  size_t n = 0;
  while (n < 4095 && text[n]) ++n;
  size_t end = n;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (text[i] == '?' && text[i + 1] == '>') {
      end = i;
      break;
    }
  }
  if (end == n) return -1;
  auto contains = [&](const char* word) {
    const size_t len = std::strlen(word);
    for (size_t i = 0; i + len <= end; ++i) {
      size_t k = 0;
      while (k < len && AsciiLowerByte(text[i + k]) == word[k]) ++k;
      if (k == len) return true;
    }
    return false;
  };
  if (contains("utf-8")) return 65001;
  if (contains("utf-7")) return 65000;
  return -1;
}
