// The video standards of the simulated cards.
#include "simcard/raster.h"

#include <iterator>

namespace simcard {

namespace {

// format, name, width, height, rate, field order (0 progressive, 1 F1 first, 2 F2 first), SD
const Raster kRasters[] = {
    {eKVF_NTSC, "NTSC", 720, 486, 30000, 1001, 2, true},
    {eKVF_NTSC_2398, "NTSC_2398", 720, 486, 24000, 1001, 0, true},
    {eKVF_NTSC_16x9, "NTSC_16x9", 720, 486, 30000, 1001, 2, true},
    {eKVF_PAL, "PAL", 720, 576, 25, 1, 1, true},
    {eKVF_PAL_16x9, "PAL_16x9", 720, 576, 25, 1, 1, true},
    {eKVF_HD720_50p, "HD720_50p", 1280, 720, 50, 1, 0, false},
    {eKVF_HD720_5994p, "HD720_5994p", 1280, 720, 60000, 1001, 0, false},
    {eKVF_HD720_60p, "HD720_60p", 1280, 720, 60, 1, 0, false},
    {eKVF_HD1080_2398p, "HD1080_2398p", 1920, 1080, 24000, 1001, 0, false},
    {eKVF_HD1080_24p, "HD1080_24p", 1920, 1080, 24, 1, 0, false},
    {eKVF_HD1080_25p, "HD1080_25p", 1920, 1080, 25, 1, 0, false},
    {eKVF_HD1080_2997p, "HD1080_2997p", 1920, 1080, 30000, 1001, 0, false},
    {eKVF_HD1080_30p, "HD1080_30p", 1920, 1080, 30, 1, 0, false},
    {eKVF_HD1080_50i, "HD1080_50i", 1920, 1080, 25, 1, 1, false},
    {eKVF_HD1080_5994i, "HD1080_5994i", 1920, 1080, 30000, 1001, 1, false},
    {eKVF_HD1080_60i, "HD1080_60i", 1920, 1080, 30, 1, 1, false},
    {eKVF_HD1080_50p, "HD1080_50p", 1920, 1080, 50, 1, 0, false},
    {eKVF_HD1080_5994p, "HD1080_5994p", 1920, 1080, 60000, 1001, 0, false},
    {eKVF_HD1080_60p, "HD1080_60p", 1920, 1080, 60, 1, 0, false},
    {eKVF_2K_DCI_2398p, "2K_DCI_2398p", 2048, 1080, 24000, 1001, 0, false},
    {eKVF_2K_DCI_24p, "2K_DCI_24p", 2048, 1080, 24, 1, 0, false},
    {eKVF_2K_DCI_25p, "2K_DCI_25p", 2048, 1080, 25, 1, 0, false},
    {eKVF_2K_DCI_50p, "2K_DCI_50p", 2048, 1080, 50, 1, 0, false},
    {eKVF_2K_DCI_5994p, "2K_DCI_5994p", 2048, 1080, 60000, 1001, 0, false},
    {eKVF_2K_DCI_60p, "2K_DCI_60p", 2048, 1080, 60, 1, 0, false},
    {eKVF_4K_UHD_50i, "4K_UHD_50i", 3840, 2160, 25, 1, 1, false},
    {eKVF_4K_UHD_5994i, "4K_UHD_5994i", 3840, 2160, 30000, 1001, 1, false},
    {eKVF_4K_UHD_60i, "4K_UHD_60i", 3840, 2160, 30, 1, 1, false},
    {eKVF_4K_UHD_2398p, "4K_UHD_2398p", 3840, 2160, 24000, 1001, 0, false},
    {eKVF_4K_UHD_24p, "4K_UHD_24p", 3840, 2160, 24, 1, 0, false},
    {eKVF_4K_UHD_25p, "4K_UHD_25p", 3840, 2160, 25, 1, 0, false},
    {eKVF_4K_UHD_2997p, "4K_UHD_2997p", 3840, 2160, 30000, 1001, 0, false},
    {eKVF_4K_UHD_30p, "4K_UHD_30p", 3840, 2160, 30, 1, 0, false},
    {eKVF_4K_DCI_2398p, "4K_DCI_2398p", 4096, 2160, 24000, 1001, 0, false},
    {eKVF_4K_DCI_24p, "4K_DCI_24p", 4096, 2160, 24, 1, 0, false},
    {eKVF_4K_DCI_25p, "4K_DCI_25p", 4096, 2160, 25, 1, 0, false},
    {eKVF_4K_DCI_2997p, "4K_DCI_2997p", 4096, 2160, 30000, 1001, 0, false},
    {eKVF_4K_DCI_30p, "4K_DCI_30p", 4096, 2160, 30, 1, 0, false},
    {eKVF_4K_UHD_50p, "4K_UHD_50p", 3840, 2160, 50, 1, 0, false},
    {eKVF_4K_UHD_5994p, "4K_UHD_5994p", 3840, 2160, 60000, 1001, 0, false},
    {eKVF_4K_UHD_60p, "4K_UHD_60p", 3840, 2160, 60, 1, 0, false},
    {eKVF_4K_DCI_50p, "4K_DCI_50p", 4096, 2160, 50, 1, 0, false},
    {eKVF_4K_DCI_5994p, "4K_DCI_5994p", 4096, 2160, 60000, 1001, 0, false},
    {eKVF_4K_DCI_60p, "4K_DCI_60p", 4096, 2160, 60, 1, 0, false},
};

}  // namespace

int64_t Raster::FrameNs(int64_t frames) const {
  return static_cast<int64_t>(static_cast<__int128>(frames) * 1000000000 * rateDen / rateNum);
}

const Raster* RasterFind(int format) {
  int index = format & 0xFF;
  for (const Raster& r : kRasters)
    if (static_cast<int>(r.format) == index) return &r;
  return nullptr;
}

const Raster* RasterFind(std::string_view name) {
  if (name.substr(0, 5) == "eKVF_") name.remove_prefix(5);
  for (const Raster& r : kRasters)
    if (name == r.name) return &r;
  return nullptr;
}

int RasterCount() { return static_cast<int>(std::size(kRasters)); }
const Raster& RasterAt(int index) { return kRasters[index]; }

}  // namespace simcard
