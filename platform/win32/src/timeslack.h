// Internal: the timer slack requested through timeBeginPeriod. Each thread
// applies the process-wide request to itself before its next timed wait.
#pragma once

namespace caldre::win32 {

void ApplyTimerSlackIfChanged();

// A thread that sleeps until a waitable timer's due time keeps a timer slack
// of 1 us from then on, so that the timer's precision does not depend on a
// timeBeginPeriod request.
void UseFineTimerSlack();

}  // namespace caldre::win32
