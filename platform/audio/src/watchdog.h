// The watchdog of started streams. PulseAudio tells a reader neither that a
// device stopped delivering nor that the server hangs; so a thread of our own
// sets a started event-driven stream's event once it has been silent for
// four periods (and again each period while it stays silent), and at once
// when it fails. A reader that counts its empty wake-ups thus learns that no
// data come, whatever the reason.
#pragma once

#include <atomic>
#include <cstdint>

#include <windows.h>

namespace caldre::audio::detail {

// What the watchdog watches of one stream; owned by its audio client.
struct WatchedStream {
  std::atomic<int64_t> lastDataNs{0};  // CLOCK_MONOTONIC of the last data or start
  std::atomic<bool> failed{false};
  HANDLE event = nullptr;              // set while registered; not changed meanwhile
  int64_t periodNs = 10000000;
  int64_t nextFireNs = 0;              // the watchdog's own (under its lock)
};

int64_t MonotonicNs();

// Registers a started stream / removes it. After WatchdogRemove returns the
// watchdog no longer touches the stream or its event.
void WatchdogAdd(WatchedStream* stream);
void WatchdogRemove(WatchedStream* stream);
// A registered stream failed: look at it now.
void WatchdogPoke();

}  // namespace caldre::audio::detail
