// Picture files for the still-image tests: made by the ffmpeg command from
// lavfi sources, or written byte by byte, and ffmpeg's own decode of a file
// as the reference (raw B, G, R, A rows, top-down).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace caldre::test {

inline bool HaveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void FileWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A picture of w x h with every channel varying and alpha from 0 to 255
// (a lavfi input for Ffmpeg).
inline std::string AlphaSource(int w, int h) {
  return "-f lavfi -i \"color=black:size=" + std::to_string(w) + "x" + std::to_string(h) +
         ",format=rgba,geq=r='X*7':g='Y*11':b='(X+Y)*3':a='mod(X*Y+40\\,256)'\"";
}
// Smooth colours for lossy codecs.
inline std::string SmoothSource(int w, int h) {
  return "-f lavfi -i \"color=black:size=" + std::to_string(w) + "x" + std::to_string(h) +
         ",format=rgb24,geq=r='128+100*sin(X/9)':g='128+100*cos(Y/7)':b='128+90*sin((X+Y)/13)'\"";
}

// Runs "ffmpeg <input> -frames:v 1 <args> <out>"; false when it fails.
inline bool Ffmpeg(const std::string& input, const std::string& args, const std::string& out) {
  const std::string cmd = "ffmpeg -v error -nostdin -y " + input + " -frames:v 1 " + args + " \"" + out + "\"";
  const bool ok = std::system(cmd.c_str()) == 0;
  EXPECT_TRUE(ok) << cmd;
  return ok;
}

// ffmpeg's decode of a picture file as B, G, R, A rows, top-down.
inline std::vector<uint8_t> FfmpegBgra(const std::string& file) {
  const std::string raw = file + ".bgra";
  Ffmpeg("-i \"" + file + "\"", "-f rawvideo -pix_fmt bgra", raw);
  return FileBytes(raw);
}

}  // namespace caldre::test
