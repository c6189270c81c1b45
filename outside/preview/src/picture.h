// The preview's picture: a frame's video drawn into a BGRA picture of the
// window's size, cut by the crop, fitted with its display aspect
// (letterbox or pillarbox bands black) or stretched, interlaced frames from
// one field. The conversion and scaling are the framework's
// (video::ConvertFrameImage), straight into the picture's rows.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include <typelib/types.h>
#include <video/convert.h>

namespace preview {

struct PictureOptions {
  double crop[4] = {0, 0, 0, 0};  // left, top, right, bottom in percent of the picture
  bool keepAspect = true;         // "maintain_ar"
  bool deinterlace = true;        // "deinterlace": interlaced pictures from their first field
};

// Reads a "preview.crop" text: four numbers, each optionally followed by
// "%", separated by "," (blanks allowed); missing or empty values are 0.
// Each is clamped to 0..100 and a pair that would leave nothing (left +
// right, top + bottom at 100 or more) is cut back to leave 1 % between.
// False for a text that does not parse (the crop is then none).
bool CropParse(const std::u16string& text, double out[4]);

// The rectangle of a picture `width` x `height` a source of display aspect
// `aspect` (width over height) fills: centred with bands when keepAspect,
// else all of it.
RECT PictureFit(int width, int height, double aspect, bool keepAspect);

class PictureDrawer {
 public:
  // Draws `source` (rows as the frame's format lays them out) into `bgra`
  // (`width` x `height`, rows top-down, `stride` bytes apart).
  // E_INVALIDARG for sizes outside 1..16384, a format without a pixel
  // format, or a crop that leaves nothing; the conversion's failure.
  HRESULT Draw(const BYTE* source, const K_VID_PROPS& props, const PictureOptions& options, BYTE* bgra, int width,
               int height, int stride);

 private:
  video::ConvertContext context_;
  std::basic_string<BYTE> whole_;  // a source not cut in place, as BGRA
};

}  // namespace preview
