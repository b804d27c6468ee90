// A signal that is raised once and never lowered: the daemon raises it when
// it stops, and long-running tasks test it or wait on it. Every operation
// is safe from any thread, and waiting works from any executor.
#pragma once

#include <chrono>
#include <memory>

#include "platform/asio/stream.h"

namespace kestro {

class OneShot {
 public:
  OneShot();
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Raises the signal; later calls do nothing. Every waiter resumes, each
  // on its own executor.
  void Raise();
  bool IsRaised() const;

  // Completes once the signal is raised (at once when it already is). It
  // honours per-operation cancellation, so it can be raced against a timer
  // with the awaitable operators.
  awaitable<void> Wait();

  // Waits for the signal or for `d` to pass, whichever comes first; true
  // when the signal is raised.
  awaitable<bool> WaitFor(std::chrono::steady_clock::duration d);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
