// The pause requests of an object's receiver part.
#include "transport/pause.h"

#include <cmath>
#include <initializer_list>
#include <utility>

namespace activeconv {

HRESULT PauseStateRequest(ReceiverPauseState& pause, double seconds, int32_t kind, int32_t* previous) {
  auto move = [&](std::initializer_list<std::pair<int32_t, int32_t>> steps) {
    for (;;) {
      int32_t now = pause.state.load();
      int32_t to = -1;
      for (auto [from, next] : steps)
        if (now == from) to = next;
      if (previous) *previous = now;
      if (to < 0) return false;
      if (pause.state.compare_exchange_strong(now, to)) return true;
    }
  };
  switch (kind) {
    case ePR_Resume:
      move({{1, 0}, {2, 0}, {3, 4}});
      pause.timeLeft.store(0);
      return S_OK;
    case ePR_Pause: {
      // Ten years of pause is the limit of a 64-bit count of 100 ns that
      // later arithmetic can still add to.
      if (!std::isfinite(seconds) || seconds < 0 || seconds > 315360000.0) return E_INVALIDARG;
      const double t = seconds * 1e7;
      pause.timeLeft.store(static_cast<int64_t>(t + 0.5));
      move({{0, 1}, {1, 2}, {4, 3}});
      return S_OK;
    }
    case ePR_Flush: move({{0, 4}, {1, 3}, {2, 3}}); return S_OK;
    case ePR_Interrupt: move({{1, 5}}); return S_OK;
    default: return E_INVALIDARG;
  }
}

void PauseBreakSeen(ReceiverPauseState& pause) {
  for (;;) {
    int32_t expected = 4;
    if (pause.state.compare_exchange_strong(expected, 0)) return;
    if (expected != 3) return;
    if (pause.state.compare_exchange_strong(expected, 1)) continue;
  }
}

}  // namespace activeconv
