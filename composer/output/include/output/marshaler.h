// The free-threaded marshaler of the module's media objects: the object
// aggregates it in FinalConstruct and answers IMarshal through it. T keeps
// `m_marshalerLock` (CAutoCritSec) and `m_marshaler` (CComPtr<IUnknown>);
// the COM map names MarshalerQuery<T> for IID_IMarshal.
#pragma once

#include <atlbase.h>
#include <runtime/synchro.h>

template <class T>
HRESULT WINAPI MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
  auto* self = static_cast<T*>(pv);
  *ppv = nullptr;
  CritSecGuard g(self->m_marshalerLock.Section());
  if (!self->m_marshaler) return E_NOINTERFACE;
  return self->m_marshaler->QueryInterface(riid, ppv);
}
