// Pin selectors and pin tests.
#include "directshow/pinsel.h"

#include <dshow/mediatype.h>
#include <transport/common.h>

#include "directshow/graphutil.h"

namespace {

constexpr int kSelectPasses = 16;

bool TypeMatches(const AM_MEDIA_TYPE& type, const GUID* major, const GUID* sub) {
  if (major && *major != GUID_NULL && type.majortype != *major) return false;
  if (sub && *sub != GUID_NULL && type.subtype != *sub) return false;
  return true;
}

bool TypeGiven(const GUID* major, const GUID* sub) { return major || sub; }

}  // namespace

bool CPinSelection::Holds(IPin* pin) const {
  for (const auto& held : pins_)
    if (ComObjectsEqual(held, pin)) return true;
  return false;
}

HRESULT CPinSelection::Accept(IPin* pin) { return Holds(pin) ? 1 : 0; }

HRESULT CPinSelection::Select(IUnknown* object) {
  pins_.clear();
  CComQIPtr<IBaseFilter> filter(object);
  if (!filter) return E_INVALIDARG;
  CComPtr<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(&pins);
  if (hr == S_FALSE || !pins) return FAILED(hr) ? hr : S_FALSE;
  if (FAILED(hr)) return hr;
  std::vector<CComPtr<IPin>> pass;
  for (int attempt = 0; attempt < kSelectPasses; ++attempt) {
    PinFilter accept = [this](IPin* pin) { return Accept(pin); };
    hr = PinsCollect(accept, pins, pass);
    if (hr != VFW_E_ENUM_OUT_OF_SYNC) break;
  }
  if (FAILED(hr)) return hr;
  if (pass.empty()) return S_FALSE;
  for (auto& pin : pass) pins_.push_back(pin);
  return S_OK;
}

HRESULT CPinSelStd::Accept(IPin* pin) {
  HRESULT hr = CPinSelection::Accept(pin);
  if (hr == 0) hr = PinDirectionTest(pin, direction_);
  if (hr == 0) hr = PinConnectionTest(pin, connected_);
  return hr;
}

HRESULT CPinSelDir::Accept(IPin* pin) {
  HRESULT hr = CPinSelection::Accept(pin);
  if (hr == 0) hr = PinDirectionTest(pin, direction_);
  return hr;
}

HRESULT CPinSelConnect::Accept(IPin* pin) {
  HRESULT hr = CPinSelection::Accept(pin);
  if (hr == 0) hr = PinConnectionTest(pin, connected_);
  return hr;
}

HRESULT CPinSelConnectedWithType::Accept(IPin* pin) {
  HRESULT hr = CPinSelection::Accept(pin);
  if (hr == 0) hr = PinDirectionTest(pin, direction_);
  if (hr == 0) hr = PinConnectionTest(pin, true);
  if (hr == 0) hr = PinConnectionTypeTest(pin, major_, sub_);
  return hr;
}

HRESULT CPinSelOutFreeWithType::Accept(IPin* pin) {
  HRESULT hr = CPinSelection::Accept(pin);
  if (hr == 0) hr = PinDirectionTest(pin, PINDIR_OUTPUT);
  if (hr == 0) hr = PinConnectionTest(pin, false);
  if (hr == 0) hr = PinMediaTypeOffered(pin, major_, sub_);
  return hr;
}

HRESULT CPinSelForConnect::Accept(IPin* pin) {
  HRESULT hr = CPinSelection::Accept(pin);
  if (hr == 0) hr = PinDirectionTest(pin, direction_);
  if (hr == 0) hr = PinConnectionTest(pin, false);
  if (hr == 0 && major) hr = PinMediaTypeOffered(pin, major, sub);
  if (hr == 0 && category) hr = PinCategoryTest(pin, *category);
  return hr;
}

HRESULT PinDirectionTest(IPin* pin, PIN_DIRECTION direction) {
  if (!pin) return E_POINTER;
  PIN_DIRECTION dir = PINDIR_INPUT;
  const HRESULT hr = KnownResult(pin->QueryDirection(&dir));
  if (FAILED(hr)) return hr;
  return dir == direction ? 0 : 1;
}

HRESULT PinConnectionTest(IPin* pin, bool wantConnected) {
  if (!pin) return E_POINTER;
  CComPtr<IPin> peer;
  HRESULT hr = pin->ConnectedTo(&peer);
  if (hr == VFW_E_NOT_CONNECTED) return wantConnected ? 1 : 0;
  if (FAILED(hr)) return hr;
  if (!peer) return E_FAIL;
  // Half-broken connections (the peer no longer points back) count as faults.
  CComPtr<IPin> back;
  hr = peer->ConnectedTo(&back);
  if (FAILED(hr) || !ComObjectsEqual(back, pin)) return E_FAIL;
  return wantConnected ? 0 : 1;
}

HRESULT PinConnectionTypeTest(IPin* pin, const GUID* major, const GUID* sub) {
  if (!pin) return E_POINTER;
  if (!TypeGiven(major, sub)) return E_INVALIDARG;
  AM_MEDIA_TYPE type{};
  const HRESULT hr = KnownResult(pin->ConnectionMediaType(&type));
  if (FAILED(hr)) return hr;
  const bool match = TypeMatches(type, major, sub);
  MediaTypeFree(&type);
  return match ? 0 : 1;
}

HRESULT PinMediaTypeOffered(IPin* pin, const GUID* major, const GUID* sub) {
  if (!pin) return E_POINTER;
  if (!TypeGiven(major, sub)) return E_INVALIDARG;
  CComPtr<IEnumMediaTypes> types;
  HRESULT hr = pin->EnumMediaTypes(&types);
  if (hr == S_FALSE || (SUCCEEDED(hr) && !types)) return 1;
  if (FAILED(hr)) return hr;
  hr = types->Reset();
  if (FAILED(hr)) return hr;
  for (;;) {
    AM_MEDIA_TYPE* type = nullptr;
    ULONG got = 0;
    hr = types->Next(1, &type, &got);
    if (FAILED(hr)) return hr;
    if (hr != S_OK || got == 0) return 1;
    if (!type) return E_FAIL;
    const bool match = TypeMatches(*type, major, sub);
    MediaTypeDelete(type);
    if (match) return 0;
  }
}

HRESULT PinCategoryTest(IPin* pin, REFGUID category) {
  CComQIPtr<IKsPropertySet> props(pin);
  if (!props) return 1;
  GUID got{};
  DWORD returned = 0;
  if (FAILED(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned)) ||
      returned < sizeof got)
    return 1;
  return got == category ? 0 : 1;
}

HRESULT FilterHasConnectedPin(IBaseFilter* filter) {
  if (!filter) return E_INVALIDARG;
  CPinSelConnect connected(true);
  const HRESULT hr = connected.Select(filter);
  if (FAILED(hr)) return hr;
  return connected.Count() ? S_OK : S_FALSE;
}

HRESULT PinDisconnect(IFilterGraph* graph, IPin* pin, IPin** peerOut) {
  if (peerOut) *peerOut = nullptr;
  if (!graph || !pin) return E_INVALIDARG;
  CComPtr<IPin> peer;
  HRESULT hr = pin->ConnectedTo(&peer);
  if (hr == VFW_E_NOT_CONNECTED) return S_FALSE;
  if (FAILED(hr)) return hr;
  if (!peer) return E_FAIL;
  CComPtr<IPin> back;
  if (FAILED(peer->ConnectedTo(&back)) || !ComObjectsEqual(back, pin)) {
    graph->Disconnect(pin);
    return E_FAIL;
  }
  PIN_DIRECTION dir = PINDIR_INPUT;
  hr = KnownResult(pin->QueryDirection(&dir));
  if (FAILED(hr)) return hr;
  IPin* first = dir == PINDIR_OUTPUT ? pin : peer.p;
  IPin* second = dir == PINDIR_OUTPUT ? peer.p : pin;
  hr = graph->Disconnect(first);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  hr = graph->Disconnect(second);
  if (FAILED(hr)) return hr;
  if (peerOut) *peerOut = peer.Detach();
  return S_OK;
}

HRESULT FilterDisconnectAll(IBaseFilter* filter) {
  if (!filter) return E_INVALIDARG;
  FILTER_INFO info{};
  HRESULT hr = filter->QueryFilterInfo(&info);
  if (FAILED(hr)) return hr;
  CComPtr<IFilterGraph> graph;
  graph.Attach(info.pGraph);
  if (!graph) return VFW_E_NOT_IN_GRAPH;
  bool any = false;
  for (PIN_DIRECTION dir : {PINDIR_OUTPUT, PINDIR_INPUT}) {
    CPinSelStd connected(dir, true);
    hr = connected.Select(filter);
    if (FAILED(hr)) return hr;
    for (size_t i = 0; i < connected.Count(); ++i) {
      hr = PinDisconnect(graph, connected.At(i));
      if (FAILED(hr)) return hr;
      if (hr == S_OK) any = true;
    }
  }
  return any ? S_OK : S_FALSE;
}

void CMediaTypeList::Clear() {
  for (AM_MEDIA_TYPE* type : types_) MediaTypeDelete(type);
  types_.clear();
}

HRESULT CMediaTypeList::Append(const AM_MEDIA_TYPE* type) { return MediaTypeListAppend(types_, type); }

HRESULT PinMediaTypesGet(IPin* pin, CMediaTypeList& list) {
  list.Clear();
  if (!pin) return E_POINTER;
  CComPtr<IEnumMediaTypes> types;
  HRESULT hr = pin->EnumMediaTypes(&types);
  if (hr == S_FALSE || (SUCCEEDED(hr) && !types)) return S_FALSE;
  if (FAILED(hr)) return hr;
  for (int attempt = 0; attempt < kSelectPasses; ++attempt) {
    list.Clear();
    hr = types->Reset();
    if (FAILED(hr)) return hr;
    for (;;) {
      AM_MEDIA_TYPE* type = nullptr;
      ULONG got = 0;
      hr = types->Next(1, &type, &got);
      if (hr != S_OK || got == 0 || !type) break;
      const HRESULT added = list.Append(type);
      MediaTypeDelete(type);
      if (FAILED(added)) {
        list.Clear();
        return added;
      }
    }
    if (hr != VFW_E_ENUM_OUT_OF_SYNC) break;
  }
  if (FAILED(hr)) {
    list.Clear();
    return hr;
  }
  return list.Count() ? S_OK : S_FALSE;
}
