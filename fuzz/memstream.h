// A Stream over bytes in memory, for targets that run a protocol engine:
// reads give the input in pieces of at most `max_chunk` bytes and then end
// of stream, after `linger` turns of the event loop (a client that has sent
// everything and waits a moment before it closes); writes are counted and
// dropped. Every operation first yields to the event loop, so that the
// engine's other coroutines interleave with it as they would on a socket.
// Single-threaded: the loop runs on the calling thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz.h"
#include "platform/asio/stream.h"

namespace kestro::fuzz {

class MemStream final : public Stream {
 public:
  // The counters outlive the stream (the engine owns and destroys it).
  struct Counters {
    size_t read = 0;
    size_t written = 0;
    bool closed = false;
  };

  MemStream(asio::any_io_executor ex, std::string_view input, size_t max_chunk,
            std::shared_ptr<Counters> counters, size_t linger = 0)
      : ex_(std::move(ex)), in_(input), max_chunk_(max_chunk == 0 ? input.size() + 1 : max_chunk),
        linger_(linger), counters_(std::move(counters)) {}
  ~MemStream() override { counters_->closed = true; }

  asio::any_io_executor get_executor() override { return ex_; }

  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    co_await asio::post(ex_, asio::use_awaitable);
    ec = {};
    if (counters_->closed) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (pos_ == in_.size()) {
      for (; linger_ > 0 && !counters_->closed; --linger_) co_await asio::post(ex_, asio::use_awaitable);
      ec = counters_->closed ? error_code(asio::error::operation_aborted) : error_code(asio::error::eof);
      co_return 0;
    }
    if (buf.size() == 0) co_return 0;
    size_t n = std::min({buf.size(), max_chunk_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    counters_->read += n;
    co_return n;
  }

  awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    co_await asio::post(ex_, asio::use_awaitable);
    ec = {};
    if (counters_->closed || write_shut_) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    for (const auto& b : bufs) counters_->written += b.size();
  }

  awaitable<void> ShutdownWrite(error_code& ec) override {
    ec = {};
    write_shut_ = true;
    co_return;
  }

  void Close() override { counters_->closed = true; }

  std::string RemoteAddr() const override { return "192.0.2.1:40000"; }

 private:
  asio::any_io_executor ex_;
  std::string_view in_;
  size_t pos_ = 0;
  size_t max_chunk_;
  size_t linger_;
  bool write_shut_ = false;
  std::shared_ptr<Counters> counters_;
};

// Runs the loop until it has no work left, or `max_steps` handlers have
// run, or nothing became ready for `idle` (an engine waiting on a timer or
// on a peer that has nothing more to say). Gives true when the loop ran out
// of work.
inline bool RunBounded(asio::io_context& io, size_t max_steps,
                       std::chrono::milliseconds idle = std::chrono::seconds(1)) {
  for (size_t i = 0; i < max_steps; ++i) {
    if (io.stopped()) return true;
    if (io.run_one_for(idle) == 0) return io.stopped();
  }
  return io.stopped();
}

// Serves one connection: `serve()` (a coroutine) runs on the loop, which
// must run out of work within a bounded number of steps with the
// coroutine finished.
template <class Serve>
void ServeToEnd(asio::io_context& io, Serve serve) {
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await serve();
        finished = true;
      },
      asio::detached);
  FUZZ_CHECK(RunBounded(io, 1000000));
  FUZZ_CHECK(finished);
}

}  // namespace kestro::fuzz
