#include "timing.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace caldre::host {

TimingSettings TimingSettings::Load(const std::string& engineFolder) {
  TimingSettings s;
  s.stillImage = engineFolder + "gfx/clipdummy.png";
  s.video = engineFolder + "media/timing-4k.mp4";
  std::ifstream in(engineFolder + "timing.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "StillImage") s.stillImage = value;
    else if (key == "Video") s.video = value;
  }
  return s;
}

std::string RunTimingSteps(ScratchPlaylist& pl, const TimingSettings& files, const std::function<double()>& now) {
  pl.PropsSet("object::file.check_at_add", "false");
  std::string out;
  auto step = [&](auto&& call) {
    double start = now();
    HRESULT hr = call();
    double seconds = now() - start;
    char line[64];
    std::snprintf(line, sizeof line, "%.0f", std::round(seconds));
    out += line;
    if (FAILED(hr)) {
      std::snprintf(line, sizeof line, " (failed: 0x%08X)", static_cast<uint32_t>(hr));
      out += line;
    }
    out += "\n\r";
  };
  const std::string params = "duration.recalc_on_open=0";
  step([&] { return pl.PlaylistAdd(files.stillImage, params); });
  step([&] { return pl.PlaylistCommandAdd("note", ""); });
  for (int i = 0; i < 6; ++i) step([&] { return pl.PlaylistAdd(files.video, params); });
  step([&] { return pl.PlaylistPosSet(3, 0, 0); });
  for (int i = 0; i < 2; ++i) step([&] { return pl.PlaylistRemoveByIndex(0, 0); });
  return out;
}

}  // namespace caldre::host
