// Media subtype identifiers of the uncompressed pixel formats. The first 32
// bits of each are the format's code in the framework (eKXCC): a FOURCC for
// the YUV formats, whose subtypes are the FOURCC over the common base
// {xxxxxxxx-0000-0010-8000-00AA00389B71}, and fixed values for the RGB
// formats (RGB32 0xE436EB7E, ARGB32 0x773C9AC0, ...). The pixel-format table
// of the runtime is keyed by those 32 bits.
#pragma once

#include <cstdint>

#include <windows.h>

// A subtype on the FOURCC base.
constexpr GUID MediaSubtypeFromFourcc(uint32_t fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr uint32_t FourccOf(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline constexpr GUID MEDIASUBTYPE_YUY2 = MediaSubtypeFromFourcc(FourccOf('Y', 'U', 'Y', '2'));
inline constexpr GUID MEDIASUBTYPE_UYVY = MediaSubtypeFromFourcc(FourccOf('U', 'Y', 'V', 'Y'));
inline constexpr GUID MEDIASUBTYPE_YV12 = MediaSubtypeFromFourcc(FourccOf('Y', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_YVYU = MediaSubtypeFromFourcc(FourccOf('Y', 'V', 'Y', 'U'));
inline constexpr GUID MEDIASUBTYPE_I420 = MediaSubtypeFromFourcc(FourccOf('I', '4', '2', '0'));
inline constexpr GUID MEDIASUBTYPE_IYU2 = MediaSubtypeFromFourcc(FourccOf('I', 'Y', 'U', '2'));
inline constexpr GUID MEDIASUBTYPE_HDYC = MediaSubtypeFromFourcc(FourccOf('H', 'D', 'Y', 'C'));
inline constexpr GUID MEDIASUBTYPE_v210 = MediaSubtypeFromFourcc(FourccOf('v', '2', '1', '0'));
inline constexpr GUID MEDIASUBTYPE_r210 = MediaSubtypeFromFourcc(FourccOf('r', '2', '1', '0'));
inline constexpr GUID MEDIASUBTYPE_NV12 = MediaSubtypeFromFourcc(FourccOf('N', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_Y422 = MediaSubtypeFromFourcc(FourccOf('Y', '4', '2', '2'));
inline constexpr GUID MEDIASUBTYPE_Y444 = MediaSubtypeFromFourcc(FourccOf('Y', '4', '4', '4'));
inline constexpr GUID MEDIASUBTYPE_MJPG = MediaSubtypeFromFourcc(FourccOf('M', 'J', 'P', 'G'));

// The RGB subtypes share the base {xxxxxxxx-524F-11CE-9F53-0020AF0BA770}
// (ARGB32 has one of its own).
inline constexpr GUID MEDIASUBTYPE_RGB8 = {0xE436EB7A, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIASUBTYPE_RGB565 = {0xE436EB7B, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIASUBTYPE_RGB555 = {0xE436EB7C, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIASUBTYPE_RGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIASUBTYPE_RGB32 = {0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIASUBTYPE_ARGB32 = {0x773C9AC0, 0x3274, 0x11D0, {0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01}};

// The first 32 bits: the pixel format's code.
constexpr uint32_t MediaSubtypeCode(const GUID& subtype) { return subtype.Data1; }
