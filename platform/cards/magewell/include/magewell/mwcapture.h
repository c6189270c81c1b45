// The Magewell capture library (LibMWCapture, calls named MW...) as the
// Magewell plug-in uses it, over the simulated card core: the channels of
// the process rig's "magewell" cards, their input sources, signal status,
// notifications, captures into caller memory and 192-sample audio blocks.
// Only the calls, records and constants the plug-in needs; what the card
// does behind them is written down in docs/magewell.md.
//
// Records keep the layouts the plug-in reads members at (static_asserts
// below). Results: MW_SUCCEEDED (0), MW_FAILED, MW_INVALID_PARAMS; calls on
// an unknown or closed channel handle fail and change nothing.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

typedef void* HCHANNEL;
typedef ULONGLONG HNOTIFY;

enum MW_RESULT { MW_SUCCEEDED = 0, MW_FAILED = 1, MW_INVALID_PARAMS = 2 };

// Input source codes: the kind in bits 8 and up, the index of the input of
// that kind in the low byte.
inline constexpr DWORD kMwInputKindHdmi = 1;   // video and audio
inline constexpr DWORD kMwInputKindSdi = 4;    // video (audio: 2)
inline constexpr DWORD kMwAudioKindSdi = 2;
inline constexpr DWORD kMwAudioKindLineIn = 4;
inline constexpr DWORD MwInputCode(DWORD kind, DWORD index) { return (kind << 8) | (index & 0xFF); }

// Notify bits.
inline constexpr ULONGLONG kMwNotifyVideoFrameBuffered = 0x400;
inline constexpr ULONGLONG kMwNotifyAudioFrameBuffered = 0x1000;

// Signal states.
enum MWCAP_VIDEO_SIGNAL_STATE {
  MWCAP_VIDEO_SIGNAL_NONE = 0,
  MWCAP_VIDEO_SIGNAL_UNSUPPORTED = 1,
  MWCAP_VIDEO_SIGNAL_LOCKING = 2,
  MWCAP_VIDEO_SIGNAL_LOCKED = 3,
};

// Colour formats of a signal.
enum MWCAP_VIDEO_COLOR_FORMAT {
  MWCAP_VIDEO_COLOR_FORMAT_UNKNOWN = 0,
  MWCAP_VIDEO_COLOR_FORMAT_RGB = 1,
  MWCAP_VIDEO_COLOR_FORMAT_YUV601 = 2,
  MWCAP_VIDEO_COLOR_FORMAT_YUV709 = 3,
  MWCAP_VIDEO_COLOR_FORMAT_YUV2020 = 4,
};

// FOURCCs the capture writes.
inline constexpr DWORD kMwFourccUYVY = 0x59565955;  // 'UYVY'
inline constexpr DWORD kMwFourccBGRA = 0x41524742;  // 'BGRA'

#pragma pack(push, 1)
// Channel information (224 bytes).
struct MWCAP_CHANNEL_INFO {
  WORD wFamilyID;                // 0
  WORD wProductID;               // 2
  char szHardwareVersion[8];     // 4
  BYTE byFirmwareID;             // 12
  BYTE abyReserved[3];           // 13
  DWORD dwFirmwareVersion;       // 16
  DWORD dwDriverVersion;         // 20
  char szFamilyName[54];         // 24
  char szProductName[64];        // 78
  char szFirmwareName[16];       // 142
  char szBoardSerialNo[64];      // 158
  BYTE byBoardIndex;             // 222
  BYTE byChannelIndex;           // 223
};
#pragma pack(pop)
static_assert(sizeof(MWCAP_CHANNEL_INFO) == 224);
static_assert(offsetof(MWCAP_CHANNEL_INFO, wProductID) == 2);
static_assert(offsetof(MWCAP_CHANNEL_INFO, szProductName) == 78);
static_assert(offsetof(MWCAP_CHANNEL_INFO, byBoardIndex) == 222);
static_assert(offsetof(MWCAP_CHANNEL_INFO, byChannelIndex) == 223);

struct MWCAP_VIDEO_SIGNAL_STATUS {
  INT32 state;  // MWCAP_VIDEO_SIGNAL_STATE
  INT32 x, y;
  INT32 cx, cy;
  INT32 cxTotal, cyTotal;
  BOOL bInterlaced;
  DWORD dwFrameDuration;  // 100-ns units, rounded
  INT32 nAspectX, nAspectY;
  BOOL bSegmentedFrame;
  INT32 frameType;
  INT32 colorFormat;  // MWCAP_VIDEO_COLOR_FORMAT
  INT32 quantRange;
  INT32 satRange;
};

struct MWCAP_VIDEO_BUFFER_INFO {
  DWORD cMaxFrames;
  BYTE iNewestBuffering;
  BYTE iBufferingFieldIndex;
  BYTE iNewestBuffered;
  BYTE iBufferedFieldIndex;
  BYTE iNewestBufferedFullFrame;
  DWORD cBufferedFullFrames;
};

struct MWCAP_VIDEO_FRAME_INFO {
  INT32 state;  // 0 unused, 2 buffered
  BOOL bInterlaced;
  BOOL bSegmentedFrame;
  BOOL bTopFieldFirst;
  BOOL bTopFieldInverted;
  INT32 cx, cy;
  INT32 nAspectX, nAspectY;
  LONGLONG allFieldStartTimes[2];     // card clock, 100-ns units
  LONGLONG allFieldBufferedTimes[2];
};

struct MWCAP_INPUT_SPECIFIC_STATUS {
  BOOL bValid;
  DWORD dwVideoInputType;  // the kind of the selected video input
  BOOL bSignalPresent;
};

struct MWCAP_AUDIO_SIGNAL_STATUS {
  WORD wChannelValid;  // one bit per channel pair
  BOOL bLPCM;
  BYTE cBitsPerSample;
  DWORD dwSampleRate;
  BOOL bChannelStatusValid;
};

// One audio block: 192 sample frames of 8 channels, 32-bit samples
// left-justified; each frame holds the left samples of the four pairs, then
// their right samples.
inline constexpr int kMwAudioSamplesPerFrame = 192;
inline constexpr int kMwAudioChannels = 8;
struct MWCAP_AUDIO_CAPTURE_FRAME {
  DWORD cFrameCount;
  DWORD iFrame;
  DWORD dwSyncCode;
  DWORD dwReserved;
  LONGLONG llTimestamp;
  DWORD adwSamples[kMwAudioSamplesPerFrame * kMwAudioChannels];
};

// --- instance ------------------------------------------------------------------------------
// Every user brackets its use with one init and one exit; the channels are
// seen only while at least one instance lives.
BOOL MWCaptureInitInstance();
void MWCaptureExitInstance();
// The instances living now (the library's state, for inspection).
int MWCaptureInstanceCount();

// --- channels ------------------------------------------------------------------------------
// Scans the process rig's "magewell" cards again.
MW_RESULT MWRefreshDevice();
int MWGetChannelCount();
MW_RESULT MWGetChannelInfoByIndex(int index, MWCAP_CHANNEL_INFO* info);
// Null when no channel has these indexes.
HCHANNEL MWOpenChannel(int boardIndex, int channelIndex);
void MWCloseChannel(HCHANNEL channel);

// --- inputs --------------------------------------------------------------------------------
// `array` may be null (the count only); *count holds the room on entry.
MW_RESULT MWGetVideoInputSourceArray(HCHANNEL channel, DWORD* array, DWORD* count);
MW_RESULT MWGetVideoInputSource(HCHANNEL channel, DWORD* source);
MW_RESULT MWSetVideoInputSource(HCHANNEL channel, DWORD source);
MW_RESULT MWGetAudioInputSourceArray(HCHANNEL channel, DWORD* array, DWORD* count);
MW_RESULT MWGetAudioInputSource(HCHANNEL channel, DWORD* source);
MW_RESULT MWSetAudioInputSource(HCHANNEL channel, DWORD source);

// --- notifications -------------------------------------------------------------------------
// 0 on failure.
HNOTIFY MWRegisterNotify(HCHANNEL channel, HANDLE event, DWORD bits);
MW_RESULT MWUnregisterNotify(HCHANNEL channel, HNOTIFY notify);
// The bits set since the last read (cleared by the read).
MW_RESULT MWGetNotifyStatus(HCHANNEL channel, HNOTIFY notify, ULONGLONG* status);

// --- video -----------------------------------------------------------------------------------
// `captureDone` is set each time a capture into caller memory has finished.
MW_RESULT MWStartVideoCapture(HCHANNEL channel, HANDLE captureDone);
// Waits for a capture in progress, then stops.
MW_RESULT MWStopVideoCapture(HCHANNEL channel);
MW_RESULT MWGetVideoSignalStatus(HCHANNEL channel, MWCAP_VIDEO_SIGNAL_STATUS* status);
MW_RESULT MWGetVideoBufferInfo(HCHANNEL channel, MWCAP_VIDEO_BUFFER_INFO* info);
MW_RESULT MWGetVideoFrameInfo(HCHANNEL channel, BYTE frame, MWCAP_VIDEO_FRAME_INFO* info);
MW_RESULT MWGetInputSpecificStatus(HCHANNEL channel, MWCAP_INPUT_SPECIFIC_STATUS* status);
// Queues a capture of buffered frame `frame` into `destination` (FOURCC
// "UYVY" or "BGRA", rows of `pitch` bytes, bottom-up when asked) and
// returns; the library's thread writes the picture and then sets the
// capture-done event. The memory must stay until then.
MW_RESULT MWCaptureVideoFrameToVirtualAddress(HCHANNEL channel, int frame, LPBYTE destination, DWORD size, DWORD pitch,
                                              BOOLEAN bottomUp, ULONGLONG context, DWORD fourcc, int cx, int cy);

// --- audio -----------------------------------------------------------------------------------
MW_RESULT MWStartAudioCapture(HCHANNEL channel);
MW_RESULT MWStopAudioCapture(HCHANNEL channel);
MW_RESULT MWGetAudioSignalStatus(HCHANNEL channel, MWCAP_AUDIO_SIGNAL_STATUS* status);
// The oldest block waiting: MW_SUCCEEDED; MW_FAILED when none waits.
MW_RESULT MWCaptureAudioFrame(HCHANNEL channel, MWCAP_AUDIO_CAPTURE_FRAME* frame);
