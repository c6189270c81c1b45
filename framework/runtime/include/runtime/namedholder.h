// A holder looked up by name: the owners of named objects keep them in a
// name-keyed map of locked holders and hand out copies, each with its own
// reference.
#pragma once

#include <windows.h>

#include "runtime/holders.h"
#include "runtime/namemap.h"

// holderOut receives the holder stored under `name` (its own reference,
// taken under the stored holder's lock), or is emptied when the name is
// absent (or null).
template <class T, NameIndexKind K, int32_t M>
void NamedHolderLookup(const NamedMap<CAutoObj<T>, K, M>& map, const OLECHAR* name, CAutoObj<T>& holderOut) {
  const int32_t pos = name ? map.NameMapFind(name) : -1;
  if (pos < 0) {
    holderOut.AutoObjRelease();
    return;
  }
  holderOut.AutoObjAssign(map.NamedMapValueAt(pos));
}

// The same for an ordered map whose key is made from the name (a text
// class such as std::u16string).
template <class Map, class T = typename Map::mapped_type::element_type>
  requires requires(const Map& m, const OLECHAR* n) { m.find(typename Map::key_type(n)); }
void NamedHolderLookup(const Map& map, const OLECHAR* name, CAutoObj<T>& holderOut) {
  if (!name) {
    holderOut.AutoObjRelease();
    return;
  }
  const auto found = map.find(typename Map::key_type(name));
  if (found == map.end()) holderOut.AutoObjRelease();
  else holderOut.AutoObjAssign(found->second);
}
