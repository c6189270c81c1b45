// The Yuan capture library (QCAP, calls named QCAP_...) as the Yuan plug-in
// uses it, over the simulated card core and the FFmpeg layer: the process
// rig's "yuan" cards as devices with their inputs, custom properties and
// picture settings in the card's bag, previews and signal callbacks from
// the library's thread, and a file player that decodes a rig "file" source
// or a real media file (platform/ffmpeg) and hands its pictures (YV12) and
// sound (16-bit) to callbacks. Only the calls, records and constants the
// plug-in needs; what the library does behind them is in docs/yuan.md.
//
// Buffers handed to callbacks are valid during the call only: the library
// poisons them once the callback returns. Calls on an unknown or destroyed
// handle fail with QCAP_RS_ERROR_INVALID_DEVICE and change nothing.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

typedef ULONG QRESULT;
typedef ULONG QRETURN;

enum : QRESULT {
  QCAP_RS_SUCCESSFUL = 0,
  QCAP_RS_ERROR_GENERAL = 1,
  QCAP_RS_ERROR_OUT_OF_MEMORY = 2,
  QCAP_RS_ERROR_OUT_OF_RESOURCE = 3,  // the device is in use
  QCAP_RS_ERROR_INVALID_DEVICE = 4,
  QCAP_RS_ERROR_INVALID_PARAMETER = 5,
  QCAP_RS_ERROR_NON_SUPPORT = 6,
  QCAP_RS_ERROR_FILE_NOT_FOUND = 7,   // no such file
  QCAP_RS_ERROR_ACCESS_DENIED = 8,    // not a regular file, or a format that reaches beyond the file
  QCAP_RS_ERROR_UNKNOWN_FORMAT = 9,   // nothing the decoders read
};

// Colour spaces (FOURCC values).
inline constexpr ULONG QCAP_COLORSPACE_TYPE_YUY2 = 0x32595559;  // 'YUY2'
inline constexpr ULONG QCAP_COLORSPACE_TYPE_UYVY = 0x59565955;  // 'UYVY'
inline constexpr ULONG QCAP_COLORSPACE_TYPE_YV12 = 0x32315659;  // 'YV12'

// Device types of the enumeration.
inline constexpr USHORT kQcapTypeSC0710 = 0x710;
inline constexpr USHORT kQcapTypeMZ0380 = 0x380;

// One entry of the device enumeration (8 bytes, the type at byte 4).
#pragma pack(push, 1)
struct QCAP_DEVICE_ENTRY {
  ULONG nIndex;    // 0
  USHORT nType;    // 4
  USHORT nReserved;
};
#pragma pack(pop)
static_assert(sizeof(QCAP_DEVICE_ENTRY) == 8);
static_assert(offsetof(QCAP_DEVICE_ENTRY, nType) == 4);

// --- callbacks ------------------------------------------------------------------------------
typedef QRETURN (*PF_FORMAT_CHANGED_CALLBACK)(PVOID pDevice, ULONG nVideoInput, ULONG nAudioInput, ULONG nVideoWidth,
                                              ULONG nVideoHeight, BOOL bVideoIsInterleaved, double dVideoFrameRate,
                                              ULONG nAudioChannels, ULONG nAudioBitsPerSample,
                                              ULONG nAudioSampleFrequency, PVOID pUserData);
typedef QRETURN (*PF_NO_SIGNAL_DETECTED_CALLBACK)(PVOID pDevice, ULONG nVideoInput, ULONG nAudioInput, PVOID pUserData);
typedef QRETURN (*PF_SIGNAL_REMOVED_CALLBACK)(PVOID pDevice, ULONG nVideoInput, ULONG nAudioInput, PVOID pUserData);
typedef QRETURN (*PF_VIDEO_PREVIEW_CALLBACK)(PVOID pDevice, double dSampleTime, BYTE* pFrameBuffer, ULONG nFrameBufferLen,
                                             PVOID pUserData);
typedef QRETURN (*PF_AUDIO_PREVIEW_CALLBACK)(PVOID pDevice, double dSampleTime, BYTE* pFrameBuffer, ULONG nFrameBufferLen,
                                             PVOID pUserData);
typedef QRETURN (*PF_VIDEO_DECODER_FILE_CALLBACK)(PVOID pFile, double dSampleTime, BYTE* pFrameBuffer,
                                                  ULONG nFrameBufferLen, PVOID pUserData);
typedef QRETURN (*PF_AUDIO_DECODER_FILE_CALLBACK)(PVOID pFile, double dSampleTime, BYTE* pFrameBuffer,
                                                  ULONG nFrameBufferLen, PVOID pUserData);

// --- devices --------------------------------------------------------------------------------
// The library's table of devices (its own memory, valid until the next
// enumeration) and its count; the three further pairs are left empty.
QRESULT QCAP_DEVICE_ENUMERATION(PVOID* ppDevices, ULONG* pnDevices, PVOID* ppReserved1, ULONG* pnReserved1,
                                PVOID* ppReserved2, ULONG* pnReserved2, PVOID* ppReserved3, ULONG* pnReserved3,
                                BOOL bRefresh);
// Device number `iDevNum` of the devices of that name ("SC0710 PCI",
// "MZ0380 PCI"); *ppDevice null on failure.
QRESULT QCAP_CREATE(CHAR* pszDevName, UINT iDevNum, HWND hAttachedWindow, PVOID* ppDevice, BOOL bThumbDraw,
                    BOOL bMaintainAspectRatio);
// Stops the device and ends the handle.
QRESULT QCAP_DESTROY(PVOID pDevice);
// Starts the capture: the callbacks begin; the first format change (or
// the no-signal callback) comes before the call returns. A new run of a
// running device reports the signal again.
QRESULT QCAP_RUN_EX(PVOID pDevice, ULONG nFlags);
// Ends the capture; returns once a callback in progress has returned.
QRESULT QCAP_STOP(PVOID pDevice);

QRESULT QCAP_GET_DEVICE_CUSTOM_PROPERTY(PVOID pDevice, ULONG nProperty, ULONG* pValue);
QRESULT QCAP_SET_DEVICE_CUSTOM_PROPERTY(PVOID pDevice, ULONG nProperty, ULONG nValue);
QRESULT QCAP_GET_VIDEO_INPUT(PVOID pDevice, ULONG* pnVideoInput);
QRESULT QCAP_SET_VIDEO_INPUT(PVOID pDevice, ULONG nVideoInput);
// The inputs the board has: 0x4 HDMI, 0x8 DVI-D, 0x10 components, 0x20
// DVI-A, 0x40 SDI, 0x1 composite, 0x2 S-Video.
QRESULT QCAP_GET_VIDEO_INPUT_CONFIG(PVOID pDevice, ULONG* pnConfig);
QRESULT QCAP_SET_AUDIO_INPUT(PVOID pDevice, ULONG nAudioInput);
QRESULT QCAP_SET_AUDIO_VOLUME(PVOID pDevice, ULONG nVolume);
QRESULT QCAP_SET_VIDEO_BRIGHTNESS(PVOID pDevice, ULONG nValue);
QRESULT QCAP_SET_VIDEO_CONTRAST(PVOID pDevice, ULONG nValue);
QRESULT QCAP_SET_VIDEO_HUE(PVOID pDevice, ULONG nValue);
QRESULT QCAP_SET_VIDEO_SATURATION(PVOID pDevice, ULONG nValue);
QRESULT QCAP_SET_VIDEO_SHARPNESS(PVOID pDevice, ULONG nValue);
QRESULT QCAP_SET_VIDEO_DEINTERLACE(PVOID pDevice, ULONG nMode);
QRESULT QCAP_SET_VIDEO_ASPECT_RATIO(PVOID pDevice, ULONG nMode);
QRESULT QCAP_SET_VIDEO_DEFAULT_OUTPUT_FORMAT(PVOID pDevice, ULONG nColorSpaceType, ULONG nWidth, ULONG nHeight,
                                             BOOL bIsInterleaved, double dFrameRate);
// The signal at the selected input (zeros without one); rates as decimals
// (59.94, 29.97, 23.98), interlaced signals at their frame rate.
QRESULT QCAP_GET_VIDEO_CURRENT_INPUT_FORMAT(PVOID pDevice, ULONG* pnColorSpaceType, ULONG* pnWidth, ULONG* pnHeight,
                                            BOOL* pbIsInterleaved, double* pdFrameRate);
QRESULT QCAP_GET_AUDIO_CURRENT_INPUT_FORMAT(PVOID pDevice, ULONG* pnChannels, ULONG* pnBitsPerSample,
                                            ULONG* pnSampleFrequency);
// Text slot `iOsdNum` shows `pszString` (null clears it).
QRESULT QCAP_SET_OSD_TEXT(PVOID pDevice, UINT iOsdNum, INT x, INT y, UINT w, UINT h, const CHAR* pszString,
                          const CHAR* pszFontFamilyName, ULONG nFontStyle, ULONG nFontSize, DWORD dwFontColor,
                          DWORD dwBackgroundColor, DWORD dwTransparency, INT nTextStartPosX, INT nTextStartPosY,
                          ULONG nStringAlignmentStyle, double dLineSpacing);

QRESULT QCAP_REGISTER_FORMAT_CHANGED_CALLBACK(PVOID pDevice, PF_FORMAT_CHANGED_CALLBACK pCB, PVOID pUserData);
QRESULT QCAP_REGISTER_NO_SIGNAL_DETECTED_CALLBACK(PVOID pDevice, PF_NO_SIGNAL_DETECTED_CALLBACK pCB, PVOID pUserData);
QRESULT QCAP_REGISTER_SIGNAL_REMOVED_CALLBACK(PVOID pDevice, PF_SIGNAL_REMOVED_CALLBACK pCB, PVOID pUserData);
QRESULT QCAP_REGISTER_VIDEO_PREVIEW_CALLBACK(PVOID pDevice, PF_VIDEO_PREVIEW_CALLBACK pCB, PVOID pUserData);
QRESULT QCAP_REGISTER_AUDIO_PREVIEW_CALLBACK(PVOID pDevice, PF_AUDIO_PREVIEW_CALLBACK pCB, PVOID pUserData);

// --- the file player ------------------------------------------------------------------------
// Opens a media file, paused. The name of a rig source's "file" plays that
// source's essence on the rig's clock; any other name must be a regular
// file, decoded with FFmpeg. The outputs describe the file (pictures YV12
// of its size, sound 16-bit); the frame rate as the file gives it.
QRESULT QCAP_OPEN_FILE(const CHAR* pszFilePathName, PVOID* ppFile, ULONG nDecoderType, ULONG* pnVideoEncoderFormat,
                       ULONG* pnVideoWidth, ULONG* pnVideoHeight, double* pdVideoFrameRate,
                       ULONG* pnAudioEncoderFormat, ULONG* pnAudioChannels, ULONG* pnAudioBitsPerSample,
                       ULONG* pnAudioSampleFrequency, double* pdTotalDurationTimes, ULONG* pnTotalVideoFrames,
                       ULONG* pnTotalAudioFrames, ULONG* pnTotalMetadataFrames, HWND hAttachedWindow,
                       BOOL bThumbDraw, BOOL bMaintainAspectRatio, BOOL bEnableAudio);
QRESULT QCAP_REGISTER_VIDEO_DECODER_FILE_CALLBACK(PVOID pFile, PF_VIDEO_DECODER_FILE_CALLBACK pCB, PVOID pUserData);
QRESULT QCAP_REGISTER_AUDIO_DECODER_FILE_CALLBACK(PVOID pFile, PF_AUDIO_DECODER_FILE_CALLBACK pCB, PVOID pUserData);
QRESULT QCAP_PLAY_FILE(PVOID pFile);
QRESULT QCAP_PAUSE_FILE(PVOID pFile);
// Stops and goes back to the start (the next play starts there).
QRESULT QCAP_STOP_FILE(PVOID pFile);
QRESULT QCAP_DESTROY_FILE(PVOID pFile);
QRESULT QCAP_SET_AUDIO_FILE_VOLUME(PVOID pFile, ULONG nVolume);
QRESULT QCAP_SET_VIDEO_FILE_BRIGHTNESS(PVOID pFile, ULONG nValue);
QRESULT QCAP_SET_VIDEO_FILE_CONTRAST(PVOID pFile, ULONG nValue);
QRESULT QCAP_SET_VIDEO_FILE_HUE(PVOID pFile, ULONG nValue);
QRESULT QCAP_SET_VIDEO_FILE_SATURATION(PVOID pFile, ULONG nValue);
QRESULT QCAP_SET_VIDEO_FILE_ASPECT_RATIO(PVOID pFile, BOOL bEnable);
QRESULT QCAP_SET_VIDEO_FILE_MIRROR(PVOID pFile, BOOL bHorizontalMirror, BOOL bVerticalMirror);

// YV12 (Y, then V, then U planes, chroma halved both ways) into UYVY of
// the same size; pitches of 0 are the minimum ones.
QRESULT QCAP_COLORSPACE_YV12_TO_UYVY(const BYTE* pSrc, ULONG nSrcWidth, ULONG nSrcHeight, ULONG nSrcPitch, BYTE* pDst,
                                     ULONG nDstWidth, ULONG nDstHeight, ULONG nDstPitch, BOOL bHorizontalMirror,
                                     BOOL bVerticalMirror);
