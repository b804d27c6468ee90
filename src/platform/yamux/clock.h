// The clock of the session's time-outs (keep-alive, write, stream open and
// stream close). It follows the steady clock; a test may take it over, and
// then time stands still until the test moves it.
#pragma once

#include <chrono>

namespace kestro::yamux {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// How long the event loop may sleep before it looks at the clock again.
// Under a manual clock the loop looks often, so that a moved clock fires its
// timers at once.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

namespace testing {

// Stops the clock for the rest of the process; only AdvanceClock moves it.
void UseManualClock();
void AdvanceClock(Clock::duration d);

}  // namespace testing

}  // namespace kestro::yamux
