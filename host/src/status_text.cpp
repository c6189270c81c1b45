#include "status_text.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace caldre::host {

std::string FormatThousands(int64_t value) {
  bool negative = value < 0;
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

namespace {

// A runtime in ms as a time of day: whole days are dropped.
std::string FormatRuntime(int32_t ms) {
  int64_t secs = (ms < 0 ? 0 : ms) / 1000 % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::string FormatDateTime(WallClock::time_point t) {
  time_t secs = WallClock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string FormatRate(double perSecond) {
  double tenths = std::round(perSecond * 10);
  int64_t whole = static_cast<int64_t>(tenths / 10);
  int frac = static_cast<int>(std::llabs(static_cast<int64_t>(tenths)) % 10);
  return FormatThousands(whole) + "." + std::to_string(frac);
}

}  // namespace

std::string BuildStatusText(const ServerSnapshot& s, uint64_t memoryBytes) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("## System");
  line(std::string("- Lib Version: ") + kLibVersion);
  line("- Memory used: " + FormatThousands(static_cast<int64_t>(std::llround(static_cast<double>(memoryBytes) / 1024.0))));
  if (!s.logProblem.empty()) line("- Log: " + s.logProblem);
  line("");
  line("## Network");
  line("- Port: " + std::to_string(s.port));
  line("- Clients served: " + std::to_string(s.clientsServed));
  line("- Clients connected: " + std::to_string(s.clientsConnected));
  line("");
  for (size_t i = 0; i < s.newestClients.size() && i < 4; ++i) {
    const TClientListType& c = s.newestClients[i];
    line("## Client ID " + std::to_string(c.Handle));
    line("- IP: " + c.IP);
    line("- Runtime: " + FormatRuntime(c.Runtime) + " (started: " + FormatDateTime(c.RuntimeStart) + ")");
    line("- Requests: " + std::to_string(c.Requests) + " (" + FormatRate(c.RequestsPerSecond) + " per seconds)");
    line("- Last Request: " + c.RequestLast);
    line("- Playlists: " + std::to_string(c.PlaylistIDs.size()));
    line("- Renderer: " + std::to_string(c.RendererIDs.size()));
    line("- CharGens: " + std::to_string(c.CharGenIDs.size()) + " (" + std::to_string(c.CharGenItemsIDs.size()) +
         " Overlays)");
    line("- Previews: " + std::to_string(c.PreviewIDs.size()));
    line("- Lives: " + std::to_string(c.LiveIDs.size()));
    line("- Mixer: " + std::to_string(c.MixerIDs.size()) + " (" + std::to_string(c.MixerLayerIDs.size()) + " Layer)");
    line("- Writer: " + std::to_string(c.WriterIDs.size()));
    line("");
  }
  return out;
}

uint64_t GetProcessMemory() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace caldre::host
