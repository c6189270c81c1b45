// Named side data.
#include "sidedata.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kxrt {

namespace {

template <class V>
auto FindByName(V& v, std::u16string_view name) {
  return std::find_if(v.begin(), v.end(), [&](const auto& it) { return it.name == name; });
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  const size_t at = out->size();
  out->resize(at + 4);
  std::memcpy(out->data() + at, &v, 4);
}
void PutBytes(std::vector<uint8_t>* out, const void* p, size_t n) {
  const size_t at = out->size();
  out->resize(at + n);
  if (n) std::memcpy(out->data() + at, p, n);
}
void PutText(std::vector<uint8_t>* out, const std::u16string& s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  PutBytes(out, s.data(), s.size() * 2);
}

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool Get32(uint32_t* v) {
    if (n - at < 4) return false;
    std::memcpy(v, p + at, 4);
    at += 4;
    return true;
  }
  bool GetBytes(void* dst, size_t k) {
    if (n - at < k) return false;
    std::memcpy(dst, p + at, k);
    at += k;
    return true;
  }
  bool GetText(std::u16string* s) {
    uint32_t len;
    if (!Get32(&len) || (n - at) / 2 < len) return false;
    s->resize(len);
    return GetBytes(s->data(), size_t{len} * 2);
  }
};

constexpr uint32_t kDataTag = 0x41544144;  // "DATA"
constexpr uint32_t kStrTag = 0x53525453;   // "STRS"

}  // namespace

SideData::~SideData() {
  for (auto& o : objs_)
    if (o.obj) o.obj->Release();
}

HRESULT SideData::DataSet(std::u16string_view name, int32_t cb, int64_t value) {
  auto it = FindByName(data_, name);
  if (cb == -1) {
    if (it == data_.end()) return S_FALSE;
    data_.erase(it);
    return S_OK;
  }
  if (cb < 0 || cb > kMaxDataItem) return E_INVALIDARG;
  DataItem item;
  item.name.assign(name);
  item.cb = cb;
  if (cb > 0) {
    item.bytes.reset(new (std::nothrow) uint8_t[cb]);
    if (!item.bytes) return E_OUTOFMEMORY;
    if (value)
      std::memcpy(item.bytes.get(), reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), cb);
    else
      std::memset(item.bytes.get(), 0, cb);
  } else {
    item.number = value;
  }
  if (it != data_.end())
    *it = std::move(item);
  else
    data_.push_back(std::move(item));
  return S_OK;
}

bool SideData::DataGet(std::u16string_view name, int32_t* cb, int64_t* value) const {
  auto it = std::find_if(data_.begin(), data_.end(), [&](const DataItem& d) { return d.name == name; });
  if (it == data_.end()) return false;
  if (cb) *cb = it->cb;
  if (value) *value = it->cb > 0 ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(it->bytes.get())) : it->number;
  return true;
}

bool SideData::DataGetByIndex(size_t index, std::u16string* name, int32_t* cb, int64_t* value) const {
  if (index >= data_.size()) return false;
  const DataItem& d = data_[index];
  if (name) *name = d.name;
  if (cb) *cb = d.cb;
  if (value) *value = d.cb > 0 ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(d.bytes.get())) : d.number;
  return true;
}

HRESULT SideData::ObjSet(std::u16string_view name, IUnknown* obj, IUnknown** old) {
  *old = nullptr;
  auto it = FindByName(objs_, name);
  if (!obj) {
    if (it == objs_.end()) return S_FALSE;
    *old = it->obj;
    objs_.erase(it);
    return S_OK;
  }
  obj->AddRef();
  if (it != objs_.end()) {
    *old = it->obj;
    it->obj = obj;
  } else {
    objs_.push_back({std::u16string(name), obj});
  }
  return S_OK;
}

bool SideData::ObjGet(std::u16string_view name, IUnknown** obj) const {
  auto it = std::find_if(objs_.begin(), objs_.end(), [&](const ObjItem& o) { return o.name == name; });
  if (it == objs_.end()) return false;
  it->obj->AddRef();
  *obj = it->obj;
  return true;
}

bool SideData::ObjGetByIndex(size_t index, std::u16string* name, IUnknown** obj) const {
  if (index >= objs_.size()) return false;
  if (name) *name = objs_[index].name;
  if (obj) {
    objs_[index].obj->AddRef();
    *obj = objs_[index].obj;
  }
  return true;
}

HRESULT SideData::StrSet(std::u16string_view name, const char16_t* value, size_t length) {
  auto it = FindByName(strs_, name);
  if (!value) {
    if (it == strs_.end()) return S_FALSE;
    strs_.erase(it);
    return S_OK;
  }
  if (it != strs_.end())
    it->value.assign(value, length);
  else
    strs_.push_back({std::u16string(name), std::u16string(value, length)});
  return S_OK;
}

bool SideData::StrGet(std::u16string_view name, std::u16string* value) const {
  auto it = std::find_if(strs_.begin(), strs_.end(), [&](const StrItem& s) { return s.name == name; });
  if (it == strs_.end()) return false;
  if (value) *value = it->value;
  return true;
}

bool SideData::StrGetByIndex(size_t index, std::u16string* name, std::u16string* value) const {
  if (index >= strs_.size()) return false;
  if (name) *name = strs_[index].name;
  if (value) *value = strs_[index].value;
  return true;
}

void SideData::CopyFrom(const SideData& other, bool data, bool strings, bool objects,
                        std::vector<IUnknown*>* released) {
  if (data) {
    for (const DataItem& d : other.data_)
      DataSet(d.name, d.cb, d.cb > 0 ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(d.bytes.get())) : d.number);
  }
  if (strings) {
    for (const StrItem& s : other.strs_) StrSet(s.name, s.value.data(), s.value.size());
  }
  if (objects) {
    for (const ObjItem& o : other.objs_) {
      IUnknown* old = nullptr;
      ObjSet(o.name, o.obj, &old);
      if (old) released->push_back(old);
    }
  }
}

void SideData::TakeObjects(std::vector<IUnknown*>* out) {
  for (auto& o : objs_) out->push_back(o.obj);
  objs_.clear();
}

void SideData::Save(std::vector<uint8_t>* out) const {
  Put32(out, kDataTag);
  Put32(out, static_cast<uint32_t>(data_.size()));
  for (const DataItem& d : data_) {
    PutText(out, d.name);
    Put32(out, static_cast<uint32_t>(d.cb));
    if (d.cb > 0)
      PutBytes(out, d.bytes.get(), d.cb);
    else
      PutBytes(out, &d.number, 8);
  }
  Put32(out, kStrTag);
  Put32(out, static_cast<uint32_t>(strs_.size()));
  for (const StrItem& s : strs_) {
    PutText(out, s.name);
    PutText(out, s.value);
  }
}

HRESULT SideData::Parse(const uint8_t* p, size_t n, SideData* into) {
  Reader r{p, n};
  uint32_t tag, count;
  if (!r.Get32(&tag) || tag != kDataTag || !r.Get32(&count)) return E_INVALIDARG;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name;
    uint32_t cb;
    if (!r.GetText(&name) || !r.Get32(&cb)) return E_INVALIDARG;
    const int32_t size = static_cast<int32_t>(cb);
    if (size < 0 || size > kMaxDataItem) return E_INVALIDARG;
    if (size > 0) {
      if (r.n - r.at < cb) return E_INVALIDARG;
      const HRESULT hr = into->DataSet(name, size, static_cast<int64_t>(reinterpret_cast<uintptr_t>(r.p + r.at)));
      if (FAILED(hr)) return hr;
      r.at += cb;
    } else {
      int64_t v;
      if (!r.GetBytes(&v, 8)) return E_INVALIDARG;
      into->DataSet(name, 0, v);
    }
  }
  if (!r.Get32(&tag) || tag != kStrTag || !r.Get32(&count)) return E_INVALIDARG;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name, value;
    if (!r.GetText(&name) || !r.GetText(&value)) return E_INVALIDARG;
    into->StrSet(name, value.data(), value.size());
  }
  return r.at == r.n ? S_OK : E_INVALIDARG;
}

}  // namespace kxrt
