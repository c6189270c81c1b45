// The video standards of the simulated cards.
#include "simcard/raster.h"

#include <iterator>

namespace simcard {

namespace {

// engine format number, name, width, height, rate, field order (0 progressive, 1 F1 first, 2 F2 first), SD
const Raster kRasters[] = {
    {1, "NTSC", 720, 486, 30000, 1001, 2, true},
    {2, "NTSC_2398", 720, 486, 24000, 1001, 0, true},
    {3, "NTSC_16x9", 720, 486, 30000, 1001, 2, true},
    {4, "PAL", 720, 576, 25, 1, 1, true},
    {5, "PAL_16x9", 720, 576, 25, 1, 1, true},
    {6, "HD720_50p", 1280, 720, 50, 1, 0, false},
    {7, "HD720_5994p", 1280, 720, 60000, 1001, 0, false},
    {8, "HD720_60p", 1280, 720, 60, 1, 0, false},
    {9, "HD1080_2398p", 1920, 1080, 24000, 1001, 0, false},
    {10, "HD1080_24p", 1920, 1080, 24, 1, 0, false},
    {11, "HD1080_25p", 1920, 1080, 25, 1, 0, false},
    {12, "HD1080_2997p", 1920, 1080, 30000, 1001, 0, false},
    {13, "HD1080_30p", 1920, 1080, 30, 1, 0, false},
    {14, "HD1080_50i", 1920, 1080, 25, 1, 1, false},
    {15, "HD1080_5994i", 1920, 1080, 30000, 1001, 1, false},
    {16, "HD1080_60i", 1920, 1080, 30, 1, 1, false},
    {17, "HD1080_50p", 1920, 1080, 50, 1, 0, false},
    {18, "HD1080_5994p", 1920, 1080, 60000, 1001, 0, false},
    {19, "HD1080_60p", 1920, 1080, 60, 1, 0, false},
    {25, "2K_DCI_2398p", 2048, 1080, 24000, 1001, 0, false},
    {26, "2K_DCI_24p", 2048, 1080, 24, 1, 0, false},
    {27, "2K_DCI_25p", 2048, 1080, 25, 1, 0, false},
    {32, "2K_DCI_50p", 2048, 1080, 50, 1, 0, false},
    {33, "2K_DCI_5994p", 2048, 1080, 60000, 1001, 0, false},
    {34, "2K_DCI_60p", 2048, 1080, 60, 1, 0, false},
    {43, "4K_UHD_50i", 3840, 2160, 25, 1, 1, false},
    {44, "4K_UHD_5994i", 3840, 2160, 30000, 1001, 1, false},
    {45, "4K_UHD_60i", 3840, 2160, 30, 1, 1, false},
    {46, "4K_UHD_2398p", 3840, 2160, 24000, 1001, 0, false},
    {47, "4K_UHD_24p", 3840, 2160, 24, 1, 0, false},
    {48, "4K_UHD_25p", 3840, 2160, 25, 1, 0, false},
    {49, "4K_UHD_2997p", 3840, 2160, 30000, 1001, 0, false},
    {50, "4K_UHD_30p", 3840, 2160, 30, 1, 0, false},
    {51, "4K_DCI_2398p", 4096, 2160, 24000, 1001, 0, false},
    {52, "4K_DCI_24p", 4096, 2160, 24, 1, 0, false},
    {53, "4K_DCI_25p", 4096, 2160, 25, 1, 0, false},
    {54, "4K_DCI_2997p", 4096, 2160, 30000, 1001, 0, false},
    {55, "4K_DCI_30p", 4096, 2160, 30, 1, 0, false},
    {58, "4K_UHD_50p", 3840, 2160, 50, 1, 0, false},
    {59, "4K_UHD_5994p", 3840, 2160, 60000, 1001, 0, false},
    {60, "4K_UHD_60p", 3840, 2160, 60, 1, 0, false},
    {66, "4K_DCI_50p", 4096, 2160, 50, 1, 0, false},
    {67, "4K_DCI_5994p", 4096, 2160, 60000, 1001, 0, false},
    {68, "4K_DCI_60p", 4096, 2160, 60, 1, 0, false},
};

}  // namespace

int64_t Raster::FrameNs(int64_t frames) const {
  return static_cast<int64_t>(static_cast<__int128>(frames) * 1000000000 * rateDen / rateNum);
}

const Raster* RasterFind(int format) {
  int index = format & 0xFF;
  for (const Raster& r : kRasters)
    if (r.format == index) return &r;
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
