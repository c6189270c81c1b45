// Checks of the media half of the type library: the record layouts other
// modules exchange by pointer, the enumeration values that travel as numbers
// (FOURCCs, format indexes, flag combinations).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <typelib/types.h>
#include <typelib/frames.h>
#include <typelib/transport.h>
#include <typelib/devices.h>
#if __has_include(<typelib/typelib.h>)
#include <typelib/typelib.h>  // every header of the library together
#endif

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

// Slot of a virtual method in its interface's table (Itanium C++ ABI: a
// pointer to a virtual member holds 1 + the byte offset of its entry).
template <class C, class F>
size_t Slot(F C::*method) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(rep) == sizeof(method));
  std::memcpy(&rep, &method, sizeof(rep));
  return (rep.ptr - 1) / sizeof(void*);
}

#define SLOT(I, M) #I "::" #M, Slot(&I::M)

// Slot positions that callers depend on. Slot 3 is the first after
// QueryInterface, AddRef and Release.
TEST(TypelibMediaInterfaces, MethodsSitInTheirSlots) {
  struct Case {
    const char* method;
    size_t actual;
    size_t expected;
  } cases[] = {
      {SLOT(IKXFrame, KXAVPropsGet), 4},
      {SLOT(IKXFrame, KXAVPropsSet), 5},
      {SLOT(IKXFrame, KXTimeGet), 6},
      {SLOT(IKXFrame, KXAllGet), 9},
      {SLOT(IKXFrame, KXAudioGetBytes), 10},
      {SLOT(IKXFrame, KXDataGet), 31},
      {SLOT(IKXFrame, KXVideoGetBytesEx), 44},
      {SLOT(IKXSideData, KXDataGet), 4},
      {SLOT(IKXSideData, KXDataSet), 5},
      {SLOT(IKXSideData, KXObjSet), 8},
      {SLOT(IKXSideData, KXStrSet), 11},
      {SLOT(IKFrame, FrameAVPropsGet), 3},
      {SLOT(IKFrame, FrameTimeSet), 6},
      {SLOT(IKFrame, FrameDataGet), 13},
      {SLOT(IKFrame, FrameClone), 15},
      {SLOT(IKFrame, FrameRelease), 19},
      {SLOT(IKXConverter, ConverterConvert), 3},
      {SLOT(IKSource, SourceFrameGet), 3},
      {SLOT(IKSource, SourceFrameGetEx), 4},
      {SLOT(IKReceiver, ReceiverChannelAdd), 3},
      {SLOT(IKReceiver, ReceiverChannelGetByIndex), 7},
      {SLOT(IKReceiver, ReceiverPutFrame), 8},
      {SLOT(IKReceiver, ReceiverPutEOS), 10},
      {SLOT(IKSenders, SendersGet), 5},
      {SLOT(IKXSource, KXSourceFormatGet), 3},
      {SLOT(IKXSource, KXSourceFrameGetConverted), 5},
      {SLOT(IKXSource, KXSourceFrameGetConvertedByIndex), 9},
      {SLOT(IKXReceiver, ReceiverFramePut), 3},
      {SLOT(IKDevice, DeviceShowProps), 7},
      {SLOT(IKXDevice, DeviceGet), 6},
      {SLOT(IKXDevice, DeviceShowProps), 7},
      {SLOT(IKXDevice, DeviceOpen), 8},
      {SLOT(IKXDevice, DeviceGetInternal), 10},
      {SLOT(IKFormat, FormatVideoGetCount), 3},
      {SLOT(IKFormat, FormatVideoGet), 6},
      {SLOT(IKFormat, FormatAudioGet), 10},
      {SLOT(IKXFormat, FormatVideoGet), 6},
      {SLOT(IKXFormat, FormatAudioGet), 10},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.method;
}

// Every interface has its own identifier; a copied GUID would make
// QueryInterface hand out the wrong table.
TEST(TypelibMediaInterfaces, IdentifiersAreDistinct) {
  struct Entry {
    const char* name;
    GUID iid;
  } entries[] = {
      {"IUnknown", __uuidof(IUnknown)},
      {"IClassFactory", __uuidof(IClassFactory)},
      {"IKFrame", __uuidof(IKFrame)},
      {"IKXFrame", __uuidof(IKXFrame)},
      {"IKXSideData", __uuidof(IKXSideData)},
      {"IKXFrameGPU", __uuidof(IKXFrameGPU)},
      {"IKXBuffer", __uuidof(IKXBuffer)},
      {"IKXPacket", __uuidof(IKXPacket)},
      {"IKXBuffersAllocator", __uuidof(IKXBuffersAllocator)},
      {"IKXFactory", __uuidof(IKXFactory)},
      {"IKXConfig", __uuidof(IKXConfig)},
      {"IKXConverter", __uuidof(IKXConverter)},
      {"IKXTransition", __uuidof(IKXTransition)},
      {"IKSenders", __uuidof(IKSenders)},
      {"IKSource", __uuidof(IKSource)},
      {"IKReceiver", __uuidof(IKReceiver)},
      {"IKXSource", __uuidof(IKXSource)},
      {"IKXReceiver", __uuidof(IKXReceiver)},
      {"IKDevice", __uuidof(IKDevice)},
      {"IKFormat", __uuidof(IKFormat)},
      {"IKXFormat", __uuidof(IKXFormat)},
      {"IKXDevice", __uuidof(IKXDevice)},
  };
  const GUID null{};
  for (size_t i = 0; i < std::size(entries); ++i) {
    EXPECT_FALSE(IsEqualGUID(entries[i].iid, null)) << entries[i].name;
    for (size_t j = i + 1; j < std::size(entries); ++j)
      EXPECT_FALSE(IsEqualGUID(entries[i].iid, entries[j].iid)) << entries[i].name << " and " << entries[j].name;
  }
}

}  // namespace
