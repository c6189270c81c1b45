// The live input over the window capture plug-in on a private X server,
// with the device test module's lines beside it: the capture classes in
// the type library's order in one list, and the screen's frames through
// the live input's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>

#include "x11client.h"
#include "xvfbserver.h"

namespace {

using caldre::capture::test::TestClient;
using caldre::capture::test::WindowSpec;

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

std::u16string Hex(uint32_t window) {
  char text[32];
  std::snprintf(text, sizeof text, "%#x", window);
  return std::u16string(text, text + std::strlen(text));
}

TEST(LiveWindow, TheWindowCaptureComesBeforeTheTestLinesAndDelivers) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  caldre::test::XvfbServer server(640, 480);
  ASSERT_TRUE(server.Started()) << server.Error();
  setenv("DISPLAY", server.Display().c_str(), 1);
  TestClient client(server.Display());
  ASSERT_TRUE(client.Ok());
  WindowSpec spec;
  spec.x = 40;
  spec.y = 30;
  spec.title = "W1";
  const xcb_window_t window = client.Create(spec);
  client.Sync();
  CComPtr<IKDevice> device;
  ASSERT_EQ(device.CoCreateInstance(CLSID_KLive), S_OK);
  INT n = 0;
  ASSERT_EQ(device->DeviceGetCount(0, CComBSTR(u"video"), &n), S_OK);
  std::vector<std::u16string> names;
  for (INT i = 0; i < n; ++i) {
    CComBSTR name;
    device->DeviceGetByIndex(0, CComBSTR(u"video"), i, &name, nullptr);
    names.push_back(Text(name));
  }
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], u"Korvane Windows Graphics Capture");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(names[i].rfind(u"Loop In ", 0), 0u) << i;

  // The choice's parameters go to the line: the window, a small picture, no
  // audio device.
  const std::u16string params =
      u"capture.frame_size='320x240' capture.audio_device='none' "
      u"capture.follow_window_by_handle='" +
      Hex(window) + u"'";
  ASSERT_EQ(device->DeviceSet(CComBSTR(u"video"), CComBSTR(names[0].c_str()), CComBSTR(params.c_str())), S_OK);
  CComQIPtr<IKObject> object(device);
  CComQIPtr<IKXSource_I> source(device);
  ASSERT_TRUE(object && source);
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"buffers=4")), S_OK);
  ASSERT_EQ(object->ObjectStart(nullptr), S_OK);
  int frames = 0;
  for (int tries = 0; tries < 100 && frames < 3; ++tries) {
    CComPtr<IKXFrame> f;
    if (source->SourceFrameGetByFlags(&id, &f, 1000000, nullptr) != S_OK || !f) continue;
    K_AV_PROPS p{};
    f->KXAVPropsGet(&p, nullptr);
    EXPECT_EQ(p.vidProps.nWidth, 320);
    K_TIME t{};
    f->KXTimeGet(&t);
    EXPECT_NE(t.eFFlags & eKFF_Live, 0);
    ++frames;
  }
  EXPECT_EQ(frames, 3);
  eKState state = eKS_Closed;
  object->ObjectStateGet(&state);
  EXPECT_EQ(state, eKS_Running);
  source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
  EXPECT_EQ(object->ObjectClose(), S_OK);
}

}  // namespace
