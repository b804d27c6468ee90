#include "platform/base/coarse_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestro {
namespace {

using namespace std::chrono_literals;

// The coarse clock is steady_clock's own clock a tick behind (a deadline
// made from it is compared with steady_clock's time): never ahead of it,
// behind by far less than any deadline it serves, and moving with it.
TEST(CoarseClock, IsTheSteadyClockAtMostATickBehind) {
  for (int i = 0; i < 5; ++i) {
    const auto coarse = CoarseNow();
    const auto precise = std::chrono::steady_clock::now();
    EXPECT_LE(coarse, precise);
    EXPECT_LT(precise - coarse, 100ms);
    std::this_thread::sleep_for(20ms);
  }
  const auto before = CoarseNow();
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(CoarseNow() - before, 30ms);
}

}  // namespace
}  // namespace kestro
