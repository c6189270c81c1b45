// Pin selectors: a rule over a filter's pins (free outputs offering audio,
// connected inputs carrying video, ...) and the pins it last selected, with
// the pin and connection tests the rules are made of and the disconnection
// operations built on them.
//
// Selectors live on the stack for one call: Select(filter), read Count() and
// At(i), destroy (the selected pins are released then). A test answers 0 to
// admit a pin, 1 to pass it over, or a failure that ends the selection.
#pragma once

#include <vector>

#include <atlbase.h>
#include <dshow.h>

class CPinSelection {
 public:
  CPinSelection() = default;
  virtual ~CPinSelection() = default;
  CPinSelection(const CPinSelection&) = delete;
  CPinSelection& operator=(const CPinSelection&) = delete;

  // The base test passes over a pin already in the list (COM identity).
  virtual HRESULT Accept(IPin* pin);

  // Empties the list and fills it with the filter's admitted pins, in pin
  // order: S_OK when any, S_FALSE when none, E_INVALIDARG for an object that
  // is no filter, or the failure of the enumeration or of a test. A pass that
  // meets a changing pin set (VFW_E_ENUM_OUT_OF_SYNC) is repeated, 16 passes
  // at most.
  HRESULT Select(IUnknown* filter);

  size_t Count() const { return pins_.size(); }
  IPin* At(size_t index) const { return index < pins_.size() ? pins_[index].p : nullptr; }
  void Clear() { pins_.clear(); }

 protected:
  bool Holds(IPin* pin) const;
  std::vector<CComPtr<IPin>> pins_;
};

class CPinSelStd : public CPinSelection {
 public:
  CPinSelStd(PIN_DIRECTION direction, bool connected) : direction_(direction), connected_(connected) {}
  HRESULT Accept(IPin* pin) override;

 private:
  PIN_DIRECTION direction_;
  bool connected_;
};

class CPinSelDir : public CPinSelection {
 public:
  explicit CPinSelDir(PIN_DIRECTION direction) : direction_(direction) {}
  HRESULT Accept(IPin* pin) override;

 private:
  PIN_DIRECTION direction_;
};

class CPinSelConnect : public CPinSelection {
 public:
  explicit CPinSelConnect(bool connected) : connected_(connected) {}
  HRESULT Accept(IPin* pin) override;

 private:
  bool connected_;
};

class CPinSelConnectedWithType : public CPinSelection {
 public:
  CPinSelConnectedWithType(PIN_DIRECTION direction, const GUID* major, const GUID* sub)
      : direction_(direction), major_(major), sub_(sub) {}
  HRESULT Accept(IPin* pin) override;

 private:
  PIN_DIRECTION direction_;
  const GUID* major_;
  const GUID* sub_;
};

class CPinSelOutFreeWithType : public CPinSelection {
 public:
  CPinSelOutFreeWithType(const GUID* major, const GUID* sub) : major_(major), sub_(sub) {}
  HRESULT Accept(IPin* pin) override;

 private:
  const GUID* major_;
  const GUID* sub_;
};

class CPinSelForConnect : public CPinSelection {
 public:
  explicit CPinSelForConnect(PIN_DIRECTION direction) : direction_(direction) {}
  HRESULT Accept(IPin* pin) override;

  const GUID* major = nullptr;
  const GUID* sub = nullptr;
  const GUID* category = nullptr;

 private:
  PIN_DIRECTION direction_;
};

// 0 match, 1 mismatch, or a failure. A null major type or subtype matches
// anything; at least one must be given where a type is tested.
HRESULT PinDirectionTest(IPin* pin, PIN_DIRECTION direction);
HRESULT PinConnectionTest(IPin* pin, bool wantConnected);
HRESULT PinConnectionTypeTest(IPin* pin, const GUID* major, const GUID* sub);
HRESULT PinMediaTypeOffered(IPin* pin, const GUID* major, const GUID* sub);
HRESULT PinCategoryTest(IPin* pin, REFGUID category);

// S_OK when the filter has a connected pin, S_FALSE when none.
HRESULT FilterHasConnectedPin(IBaseFilter* filter);
// Breaks the pin's connection through the graph; S_FALSE when it had none.
HRESULT PinDisconnect(IFilterGraph* graph, IPin* pin, IPin** peer = nullptr);
// Breaks every connection of the filter (outputs first); S_FALSE when none.
HRESULT FilterDisconnectAll(IBaseFilter* filter);

// The media types a pin offers, in its order (each freed by the list).
class CMediaTypeList {
 public:
  CMediaTypeList() = default;
  ~CMediaTypeList() { Clear(); }
  CMediaTypeList(const CMediaTypeList&) = delete;
  CMediaTypeList& operator=(const CMediaTypeList&) = delete;
  void Clear();
  HRESULT Append(const AM_MEDIA_TYPE* type);
  size_t Count() const { return types_.size(); }
  AM_MEDIA_TYPE* At(size_t index) const { return index < types_.size() ? types_[index] : nullptr; }

 private:
  std::vector<AM_MEDIA_TYPE*> types_;
};
// S_FALSE when the pin offers none.
HRESULT PinMediaTypesGet(IPin* pin, CMediaTypeList& list);
