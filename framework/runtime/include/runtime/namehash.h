// The 64-bit name hash behind the framework's name-keyed maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <windows.h>
#include <wtypes.h>

// Mixes the three 64-bit lanes in place (the 64-bit mix of Bob Jenkins'
// lookup8 hash) and returns the third.
uint64_t NameHashMix(uint64_t& a, uint64_t& b, uint64_t& c);

// Hash of a name: the low byte of each UTF-16 unit (ORed with 0x20 when
// `fold` is set) fills 64-bit words that are added to three lanes and mixed.
// Stops at a zero unit or, when length >= 0, after `length` units. A null
// name hashes to 0.
//
// Folding makes ASCII letters hash alike in either case, but it also makes
// other units collide (any two units that agree in the low byte after the
// OR with 0x20). The maps therefore compare the names themselves after the
// hash matches (NameKeyEqual).
uint64_t NameHash(const OLECHAR* name, bool fold, int length = -1);

// Whether a stored key and a name (its first `length` units, or up to its
// terminating zero when length < 0) are the same name. With `fold` set,
// letters are compared without regard to case (simple one-to-one case
// mapping); any other difference makes two names. A null key equals only a
// null name; the empty name is not null.
bool NameKeyEqual(const OLECHAR* key, const OLECHAR* name, int length, bool fold);

namespace caldre::runtime::detail {
// Map keys: counted blocks laid out as BSTRs (the byte length right in front
// of the units, a zero unit after them; the four bytes before the length
// hold the count), so a key reads as a BSTR and one block may serve several
// maps. NameKeyCopy makes a key with one reference (null for a null name or
// on failure); NameKeyShare takes another reference to the same block;
// NameKeyFree lets one go and frees the block with the last. The count is
// atomic: keys shared between nodes are let go under different locks.
BSTR NameKeyCopy(const OLECHAR* name, size_t length);
BSTR NameKeyShare(BSTR key);
void NameKeyFree(BSTR key);
// The units of a key made by NameKeyCopy (a BSTR: its byte length sits in
// the four bytes in front of it). Keys hold no zero unit.
inline size_t NameKeyUnits(BSTR key) {
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(key) - sizeof(bytes), sizeof(bytes));
  return bytes / sizeof(OLECHAR);
}
}  // namespace caldre::runtime::detail

// The keys one reader has made, so that a name that repeats (an attribute
// name on every element, a tag on every child) shares one key block instead
// of one block per entry. Names are matched exactly, case included (a key
// keeps the text it was made from). Holds a reference to each key it keeps
// and lets them go when it goes; beyond kMaxNames names it makes plain
// copies. Not synchronised: one reader uses it.
class NameKeyPool {
 public:
  static constexpr int kMaxNames = 96;

  NameKeyPool() = default;
  NameKeyPool(const NameKeyPool&) = delete;
  NameKeyPool& operator=(const NameKeyPool&) = delete;
  ~NameKeyPool();

  // A key of the `length` units (a reference the caller owns; null for a
  // null name or when memory runs out).
  BSTR KeyFor(const OLECHAR* name, size_t length);
  int NamesKept() const { return used_; }

 private:
  static constexpr uint32_t kSlots = 128;
  struct Entry {
    uint32_t hash;
    BSTR key;
  };
  Entry entries_[kSlots] = {};
  int used_ = 0;
};
