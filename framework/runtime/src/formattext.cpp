// Text of video and audio format records.
#include <string>

#include "runtime/mediaformat.h"
#include "runtime/valuetext.h"
#include "textutil.h"

using namespace caldre::runtime::detail;

namespace {

const char16_t* ScaleLetter(INT32 scale) {
  switch (scale) {
    case eKST_Default:
      return u"";
    case eKST_IgnoreAR:
      return u"I";
    case eKST_LetterBox:
      return u"L";
    case eKST_Crop:
      return u"C";
    default:
      return u"N";
  }
}

const char16_t* FieldOrderLetters(INT32 interlace) {
  switch (interlace) {
    case eKI_Default:
      return u"A";
    case eKI_Field1First:
      return u"iT";
    case eKI_Field2First:
      return u"iB";
    case eKI_Progressive:
      return u"p";
    case eKI_Inverse:
      return u"INV";
    case eKI_OneField:
      return u"OF";
    default:
      return u"ER";
  }
}

// The parts of the video text that are limited to 64 characters.
constexpr size_t kPartLimit = 63;

std::u16string Limited(std::u16string s) {
  if (s.size() > kPartLimit) s.resize(kPartLimit);
  return s;
}

}  // namespace

OLECHAR* VidPropsText(const K_VID_PROPS* props, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  // A format without video says so even though its format field is set.
  if (VidPropsIsDisabled(props)) return CopyOut(buffer, capacity, u"disabled", 8);
  if (!VidPropsIsSet(props)) return CopyOut(buffer, capacity, u"", 0);
  std::u16string aspect;
  if (props->nAspectX != 0 && props->nAspectY != 0) {
    aspect = Limited(caldre::FormatW(u" (%d:%d%s)", props->nAspectX, props->nAspectY, ScaleLetter(props->eScaleType)));
  }
  std::u16string gpu;
  if (props->eGPUFlags != 0) {
    gpu = Limited(caldre::FormatW(u" GPU:%s%s", DxgiFormatName(static_cast<UINT32>(props->eGPUFlags), u"NONE"),
                                  (props->eGPUFlags & eGTF_GPU_SeparateFields) ? u" x2" : u""));
  }
  OLECHAR fourcc[kFourccTextSize];
  FourccText(props->fccType, fourcc);
  const std::u16string text =
      caldre::FormatW(u"%d(%d)x%d(%s)@%.3f%s%s%s", props->nWidth, props->nRowBytes, props->nHeight, fourcc, props->dblRate,
                      FieldOrderLetters(props->eInterlace), aspect.c_str(), gpu.c_str());
  return CopyOut(buffer, capacity, text);
}

OLECHAR* AudPropsText(const K_AUD_PROPS* props, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  if (!AudPropsIsSet(props)) {
    if (props && props->nChannels < 0) return CopyOut(buffer, capacity, u"disabled", 8);
    return CopyOut(buffer, capacity, u"", 0);
  }
  OLECHAR bits[40];
  _ultow(static_cast<ULONG>(props->nTrackSplitBits), bits, 2);
  const INT32 depth = props->nBitsPerSample < 0 ? -props->nBitsPerSample : props->nBitsPerSample;
  const std::u16string text = caldre::FormatW(u"%d,%d,%d%s:%s", props->nChannels, props->nSamplesPerSec, depth,
                                              props->nBitsPerSample <= 0 ? u"f" : u"i", bits);
  return CopyOut(buffer, capacity, text);
}

OLECHAR* AudPropsDescribe(const K_AUD_PROPS* props, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  if (AudioPropsIsDisabled(props)) return CopyOut(buffer, capacity, u"<None>", 6);
  if (!AudPropsCheck(props, true)) return CopyOut(buffer, capacity, u"<Auto/Not Specified>", 20);
  const INT32 bits = props->nBitsPerSample;
  const std::u16string text = bits < 0 ? caldre::FormatW(u"%d Hz, %d Ch, %d-bit (float)", props->nSamplesPerSec,
                                                          props->nChannels, -bits)
                                        : caldre::FormatW(u"%d Hz, %d Ch, %d-bit", props->nSamplesPerSec,
                                                          props->nChannels, bits);
  return CopyOut(buffer, capacity, text);
}

OLECHAR* VideoFormatDisplayName(const K_VID_PROPS* props, OLECHAR* buffer, size_t capacity) {
  if (!props || !buffer || capacity == 0) return nullptr;
  K_VID_PROPS full = *props;
  VidPropsComplete(&full, false);
  if (full.eVideoFormat == eKVF_Disabled) return CopyOut(buffer, capacity, u"<None>", 6);
  if (!VidPropsCheck(&full, true)) return CopyOut(buffer, capacity, u"<Auto/Not Specified>", 20);
  std::u16string aspect;
  if (full.nAspectX != 0 && full.nAspectY != 0) aspect = caldre::FormatW(u" %d:%d", full.nAspectX, full.nAspectY);
  // The suffix follows the caller's record: a format left to its standard
  // row reads "A" even though the row is interlaced.
  const char16_t* suffix = full.eInterlace == 0 ? u"" : FieldOrderLetters(props->eInterlace);
  std::u16string name;
  if (full.eVideoFormat != 0) {
    const OLECHAR* standard = VideoFormatNameGet(static_cast<INT32>(full.eVideoFormat) & 0xFF, nullptr);
    if (standard) name = std::u16string(standard) + u" ";
  }
  std::u16string fourcc;
  if (full.fccType != 0) {
    OLECHAR chars[kFourccTextSize];
    fourcc = std::u16string(FourccText(full.fccType, chars)) + u" ";
  }
  const std::u16string text = caldre::FormatW(u"%s%s%dx%d@%.2f%s%s", name.c_str(), fourcc.c_str(), full.nWidth,
                                              full.nHeight, full.dblRate, suffix, aspect.c_str());
  return CopyOut(buffer, capacity, text);
}

OLECHAR* DateTimeFormat(const SYSTEMTIME& t, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  std::u16string text;
  if (t.wYear < 1800 || t.wDay == 0) {
    text = t.wMilliseconds ? caldre::FormatW(u"%02d:%02d:%02d.%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds)
                           : caldre::FormatW(u"%02d:%02d:%02d", t.wHour, t.wMinute, t.wSecond);
  } else {
    text = caldre::FormatW(u"%04d/%02d/%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    if (t.wMilliseconds > 0) text += caldre::FormatW(u".%03d", t.wMilliseconds);
  }
  return CopyOut(buffer, capacity, text);
}

OLECHAR* DateTimeFormat(const K_DATETIME& r, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  std::u16string text = r.nDay <= 0 ? caldre::FormatW(u"%02d:%02d:%02d", r.nHour, r.nMinute, r.nSecond)
                                    : caldre::FormatW(u"%04d/%02d/%02d %02d:%02d:%02d", r.nYear, r.nMonth, r.nDay,
                                                      r.nHour, r.nMinute, r.nSecond);
  if (r.nMilliseconds > 0) text += caldre::FormatW(u".%03d", r.nMilliseconds);
  return CopyOut(buffer, capacity, text);
}

K_DATETIME DateTimeFromFileTime(int64_t fileTime) {
  K_DATETIME r{};
  if (fileTime < 0) return r;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime) >> 32);
  SYSTEMTIME t{};
  if (!FileTimeToSystemTime(&ft, &t)) return r;
  if (t.wYear >= 1800) {
    r.nYear = t.wYear;
    r.nMonth = t.wMonth;
    r.nDay = t.wDay;
  }
  r.nHour = t.wHour;
  r.nMinute = t.wMinute;
  r.nSecond = t.wSecond;
  r.nMilliseconds = t.wMilliseconds;
  return r;
}

SYSTEMTIME DateRecordToSystemTime(const K_DATETIME& r) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(r.nYear);
  t.wMonth = static_cast<WORD>(r.nMonth);
  t.wDayOfWeek = 0;
  t.wDay = static_cast<WORD>(r.nDay);
  t.wHour = static_cast<WORD>(r.nHour);
  t.wMinute = static_cast<WORD>(r.nMinute);
  t.wSecond = static_cast<WORD>(r.nSecond);
  t.wMilliseconds = static_cast<WORD>(r.nMilliseconds);
  return t;
}
