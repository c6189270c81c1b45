// Reference-counted bases of the framework's internal objects.
//
// AutoObjBase<T, I> gives a class T a COM identity over interface I: the
// count lives in the object, starts at 0 (the first holder calls AddRef),
// and the last Release destroys the object through its virtual destructor,
// on the releasing thread. AutoObjBaseGC adds a last-use stamp for caches;
// ObjectVal<T> and ObjectPtr<T> turn a value or an owned pointer into such
// an object, so that it can be kept where an IUnknown is expected.
#pragma once

#include <cmath>
#include <type_traits>
#include <utility>

#include <unknwn.h>
#include <windows.h>

namespace caldre::runtime::detail {
// The performance counter and its frequency (ticks per second).
LONGLONG PerfCounterNow();
LONGLONG PerfCounterFrequency();
// round(value) with halves away from zero, as a 64-bit integer.
inline LONGLONG RoundHalfAway(double value) {
  return static_cast<LONGLONG>(value < 0 ? value - 0.5 : value + 0.5);
}
}  // namespace caldre::runtime::detail

template <class T, class I = IUnknown>
class AutoObjBase : public I {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, __uuidof(IUnknown)) || IsEqualGUID(riid, __uuidof(I))) {
      this->AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    return T::QueryHook(static_cast<T*>(this), riid, out);
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return static_cast<ULONG>(__atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST));
  }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG left = __atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // Identifiers other than IUnknown and I. A class may hide this with its
  // own; the default offers nothing more.
  static HRESULT QueryHook(T*, REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }

  // The count at this moment (for diagnostics and caches).
  LONG RefCountGet() const { return __atomic_load_n(&refs_, __ATOMIC_SEQ_CST); }

  virtual ~AutoObjBase() = default;

 protected:
  AutoObjBase() = default;
  AutoObjBase(const AutoObjBase&) : I() {}  // a copy starts unheld
  AutoObjBase& operator=(const AutoObjBase&) { return *this; }

 private:
  LONG refs_ = 0;
};

// An AutoObjBase that remembers when it was last touched: AddRef and Release
// store the performance counter first. A cache asks until when the object
// counts as in use (ExpiryTimeGet).
template <class T, class I = IUnknown>
class AutoObjBaseGC : public AutoObjBase<T, I> {
 public:
  STDMETHODIMP_(ULONG) AddRef() override {
    __atomic_store_n(&lastUse_, caldre::runtime::detail::PerfCounterNow(), __ATOMIC_RELAXED);
    return AutoObjBase<T, I>::AddRef();
  }
  STDMETHODIMP_(ULONG) Release() override {
    __atomic_store_n(&lastUse_, caldre::runtime::detail::PerfCounterNow(), __ATOMIC_RELAXED);
    return AutoObjBase<T, I>::Release();
  }

  // Last use plus ((count - 1) x perReference + keep time), the 100-ns sum
  // turned into counter ticks (rounded half away from zero).
  LONGLONG ExpiryTimeGet(LONGLONG perReference, LONGLONG* frequencyOut = nullptr) const {
    if (frequencyOut) *frequencyOut = frequency_;
    const double extra =
        static_cast<double>(this->RefCountGet() - 1) * static_cast<double>(perReference) + static_cast<double>(keepTime_);
    return LastUseGet() + caldre::runtime::detail::RoundHalfAway(extra * static_cast<double>(frequency_) / 10000000.0);
  }

  LONGLONG LastUseGet() const { return __atomic_load_n(&lastUse_, __ATOMIC_RELAXED); }
  LONGLONG KeepTimeGet() const { return __atomic_load_n(&keepTime_, __ATOMIC_RELAXED); }
  void KeepTimeSet(LONGLONG keepTime) { __atomic_store_n(&keepTime_, keepTime, __ATOMIC_RELAXED); }

 protected:
  AutoObjBaseGC()
      : lastUse_(caldre::runtime::detail::PerfCounterNow()),
        frequency_(caldre::runtime::detail::PerfCounterFrequency()) {}

 private:
  LONGLONG lastUse_;
  LONGLONG frequency_;
  LONGLONG keepTime_ = 0;
};

// The plain object: a count and nothing else. Values and owned pointers are
// carried by the two templates below.
class ObjectBase : public AutoObjBase<ObjectBase, IUnknown> {
 public:
  ObjectBase() = default;
  ~ObjectBase() override = default;
};

namespace caldre::runtime::detail {
template <class T, class = void>
struct IsPtrHolder : std::false_type {};
// Holders (CAutoObj, CAtomicPtr) expose the raw pointer they hold.
template <class T>
struct IsPtrHolder<T, std::void_t<decltype(std::declval<const T&>().AutoObjPtr())>> : std::true_type {};
}  // namespace caldre::runtime::detail

// One value of type T as a reference-counted object.
template <class T>
class ObjectVal : public ObjectBase {
 public:
  explicit ObjectVal(const T& value) : value_(value) {}
  explicit ObjectVal(T&& value) : value_(std::move(value)) {}
  ~ObjectVal() override = default;

  // A copy of the value (for a holder: a new holder sharing the object).
  T ValueGet() const { return value_; }
  const T& Value() const { return value_; }
  T& Value() { return value_; }
  // The raw pointer a holder value holds (no reference taken).
  auto PtrGet() const
    requires caldre::runtime::detail::IsPtrHolder<T>::value
  {
    return value_.AutoObjPtr();
  }

 private:
  T value_;
};

// An owned pointer as a reference-counted object: the T is deleted with it.
template <class T>
class ObjectPtr : public ObjectBase {
 public:
  explicit ObjectPtr(T* pointer) : pointer_(pointer) {}
  ~ObjectPtr() override { delete pointer_; }
  ObjectPtr(const ObjectPtr&) = delete;
  ObjectPtr& operator=(const ObjectPtr&) = delete;

  T* Get() const { return pointer_; }

 private:
  T* pointer_;
};

// The run-time type test: the ObjectVal<T> behind an ObjectBase, or null.
template <class T>
ObjectVal<T>* ObjectValCast(ObjectBase* object) {
  return dynamic_cast<ObjectVal<T>*>(object);
}
