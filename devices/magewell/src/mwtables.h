// The Magewell plug-in's tables: input names by input code, the frame
// period snap, the frame pixel format of a signal's colour format and the
// channel names of the device list.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

namespace mw {

// Periods (100-ns units) near a standard rate snap to its exact period;
// others stay as they are.
int64_t MagewellFramePeriodSnap(int64_t period);
// A video input code's name by its kind (code >> 8); "###Err###" for an
// unknown kind or a code above 0x20FF.
const char16_t* MagewellVideoInputName(DWORD code);
// An audio input code's name: "None" below 256, else by kind.
const char16_t* MagewellAudioInputName(DWORD code);
// The frame FOURCC of a signal's colour format (1 RGB, 2 BT.601, 3 BT.709,
// 4 BT.2020); 0 for any other.
UINT32 MagewellFrameFourcc(int colorFormat);
// What the card is asked to write for a frame FOURCC: "BGRA" for the RGB
// kinds, else "UYVY".
DWORD MagewellCardFourcc(UINT32 frameFourcc);
// "Magewell <product> <board>-<channel>" (two digits each).
std::u16string MagewellChannelName(const char* product, int board, int channel);

}  // namespace mw
