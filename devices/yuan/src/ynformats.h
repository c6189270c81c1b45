// The Yuan plug-in's small pieces: its debug lines ("[SC] " in front, a
// line feed after), the capture's table of formats with their decimal
// rates, the audio block a frame of sound needs, the format number of an
// input, the letter-case-blind comparison of property names, numbers in
// value texts and the values a device last applied.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <windows.h>

#include <typelib/types.h>

namespace yuan {

// A debug line: "[SC] " + the formatted text (at most 1,023 characters) +
// a line feed. Client text goes in as an argument, never as the format.
void ScDebug(const char16_t* format, ...);
void ScDebugA(const char* format, ...);

// One row of the capture's format table.
struct YuanFormat {
  int format;  // eKVideoFormat
  const char16_t* name;
  int width, height;
  bool interlaced;
  double rate;  // the decimal rate (59.94, not 60000/1001); interlaced rows their frame rate
};
// The row of a format number; null when the table has none.
const YuanFormat* YuanFormatFind(int format);
// The rows in the order the capture offers them for an input (1920 x 1080
// progressive, 1280 x 720, 1920 x 1080 interlaced, then the 4K rows, which
// only "SC710N1" offers).
int YuanFormatCandidates(bool fourK, const YuanFormat** out, int room);
// The format number stamped on a delivered format (720p and 1080 rows of
// the table by size, decimal rate and scan); 0 when none.
int YuanDeliveredFormat(int width, int height, double rate, bool interlaced);
// Bytes of one frame of 2-channel 16-bit sound at an audio rate (48000 or
// 44100) and a frame rate compared exactly (60 / 59.94, 30 / 29.97, 50, 25,
// 24 / 23.98); 4096 otherwise.
unsigned YuanAudioBlockBytes(int sampleRate, double frameRate);
// Both texts upper-cased character by character: equal when the lengths and
// all characters agree.
bool WStringEqualNoCase(const char16_t* a, const char16_t* b);
// A number as a signed decimal integer at the start of the text (0 when
// there is none; held to 32 bits).
long NumberOf(const char16_t* text);

// The values a device last applied to its vendor, by property name. A
// client's value in its range is applied and shown in the tree; out of
// range it is not, and the tree (where the framework put the client's text
// first) shows again the value applied last.
class AppliedValues {
 public:
  void Set(const char16_t* name, long value) { values_[name] = value; }
  // True when `number` lies in 0 to `max` (the caller applies it, and it
  // becomes the value applied). `shown` is the text the tree shows for the
  // property; empty when nothing was applied to it yet.
  bool Take(const char16_t* name, long number, long max, std::u16string* shown);

 private:
  std::map<std::u16string, long> values_;
};

}  // namespace yuan
