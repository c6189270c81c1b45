// The names of identifiers: nothing before the first sort, then the table's
// names by identifier; the table itself is in order and names each
// identifier once.
#include "dshow/guidnames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <dshow.h>
#include <uuids.h>

namespace {

TEST(GuidNames, FoundOnceSorted) {
  // Before the first sort nothing is found (this is the program's first use).
  EXPECT_EQ(std::u16string(GuidNameFind(GUID_NULL)), u"");
  GuidNamesSort();
  GuidNamesSort();  // once is enough; again changes nothing
  struct Case {
    const GUID* id;
    const char16_t* name;
  } cases[] = {
      {&GUID_NULL, u"GUID_NULL"},
      {&MEDIATYPE_Video, u"MEDIATYPE_Video"},
      {&MEDIASUBTYPE_RGB8, u"MEDIASUBTYPE_RGB8"},
      {&MEDIASUBTYPE_H264, u"MEDIASUBTYPE_H264"},
      {&FORMAT_VideoInfo2, u"FORMAT_VideoInfo2"},
      {&PIN_CATEGORY_CAPTURE, u"PIN_CATEGORY_CAPTURE"},
      {&CLSID_VideoInputDeviceCategory, u"Video Input Device Category"},
      {&CLSID_MPEG1Splitter, u"MPEG-1 Stream Splitter"},
      {&__uuidof(IMemAllocator), u"IMemAllocator"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::u16string(GuidNameFind(*c.id)), c.name);
  const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(std::u16string(GuidNameFind(unknown)), u"");

  std::set<std::u16string> names;
  for (const GuidNameTable* t = GuidNameTables(); t; t = t->next) {
    for (size_t i = 0; i < t->count; ++i) {
      if (i > 0) {
        EXPECT_LT(std::memcmp(t->entries[i - 1].id, t->entries[i].id, sizeof(GUID)), 0) << i;  // each once
      }
      EXPECT_TRUE(names.insert(t->entries[i].name).second) << i;
    }
  }
  EXPECT_GT(names.size(), 80u);
}

}  // namespace
