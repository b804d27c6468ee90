// Shared pieces of the yamux tests: the session runs on its own io_context
// thread, and test coroutines run on the test thread's io_context, so every
// call crosses executors as it does in the daemon.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "platform/asio/stream.h"

namespace kestro::yamux::test {

class Loops {
 public:
  Loops() : work_(session_io.get_executor()), thread_([this] { session_io.run(); }) {}
  ~Loops() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    thread_.join();
  }

  // Runs a coroutine on the test thread until it completes; fails the test
  // if it does not complete within a minute (a guard against hangs only).
  template <class F>
  auto Run(F f) {
    using T = typename decltype(f())::value_type;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(
        test_io,
        [&]() -> awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await f();
            result.emplace(true);
          } else {
            result.emplace(co_await f());
          }
        },
        [&](std::exception_ptr e) {
          error = e;
          done = true;
        });
    test_io.restart();
    test_io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(done) << "coroutine did not finish";
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) {
      if (!result) throw std::runtime_error("coroutine did not finish");
      return std::move(*result);
    }
  }

  asio::io_context session_io;
  asio::io_context test_io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace kestro::yamux::test
