// Taking a frame from another object's pull source.
#include "runtime/sourceget.h"

#include <algorithm>
#include <string>

#include <atlbase.h>

#include "runtime/runtimeobj.h"
#include "typelib/internal.h"
#include "typelib/transport.h"

OLECHAR* SourceFlagsText(INT flags, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  std::u16string text;
  if (flags == eFGT_Remove) {
    text = u"remove_reader";
  } else {
    if (flags & eFGT_Sync) text += u"sync_reader ";
    if (flags & eFGT_FlushBuffers) text += u"flush_reader";
    if (flags & eFGT_GetEvents) text += u"get_events";
  }
  const size_t n = std::min(text.size(), capacity - 1);
  text.copy(buffer, n);
  buffer[n] = 0;
  return buffer;
}

HRESULT KX_SourceFrameGetEx(IUnknown* source, LONGLONG* readerId, IKFrame** frame, LONGLONG maxWait, INT flags) {
  if (!frame) return E_POINTER;
  *frame = nullptr;
  if (!source) return E_NOINTERFACE;
  CComPtr<IUnknown> got;
  if (CComQIPtr<IKSource> pull = source) {
    CComPtr<IKFrame> taken;
    const HRESULT hr = pull->SourceFrameGetEx(readerId, maxWait, &taken, static_cast<eFrameGetFlags>(flags));
    if (FAILED(hr)) return hr;
    if (flags == eFGT_Remove) return S_OK;
    if (!taken) return E_UNEXPECTED;
    got = taken;
  } else if (CComQIPtr<IKXSource_I> xpull = source) {
    OLECHAR text[64];
    CComBSTR flagText(SourceFlagsText(flags, text, 64));
    CComPtr<IKXFrame> taken;
    const HRESULT hr = xpull->SourceFrameGetByFlags(readerId, &taken, maxWait, flagText);
    if (FAILED(hr)) return hr;
    if (flags == eFGT_Remove) return S_OK;
    if (!taken) return E_UNEXPECTED;
    got = taken;
  } else {
    return E_NOINTERFACE;
  }
  CComPtr<IKXFrame> local;
  const HRESULT hr = FactoryFrameMakeLocal(got, &local, false);
  if (FAILED(hr)) return hr;
  if (!local) return E_UNEXPECTED;
  return local->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(frame));
}
