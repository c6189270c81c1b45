// Shared enumerations and records of the type library.
//
// Every record here crosses module boundaries by pointer and is copied by
// value inside the modules, so its layout is fixed to the byte (x86-64,
// natural alignment, little-endian); each size and the offsets that other
// modules rely on are checked below. Enumerations are 32 bits wide.
#pragma once

#include <cstddef>

#include <oaidl.h>
#include <wtypes.h>

// Bit-set enumerations: combining values keeps the enumeration type, so a
// flags field can be updated in place (flags = (flags & ~0x31) | eKFF_Break).
#define CALDRE_TYPELIB_FLAGS(E)                                                               \
  constexpr E operator|(E a, E b) { return static_cast<E>(static_cast<INT32>(a) | static_cast<INT32>(b)); } \
  constexpr E operator&(E a, E b) { return static_cast<E>(static_cast<INT32>(a) & static_cast<INT32>(b)); } \
  constexpr E operator^(E a, E b) { return static_cast<E>(static_cast<INT32>(a) ^ static_cast<INT32>(b)); } \
  constexpr E operator|(E a, INT32 b) { return static_cast<E>(static_cast<INT32>(a) | b); }                \
  constexpr E operator&(E a, INT32 b) { return static_cast<E>(static_cast<INT32>(a) & b); }                \
  constexpr E operator|(INT32 a, E b) { return static_cast<E>(a | static_cast<INT32>(b)); }                \
  constexpr E operator&(INT32 a, E b) { return static_cast<E>(a & static_cast<INT32>(b)); }                \
  constexpr E operator~(E a) { return static_cast<E>(~static_cast<INT32>(a)); }                            \
  constexpr E& operator|=(E& a, E b) { return a = a | b; }                                                 \
  constexpr E& operator&=(E& a, E b) { return a = a & b; }                                                 \
  constexpr E& operator^=(E& a, E b) { return a = a ^ b; }                                                 \
  constexpr E& operator|=(E& a, INT32 b) { return a = a | b; }                                             \
  constexpr E& operator&=(E& a, INT32 b) { return a = a & b; }

// ---------------------------------------------------------------------------
// Object state and object-level enumerations
// ---------------------------------------------------------------------------

// State of a framework object.
enum eKState : INT32 {
  eKS_Error = -1,
  eKS_Closed = 0,
  eKS_Stopped = 1,
  eKS_Paused = 2,
  eKS_Running = 3,
  eKS_Break = 4,
};

// Format slot of IKFormat: the input side, the conversion target, the
// override, and the resulting output.
enum eKFormatType : INT32 {
  eKFT_Input = 0,
  eKFT_Convert = 1,
  eKFT_Override = 2,
  eKFT_Output = 3,
};

// Kind of schema information asked of an attribute.
enum eKInfoType : INT32 {
  eKIT_Help = 0,
  eKIT_Type = 1,
  eKIT_Default = 2,
  eKIT_Values = 3,
  eKIT_Min = 4,
  eKIT_Max = 5,
  eKIT_Dynamic = 6,
};

// How a list of attributes is merged into a node.
enum eKUpdateType : INT32 {
  eKUT_AddNew = 0,      // add missing attributes only
  eKUT_Update = 1,      // also replace existing values
  eKUT_ClearDest = 2,   // clear the target first
};

// Start time of a playlist item or break.
enum eKStartType : INT32 {
  eKST_Off = 0,
  eKST_Auto = 1,
  eKST_Specified = 2,
};

// Kind of a playlist item.
enum eKItemType : INT32 {
  eKPIT_File = 0,
  eKPIT_Live = 1,
  eKPIT_Playlist = 2,
  eKPIT_Command = 3,
};

// Mode of an audio track.
enum eKAudioTrackMode : INT32 {
  eKAT_Disabled = 0,
  eKAT_Enabled = 1,
  eKAT_Exclusive = 2,
  eKAT_Mix_Exclusive = 3,
  eKAT_Enabled_AddTo = 4,
  eKAT_Disabled_AddTo = 5,
};

// Mouse cursor over a preview window (the system cursor identifiers).
enum eKCursorType : INT32 {
  eKCT_NOCURSOR = 0,
  eKCT_ARROW = 32512,
};

// ---------------------------------------------------------------------------
// Video format
// ---------------------------------------------------------------------------

// Pixel format: a FOURCC read as a little-endian 32-bit integer, or for RGB
// the first 32 bits of the DirectShow media subtype. The ePX_ values are the
// framework's own planar and GPU layouts (bit 28 and up set); they never
// collide with a FOURCC of printable characters.
enum eKXCC : UINT32 {
  eKXCC_Default = 0,
  eKXCC_r210 = 0x30313272,
  eKXCC_v210 = 0x30313276,
  eKXCC_I420 = 0x30323449,
  eKXCC_YV12 = 0x32315659,
  eKXCC_NV12 = 0x3231564E,
  eKXCC_Y422 = 0x32323459,
  eKXCC_Y444 = 0x34343459,
  eKXCC_YUY2 = 0x32595559,
  eKXCC_UYVY = 0x59565955,
  eKXCC_HDYC = 0x43594448,
  eKXCC_YVYU = 0x55595659,
  eKXCC_IYU2 = 0x32555949,
  eKXCC_YVU9 = 0x39555659,
  eKXCC_ARGB32 = 0x773C9AC0,
  eKXCC_RGB32 = 0xE436EB7E,
  eKXCC_RGB24 = 0xE436EB7D,
  eKXCC_RGB8 = 0xE436EB7A,
  eKXCC_RGB565 = 0xE436EB7B,
  eKXCC_RGB555 = 0xE436EB7C,
  eKXCC_MJPG = 0x47504A4D,

  // Planar layouts of the image library: bits 12-15 the layout (1 one
  // channel, 3 planar 4:2:0, 5 planar 4:2:2, 8 four channels), bits 24-27 the
  // sample depth beyond 8 bits (1 ten, 4 sixteen, 8 thirty-two bits).
  ePX_YUV8_420_PLANE = 0xF0003000,
  ePX_YUV8_422_PLANE = 0xF0005000,
  ePX_YUV10_422_PLANE = 0xF1005000,
  ePX_1Channel8bit = 0xF0001000,
  ePX_1Channel16bit = 0xF4001000,
  ePX_1Channel32bit = 0xF8001000,
  ePX_BGRA32_FULL = 0xF0008000,
  ePX_RGBA64_FULL = 0xF4008000,
  ePX_RGBA128_FULL = 0xF8008000,
  // Colour space flags combined with a planar layout (bits 20-23).
  ePX_BT601 = 0xF0100000,
  ePX_BT709 = 0xF0200000,
  ePX_BT2020 = 0xF0400000,
};

// Pixel format of a clone; 0 keeps the source frame's format.
enum eKFrameCloneFormat : UINT32 {
  eKFCC_Default = 0,
};

// Standard video formats. The low 8 bits index the standard format table
// (0 to 94); 3D variants add 0x200 (side by side), 0x400 (top and bottom)
// and 0x1000 (full resolution) to the index of their 2D format.
enum eKVideoFormat : INT32 {
  eKVF_Custom = 0,
  eKVF_NTSC = 1,
  eKVF_NTSC_2398 = 2,
  eKVF_NTSC_16x9 = 3,
  eKVF_PAL = 4,
  eKVF_PAL_16x9 = 5,
  eKVF_HD720_50p = 6,
  eKVF_HD720_5994p = 7,
  eKVF_HD720_60p = 8,
  eKVF_HD1080_2398p = 9,
  eKVF_HD1080_24p = 10,
  eKVF_HD1080_25p = 11,
  eKVF_HD1080_2997p = 12,
  eKVF_HD1080_30p = 13,
  eKVF_HD1080_50i = 14,
  eKVF_HD1080_5994i = 15,
  eKVF_HD1080_60i = 16,
  eKVF_HD1080_50p = 17,
  eKVF_HD1080_5994p = 18,
  eKVF_HD1080_60p = 19,
  eKVF_HD1080_9590p = 20,
  eKVF_HD1080_96p = 21,
  eKVF_HD1080_100p = 22,
  eKVF_HD1080_11988p = 23,
  eKVF_HD1080_120p = 24,
  eKVF_2K_DCI_2398p = 25,
  eKVF_2K_DCI_24p = 26,
  eKVF_2K_DCI_25p = 27,
  eKVF_2K_DCI_2997p = 28,
  eKVF_2K_DCI_30p = 29,
  eKVF_2K_DCI_4795p = 30,
  eKVF_2K_DCI_48p = 31,
  eKVF_2K_DCI_50p = 32,
  eKVF_2K_DCI_5994p = 33,
  eKVF_2K_DCI_60p = 34,
  eKVF_2K_DCI_9590p = 35,
  eKVF_2K_DCI_96p = 36,
  eKVF_2K_DCI_100p = 37,
  eKVF_2K_DCI_11988p = 38,
  eKVF_2K_DCI_120p = 39,
  eKVF_2K_2398p = 40,
  eKVF_2K_24p = 41,
  eKVF_2K_25p = 42,
  eKVF_4K_UHD_50i = 43,
  eKVF_4K_UHD_5994i = 44,
  eKVF_4K_UHD_60i = 45,
  eKVF_4K_UHD_2398p = 46,
  eKVF_4K_UHD_24p = 47,
  eKVF_4K_UHD_25p = 48,
  eKVF_4K_UHD_2997p = 49,
  eKVF_4K_UHD_30p = 50,
  eKVF_4K_DCI_2398p = 51,
  eKVF_4K_DCI_24p = 52,
  eKVF_4K_DCI_25p = 53,
  eKVF_4K_DCI_2997p = 54,
  eKVF_4K_DCI_30p = 55,
  eKVF_4K_DCI_4795p = 56,
  eKVF_4K_DCI_48p = 57,
  eKVF_4K_UHD_50p = 58,
  eKVF_4K_UHD_5994p = 59,
  eKVF_4K_UHD_60p = 60,
  eKVF_4K_UHD_9590p = 61,
  eKVF_4K_UHD_96p = 62,
  eKVF_4K_UHD_100p = 63,
  eKVF_4K_UHD_11988p = 64,
  eKVF_4K_UHD_120p = 65,
  eKVF_4K_DCI_50p = 66,
  eKVF_4K_DCI_5994p = 67,
  eKVF_4K_DCI_60p = 68,
  eKVF_4K_DCI_9590p = 69,
  eKVF_4K_DCI_96p = 70,
  eKVF_4K_DCI_100p = 71,
  eKVF_4K_DCI_11988p = 72,
  eKVF_4K_DCI_120p = 73,
  eKVF_8K_UHD_2398p = 74,
  eKVF_8K_UHD_24p = 75,
  eKVF_8K_UHD_25p = 76,
  eKVF_8K_UHD_2997p = 77,
  eKVF_8K_UHD_30p = 78,
  eKVF_8K_UHD_4795p = 79,
  eKVF_8K_UHD_48p = 80,
  eKVF_8K_UHD_50p = 81,
  eKVF_8K_UHD_5994p = 82,
  eKVF_8K_UHD_60p = 83,
  eKVF_8K_DCI_2398p = 84,
  eKVF_8K_DCI_24p = 85,
  eKVF_8K_DCI_25p = 86,
  eKVF_8K_DCI_2997p = 87,
  eKVF_8K_DCI_30p = 88,
  eKVF_8K_DCI_4795p = 89,
  eKVF_8K_DCI_48p = 90,
  eKVF_8K_DCI_50p = 91,
  eKVF_8K_DCI_5994p = 92,
  eKVF_8K_DCI_60p = 93,
  eKVF_Disabled = 94,
  eKVF_3D_SbS_1080_25p = 0x200 + 11,
  eKVF_3D_SbS_1080_50i = 0x200 + 14,
  eKVF_3D_Full_SbS_1080_50i = 0x1000 + 0x200 + 14,
};
CALDRE_TYPELIB_FLAGS(eKVideoFormat)

// Field order of a picture.
enum eKInterlace : INT32 {
  eKI_Default = 0,
  eKI_Field1First = 1,
  eKI_Field2First = 2,
  eKI_Progressive = 3,
  eKI_Inverse = 4,
  eKI_OneField = 5,
  eKI_DeinterlaceF1 = 256,
  eKI_DeinterlaceF2 = 512,
};
CALDRE_TYPELIB_FLAGS(eKInterlace)

// How a picture is fitted into another size.
enum eKScaleType : INT32 {
  eKST_Default = 0,
  eKST_IgnoreAR = 1,
  eKST_LetterBox = 2,
  eKST_Crop = 3,
  eKST_NoScale = 4,
};

// Where a picture lives: 0 in system memory; otherwise a GPU texture whose
// DXGI format number is held in the low 12 bits.
enum eGPUTextureFormat : INT32 {
  eGTF_GPU_R10G10B10A2 = 24,
  eGTF_GPU_R8 = 61,
  eGTF_GPU_BGRA32 = 87,
  eGTF_GPU_NV12 = 103,
  eGTF_GPU_YUY2 = 107,
  eGTF_GPU_FormatMask = 0xFFF,
  eGTF_GPU_SeparateFields = 0x2000,   // one texture per field
};
CALDRE_TYPELIB_FLAGS(eGPUTextureFormat)

// ---------------------------------------------------------------------------
// Frame time, timecode and frame flags
// ---------------------------------------------------------------------------

// Flags of a frame's time.
enum eKFrameFlags : INT32 {
  eKFF_Break = 0x1,           // discontinuity: the time line restarts here
  eKFF_Last = 0x2,            // last frame of a clip
  eKFF_Dup = 0x11,            // duplicate (includes the break bit)
  eKFF_Pause = 0x21,          // pause frame (includes the break bit)
  eKFF_Last_Pause = 0x23,
  eKFF_AddedFrame = 0x40,     // repeated by the frame path
  eKFF_SkippedFrame = 0x80,   // follows a gap
  eKFF_Live = 0x100,
  eKFF_Live_Break = 0x101,
  eKFF_Net = 0x200,
  eKFF_Reverse = 0x1000,      // played backwards
};
CALDRE_TYPELIB_FLAGS(eKFrameFlags)

// Flags of a timecode. A negative flags word marks a missing timecode.
enum eKTimecodeFlags : INT32 {
  eKTCF_DropFrame = 0x1,
  eKTCF_Rate_24 = 0x10,
  eKTCF_Rate_25 = 0x20,
  eKTCF_Rate_30 = 0x40,
  eKTCF_Rate_30_DF = 0x41,
  eKTCF_Progressive_Even_Frame = 0x100,   // one frame of a pair at double rate
  eKTCF_Progressive_Odd_Frame = 0x200,    // with 0x100: the second of the pair
  eKTCF_Rate_50 = 0x120,
  eKTCF_Rate_60 = 0x140,
  eKTCF_Rate_60_DF = 0x141,
  eKTCF_Rate_50_Odd = 0x220,
  eKTCF_Rate_60_Odd = 0x240,
  eKTCF_Rate_60_DF_Odd = 0x241,
  eKTCF_Rate = 0xFF0,          // mask of the rate and field bits
  eKTCF_FieldNumber = 0xF00,   // mask of the field or frame-in-pair number
  eKTCF_SrcTC = 0x1000,        // read from the source
  eKTCF_UserTC = 0x2000,       // set by the user
  eKTCF_Invalid = INT32(0x80000000),
};
CALDRE_TYPELIB_FLAGS(eKTimecodeFlags)

// What a frame clone takes over from its source.
enum eKFrameClone : INT32 {
  eKFC_Props = 0,                     // format, time and named items only
  eKFC_Video = 0x1,                   // a copy of the picture
  eKFC_VideoRef = 0x2,                // the picture by reference
  eKFC_Audio = 0x10,
  eKFC_VideoRef_Audio = 0x12,
  eKFC_Data = 0x100,
  eKFC_Obj = 0x200,
  eKFC_Full = 0x311,                  // picture copy, audio, data, objects
  eKFC_Reference = 0x312,             // picture by reference, audio, data, objects
  eKFC_ForceCPU = 0x1000,
  eKFC_ForceGPU = 0x2000,
  eKFC_VideoRef_ForceCPU = 0x1002,
  eKFC_VideoRef_ForceGPU = 0x2002,
  eKFC_Full_ForceCPU = 0x1311,
  eKFC_Reference_ForceGPU = 0x2312,
  eKFC_BottomTop_ARGB = 0x10000,      // RGB picture stored bottom-up
};
CALDRE_TYPELIB_FLAGS(eKFrameClone)

// Flags of a frame's ancillary data.
enum eKANCFlags : INT32 {
  eKAF_AL_Valid = 0x2,   // the loudness records are valid
};
CALDRE_TYPELIB_FLAGS(eKANCFlags)

// Flags of a pull from a source.
enum eFrameGetFlags : INT32 {
  eFGT_Remove = -1,           // remove the reader
  eFGT_Sync = 0x1,            // synchronous reader
  eFGT_FlushBuffers = 0x20,   // take the newest frame and drop the rest
  eFGT_GetEvents = 0x40,      // also hand out data-only frames
};
CALDRE_TYPELIB_FLAGS(eFrameGetFlags)

// ---------------------------------------------------------------------------
// Frame drawing, locking, buffers and packets
// ---------------------------------------------------------------------------

// Unit of a KX_RECT.
enum eKXRectType : INT32 {
  eKXRT_Absolute = 0,   // pixels
  eKXRT_Relative = 1,   // fractions of the picture (0.0 to 1.0)
  eKXRT_Fixed20 = 2,    // a 20 by 20 grid over the picture
};

// Placement of text drawn into a picture.
enum eKXTextFlags : INT32 {
  eKXTF_TopLeft = 0,
  eKXTF_TopCenter = 1,
  eKXTF_BottomCenter = 2,
};

// How an overlay frame is blended.
enum eKXOverlayFlags : INT32 {
  eKXOF_NoScale = 0,
};
CALDRE_TYPELIB_FLAGS(eKXOverlayFlags)

// Access asked when a GPU picture is locked for the processor.
enum eKXLockType : INT32 {
  eKXLT_Read = 1,
  eKXLT_Write = 2,
  eKXLT_Read_Write = 3,
};

// How a buffer is brought into this process.
enum eKXTransferFlags : INT32 {
  eKXTF_CopyLocal = 0x1,       // always copy the data
  eKXTF_SideDataCopy = 0x10,   // copy the named items too
};
CALDRE_TYPELIB_FLAGS(eKXTransferFlags)

// Media type of an elementary stream.
enum eKXMediaType : INT32 {
  eKXMT_Empty = 0,
  eKXMT_Video = 1,
  eKXMT_Audio = 2,
  eKXMT_Subtitles = 4,
  eKXMT_Data = 8,
};

// Flags of a compressed packet.
enum eKXPacketFlags : INT32 {
  eKXPF_KeyFrame = 0x1,
};
CALDRE_TYPELIB_FLAGS(eKXPacketFlags)

// ---------------------------------------------------------------------------
// Browser input (the HTML overlay's control interface)
// ---------------------------------------------------------------------------

enum eKXBrowserCommand : INT32 {
  eKXBC_Reload = 0,
  eKXBC_GoForward = 1,
  eKXBC_GoBack = 2,
  eKXBC_StopLoad = 3,
};

enum eKXMouseButtons : INT32 {
  eKXMB_None = -1,
  eKXMB_Left = 0,
  eKXMB_Right = 1,
  eKXMB_Middle = 2,
};

// The values of the browser runtime's key event types.
enum eKXKeyEventType : INT32 {
  eKXKT_RawKeyDown = 0,
  eKXKT_KeyDown = 1,
  eKXKT_KeyUp = 2,
  eKXKT_Char = 3,
};

// Modifier and button state; the values of the browser runtime's event flags.
enum eKXEventsFlags : INT32 {
  eKXEF_CAPS_LOCK_ON = 1,
  eKXEF_SHIFT_DOWN = 2,
  eKXEF_CONTROL_DOWN = 4,
  eKXEF_ALT_DOWN = 8,
  eKXEF_LEFT_MOUSE_BUTTON = 16,
  eKXEF_MIDDLE_MOUSE_BUTTON = 32,
  eKXEF_RIGHT_MOUSE_BUTTON = 64,
  eKXEF_COMMAND_DOWN = 128,
  eKXEF_NUM_LOCK_ON = 256,
  eKXEF_IS_KEY_PAD = 512,
  eKXEF_IS_LEFT = 1024,
  eKXEF_IS_RIGHT = 2048,
};
CALDRE_TYPELIB_FLAGS(eKXEventsFlags)

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Video format of a frame, sender, receiver or device.
typedef struct K_VID_PROPS {
  eKVideoFormat eVideoFormat;   // standard format, 0 custom, eKVF_Disabled: no video
  eKXCC fccType;                // pixel format, 0 not set
  INT32 nWidth;
  INT32 nHeight;                // negative: rows top-down (RGB); +1/-1 in a request: orientation only
  INT32 nRowBytes;              // 0 not set
  eKInterlace eInterlace;
  SHORT nAspectX;               // display aspect, 0 not set
  SHORT nAspectY;
  double dblRate;               // frames per second
  eKScaleType eScaleType;
  eGPUTextureFormat eGPUFlags;  // 0: system memory
} K_VID_PROPS;

// Audio format. A negative channel count switches audio off.
typedef struct K_AUD_PROPS {
  INT32 nChannels;
  INT32 nSamplesPerSec;
  INT32 nBitsPerSample;   // 16, 20, 24, 32; -32 for 32-bit float samples
  INT32 nTrackSplitBits;  // bit mask that splits the channels into tracks
} K_AUD_PROPS;

// Loudness meters after EBU R128.
typedef struct LUFS_METERS {
  float fM;          // momentary
  float fS;          // short-term
  float fI;          // integrated
  float fLRA;        // loudness range
  float fLRALow;
  float fLRAHigh;
  float fMaxTPL;     // highest true peak
  float arrTPL[32];  // true peak per channel
  float arrReserved[121];
} LUFS_METERS;

// Levels of a frame's audio, one entry per channel.
typedef struct K_AUDIO_LOUDNESS {
  float arrVUMeter[32];
  float arrVUPeaks[32];
  float arrRMS[32];
  LUFS_METERS lufs;
  INT32 nValidChannels;
  INT32 nValidTracks;
  INT32 nTracksSplitBit;
} K_AUDIO_LOUDNESS;

// Ancillary data of a frame: its audio levels before and after processing.
typedef struct K_ANC_DATA {
  eKANCFlags eFlags;
  K_AUDIO_LOUDNESS audOriginal;
  K_AUDIO_LOUDNESS audOutput;
} K_ANC_DATA;

// The complete format of a frame.
typedef struct K_AV_PROPS {
  K_VID_PROPS vidProps;
  K_AUD_PROPS audProps;
  K_ANC_DATA ancData;
  INT32 bLocked;
} K_AV_PROPS;

// Levels of one audio track, one entry per channel.
typedef struct K_AUDIO_TRACK_LOUDNESS {
  float arrVUMeter[32];
  float arrVUPeaks[32];
  float arrRMS[32];
  INT32 nValidChannels;
  float arrEBUMode_M[32];
  float arrEBUMode_S[32];
  float arrEBUMode_I[32];
  float arrPeaks_QPPM[32];
  float arrPeaks_TPL[32];
} K_AUDIO_TRACK_LOUDNESS;

typedef struct K_TIMECODE {
  INT32 nHours;
  INT32 nMinutes;
  INT32 nSeconds;
  INT32 nFrames;
  eKTimecodeFlags eTCFlags;
  INT32 nExtraCounter;   // running frame number, or user bits with 0x4000 in the flags
} K_TIMECODE;

// Time of a frame, in 100-ns units.
typedef struct K_TIME {
  LONGLONG rtStartTime;
  LONGLONG rtEndTime;
  K_TIMECODE tcFrame;
  eKFrameFlags eFFlags;
} K_TIME;

// Calendar time of a playlist item.
typedef struct K_DATETIME {
  INT32 nYear;
  INT32 nMonth;
  INT32 nDay;   // 0: no date
  INT32 nHour;
  INT32 nMinute;
  INT32 nSecond;
  INT32 nMilliseconds;
} K_DATETIME;

// The planes of a picture. A negative row step marks a plane stored
// bottom-up.
typedef struct KX_VID_PTR {
  LONGLONG lpVideoPlanes[4];   // plane addresses
  SIZE szVideoPlanes[4];       // plane sizes in samples and rows
  INT32 cbVideoRowBytes[4];
} KX_VID_PTR;

// Everything of a frame at once. Addresses are 64-bit values.
typedef struct KX_FRAME_INFO {
  LONGLONG llVideoID;     // identity of the picture; equal for clones that share it
  K_TIME mTime;
  K_AV_PROPS avProps;
  INT32 cbAudio;
  INT32 cbVideo;
  LONGLONG lpVideo;
  LONGLONG lpAudio;
  INT32 lAudioSamples;
  DWORD dwProcessID;      // the process that made the frame
  INT32 nDataCount;       // named data items
  INT32 nObjCount;        // named objects
  INT32 nStrCount;        // named strings
} KX_FRAME_INFO;

// A rectangle on a picture in the unit that eRectType names.
typedef struct KX_RECT {
  double dblPosX;
  double dblPosY;
  double dblWidth;
  double dblHeight;
  eKXRectType eRectType;
} KX_RECT;

// Description of an elementary stream of compressed packets.
typedef struct K_STREAM_INFO {
  eKXMediaType eMediaType;
  INT32 nStreamIndex;
  BSTR bsCodecNameOrTag;
  INT32 cbCodecData;           // codec extra data
  INT32 nReserved0;
  LONGLONG lpCodecData;
  struct {
    INT32 num;
    INT32 den;
  } raTimeBase;                // unit of the packet times, seconds
  INT32 nBitsPerCodedSample;
  INT32 nBitrate;
  // video
  INT32 nWidth;
  INT32 nHeight;
  double dblRate;
  INT32 nAspectX;
  INT32 nAspectY;
  // audio
  INT32 nChannels;
  INT32 nSampleRate;
  INT32 nBlockAlign;
  INT32 nReserved1;
} K_STREAM_INFO;

// One compressed packet. Times are in the stream's time base; the unset
// value is 0x8000000000000000.
typedef struct K_PACKET_INFO {
  INT32 nStreamIndex;
  eKXPacketFlags eFlags;
  LONGLONG rtSegmentStart;   // 100-ns units
  LONGLONG llPts;
  LONGLONG llDts;
  LONGLONG llDuration;
  LONGLONG llFilePos;
  LONGLONG lpPacketData;
  INT32 cbPacketData;
  INT32 nIndexInSegment;
  INT32 nOrderInSegment;
  INT32 nKeyDistance;
  INT32 nReserved[6];
} K_PACKET_INFO;

// Mouse input for a page.
typedef struct KX_MOUSE_EVENT {
  INT32 bAbsolutePos;   // non-zero: view pixels; zero: 0.0 to 1.0 of the visible view
  eKXEventsFlags eFlags;
  double dblPosX;
  double dblPosY;
} KX_MOUSE_EVENT;

// Key input for a page.
typedef struct KX_KEY_EVENT {
  eKXKeyEventType eType;
  eKXEventsFlags eFlags;
  INT32 windows_key_code;
  INT32 native_key_code;
  INT32 is_system_key;
  INT32 character;
  INT32 unmodified_character;
  INT32 focus_on_editable_field;
} KX_KEY_EVENT;

// ---------------------------------------------------------------------------
// Layout checks
// ---------------------------------------------------------------------------

static_assert(sizeof(eKState) == 4 && sizeof(eKXCC) == 4 && sizeof(eKVideoFormat) == 4);
static_assert(sizeof(eKFrameFlags) == 4 && sizeof(eKTimecodeFlags) == 4 && sizeof(eGPUTextureFormat) == 4);

static_assert(sizeof(K_VID_PROPS) == 48);
static_assert(offsetof(K_VID_PROPS, eVideoFormat) == 0);
static_assert(offsetof(K_VID_PROPS, fccType) == 4);
static_assert(offsetof(K_VID_PROPS, nWidth) == 8);
static_assert(offsetof(K_VID_PROPS, nHeight) == 12);
static_assert(offsetof(K_VID_PROPS, nRowBytes) == 16);
static_assert(offsetof(K_VID_PROPS, eInterlace) == 20);
static_assert(offsetof(K_VID_PROPS, nAspectX) == 24);
static_assert(offsetof(K_VID_PROPS, nAspectY) == 26);
static_assert(offsetof(K_VID_PROPS, dblRate) == 32);
static_assert(offsetof(K_VID_PROPS, eScaleType) == 40);
static_assert(offsetof(K_VID_PROPS, eGPUFlags) == 44);

static_assert(sizeof(K_AUD_PROPS) == 16);
static_assert(offsetof(K_AUD_PROPS, nSamplesPerSec) == 4);
static_assert(offsetof(K_AUD_PROPS, nBitsPerSample) == 8);
static_assert(offsetof(K_AUD_PROPS, nTrackSplitBits) == 12);

static_assert(sizeof(LUFS_METERS) == 640);
static_assert(offsetof(LUFS_METERS, fMaxTPL) == 24);
static_assert(offsetof(LUFS_METERS, arrTPL) == 28);
static_assert(offsetof(LUFS_METERS, arrReserved) == 156);

static_assert(sizeof(K_AUDIO_LOUDNESS) == 1036);
static_assert(offsetof(K_AUDIO_LOUDNESS, arrVUPeaks) == 128);
static_assert(offsetof(K_AUDIO_LOUDNESS, arrRMS) == 256);
static_assert(offsetof(K_AUDIO_LOUDNESS, lufs) == 384);
static_assert(offsetof(K_AUDIO_LOUDNESS, nValidChannels) == 1024);
static_assert(offsetof(K_AUDIO_LOUDNESS, nValidTracks) == 1028);
static_assert(offsetof(K_AUDIO_LOUDNESS, nTracksSplitBit) == 1032);

static_assert(sizeof(K_ANC_DATA) == 2076);
static_assert(offsetof(K_ANC_DATA, audOriginal) == 4);
static_assert(offsetof(K_ANC_DATA, audOutput) == 1040);

static_assert(sizeof(K_AV_PROPS) == 2144);
static_assert(offsetof(K_AV_PROPS, audProps) == 48);
static_assert(offsetof(K_AV_PROPS, ancData) == 64);
static_assert(offsetof(K_AV_PROPS, bLocked) == 2140);

static_assert(sizeof(K_TIMECODE) == 24);
static_assert(offsetof(K_TIMECODE, eTCFlags) == 16);
static_assert(offsetof(K_TIMECODE, nExtraCounter) == 20);

static_assert(sizeof(K_TIME) == 48);
static_assert(offsetof(K_TIME, rtEndTime) == 8);
static_assert(offsetof(K_TIME, tcFrame) == 16);
static_assert(offsetof(K_TIME, eFFlags) == 40);

static_assert(sizeof(K_DATETIME) == 28);

static_assert(sizeof(KX_VID_PTR) == 80);
static_assert(offsetof(KX_VID_PTR, szVideoPlanes) == 32);
static_assert(offsetof(KX_VID_PTR, cbVideoRowBytes) == 64);

static_assert(sizeof(KX_RECT) == 40);
static_assert(offsetof(KX_RECT, eRectType) == 32);

static_assert(sizeof(K_PACKET_INFO) == 96);
static_assert(offsetof(K_PACKET_INFO, lpPacketData) == 48);

// Records whose layout is ours alone; pinned so that it never drifts.
static_assert(sizeof(KX_FRAME_INFO) == 2248);
static_assert(offsetof(KX_FRAME_INFO, mTime) == 8);
static_assert(offsetof(KX_FRAME_INFO, avProps) == 56);
static_assert(sizeof(K_STREAM_INFO) == 88);
static_assert(sizeof(K_AUDIO_TRACK_LOUDNESS) == 1028);

static_assert(sizeof(KX_MOUSE_EVENT) == 24);
static_assert(offsetof(KX_MOUSE_EVENT, eFlags) == 4);
static_assert(offsetof(KX_MOUSE_EVENT, dblPosX) == 8);
static_assert(offsetof(KX_MOUSE_EVENT, dblPosY) == 16);

static_assert(sizeof(KX_KEY_EVENT) == 32);
static_assert(offsetof(KX_KEY_EVENT, focus_on_editable_field) == 28);
