// Named side data of frames and of the runtime object: data items (a size
// and a 64-bit value: the address of the item's own copy of its bytes, or
// with size 0 a plain number), objects and strings, each kept in the order
// in which they were first set. Names are compared exactly.
//
// The store takes no lock: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>
#include <unknwn.h>

namespace kxrt {

// The largest data item (64 MiB).
inline constexpr int32_t kMaxDataItem = 64 << 20;

class SideData {
 public:
  SideData() = default;
  SideData(const SideData&) = delete;
  SideData& operator=(const SideData&) = delete;
  ~SideData();

  // cb > 0: copies cb bytes from the address `value` (null: cb zero bytes);
  // cb 0: a plain number; cb -1: removes the item (S_FALSE when there was
  // none). E_INVALIDARG for other negative sizes and sizes above
  // kMaxDataItem; E_OUTOFMEMORY.
  HRESULT DataSet(std::u16string_view name, int32_t cb, int64_t value);
  // False when missing (the outputs are left).
  bool DataGet(std::u16string_view name, int32_t* cb, int64_t* value) const;
  bool DataGetByIndex(size_t index, std::u16string* name, int32_t* cb, int64_t* value) const;
  size_t DataCount() const { return data_.size(); }

  // A null object removes the item. The replaced object (if any) is handed
  // back in *old for the caller to release outside its lock.
  HRESULT ObjSet(std::u16string_view name, IUnknown* obj, IUnknown** old);
  // The object with one reference for the caller.
  bool ObjGet(std::u16string_view name, IUnknown** obj) const;
  bool ObjGetByIndex(size_t index, std::u16string* name, IUnknown** obj) const;
  size_t ObjCount() const { return objs_.size(); }

  // A null value removes the item.
  HRESULT StrSet(std::u16string_view name, const char16_t* value, size_t length);
  bool StrGet(std::u16string_view name, std::u16string* value) const;
  bool StrGetByIndex(size_t index, std::u16string* name, std::u16string* value) const;
  size_t StrCount() const { return strs_.size(); }

  // Copies items of another store (data items with their bytes, strings,
  // objects with a new reference). Existing items of the same names are
  // replaced; replaced objects are appended to *released.
  void CopyFrom(const SideData& other, bool data, bool strings, bool objects, std::vector<IUnknown*>* released);
  // Moves every object out (for release outside the owner's lock).
  void TakeObjects(std::vector<IUnknown*>* out);

  // Serialised data items and strings; the reader checks every length
  // against the block and answers E_INVALIDARG for a block that does not
  // hold what it claims.
  void Save(std::vector<uint8_t>* out) const;
  static HRESULT Parse(const uint8_t* p, size_t n, SideData* into);

 private:
  struct DataItem {
    std::u16string name;
    int32_t cb = 0;
    int64_t number = 0;
    std::unique_ptr<uint8_t[]> bytes;
  };
  struct ObjItem {
    std::u16string name;
    IUnknown* obj = nullptr;
  };
  struct StrItem {
    std::u16string name;
    std::u16string value;
  };
  std::vector<DataItem> data_;
  std::vector<ObjItem> objs_;
  std::vector<StrItem> strs_;
};

}  // namespace kxrt
