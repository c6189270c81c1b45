// The second process of the channel-claim test: with the rig file that
// CALDRE_SIMCARD_RIG names, it starts capture on the first input and plays
// a frame on the first output of the card, so that both channels are held;
// it tells the test through named events (ready, then stopped once the test
// asked it to stop and it closed both). Exit code 0 when all went as asked.
#include <atlbase.h>
#include <objbase.h>

#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/frames.h>
#include <typelib/transport.h>

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int result = 0;
  {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, u"Local\\bf_claim_ready");
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, u"Local\\bf_claim_stop");
    HANDLE stopped = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\bf_claim_stopped");
    if (!ready || !stop || !stopped) return 2;
    CComPtr<IKXDevice> capture;
    CComPtr<IKXReceiver> render;
    if (FAILED(capture.CoCreateInstance(CLSID_KXCaptureBF)) || capture->DeviceOpen(nullptr, nullptr) != S_OK)
      result = 3;
    K_AV_PROPS format{};
    format.vidProps.eVideoFormat = eKVF_PAL;
    VidPropsComplete(&format.vidProps, true);
    format.vidProps.fccType = eKXCC_UYVY;
    format.audProps.nChannels = -1;
    CComPtr<IKXFrame> frame;
    if (result == 0 && (FAILED(render.CoCreateInstance(CLSID_KXRenderBF)) ||
                        FAILED(KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &frame, nullptr))))
      result = 4;
    if (result == 0) {
      CComQIPtr<IKXProps>(render)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
      if (render->ReceiverFramePut(frame, -1, nullptr) != S_OK) result = 5;
    }
    SetEvent(ready);
    WaitForSingleObject(stop, 60000);
    if (render) CComQIPtr<IKXDevice>(render)->DeviceClose();
    if (capture) capture->DeviceClose();
    SetEvent(stopped);
    for (HANDLE h : {ready, stop, stopped}) CloseHandle(h);
  }
  CoUninitialize();
  return result;
}
