// The monotonic clock as of the last timer tick (a few milliseconds
// coarse), for times kept per request that only deadlines of seconds
// read: an idle connection's age, a header deadline. It is the clock of
// std::chrono::steady_clock, behind it by at most one tick, and costs a
// fifth of a precise read (no time-stamp counter read and scaling).
#pragma once

#include <time.h>

#include <chrono>

namespace kestro {

inline std::chrono::steady_clock::time_point CoarseNow() noexcept {
  timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace kestro
