// Second process of the claim tests: an output object of the DekTec plug-in
// (activated through the manifest beside this program, its cards from the
// rig file CALDRE_SIMCARD_RIG names) plays one PAL frame on its first port
// and prints the put's result as "put 0x%08X". It then holds the port until
// its standard input ends and leaves without closing anything.
#include <unistd.h>

#include <cstdio>

#include <atlbase.h>
#include <objbase.h>

#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CComPtr<IKXReceiver> out;
  HRESULT hr = out.CoCreateInstance(CLSID_KXRenderDT);
  if (SUCCEEDED(hr)) {
    CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
    K_AV_PROPS format{};
    format.vidProps.eVideoFormat = eKVF_PAL;
    format.vidProps.fccType = eKXCC_UYVY;
    VidPropsComplete(&format.vidProps, true);
    format.audProps.nChannels = -1;
    CComPtr<IKXFrame> frame;
    hr = KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &frame, nullptr);
    if (SUCCEEDED(hr)) hr = out->ReceiverFramePut(frame, -1, nullptr);
  }
  std::printf("put 0x%08X\n", static_cast<unsigned>(hr));
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  _exit(0);
}
