// IKSenderInfoImpl<T>: IKSenders of a receiving object, the published
// senders of the process (and of its namespace) with their names and
// output formats, gathered by the one sender enumeration (SendersEnumerate)
// that the runtime object uses too. The object itself is never listed.
//
// The owner T may offer PropsNodeGet() ("external_access.prefix",
// "senders.enum_only_sources") and GetUnknown() (ATL).
#pragma once

#include <vector>

#include <atlbase.h>

#include <runtime/synchro.h>
#include <typelib/transport.h>

#include "transport/common.h"
#include "transport/names.h"

template <class T>
class ATL_NO_VTABLE IKSenderInfoImpl : public IKSenders {
 public:
  STDMETHOD(SendersGetCount)(INT* _pnCount) override {
    CritSecGuard g(m_sendersLock.Section());
    return RefreshLocked(_pnCount);
  }

  STDMETHOD(SendersGetByIndex)(INT _nIndex, BSTR* _pbsName, K_VID_PROPS* _pVidProps, K_AUD_PROPS* _pAudProps) override {
    CritSecGuard g(m_sendersLock.Section());
    if (m_senders.empty()) RefreshLocked(nullptr);
    if (_nIndex < 0 || static_cast<size_t>(_nIndex) >= m_senders.size()) return E_INVALIDARG;
    const SenderEntry& e = m_senders[_nIndex];
    if (_pbsName) {
      CComBSTR n(static_cast<int>(e.name.size()), e.name.c_str());
      if (!n.m_str) return E_OUTOFMEMORY;
      *_pbsName = n.Detach();
    }
    return SenderEntryFormat(e, _pVidProps, _pAudProps);
  }

  STDMETHOD(SendersGet)(BSTR _bsName, IUnknown** _ppSender) override {
    if (ChannelIdIsEmpty(_bsName)) return E_INVALIDARG;
    CritSecGuard g(m_sendersLock.Section());
    if (m_senders.empty()) RefreshLocked(nullptr);
    const SenderEntry* found = SendersFind(m_senders, _bsName);
    if (!found) {
      RefreshLocked(nullptr);
      found = SendersFind(m_senders, _bsName);
    }
    if (!found) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (!_ppSender) return S_OK;
    return found->object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(_ppSender));
  }

 protected:
  HRESULT RefreshLocked(INT* count) {
    T* owner = static_cast<T*>(this);
    XMLParse::XMLNodePtr root = OwnerPropsRoot(owner);
    const std::u16string prefix =
        root ? XMLParse::NodeAttributeStringGet(root.Get(), u"external_access.prefix", u"") : std::u16string();
    IUnknown* self = nullptr;
    if constexpr (requires(T* t) { t->GetUnknown(); }) self = owner->GetUnknown();
    const HRESULT hr =
        SendersEnumerate(prefix.c_str(), self, OwnerPropBool(owner, u"senders.enum_only_sources", true), m_senders);
    if (FAILED(hr)) return hr;
    if (count) *count = static_cast<INT>(m_senders.size());
    return m_senders.empty() ? S_FALSE : S_OK;
  }

  CAutoCritSec m_sendersLock;
  std::vector<SenderEntry> m_senders;
};
