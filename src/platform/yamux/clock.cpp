/*
 * Gives the session's timers their time and sleep lengths, from the steady clock or from a shared
 * atomic tick count that AdvanceClock adds to once UseManualClock has seeded it.
 */
#include "platform/yamux/clock.h"

#include <algorithm>
#include <atomic>

namespace kestro::yamux {

namespace {

std::atomic<bool> manual{false};
std::atomic<Clock::rep> manual_now{0};

constexpr Clock::duration kManualPoll = std::chrono::milliseconds(2);

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (manual.load(std::memory_order_acquire)) {
    return time_point(duration(manual_now.load(std::memory_order_acquire)));
  }
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  // Moving the manual clock wakes no sleeper, so a 10 s wait is cut to 2 ms and the timer is
  // checked again.
  if (manual.load(std::memory_order_acquire)) return std::clamp(d, Clock::duration::zero(), kManualPoll);
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  Clock::time_point now = Clock::now();
  if (t <= now) return Clock::duration::zero();
  // Both are non-negative, so a timer set to time_point::max() cannot overflow.
  return to_wait_duration(t - now);
}

namespace testing {

void UseManualClock() {
  if (manual.load()) return;
  // Seeded before the flag is set, so a reader that sees the flag does not read 0.
  manual_now.store(std::chrono::steady_clock::now().time_since_epoch().count());
  manual.store(true, std::memory_order_release);
}

void AdvanceClock(Clock::duration d) { manual_now.fetch_add(d.count(), std::memory_order_acq_rel); }

}  // namespace testing

}  // namespace kestro::yamux
