// IMediaSeeking passed upstream: transform filters' output pins and
// renderers answer seeking by asking the output pin that feeds them
// (E_NOTIMPL when nothing upstream seeks).
#pragma once

#include <atlbase.h>

#include <strmif.h>

// The IMediaSeeking of the pin connected to `input` (null when none).
inline CComPtr<IMediaSeeking> UpstreamSeeking(IPin* input) {
  CComPtr<IPin> peer;
  if (!input || FAILED(input->ConnectedTo(&peer))) return nullptr;
  CComQIPtr<IMediaSeeking> s(peer);
  return CComPtr<IMediaSeeking>(s);
}

class CSeekingForward : public IMediaSeeking {
 public:
  virtual CComPtr<IMediaSeeking> Upstream() = 0;

#define CALDRE_FORWARD(call)                      \
  CComPtr<IMediaSeeking> up = Upstream();         \
  return up ? up->call : E_NOTIMPL;
  STDMETHODIMP GetCapabilities(DWORD* c) override { CALDRE_FORWARD(GetCapabilities(c)) }
  STDMETHODIMP CheckCapabilities(DWORD* c) override { CALDRE_FORWARD(CheckCapabilities(c)) }
  STDMETHODIMP IsFormatSupported(const GUID* f) override { CALDRE_FORWARD(IsFormatSupported(f)) }
  STDMETHODIMP QueryPreferredFormat(GUID* f) override { CALDRE_FORWARD(QueryPreferredFormat(f)) }
  STDMETHODIMP GetTimeFormat(GUID* f) override { CALDRE_FORWARD(GetTimeFormat(f)) }
  STDMETHODIMP IsUsingTimeFormat(const GUID* f) override { CALDRE_FORWARD(IsUsingTimeFormat(f)) }
  STDMETHODIMP SetTimeFormat(const GUID* f) override { CALDRE_FORWARD(SetTimeFormat(f)) }
  STDMETHODIMP GetDuration(LONGLONG* d) override { CALDRE_FORWARD(GetDuration(d)) }
  STDMETHODIMP GetStopPosition(LONGLONG* s) override { CALDRE_FORWARD(GetStopPosition(s)) }
  STDMETHODIMP GetCurrentPosition(LONGLONG* c) override { CALDRE_FORWARD(GetCurrentPosition(c)) }
  STDMETHODIMP ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) override {
    CALDRE_FORWARD(ConvertTimeFormat(t, tf, s, sf))
  }
  STDMETHODIMP SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) override {
    CALDRE_FORWARD(SetPositions(c, cf, s, sf))
  }
  STDMETHODIMP GetPositions(LONGLONG* c, LONGLONG* s) override { CALDRE_FORWARD(GetPositions(c, s)) }
  STDMETHODIMP GetAvailable(LONGLONG* e, LONGLONG* l) override { CALDRE_FORWARD(GetAvailable(e, l)) }
  STDMETHODIMP SetRate(double r) override { CALDRE_FORWARD(SetRate(r)) }
  STDMETHODIMP GetRate(double* r) override { CALDRE_FORWARD(GetRate(r)) }
  STDMETHODIMP GetPreroll(LONGLONG* p) override { CALDRE_FORWARD(GetPreroll(p)) }
#undef CALDRE_FORWARD
};
