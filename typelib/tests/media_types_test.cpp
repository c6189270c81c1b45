// Checks of the media half of the type library: the record layouts other
// modules exchange by pointer, the enumeration values that travel as numbers
// (FOURCCs, format indexes, flag combinations).
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <typelib/types.h>

namespace {

constexpr UINT32 Fourcc(const char (&s)[5]) {
  return UINT32(BYTE(s[0])) | UINT32(BYTE(s[1])) << 8 | UINT32(BYTE(s[2])) << 16 | UINT32(BYTE(s[3])) << 24;
}

// Field offsets that modules outside this library read at fixed positions
// (copies of frames into device memory, records written to files).
TEST(TypelibMediaRecords, FieldOffsets) {
  struct Case {
    const char* field;
    size_t actual;
    size_t expected;
  } cases[] = {
      {"K_VID_PROPS.dblRate", offsetof(K_VID_PROPS, dblRate), 32},
      {"K_VID_PROPS.eGPUFlags", offsetof(K_VID_PROPS, eGPUFlags), 44},
      {"K_AV_PROPS.audProps", offsetof(K_AV_PROPS, audProps), 48},
      {"K_AV_PROPS.ancData.audOutput.lufs",
       offsetof(K_AV_PROPS, ancData) + offsetof(K_ANC_DATA, audOutput) + offsetof(K_AUDIO_LOUDNESS, lufs), 64 + 1040 + 384},
      {"K_AV_PROPS.bLocked", offsetof(K_AV_PROPS, bLocked), 2140},
      {"K_TIME.tcFrame.eTCFlags", offsetof(K_TIME, tcFrame) + offsetof(K_TIMECODE, eTCFlags), 32},
      {"K_TIME.eFFlags", offsetof(K_TIME, eFFlags), 40},
      {"KX_VID_PTR.cbVideoRowBytes", offsetof(KX_VID_PTR, cbVideoRowBytes), 64},
      {"LUFS_METERS.arrReserved", offsetof(LUFS_METERS, arrReserved), 156},
      {"KX_MOUSE_EVENT.dblPosY", offsetof(KX_MOUSE_EVENT, dblPosY), 16},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

TEST(TypelibMediaEnums, PixelFormatsAreTheirFourccs) {
  struct Case {
    eKXCC value;
    UINT32 expected;
  } cases[] = {
      {eKXCC_r210, Fourcc("r210")}, {eKXCC_v210, Fourcc("v210")}, {eKXCC_I420, Fourcc("I420")},
      {eKXCC_YV12, Fourcc("YV12")}, {eKXCC_NV12, Fourcc("NV12")}, {eKXCC_Y422, Fourcc("Y422")},
      {eKXCC_Y444, Fourcc("Y444")}, {eKXCC_YUY2, Fourcc("YUY2")}, {eKXCC_UYVY, Fourcc("UYVY")},
      {eKXCC_HDYC, Fourcc("HDYC")}, {eKXCC_YVYU, Fourcc("YVYU")}, {eKXCC_IYU2, Fourcc("IYU2")},
      {eKXCC_YVU9, Fourcc("YVU9")}, {eKXCC_MJPG, Fourcc("MJPG")},
      // RGB formats carry the first 32 bits of their DirectShow subtypes.
      {eKXCC_RGB8, 0xE436EB7A}, {eKXCC_RGB565, 0xE436EB7B}, {eKXCC_RGB555, 0xE436EB7C},
      {eKXCC_RGB24, 0xE436EB7D}, {eKXCC_RGB32, 0xE436EB7E}, {eKXCC_ARGB32, 0x773C9AC0},
  };
  for (const Case& c : cases) EXPECT_EQ(UINT32(c.value), c.expected) << std::hex << c.expected;
}

// The format enumeration indexes the standard format table: its 95 values
// must be exactly 0 to 94 in table order, and 3D variants keep the index of
// their 2D format in the low byte.
TEST(TypelibMediaEnums, VideoFormatsIndexTheStandardTable) {
  const eKVideoFormat table[] = {
      eKVF_Custom, eKVF_NTSC, eKVF_NTSC_2398, eKVF_NTSC_16x9, eKVF_PAL, eKVF_PAL_16x9,
      eKVF_HD720_50p, eKVF_HD720_5994p, eKVF_HD720_60p,
      eKVF_HD1080_2398p, eKVF_HD1080_24p, eKVF_HD1080_25p, eKVF_HD1080_2997p, eKVF_HD1080_30p,
      eKVF_HD1080_50i, eKVF_HD1080_5994i, eKVF_HD1080_60i, eKVF_HD1080_50p, eKVF_HD1080_5994p,
      eKVF_HD1080_60p, eKVF_HD1080_9590p, eKVF_HD1080_96p, eKVF_HD1080_100p, eKVF_HD1080_11988p,
      eKVF_HD1080_120p,
      eKVF_2K_DCI_2398p, eKVF_2K_DCI_24p, eKVF_2K_DCI_25p, eKVF_2K_DCI_2997p, eKVF_2K_DCI_30p,
      eKVF_2K_DCI_4795p, eKVF_2K_DCI_48p, eKVF_2K_DCI_50p, eKVF_2K_DCI_5994p, eKVF_2K_DCI_60p,
      eKVF_2K_DCI_9590p, eKVF_2K_DCI_96p, eKVF_2K_DCI_100p, eKVF_2K_DCI_11988p, eKVF_2K_DCI_120p,
      eKVF_2K_2398p, eKVF_2K_24p, eKVF_2K_25p,
      eKVF_4K_UHD_50i, eKVF_4K_UHD_5994i, eKVF_4K_UHD_60i, eKVF_4K_UHD_2398p, eKVF_4K_UHD_24p,
      eKVF_4K_UHD_25p, eKVF_4K_UHD_2997p, eKVF_4K_UHD_30p,
      eKVF_4K_DCI_2398p, eKVF_4K_DCI_24p, eKVF_4K_DCI_25p, eKVF_4K_DCI_2997p, eKVF_4K_DCI_30p,
      eKVF_4K_DCI_4795p, eKVF_4K_DCI_48p,
      eKVF_4K_UHD_50p, eKVF_4K_UHD_5994p, eKVF_4K_UHD_60p, eKVF_4K_UHD_9590p, eKVF_4K_UHD_96p,
      eKVF_4K_UHD_100p, eKVF_4K_UHD_11988p, eKVF_4K_UHD_120p,
      eKVF_4K_DCI_50p, eKVF_4K_DCI_5994p, eKVF_4K_DCI_60p, eKVF_4K_DCI_9590p, eKVF_4K_DCI_96p,
      eKVF_4K_DCI_100p, eKVF_4K_DCI_11988p, eKVF_4K_DCI_120p,
      eKVF_8K_UHD_2398p, eKVF_8K_UHD_24p, eKVF_8K_UHD_25p, eKVF_8K_UHD_2997p, eKVF_8K_UHD_30p,
      eKVF_8K_UHD_4795p, eKVF_8K_UHD_48p, eKVF_8K_UHD_50p, eKVF_8K_UHD_5994p, eKVF_8K_UHD_60p,
      eKVF_8K_DCI_2398p, eKVF_8K_DCI_24p, eKVF_8K_DCI_25p, eKVF_8K_DCI_2997p, eKVF_8K_DCI_30p,
      eKVF_8K_DCI_4795p, eKVF_8K_DCI_48p, eKVF_8K_DCI_50p, eKVF_8K_DCI_5994p, eKVF_8K_DCI_60p,
      eKVF_Disabled,
  };
  ASSERT_EQ(std::size(table), 95u);
  for (size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(INT32(table[i]), INT32(i)) << "row " << i;

  EXPECT_EQ(eKVF_3D_SbS_1080_25p, 523);
  EXPECT_EQ(eKVF_3D_SbS_1080_25p & 0xFF, eKVF_HD1080_25p);
  EXPECT_EQ(eKVF_3D_SbS_1080_50i, 526);
  EXPECT_EQ(eKVF_3D_Full_SbS_1080_50i, 4622);
  EXPECT_EQ(eKVF_3D_Full_SbS_1080_50i & 0xFF, eKVF_HD1080_50i);
}

// Combined enumerators are the named bits together; the framework tests the
// bits (a plain break is flags & 0x31 == eKFF_Break), so they must agree.
TEST(TypelibMediaEnums, CombinedFlagsAreTheirParts) {
  struct Case {
    const char* name;
    INT32 value;
    INT32 parts;
    INT32 expected;
  } cases[] = {
      {"eKFC_Full", eKFC_Full, eKFC_Video | eKFC_Audio | eKFC_Data | eKFC_Obj, 785},
      {"eKFC_Reference", eKFC_Reference, eKFC_VideoRef | eKFC_Audio | eKFC_Data | eKFC_Obj, 786},
      {"eKFC_VideoRef_Audio", eKFC_VideoRef_Audio, eKFC_VideoRef | eKFC_Audio, 18},
      {"eKFC_VideoRef_ForceGPU", eKFC_VideoRef_ForceGPU, eKFC_VideoRef | eKFC_ForceGPU, 0x2002},
      {"eKFC_VideoRef_ForceCPU", eKFC_VideoRef_ForceCPU, eKFC_VideoRef | eKFC_ForceCPU, 0x1002},
      {"eKFC_Full_ForceCPU", eKFC_Full_ForceCPU, eKFC_Full | eKFC_ForceCPU, 0x1311},
      {"eKFC_Reference_ForceGPU", eKFC_Reference_ForceGPU, eKFC_Reference | eKFC_ForceGPU, 0x2312},
      {"eKFF_Dup", eKFF_Dup, eKFF_Break | 0x10, 17},
      {"eKFF_Pause", eKFF_Pause, eKFF_Break | 0x20, 33},
      {"eKFF_Last_Pause", eKFF_Last_Pause, eKFF_Last | eKFF_Pause, 35},
      {"eKFF_Live_Break", eKFF_Live_Break, eKFF_Live | eKFF_Break, 257},
      {"eKTCF_Rate_30_DF", eKTCF_Rate_30_DF, eKTCF_Rate_30 | eKTCF_DropFrame, 65},
      {"eKTCF_Rate_50", eKTCF_Rate_50, eKTCF_Rate_25 | eKTCF_Progressive_Even_Frame, 288},
      {"eKTCF_Rate_60", eKTCF_Rate_60, eKTCF_Rate_30 | eKTCF_Progressive_Even_Frame, 320},
      {"eKTCF_Rate_60_DF", eKTCF_Rate_60_DF, eKTCF_Rate_60 | eKTCF_DropFrame, 321},
      {"eKTCF_Rate_50_Odd", eKTCF_Rate_50_Odd, eKTCF_Rate_25 | eKTCF_Progressive_Odd_Frame, 544},
      {"eKTCF_Rate_60_Odd", eKTCF_Rate_60_Odd, eKTCF_Rate_30 | eKTCF_Progressive_Odd_Frame, 576},
      {"eKTCF_Rate_60_DF_Odd", eKTCF_Rate_60_DF_Odd, eKTCF_Rate_60_Odd | eKTCF_DropFrame, 577},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, c.parts) << c.name;
    EXPECT_EQ(c.value, c.expected) << c.name;
  }
  EXPECT_LT(INT32(eKTCF_Invalid), 0);
  EXPECT_EQ(UINT32(eKTCF_Invalid), 0x80000000u);
}

// Flags fields are updated in place with the bit operators and keep their
// type; a break replaces the duplicate and pause bits.
TEST(TypelibMediaEnums, FlagFieldsUpdateInPlace) {
  K_TIME t{};
  t.eFFlags = eKFF_Pause | eKFF_Live;
  t.eFFlags = (t.eFFlags & ~0x31) | eKFF_Break;
  EXPECT_EQ(t.eFFlags, eKFF_Live_Break);
  t.eFFlags &= ~eKFF_Break;
  EXPECT_EQ(t.eFFlags, eKFF_Live);

  K_VID_PROPS v{};
  v.eGPUFlags = eGTF_GPU_NV12 | eGTF_GPU_SeparateFields;
  EXPECT_EQ(v.eGPUFlags & eGTF_GPU_FormatMask, eGTF_GPU_NV12);
  EXPECT_EQ(INT32(v.eGPUFlags), 0x2067);
}

}  // namespace
