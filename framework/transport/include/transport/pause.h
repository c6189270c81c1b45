// The pause state of an object's receiver part and its requests: shared by
// the proxy part (which keeps it) and the active converter (whose receiver
// step feeds pause frames while a pause lasts).
#pragma once

#include <atomic>
#include <cstdint>

#include <windows.h>

#include <audio/audiobuffer.h>

namespace activeconv {

// The pause state of an object's receiver part: 0 running, 1 pause active,
// 2 pause asked again (the other field), 3 flushed during a pause, 4
// flushed, 5 interrupted; changed by compare-exchange only.
struct ReceiverPauseState {
  std::atomic<int32_t> state{0};
  std::atomic<int64_t> timeLeft{0};  // 100-ns units; 0: until resumed
  KAudioCalc calc;
};
enum PauseRequest : int32_t { ePR_Resume = 0, ePR_Pause = 1, ePR_Flush = 4, ePR_Interrupt = 5 };
// The requests of the object classes: resume (1, 2 -> 0, 3 -> 4; time left
// 0), pause for a time in seconds (0 -> 1, 1 -> 2, 4 -> 3), flush (0 -> 4;
// 1, 2 -> 3), interrupt (1 -> 5). A negative, non-finite or huge time is
// refused with E_INVALIDARG; the previous state comes back in *previous.
HRESULT PauseStateRequest(ReceiverPauseState& pause, double seconds, int32_t kind, int32_t* previous = nullptr);
// A break frame ends a flush: 4 -> 0, 3 -> 1.
void PauseBreakSeen(ReceiverPauseState& pause);

}  // namespace activeconv
