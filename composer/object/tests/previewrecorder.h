// The recording preview of the composer tests: a class registered as
// KPreview in a test module, which logs what reaches it (creation, property
// settings, start and close, preview calls) into one log per process. The
// test reads the log through IPreviewRecorder of any instance.
#pragma once

#include <oaidl.h>
#include <unknwn.h>

struct IPreviewRecorder : public IUnknown {
  // The entries since the last clear, one a line.
  STDMETHOD(RecorderLogGet)(BSTR* _pbsLog) = 0;
  STDMETHOD(RecorderLogClear)() = 0;

 protected:
  ~IPreviewRecorder() = default;
};
CALDRE_DEFINE_UUID(IPreviewRecorder, 0x770E9B75, 0x7D80, 0x4D46, 0xA0, 0xB5, 0x85, 0xFF, 0x00, 0x0C, 0xCD, 0x4E);

// A PropsSet of this value is refused with this result (the composer hands it
// back as the result of its own PropsSet).
inline constexpr OLECHAR kRecorderRefusedValue[] = u"refuse";
inline constexpr HRESULT kRecorderRefused = E_ACCESSDENIED;
