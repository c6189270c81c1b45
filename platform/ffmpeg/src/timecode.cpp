// Timecode texts, GOP headers and frame counts.
#include <cstdio>

#include "ffmpeg/media.h"

namespace caldre::ffmpeg {

Timecode TimecodeParse(const char* text) {
  Timecode tc;
  if (!text) return tc;
  int v[4] = {};
  char sep[3] = {};
  int n = 0;
  const char* p = text;
  while (*p == ' ') ++p;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return tc;
    int x = 0, digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 3) {
      x = x * 10 + (*p - '0');
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 2) return tc;
    v[n++] = x;
    if (i < 3) {
      if (*p != ':' && *p != ';' && *p != '.' && *p != ',') return tc;
      sep[i] = *p++;
    }
  }
  while (*p == ' ') ++p;
  if (*p) return tc;
  if (v[0] > 23 || v[1] > 59 || v[2] > 59 || v[3] > 59) return tc;
  tc.hours = v[0];
  tc.minutes = v[1];
  tc.seconds = v[2];
  tc.frames = v[3];
  tc.drop = sep[2] == ';' || sep[2] == '.' || sep[2] == ',';
  tc.valid = true;
  return tc;
}

std::string TimecodeText(const Timecode& tc) {
  if (!tc.valid) return {};
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d%c%02d", tc.hours, tc.minutes, tc.seconds, tc.drop ? ';' : ':',
                tc.frames);
  return b;
}

Timecode TimecodeFromGop(uint32_t bits) {
  Timecode tc;
  tc.drop = (bits >> 24) & 1;
  tc.hours = (bits >> 19) & 0x1F;
  tc.minutes = (bits >> 13) & 0x3F;
  tc.seconds = (bits >> 6) & 0x3F;
  tc.frames = bits & 0x3F;
  tc.valid = tc.hours < 24 && tc.minutes < 60 && tc.seconds < 60 && tc.frames < 60;
  return tc;
}

int64_t TimecodeToFrames(const Timecode& tc, int nominal) {
  if (!tc.valid || nominal <= 0) return -1;
  const int64_t minutes = int64_t{tc.hours} * 60 + tc.minutes;
  int64_t frames = (minutes * 60 + tc.seconds) * nominal + tc.frames;
  if (tc.drop && (nominal == 30 || nominal == 60)) {
    const int64_t dropPerMinute = nominal / 15;  // 2 at 30, 4 at 60
    frames -= dropPerMinute * (minutes - minutes / 10);
  }
  return frames;
}

Timecode TimecodeFromFrames(int64_t frames, int nominal, bool drop) {
  Timecode tc;
  if (frames < 0 || nominal <= 0) return tc;
  drop = drop && (nominal == 30 || nominal == 60);
  if (drop) {
    const int64_t d = nominal / 15;
    const int64_t per10 = int64_t{nominal} * 600 - 9 * d;
    const int64_t perMinute = int64_t{nominal} * 60 - d;
    const int64_t tens = frames / per10;
    int64_t rest = frames % per10;
    frames += 9 * d * tens;
    if (rest >= d) frames += d * ((rest - d) / perMinute);
  }
  tc.frames = static_cast<int>(frames % nominal);
  const int64_t secs = frames / nominal;
  tc.seconds = static_cast<int>(secs % 60);
  tc.minutes = static_cast<int>((secs / 60) % 60);
  tc.hours = static_cast<int>((secs / 3600) % 24);
  tc.drop = drop;
  tc.valid = true;
  return tc;
}

}  // namespace caldre::ffmpeg
