// Ordered name-keyed containers: parallel arrays of names and values in the
// order the entries were added (one allocation for both), with a hash index
// for lookup by name once a map holds more than kLinearMax entries; smaller
// maps (most attribute and child lists) compare their few names directly,
// the length first, and build no index.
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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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

  // Maps of up to this many entries are searched without the hash index.
  static constexpr int32_t kLinearMax = 8;

  // `fold`: names are compared (and hashed) without regard to letter case.
  // `firstCapacity`: the room made at the first add (at least 1; later
  // growth doubles).
  explicit NamedMap(bool fold = true, int32_t firstCapacity = 1)
      : firstCapacity_(firstCapacity < 1 ? 1 : firstCapacity), fold_(fold) {}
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
  // The same for the first `length` units of the name (all of it for -1).
  int32_t NameMapFindNth(const OLECHAR* name, int length, int32_t n) const {
    return n < 0 ? -1 : FindNth(name, length, n);
  }

  // Number of entries that carry the name; -1 when it is absent.
  int32_t NameMapCountOf(const OLECHAR* name) const {
    if (!indexed_) {
      int32_t found = 0;
      for (int32_t i = 0; i < count_; ++i) found += KeyIs(keys_[i], name, -1) ? 1 : 0;
      return found ? found : -1;
    }
    const int32_t s = FindSlot(NameHash(name, fold_, -1), name, -1);
    if (s < 0) return -1;
    if constexpr (Kind == NameIndexKind::Multi) {
      const int32_t ref = index_->slots[s].ref;
      return ref >= 0 ? 1 : static_cast<int32_t>(index_->lists[ListOf(ref)].size());
    } else {
      return 1;
    }
  }

  // Appends an entry (a copy of the name, a copy of the value). False when a
  // unique map already holds the name or the arrays cannot grow.
  bool NamedMapAdd(const OLECHAR* name, const T& value) { return Add(name, -1, value); }
  // The same, the value moved in (left as it was when the add fails).
  bool NamedMapAdd(const OLECHAR* name, T&& value) { return Add(name, -1, std::move(value)); }
  // The same for the first `length` units of the name (all of it for -1).
  bool NamedMapAdd(const OLECHAR* name, int length, T&& value) { return Add(name, length, std::move(value)); }
  // The same with the key taken from a reader's pool (shared with the other
  // entries of that name the reader made).
  bool NamedMapAdd(const OLECHAR* name, int length, T&& value, NameKeyPool* keys) {
    return Add(name, length, std::move(value), keys);
  }

  // Makes room for `n` entries in all (nothing when there is room; a map
  // that dropped first entries moves them back first). False when the
  // arrays cannot grow.
  bool NamedMapReserve(int32_t n) {
    if (n <= capacity_ - head_) return true;
    if (n > MaxCapacity) return false;
    return Grow(n);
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
      key = caldre::runtime::detail::NameKeyCopy(name, NameUnits(name, -1));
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
      keys_ -= head_;
      values_ -= head_;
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
      key = caldre::runtime::detail::NameKeyCopy(name, NameUnits(name, -1));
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
    BlockFree(values_ ? values_ - head_ : nullptr);
    keys_ = nullptr;
    values_ = nullptr;
    head_ = 0;
    count_ = 0;
    capacity_ = 0;
    index_.reset();
    indexed_ = false;
  }

  // Rebuilds the index from the stored names, in position order (a map of
  // up to kLinearMax entries keeps none).
  void NameMapReindex() {
    indexed_ = false;
    if (count_ <= kLinearMax) {
      index_.reset();
      return;
    }
    if (!index_) index_.reset(new (std::nothrow) Index);
    if (!index_) return;
    for (Slot& s : index_->slots) s.ref = kEmptySlot;
    index_->used = 0;
    index_->lists.clear();
    try {
      // Room for every entry at once (at most three quarters full), so the
      // table is not grown while it is filled.
      size_t room = index_->slots.empty() ? 8 : index_->slots.size();
      while ((static_cast<size_t>(count_) + 1) * 4 > room * 3) room *= 2;
      if (room != index_->slots.size()) SlotList(room, Slot{0, kEmptySlot}).swap(index_->slots);
      for (int32_t i = 0; i < count_; ++i) IndexAdd(NameHash(keys_[i], fold_, -1), i);
      indexed_ = true;
    } catch (const std::bad_alloc&) {
      // Lookups fall back to comparing the names one by one until the next
      // rebuild succeeds.
    }
  }

 private:
  // A slot of the hash index. `ref` is kEmptySlot for a free slot, else a
  // position (counted from the allocation start) of the name's only entry;
  // a multi map's name with several entries refers to its list of
  // positions instead (ListRef), so a name that occurs once costs no list.
  struct Slot {
    uint64_t hash;
    int32_t ref;
  };
  static constexpr int32_t kEmptySlot = -1;
  static bool Used(const Slot& s) { return s.ref != kEmptySlot; }
  static int32_t ListRef(size_t list) { return -2 - static_cast<int32_t>(list); }
  static size_t ListOf(int32_t ref) { return static_cast<size_t>(-2 - ref); }

  // NamedMapAdd with the value copied or moved in.
  template <class V>
  bool Add(const OLECHAR* name, int length, V&& value, NameKeyPool* keys = nullptr) {
    const uint64_t h = indexed_ ? NameHash(name, fold_, length) : 0;
    if constexpr (Kind == NameIndexKind::Unique) {
      if (indexed_ ? FindSlot(h, name, length) >= 0 : LinearFind(name, length, 0) >= 0) return false;
    }
    if (head_ + count_ == capacity_ && !Grow()) return false;
    BSTR key = nullptr;
    if (name) {
      const size_t units = NameUnits(name, length);
      key = keys ? keys->KeyFor(name, units) : caldre::runtime::detail::NameKeyCopy(name, units);
      if (!key) return false;
    }
    keys_[count_] = key;
    new (&values_[count_]) T(std::forward<V>(value));
    if (indexed_) {
      try {
        IndexAdd(h, count_);
      } catch (const std::bad_alloc&) {
        if constexpr (!std::is_lvalue_reference_v<V>) value = std::move(values_[count_]);
        values_[count_].~T();
        caldre::runtime::detail::NameKeyFree(key);
        return false;
      }
    }
    ++count_;
    if (!indexed_ && count_ > kLinearMax) NameMapReindex();  // too many to compare one by one
    return true;
  }


  // Units of a name: its first `length` units (all of it for -1), up to a
  // zero unit; 0 for a null name.
  static size_t NameUnits(const OLECHAR* name, int length) {
    size_t n = 0;
    if (!name) return 0;
    if (length < 0) {
      while (name[n]) ++n;
    } else {
      while (n < static_cast<size_t>(length) && name[n]) ++n;
    }
    return n;
  }

  // Whether a stored key is the name (its first `length` units, or up to
  // its zero for -1), as NameKeyEqual answers it, in one pass that reads the
  // name no further than the key's length (known: keys are BSTRs) plus one.
  // A null key is only the null name.
  bool KeyIs(BSTR key, const OLECHAR* name, int length) const {
    if (!key || !name) return key == name;
    const size_t units = caldre::runtime::detail::NameKeyUnits(key);
    if (length >= 0 && units > static_cast<size_t>(length)) return false;
    // A name of the key's length written as it is stored (the usual case: the
    // same literal every time) compares as one block.
    if (length >= 0 && units == static_cast<size_t>(length) && std::memcmp(key, name, units * sizeof(OLECHAR)) == 0)
      return true;
    for (size_t i = 0; i < units; ++i) {
      const OLECHAR a = key[i], b = name[i];
      if (a != b) {
        // A zero ends the name early; a letter may differ in case only (two
        // ASCII units fold alike only when they differ in the 0x20 bit).
        if (!b || !fold_ || ((a | b) < 0x80 && (a | 0x20) != (b | 0x20))) return false;
        return NameKeyEqual(key + i, name + i, length < 0 ? -1 : length - static_cast<int>(i), true);
      }
    }
    return (length >= 0 && units == static_cast<size_t>(length)) || name[units] == 0;
  }

  // The n-th position whose key is the name, comparing every key.
  int32_t LinearFind(const OLECHAR* name, int length, int32_t n) const {
    for (int32_t i = 0; i < count_; ++i) {
      if (KeyIs(keys_[i], name, length) && n-- == 0) return i;
    }
    return -1;
  }

  // Position (from keys_) of the first entry of a slot. The index keeps
  // positions counted from the allocation start (head_ + position), so that
  // dropping the first entry changes no stored position.
  int32_t FirstPosition(const Slot& s) const {
    if constexpr (Kind == NameIndexKind::Multi) {
      return (s.ref >= 0 ? s.ref : index_->lists[ListOf(s.ref)].front()) - head_;
    } else {
      return s.ref - head_;
    }
  }

  // Slot of the name, or -1.
  int32_t FindSlot(uint64_t h, const OLECHAR* name, int length) const {
    if (!index_ || index_->slots.empty()) return -1;
    const auto& slots = index_->slots;
    const size_t mask = slots.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (!Used(s)) return -1;
      if (s.hash == h && KeyIs(keys_[FirstPosition(s)], name, length)) return static_cast<int32_t>(i);
    }
  }

  int32_t FindNth(const OLECHAR* name, int length, int32_t n) const {
    if (!indexed_) return LinearFind(name, length, n);
    const int32_t s = FindSlot(NameHash(name, fold_, length), name, length);
    if (s < 0) return -1;
    if constexpr (Kind == NameIndexKind::Multi) {
      const int32_t ref = index_->slots[s].ref;
      if (ref >= 0) return n == 0 ? ref - head_ : -1;
      const PositionList& list = index_->lists[ListOf(ref)];
      return static_cast<size_t>(n) < list.size() ? list[static_cast<size_t>(n)] - head_ : -1;
    } else {
      return n == 0 ? index_->slots[s].ref - head_ : -1;
    }
  }

  // Enters position `pos` (whose key is stored) under its hash.
  void IndexAdd(uint64_t h, int32_t pos) {
    const int32_t s = FindSlot(h, keys_[pos], -1);
    if (s >= 0) {
      if constexpr (Kind == NameIndexKind::Multi) {
        // A second entry of the name: its positions move into a list.
        int32_t& ref = index_->slots[s].ref;
        if (ref >= 0) {
          index_->lists.push_back(PositionList{ref, pos + head_});
          ref = ListRef(index_->lists.size() - 1);
        } else {
          index_->lists[ListOf(ref)].push_back(pos + head_);
        }
      }
      return;  // unique: the first position is kept
    }
    Index& x = *index_;
    if ((static_cast<size_t>(x.used) + 1) * 4 > x.slots.size() * 3) GrowIndex();
    const size_t mask = x.slots.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (Used(x.slots[i])) i = (i + 1) & mask;
    x.slots[i] = Slot{h, pos + head_};
    ++x.used;
  }

  // Takes the entry at `pos` (its key still stored) out of the index. False
  // when the index is not in use or does not hold it (the caller rebuilds).
  bool IndexErase(int32_t pos) {
    if (!indexed_) return false;
    const int32_t s = FindSlot(NameHash(keys_[pos], fold_, -1), keys_[pos], -1);
    if (s < 0) return false;
    const int32_t abs = pos + head_;
    const int32_t ref = index_->slots[s].ref;
    if (Kind == NameIndexKind::Multi && ref < 0) {
      PositionList& list = index_->lists[ListOf(ref)];
      auto it = std::lower_bound(list.begin(), list.end(), abs);
      if (it == list.end() || *it != abs) return false;
      list.erase(it);
      if (!list.empty()) return true;
    } else if (ref != abs) {
      return false;
    }
    // Backward-shift deletion keeps every probe run unbroken.
    auto& slots = index_->slots;
    const size_t mask = slots.size() - 1;
    size_t hole = static_cast<size_t>(s);
    slots[hole].ref = kEmptySlot;
    for (size_t j = (hole + 1) & mask; Used(slots[j]); j = (j + 1) & mask) {
      const size_t home = static_cast<size_t>(slots[j].hash) & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots[hole] = slots[j];
      slots[j].ref = kEmptySlot;
      hole = j;
    }
    --index_->used;
    return true;
  }

  // Every stored position after `abs` moves down by one.
  void IndexShiftDown(int32_t abs) {
    if constexpr (Kind == NameIndexKind::Multi) {
      for (PositionList& list : index_->lists) {
        for (auto it = std::upper_bound(list.begin(), list.end(), abs); it != list.end(); ++it) --*it;
      }
    }
    for (Slot& s : index_->slots) {
      if (s.ref > abs) --s.ref;  // list references are negative
    }
  }

  void GrowIndex() {
    auto& slots = index_->slots;
    SlotList bigger(slots.empty() ? 8 : slots.size() * 2, Slot{0, kEmptySlot});
    const size_t mask = bigger.size() - 1;
    for (const Slot& s : slots) {
      if (!Used(s)) continue;
      size_t i = static_cast<size_t>(s.hash) & mask;
      while (Used(bigger[i])) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots.swap(bigger);
  }

  // The values, then the keys, in one allocation.
  static constexpr size_t kBlockAlign = alignof(T) > alignof(BSTR) ? alignof(T) : alignof(BSTR);
  static size_t KeysOffset(size_t n) { return (sizeof(T) * n + alignof(BSTR) - 1) & ~(alignof(BSTR) - 1); }
  static size_t BlockBytes(size_t n) { return KeysOffset(n) + sizeof(BSTR) * n; }
  static void* BlockAllocate(size_t n) {
    if constexpr (kBlockAlign <= alignof(std::max_align_t)) {
      return std::malloc(BlockBytes(n));
    } else {
      return ::operator new(BlockBytes(n), std::align_val_t(kBlockAlign), std::nothrow);
    }
  }
  static void BlockFree(void* block) {
    if constexpr (kBlockAlign <= alignof(std::max_align_t)) {
      std::free(block);
    } else {
      ::operator delete(block, std::align_val_t(kBlockAlign), std::nothrow);
    }
  }

  // Doubles the room (firstCapacity_ when empty), or reuses the room that
  // dropped first entries left; with `at_least`, makes room for that many
  // entries in one block.
  bool Grow(int32_t at_least = 0) {
    if (head_ > 0 && at_least <= capacity_) {
      // Room left by dropped first entries: move the entries back to the
      // start of the arrays.
      BSTR* const keysBase = keys_ - head_;
      T* const valuesBase = values_ - head_;
      std::memmove(keysBase, keys_, sizeof(BSTR) * static_cast<size_t>(count_));
      for (int32_t i = 0; i < count_; ++i) {
        new (&valuesBase[i]) T(std::move(values_[i]));
        values_[i].~T();
      }
      keys_ = keysBase;
      values_ = valuesBase;
      head_ = 0;
      NameMapReindex();
      return true;
    }
    int64_t wanted = capacity_ == 0 ? std::min(firstCapacity_, MaxCapacity) : 2 * static_cast<int64_t>(count_);
    if (at_least > 0) wanted = at_least;
    if (wanted > MaxCapacity) return false;
    const size_t n = static_cast<size_t>(wanted);
    void* block = BlockAllocate(n);
    if (!block) return false;
    T* v = static_cast<T*>(block);
    BSTR* k = reinterpret_cast<BSTR*>(static_cast<char*>(block) + KeysOffset(n));
    for (int32_t i = 0; i < count_; ++i) {
      new (&v[i]) T(std::move(values_[i]));
      values_[i].~T();
    }
    if (count_ > 0) std::memcpy(k, keys_, sizeof(BSTR) * static_cast<size_t>(count_));
    BlockFree(values_ ? values_ - head_ : nullptr);
    values_ = v;
    keys_ = k;
    capacity_ = static_cast<int32_t>(wanted);
    if (head_ > 0) {
      // Stored positions count from the block's start.
      head_ = 0;
      NameMapReindex();
    }
    return true;
  }

  BSTR* keys_ = nullptr;    // first entry
  T* values_ = nullptr;     // first entry
  // The block starts head_ entries before values_ (keys: before keys_).
  int32_t head_ = 0;          // dropped first entries
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  // The hash index, made once a map has more than kLinearMax entries.
  using SlotList = std::vector<Slot>;
  using PositionList = std::vector<int32_t>;
  struct Index {
    SlotList slots;
    std::vector<PositionList> lists;  // multi maps: names with more than one entry
    int32_t used = 0;
  };
  std::unique_ptr<Index> index_;
  int32_t firstCapacity_;
  // The hash index holds every entry (the map has more than kLinearMax, and
  // building the index did not run out of memory); otherwise lookups
  // compare the names one by one.
  bool indexed_ = false;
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
