// Stand-in input pins of the sink filter (the sink input builds the real
// ones): they take any type, count samples, announce nothing and report
// EC_COMPLETE at the end of stream.
#pragma once

#include <atomic>

#include <evcode.h>
#include <transport/ksink.h>

inline std::atomic<int> g_announcements{0};
inline std::atomic<int> g_samples{0};

class CStandInPin : public CKSinkPin {
 public:
  using CKSinkPin::CKSinkPin;
  HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT OnReceive(IMediaSample*) override {
    ++g_samples;
    return S_OK;
  }
  HRESULT PinFormatFrame(IKFrame_I** frame) override {
    *frame = nullptr;
    ++g_announcements;
    return E_NOTIMPL;
  }
  STDMETHODIMP EndOfStream() override {
    m_sink->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
};

inline HRESULT StandInPinCreate(CCoKSink* sink, const WCHAR* name, int stream, bool, CKSinkPin** pin) {
  *pin = new CStandInPin(sink, name, stream);
  return S_OK;
}

inline void StandInPinsInstall() {
  static const SinkInputParts parts = {&StandInPinCreate, nullptr};
  SinkInputPartsSet(&parts);
}
