// Short names of DXGI formats as the format texts print them.
#include "runtime/mediaformat.h"

namespace {

// Names of the DXGI format numbers 1 to 115.
const char16_t* const kDxgiNames[] = {
    u"RGBA128T", u"RGBA128F", u"RGBA128U", u"RGBA128S", u"RGB128T", u"RGB128F",
    u"RGB128U", u"RGB128S", u"RGBA64T", u"RGBA64F", u"RGBA64UN", u"RGBA64U",
    u"RGBA64SN", u"RGBA64S", u"RG64T", u"RG64F", u"RG64U", u"RG64S",
    u"R32G8X24T", u"D32_FLOAT_S8X24_UINT", u"R32_FLOAT_X8X24_TYPELESS", u"X32_TYPELESS_G8X24_UINT", u"R10G10B10A2T", u"R10G10B10A2UN",
    u"R10G10B10A2U", u"R11G11B10F", u"RGB32T", u"RGB32UN", u"RGB32UNS", u"RGB32U",
    u"RGB32SN", u"RGB32S", u"R16G16T", u"R16G16F", u"R16G16UN", u"R16G16U",
    u"R16G16SN", u"R16G16S", u"R32T", u"D32F", u"R32F", u"R32U",
    u"R32S", u"R24G8T", u"D24_UNORM_S8_UINT", u"R24_UNORM_X8_TYPELESS", u"X24_TYPELESS_G8_UINT", u"R8G8T",
    u"R8G8UN", u"R8G8U", u"R8G8SN", u"R8G8S", u"R16T", u"R16F",
    u"D16UN", u"R16UN", u"R16U", u"R16SN", u"R16S", u"R8T",
    u"R8UN", u"R8U", u"R8SN", u"R8S", u"A8U", u"R1U",
    u"R9G9B9E5_SHAREDEXP", u"R8G8_B8G8", u"G8R8_G8B8", u"BC1T", u"BC1UN", u"BC1UNS",
    u"BC2T", u"BC2UN", u"BC2UNS", u"BC3T", u"BC3UN", u"BC3UNS",
    u"BC4T", u"BC4UN", u"BC4SN", u"BC5T", u"BC5UN", u"BC5SN",
    u"BGR555UN", u"BGRA5551UN", u"BGRA32UN", u"BGRX32UN", u"UNK", u"BGRA32T",
    u"BGRA32UNS", u"BGRX32T", u"BGRX32UNS", u"BC6HT", u"BC6H_UF16", u"BC6H_SF16",
    u"BC7T", u"BC7UN", u"BC7UNS", u"AYUV", u"Y410", u"Y416",
    u"NV12", u"P010", u"P016", u"O420", u"YUY2", u"Y210",
    u"Y216", u"NV11", u"AI44", u"IA44", u"P8", u"A8P8",
    u"BGRA4444UN",
};

}  // namespace

const OLECHAR* DxgiFormatName(UINT32 value, const OLECHAR* fallback) {
  const UINT32 index = value & 0xFF;
  if (index == 0) return fallback;
  if (index <= sizeof kDxgiNames / sizeof kDxgiNames[0]) return kDxgiNames[index - 1];
  return u"#ERR#";
}
