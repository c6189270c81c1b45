// Readable names of DirectShow and COM identifiers for diagnostic texts: a
// process-wide list of tables of {identifier, name}, sorted on first use by
// the identifiers' 16 bytes (memcmp order) and searched by halving.
#pragma once

#include <cstddef>

#include <unknwn.h>
#include <windows.h>

struct GuidNameEntry {
  const GUID* id;
  const OLECHAR* name;
};
struct GuidNameTable {
  GuidNameEntry* entries;
  size_t count;
  GuidNameTable* next;
};

// The first table of the list (this layer's own).
CALDRE_EXPORT const GuidNameTable* GuidNameTables();
// Sorts every table once; later calls do nothing.
CALDRE_EXPORT void GuidNamesSort();
// The identifier's name; the empty text before the first sort or when no
// table has it.
CALDRE_EXPORT const OLECHAR* GuidNameFind(REFGUID id);
