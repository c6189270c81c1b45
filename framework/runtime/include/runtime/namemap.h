// Ordered name-keyed containers: parallel arrays of names and values in the
// order the entries were added, with a hash index for lookup by name.
//
// One template serves every use. `NameMap<T>` refuses a name that is already
// present; `NameMultiMap<T>` keeps every entry and finds them by name and
// occurrence. Lookups hash the name (NameHash) and then compare the stored
// name with the one asked for, so two different names whose hashes happen to
// be equal stay two entries.
//
// The container does no locking; its owner serialises access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/namehash.h"

enum class NameIndexKind {
  Unique,  // one entry per name: adding a present name is refused
  Multi,   // repeated names allowed; find-for-add always answers -1
};

// Largest capacity of the node and object maps: growth to 2^27 entries is
// refused, so a map holds at most 2^26 entries.
inline constexpr int32_t kNameMapMaxCapacity = 0x7FFFFFF;
// Largest capacity of a name set.
inline constexpr int32_t kNameSetMaxCapacity = 0x0FFFFFFF;

template <class T, NameIndexKind Kind = NameIndexKind::Unique, int32_t MaxCapacity = kNameMapMaxCapacity>
class NamedMap {
 public:
  using value_type = T;
  static constexpr NameIndexKind kKind = Kind;

  // `fold`: names are compared (and hashed) without regard to letter case.
  explicit NamedMap(bool fold = true) : fold_(fold) {}
  NamedMap(const NamedMap&) = delete;
  NamedMap& operator=(const NamedMap&) = delete;
  ~NamedMap() { NamedMapRemoveAll(); }

  bool Fold() const { return fold_; }
  int32_t NamedMapGetSize() const { return count_; }
  int32_t Capacity() const { return capacity_; }

  // Plain accessors; the position must be valid.
  BSTR NamedMapKeyAt(int32_t pos) const { return keys_[pos]; }
  // The first key (the keys follow it in order); for prefetch hints.
  const BSTR* NamedMapKeys() const { return keys_; }
  T& NamedMapValueAt(int32_t pos) { return values_[pos]; }
  const T& NamedMapValueAt(int32_t pos) const { return values_[pos]; }
  T& NamedMapLastValue() { return values_[count_ - 1]; }
  const T& NamedMapLastValue() const { return values_[count_ - 1]; }

  // Position of the name (its first `length` units, or all of it for -1);
  // -1 when absent. A multi map answers -1 (it never refuses a name).
  int32_t NameMapFind(const OLECHAR* name, int length = -1) const {
    if constexpr (Kind == NameIndexKind::Multi) {
      (void)name;
      (void)length;
      return -1;
    } else {
      return FindNth(name, length, 0);
    }
  }
  int32_t NameMapFindSz(const OLECHAR* name) const { return NameMapFind(name, -1); }

  // The n-th position (ascending) that carries the name; -1 when the name is
  // absent or n is not below the number of its entries.
  int32_t NameMapFindNth(const OLECHAR* name, int32_t n) const { return n < 0 ? -1 : FindNth(name, -1, n); }

  // Number of entries that carry the name; -1 when it is absent.
  int32_t NameMapCountOf(const OLECHAR* name) const {
    const uint64_t h = NameHash(name, fold_, -1);
    if (!indexValid_) {
      int32_t found = 0;
      for (int32_t i = 0; i < count_; ++i) found += NameKeyEqual(keys_[i], name, -1, fold_) ? 1 : 0;
      return found ? found : -1;
    }
    const int32_t s = FindSlot(h, name, -1);
    if (s < 0) return -1;
    if constexpr (Kind == NameIndexKind::Multi) {
      return static_cast<int32_t>(lists_[slots_[s].ref].size());
    } else {
      return 1;
    }
  }

  // Appends an entry (a copy of the name, a copy of the value). False when a
  // unique map already holds the name or the arrays cannot grow.
  bool NamedMapAdd(const OLECHAR* name, const T& value) {
    const uint64_t h = NameHash(name, fold_, -1);
    if constexpr (Kind == NameIndexKind::Unique) {
      if (indexValid_ ? FindSlot(h, name, -1) >= 0 : FindNth(name, -1, 0) >= 0) return false;
    }
    if (head_ + count_ == capacity_ && !Grow()) return false;
    BSTR key = nullptr;
    if (name) {
      key = caldre::runtime::detail::NameKeyCopy(name, KeyLength(name));
      if (!key) return false;
    }
    keys_[count_] = key;
    new (&values_[count_]) T(value);
    if (indexValid_) {
      try {
        IndexAdd(h, count_);
      } catch (const std::bad_alloc&) {
        values_[count_].~T();
        caldre::runtime::detail::NameKeyFree(key);
        return false;
      }
    }
    ++count_;
    return true;
  }

  // Inserts an entry at `pos` (0 to count; count appends), moving the later
  // entries up. False for a bad position, a present name (unique map) or
  // failed growth.
  bool NamedMapInsertAt(int32_t pos, const OLECHAR* name, const T& value) {
    if (pos < 0 || pos > count_) return false;
    if (pos == count_) return NamedMapAdd(name, value);
    if (NameMapFind(name) >= 0) return false;
    if (head_ + count_ == capacity_ && !Grow()) return false;
    BSTR key = nullptr;
    if (name) {
      key = caldre::runtime::detail::NameKeyCopy(name, KeyLength(name));
      if (!key) return false;
    }
    new (&values_[count_]) T(std::move(values_[count_ - 1]));
    for (int32_t i = count_ - 1; i > pos; --i) values_[i] = std::move(values_[i - 1]);
    values_[pos] = value;
    std::memmove(&keys_[pos + 1], &keys_[pos], sizeof(BSTR) * static_cast<size_t>(count_ - pos));
    keys_[pos] = key;
    ++count_;
    NameMapReindex();
    return true;
  }

  // Removes the entry at `pos`. The first entry is dropped by moving the
  // start of the arrays (the room is reused at the next growth); any other
  // moves the later entries down. The index is updated in place, so
  // emptying a map entry by entry from either end is linear overall.
  bool NamedMapRemoveAt(int32_t pos) {
    if (pos < 0 || pos >= count_) return false;
    const bool indexed = IndexErase(pos);
    caldre::runtime::detail::NameKeyFree(keys_[pos]);
    if (pos == 0) {
      values_[0].~T();
      ++keys_;
      ++values_;
      ++head_;
      --count_;
    } else {
      std::memmove(&keys_[pos], &keys_[pos + 1], sizeof(BSTR) * static_cast<size_t>(count_ - pos - 1));
      for (int32_t i = pos; i < count_ - 1; ++i) values_[i] = std::move(values_[i + 1]);
      values_[count_ - 1].~T();
      --count_;
      if (indexed && pos < count_) IndexShiftDown(pos + head_);
    }
    if (count_ == 0) {
      keys_ = keysBase_;
      values_ = valuesBase_;
      head_ = 0;
      NameMapReindex();
    } else if (!indexed) {
      NameMapReindex();
    }
    return true;
  }

  // Removes the n-th entry carrying the name (a unique map has only n = 0).
  bool NamedMapRemove(const OLECHAR* name, int32_t n = 0) {
    const int32_t pos = NameMapFindNth(name, n);
    return pos >= 0 && NamedMapRemoveAt(pos);
  }

  // Replaces the name and the value of one entry.
  bool NamedMapSetAt(int32_t pos, const OLECHAR* name, const T& value) {
    if (pos < 0 || pos >= count_) return false;
    BSTR key = nullptr;
    if (name) {
      key = caldre::runtime::detail::NameKeyCopy(name, KeyLength(name));
      if (!key) return false;
    }
    caldre::runtime::detail::NameKeyFree(keys_[pos]);
    keys_[pos] = key;
    values_[pos] = value;
    NameMapReindex();
    return true;
  }

  // Frees every name and value and both arrays; empties the index.
  void NamedMapRemoveAll() {
    for (int32_t i = 0; i < count_; ++i) {
      caldre::runtime::detail::NameKeyFree(keys_[i]);
      values_[i].~T();
    }
    std::free(keysBase_);
    ::operator delete(static_cast<void*>(valuesBase_), std::align_val_t(alignof(T)), std::nothrow);
    keys_ = keysBase_ = nullptr;
    values_ = valuesBase_ = nullptr;
    head_ = 0;
    count_ = 0;
    capacity_ = 0;
    slots_.clear();
    slots_.shrink_to_fit();
    lists_.clear();
    used_ = 0;
    indexValid_ = true;
  }

  // Rebuilds the index from the stored names, in position order.
  void NameMapReindex() {
    try {
      for (Slot& s : slots_) s.ref = -1;
      used_ = 0;
      lists_.clear();
      indexValid_ = true;
      for (int32_t i = 0; i < count_; ++i) IndexAdd(NameHash(keys_[i], fold_, -1), i);
    } catch (const std::bad_alloc&) {
      // Lookups fall back to comparing the names one by one until the next
      // rebuild succeeds.
      indexValid_ = false;
    }
  }

 private:
  struct Slot {
    uint64_t hash;
    int32_t ref;  // -1: empty; unique: position; multi: index into lists_
  };

  static size_t KeyLength(const OLECHAR* name) {
    size_t n = 0;
    while (name[n]) ++n;
    return n;
  }

  // Position (from keys_) of the first entry of a slot. The index keeps
  // positions counted from the allocation start (head_ + position), so that
  // dropping the first entry changes no stored position.
  int32_t FirstPosition(const Slot& s) const {
    if constexpr (Kind == NameIndexKind::Multi) {
      return lists_[s.ref].front() - head_;
    } else {
      return s.ref - head_;
    }
  }

  // Slot of the name, or -1.
  int32_t FindSlot(uint64_t h, const OLECHAR* name, int length) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.ref < 0) return -1;
      if (s.hash == h && NameKeyEqual(keys_[FirstPosition(s)], name, length, fold_)) return static_cast<int32_t>(i);
    }
  }

  int32_t FindNth(const OLECHAR* name, int length, int32_t n) const {
    if (!indexValid_) {
      for (int32_t i = 0; i < count_; ++i) {
        if (NameKeyEqual(keys_[i], name, length, fold_) && n-- == 0) return i;
      }
      return -1;
    }
    const int32_t s = FindSlot(NameHash(name, fold_, length), name, length);
    if (s < 0) return -1;
    if constexpr (Kind == NameIndexKind::Multi) {
      const std::vector<int32_t>& list = lists_[slots_[s].ref];
      return static_cast<size_t>(n) < list.size() ? list[static_cast<size_t>(n)] - head_ : -1;
    } else {
      return n == 0 ? slots_[s].ref - head_ : -1;
    }
  }

  // Enters position `pos` (whose key is stored) under its hash.
  void IndexAdd(uint64_t h, int32_t pos) {
    const OLECHAR* name = keys_[pos];
    const int32_t s = FindSlot(h, name, -1);
    if (s >= 0) {
      if constexpr (Kind == NameIndexKind::Multi) lists_[slots_[s].ref].push_back(pos + head_);
      return;  // unique: the first position is kept
    }
    if ((static_cast<size_t>(used_) + 1) * 4 > slots_.size() * 3) GrowIndex();
    int32_t ref = pos + head_;
    if constexpr (Kind == NameIndexKind::Multi) {
      lists_.emplace_back(1, pos + head_);
      ref = static_cast<int32_t>(lists_.size() - 1);
    }
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].ref >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{h, ref};
    ++used_;
  }

  // Takes the entry at `pos` (its key still stored) out of the index. False
  // when the index is not in use or does not hold it (the caller rebuilds).
  bool IndexErase(int32_t pos) {
    if (!indexValid_) return false;
    const int32_t s = FindSlot(NameHash(keys_[pos], fold_, -1), keys_[pos], -1);
    if (s < 0) return false;
    const int32_t abs = pos + head_;
    if constexpr (Kind == NameIndexKind::Multi) {
      std::vector<int32_t>& list = lists_[slots_[s].ref];
      auto it = std::lower_bound(list.begin(), list.end(), abs);
      if (it == list.end() || *it != abs) return false;
      list.erase(it);
      if (!list.empty()) return true;
    } else {
      if (slots_[s].ref != abs) return false;
    }
    // Backward-shift deletion keeps every probe run unbroken.
    const size_t mask = slots_.size() - 1;
    size_t hole = static_cast<size_t>(s);
    slots_[hole].ref = -1;
    for (size_t j = (hole + 1) & mask; slots_[j].ref >= 0; j = (j + 1) & mask) {
      const size_t home = static_cast<size_t>(slots_[j].hash) & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j].ref = -1;
      hole = j;
    }
    --used_;
    return true;
  }

  // Every stored position after `abs` moves down by one.
  void IndexShiftDown(int32_t abs) {
    if constexpr (Kind == NameIndexKind::Multi) {
      for (std::vector<int32_t>& list : lists_) {
        for (auto it = std::upper_bound(list.begin(), list.end(), abs); it != list.end(); ++it) --*it;
      }
    } else {
      for (Slot& s : slots_) {
        if (s.ref > abs) --s.ref;
      }
    }
  }

  void GrowIndex() {
    std::vector<Slot> bigger(slots_.empty() ? 8 : slots_.size() * 2, Slot{0, -1});
    const size_t mask = bigger.size() - 1;
    for (const Slot& s : slots_) {
      if (s.ref < 0) continue;
      size_t i = static_cast<size_t>(s.hash) & mask;
      while (bigger[i].ref >= 0) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_.swap(bigger);
  }

  // Doubles both arrays (1 when empty). The keys array grows first; the
  // capacity is raised only when both arrays could grow.
  bool Grow() {
    if (head_ > 0) {
      // Room left by dropped first entries: move the entries back to the
      // start of the arrays.
      std::memmove(keysBase_, keys_, sizeof(BSTR) * static_cast<size_t>(count_));
      for (int32_t i = 0; i < count_; ++i) {
        new (&valuesBase_[i]) T(std::move(values_[i]));
        values_[i].~T();
      }
      keys_ = keysBase_;
      values_ = valuesBase_;
      head_ = 0;
      NameMapReindex();
      return true;
    }
    const int64_t wanted = capacity_ == 0 ? 1 : 2 * static_cast<int64_t>(count_);
    if (wanted > MaxCapacity) return false;
    const size_t n = static_cast<size_t>(wanted);
    void* k = std::realloc(keysBase_, sizeof(BSTR) * n);
    if (!k) return false;
    keys_ = keysBase_ = static_cast<BSTR*>(k);
    T* v = static_cast<T*>(::operator new(sizeof(T) * n, std::align_val_t(alignof(T)), std::nothrow));
    if (!v) return false;
    for (int32_t i = 0; i < count_; ++i) {
      new (&v[i]) T(std::move(values_[i]));
      values_[i].~T();
    }
    ::operator delete(static_cast<void*>(valuesBase_), std::align_val_t(alignof(T)), std::nothrow);
    values_ = valuesBase_ = v;
    capacity_ = static_cast<int32_t>(wanted);
    return true;
  }

  BSTR* keys_ = nullptr;    // first entry
  T* values_ = nullptr;     // first entry
  BSTR* keysBase_ = nullptr;  // allocation start
  T* valuesBase_ = nullptr;   // allocation start
  int32_t head_ = 0;          // dropped first entries: keys_ - keysBase_
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::vector<int32_t>> lists_;  // multi maps only
  int32_t used_ = 0;
  bool indexValid_ = true;
  bool fold_;
};

// The map of unique names and the duplicate-allowing variant.
template <class T>
using NameMap = NamedMap<T, NameIndexKind::Unique>;
template <class T>
using NameMultiMap = NamedMap<T, NameIndexKind::Multi>;

// The name set of schema enumeration: one byte per name.
using NameSet = NamedMap<uint8_t, NameIndexKind::Unique, kNameSetMaxCapacity>;

// Operations on a map as free functions.

// 1 when added, 0 when the name is present or the arrays cannot grow.
template <class T, NameIndexKind K, int32_t M>
int NameMapPut(NamedMap<T, K, M>& map, const OLECHAR* name, const std::type_identity_t<T>& value) {
  return map.NamedMapAdd(name, value) ? 1 : 0;
}

template <class T, NameIndexKind K, int32_t M>
int32_t NameMapFind(const NamedMap<T, K, M>& map, const OLECHAR* name) {
  return map.NameMapFind(name);
}

template <class T, NameIndexKind K, int32_t M>
int32_t NameMapFindSz(const NamedMap<T, K, M>& map, const OLECHAR* name) {
  return map.NameMapFindSz(name);
}

// The value stored under the name, or a default-constructed value (none).
template <class T, NameIndexKind K, int32_t M>
T NameMapGetByName(const NamedMap<T, K, M>& map, const OLECHAR* name) {
  const int32_t pos = map.NameMapFind(name);
  return pos >= 0 ? map.NamedMapValueAt(pos) : T{};
}

// Frees every name and value, both arrays and the index.
template <class T, NameIndexKind K, int32_t M>
void NameMapClear(NamedMap<T, K, M>& map) {
  map.NamedMapRemoveAll();
}

template <class T, NameIndexKind K, int32_t M>
void NameMapDestroy(NamedMap<T, K, M>& map) {
  map.NamedMapRemoveAll();
}

template <class T, NameIndexKind K, int32_t M>
void NameMapReindex(NamedMap<T, K, M>& map) {
  map.NameMapReindex();
}

// Adds every key name of `source` to the name set with one byte value (each
// name once; a null name counts as a name); returns the number of names
// taken.
template <class U, NameIndexKind K, int32_t M>
int32_t NameSetAddNames(NameSet& set, const NamedMap<U, K, M>& source, uint8_t value) {
  int32_t taken = 0;
  for (int32_t i = 0; i < source.NamedMapGetSize(); ++i) taken += set.NamedMapAdd(source.NamedMapKeyAt(i), value) ? 1 : 0;
  return taken;
}
