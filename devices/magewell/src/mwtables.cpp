// The Magewell plug-in's tables.
#include "mwtables.h"

#include <magewell/mwcapture.h>
#include <runtime/mediaformat.h>
#include <typelib/types.h>
#include <win32/text.h>

namespace mw {

int64_t MagewellFramePeriodSnap(int64_t p) {
  struct Row {
    int64_t from, to, snapped;
  };
  // clang-format off
  static constexpr Row kRows[] = {
      {166600, 166700, 166667}, {166800, 166900, 166833}, {199950, 200050, 200000}, {333300, 333400, 333333},
      {333600, 333700, 333667}, {399950, 400050, 400000}, {416600, 416700, 416667}, {417000, 417200, 417083}};
  // clang-format on
  for (const Row& r : kRows)
    if (p >= r.from && p <= r.to) return r.snapped;
  return p;
}

const char16_t* MagewellVideoInputName(DWORD code) {
  if (code > 0x20FF) return u"###Err###";
  switch (code >> 8) {
    case 0: return u"None";
    case 1: return u"HDMI";
    case 2: return u"VGA";
    case 4: return u"SDI";
    case 8: return u"Component";
    case 16: return u"Composite";
    case 32: return u"S-Video";
  }
  return u"###Err###";
}

const char16_t* MagewellAudioInputName(DWORD code) {
  if (code < 256) return u"None";
  switch (code >> 8) {
    case 1: return u"HDMI";
    case 2: return u"SDI";
    case 4: return u"Line-In";
    case 8: return u"Mic-In";
  }
  return u"###Err###";
}

UINT32 MagewellFrameFourcc(int colorFormat) {
  switch (colorFormat) {
    case MWCAP_VIDEO_COLOR_FORMAT_RGB: return eKXCC_ARGB32;
    case MWCAP_VIDEO_COLOR_FORMAT_YUV601: return eKXCC_UYVY;
    case MWCAP_VIDEO_COLOR_FORMAT_YUV709:
    case MWCAP_VIDEO_COLOR_FORMAT_YUV2020: return eKXCC_HDYC;
  }
  return 0;
}

DWORD MagewellCardFourcc(UINT32 frameFourcc) {
  return frameFourcc && FccIsRGB(frameFourcc, true) ? kMwFourccBGRA : kMwFourccUYVY;
}

std::u16string MagewellChannelName(const char* product, int board, int channel) {
  return caldre::FormatW(u"Magewell %hs %02d-%02d", product ? product : "", board, channel);
}

}  // namespace mw
