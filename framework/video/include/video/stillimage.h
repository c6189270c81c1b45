// Still-image sources: what a source name stands for.
#pragma once

#include <windows.h>

namespace video {

// The kinds of source names.
enum FileKind : int {
  kFileKindOther = 0,      // a file for a media reader, or a name with a wildcard
  kFileKindGenerated = 1,  // colour bars or a colour name: a picture made, not read
  kFileKindImage = 2,      // a still-image file
};

// The kind of a source name: a name with an extension (the last "." of its
// file-name part) is a still image when the extension is ".png", ".jpg",
// ".jpeg", ".bmp", ".tif", ".tiff" or ".tga" (any letter case) and the name
// holds no "*", otherwise other; a name without one is generated when it
// contains "colorbars" (any case) or reads as a colour (the colour text
// parses to the same value whatever the default), otherwise other. A null
// or empty name is other.
FileKind FileKindFromName(const OLECHAR* name);

}  // namespace video
