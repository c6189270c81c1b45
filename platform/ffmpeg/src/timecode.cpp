// The fields of MPEG-2 GOP time codes.
#include "ffmpeg/media.h"

namespace caldre::ffmpeg {

GopTimecode GopTimecodeFromBits(uint32_t bits) {
  GopTimecode tc;
  tc.drop = (bits >> 24) & 1;
  tc.hours = (bits >> 19) & 0x1F;
  tc.minutes = (bits >> 13) & 0x3F;
  tc.seconds = (bits >> 6) & 0x3F;
  tc.frames = bits & 0x3F;
  tc.valid = tc.hours < 24 && tc.minutes < 60 && tc.seconds < 60 && tc.frames < 60;
  return tc;
}

}  // namespace caldre::ffmpeg
