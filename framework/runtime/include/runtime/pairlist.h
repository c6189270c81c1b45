// COM identity of two pointers and the ordered list of (interface, 64-bit
// value) pairs under the plug-in chain.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unknwn.h>

// Whether both pointers designate the same COM object: each is asked for
// IUnknown and the answers are compared. Two nulls are equal, one null is
// not; an object that answers no IUnknown equals nothing.
bool UnknownPtrIsEqualObject(IUnknown* a, IUnknown* b);

// Two parallel arrays, keys (counted interface references, never null) and
// 64-bit values, with a shared count and capacity that doubles from 1. The
// list holds one reference to each key until the pair is removed or the list
// destroyed. Not thread-safe: its owner locks it.
template <class I>
class OrderedPairList {
 public:
  OrderedPairList() = default;
  OrderedPairList(const OrderedPairList&) = delete;
  OrderedPairList& operator=(const OrderedPairList&) = delete;
  ~OrderedPairList() { RemoveAll(); }

  int32_t Count() const { return count_; }
  // Plain reads; the index must be valid.
  I* KeyAt(int32_t index) const { return keys_[index]; }
  int64_t ValueAt(int32_t index) const { return values_[index]; }

  // Appends a pair, taking a reference to the key. False for a null key or
  // when memory runs out.
  bool Add(I* key, int64_t value) { return InsertAt(count_, key, value); }

  // Inserts a pair at 0 to count, moving the later pairs up.
  bool InsertAt(int32_t index, I* key, int64_t value) {
    if (!key || index < 0 || index > count_) return false;
    if (count_ == capacity_ && !Grow()) return false;
    std::memmove(&keys_[index + 1], &keys_[index], sizeof(I*) * static_cast<size_t>(count_ - index));
    std::memmove(&values_[index + 1], &values_[index], sizeof(int64_t) * static_cast<size_t>(count_ - index));
    key->AddRef();
    keys_[index] = key;
    values_[index] = value;
    ++count_;
    return true;
  }

  // Replaces the pair at an index (the old key released).
  bool SetAt(int32_t index, I* key, int64_t value) {
    if (!key || index < 0 || index >= count_) return false;
    key->AddRef();
    I* old = keys_[index];
    keys_[index] = key;
    values_[index] = value;
    old->Release();
    return true;
  }

  // Removes the pair at an index, releasing its key and moving the later
  // pairs down; an index outside 0 to count - 1 does nothing.
  bool RemoveAt(int32_t index) {
    if (index < 0 || index >= count_) return false;
    I* old = keys_[index];
    std::memmove(&keys_[index], &keys_[index + 1], sizeof(I*) * static_cast<size_t>(count_ - index - 1));
    std::memmove(&values_[index], &values_[index + 1], sizeof(int64_t) * static_cast<size_t>(count_ - index - 1));
    --count_;
    old->Release();
    return true;
  }

  // Releases every key and frees both arrays.
  void RemoveAll() {
    I** keys = keys_;
    const int32_t n = count_;
    keys_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    std::free(values_);
    values_ = nullptr;
    for (int32_t i = 0; i < n; ++i) keys[i]->Release();
    std::free(keys);
  }

  // Index of the first key that designates the same COM object, or -1.
  int32_t IndexOfObject(IUnknown* object) const {
    for (int32_t i = 0; i < count_; ++i) {
      if (UnknownPtrIsEqualObject(keys_[i], object)) return i;
    }
    return -1;
  }

 private:
  bool Grow() {
    const int64_t wanted = capacity_ == 0 ? 1 : 2 * static_cast<int64_t>(capacity_);
    if (wanted > 0x7FFFFFFF) return false;
    void* k = std::realloc(keys_, sizeof(I*) * static_cast<size_t>(wanted));
    if (!k) return false;
    keys_ = static_cast<I**>(k);
    void* v = std::realloc(values_, sizeof(int64_t) * static_cast<size_t>(wanted));
    if (!v) return false;
    values_ = static_cast<int64_t*>(v);
    capacity_ = static_cast<int32_t>(wanted);
    return true;
  }

  I** keys_ = nullptr;
  int64_t* values_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
};
