// The Bluefish444 plug-in's tables: the formats it plays and captures, the
// card's video modes with their engine formats, memory formats, the
// video-mode facts, output routing and genlock codes, input routing, the
// names of channels, the lock identifiers and names of the cross-process
// channel lock, the HANC channel masks, the timecode sources and the keying
// modes. Pure functions (the video-mode facts ask the card library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <typelib/types.h>

namespace bf {

// --- formats -------------------------------------------------------------------

// The 43 formats the plug-in accepts, in table order (PAL first).
extern const eKVideoFormat BFSupportedFormats[43];
bool BFFormatSupported(int format);

// The engine format of a card video mode (0 for modes not listed; 1024,
// no signal, gives 0 too).
int BFVideoModeToFormat(uint32_t mode);
// The card video mode that plays an engine format (1024: not playable).
uint32_t BFFormatToVideoMode(int format);
// The card memory format of a pixel format: v210 3, HDYC and UYVY 8,
// ARGB32 and RGB32 6, RGB24 16, any other `fallback`.
uint32_t BFPixelFormatToMemoryFormat(UINT32 fcc, uint32_t fallback);
// The pixel format the capture delivers for a memory format and engine
// format: 2 YUY2, 3 v210, 6 ARGB32, 8 HDYC for HD formats (and format 0)
// else UYVY, 16 RGB24, any other 0.
UINT32 BFMemoryFormatFourcc(uint32_t memoryFormat, int format);

// The facts of a video mode (BFVideoModeInfo).
struct BF_VIDEO_MODE_INFO {
  uint8_t highBandwidth = 0;
  float aspectX = 1.0f, aspectY = 1.0f;
  std::string name = "VID_FMT_INVALID";
  uint32_t mode = 46;
  uint32_t height = 0, width = 0, rate = 0;
  uint8_t flagA = 0;  // 1000/1001 rate: the drop-frame flag of its timecode
  uint8_t flagB = 0;
  uint32_t cadence[5] = {};  // 48 kHz samples of frames 0-4
};
void BFVideoModeInfo(uint32_t mode, BF_VIDEO_MODE_INFO* out);

// --- output set-up ---------------------------------------------------------------

// Output channel index (0-7; others use row 0) to the card's channel id,
// routing destination and source.
uint32_t BFOutputChannelId(int index);
uint32_t BFOutputRouteDestination(int index);
uint32_t BFOutputRouteSource(int index);
// 0x30000000 | destination << 8 | source.
uint32_t BFOutputRouteWord(int index);
// The genlock code of a "genlock_source" text (without case); a missing or
// unknown text gives 0x80000 (free running).
uint32_t BFGenlockCode(const OLECHAR* text);
// The keying mode of a "keying" value (without case): disable 0, internal
// 1, external 2, fill -1, key -2; false for other texts.
bool BFKeyingMode(const OLECHAR* text, int* mode);

// --- input set-up -----------------------------------------------------------------

// Input channel (0-7; others use row 0): the input number (property 45)
// and the routing word (property 71).
uint32_t BFInputNumber(int channel);
uint32_t BFInputRouteWord(int channel);
// The link input numbers of a multi-link capture record (2-5 for channel
// 0, 12-15 for channel 4, zeros for others).
void BFInputLinks(int channel, uint32_t links[4]);

// --- names and locks ---------------------------------------------------------------

// "BlueFish " + the card type's name, then " Ch " and the channel's number
// when the card has more than one channel of the direction: capture "1" to
// "8" (channel indexes 0-7) and "Unknown" above, output the index + 1.
std::u16string BFDisplayName(const std::u16string& cardTypeName, int channels, int channel, bool capture);
// The name itself when it is not taken, else the name followed by " (n)"
// with the first n from 2 up that is free.
std::u16string BFNameUnique(const std::u16string& name, const std::vector<std::u16string>& taken);
// "%s#%dRNDI" (capture) or "%s#%dRND" (output) of the card id and index,
// at most 255 characters.
std::u16string BFLockIdMake(const std::u16string& cardId, int cardIndex, bool capture);
// The name of a channel's claim: "Local\_BFLock_" + the lock identifier +
// "-Ch" + the channel index, the identifier escaped so that every character
// names the claim (a backslash would make the name a path the system
// refuses, and the claim would fail open): '%' is "%25", '\' is "%5C".
std::u16string BFLockName(const std::u16string& lockId, int channel);

// --- capture ------------------------------------------------------------------------

// The HANC decoder's channel mask of a channel count (0x4 for counts
// without one).
uint32_t BFHancChannelMask(int channels);
// The audio the capture delivers for a request: 48 kHz, the request's
// channels rounded up to a count the decoder's masks name (1, 2, 4 ... 16),
// 16 bits, or 32 bits (the decoder's other sample type) for any other valid
// depth; 4 channels, 48 kHz, 16 bits for a request without valid audio.
K_AUD_PROPS BFCaptureAudioFormat(const K_AUD_PROPS& requested);
// Timecode sources of "timecode_type": "auto" 0, "RP188 VITC" 1, "RP188
// LTC" 2, "SD VITC" 3, "External LTC" 4 (without case); -1 for others.
int BFTimecodeSourceIndex(const OLECHAR* text);
// The reported names: "auto", "RP188_VITC", "RP188_LTC", "SD_VITC",
// "External_LTC"; "Ignored" above 4.
const OLECHAR* BFTimecodeSourceName(int index);
// The timecode slot a frame uses: the named source (1-4), else the first
// non-zero slot (its index + 1); `*used` keeps its value when every slot
// is zero (the timecode is then 00:00:00:00: returns 0).
uint64_t BFTimecodeChoose(const uint64_t slots[4], int named, int* used);
// A BCD slot word as hours, minutes, seconds and frames.
K_TIMECODE BFTimecodeFromSlot(uint64_t slot);
// "<label> time code: HH:MM:SS:FF", the text "show_timecode" prints.
std::u16string BFTimecodeText(const char16_t* label, const K_TIMECODE& t);

// --- keying pictures -----------------------------------------------------------------

// The key of a fill+key pair in place: every BGRA pixel of `rows` rows of
// `width` pixels (`rowBytes` apart) becomes opaque grey of its opacity.
void BFKeyPicture(uint8_t* pixels, int width, int rows, int rowBytes);
// The fill in place: premultiplied BGRA pixels to straight colour (the
// framework's unpremultiply kernel; `bytes` of whole pixels).
void BFFillPicture(uint8_t* pixels, size_t bytes);

}  // namespace bf
