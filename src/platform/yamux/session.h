// A yamux session over one byte stream, client side: the streams we open
// carry odd ids from 1, the peer's carry even ids. The session runs its
// receive, send and keep-alive loops on one strand made from the executor of
// the underlying stream. Every operation may be called from any executor or
// thread: the work is done on the strand and the caller resumes on its own
// executor.
//
// Flow control follows the reference library: a stream sends at most the
// peer's window and then waits for a window update; our receive window is
// refilled by an update once half of it has been read, and a peer that sends
// more than the window ends the session with a protocol-error go-away.
#pragma once

#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/asio/stream.h"
#include "platform/base/error.h"
#include "platform/yamux/clock.h"
#include "platform/yamux/frame.h"

namespace kestro::yamux {

struct Config {
  // Peer-opened streams that may wait for Accept; a further one is reset.
  // Also the number of our streams that may wait for the peer's ACK.
  size_t accept_backlog = 256;
  bool keep_alive = true;
  Clock::duration keep_alive_interval = std::chrono::seconds(30);
  // A frame not written within this time fails; a ping not answered within
  // it fails (and a failed keep-alive ping ends the session).
  Clock::duration write_timeout = std::chrono::seconds(10);
  // Receive window per stream; the receive buffer never holds more.
  uint32_t max_stream_window = kInitialWindow;
  // A stream we opened and the peer has not acknowledged within this time
  // ends the session.
  Clock::duration stream_open_timeout = std::chrono::seconds(75);
  // A stream we half-closed that the peer has not closed within this time is
  // reset.
  Clock::duration stream_close_timeout = std::chrono::minutes(5);
  // Where the multiplexer's warnings and errors go, one line each without
  // the final newline; empty means standard error with a date and time.
  std::function<void(std::string_view line)> diagnostics;
};

namespace detail {
class Core;
}

class Session {
 public:
  // Starts the session's loops at once.
  explicit Session(StreamPtr conn, Config config = {});
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream: sends its SYN and returns without waiting for the ACK.
  // Waits while accept_backlog of our streams are not yet acknowledged.
  awaitable<Result<StreamPtr>> Open();

  // The next stream the peer opened; fails once the session is closed.
  awaitable<Result<StreamPtr>> Accept();

  // Round-trip time of one ping.
  awaitable<Result<Clock::duration>> Ping();

  // Ends the session: closes the underlying stream; every pending operation
  // fails. Safe from any thread.
  void Close();
  bool IsClosed() const;

  // Completes once the session has shut down, for whatever reason.
  awaitable<void> Wait();

  // The strand the session runs on (and the executor of its streams).
  asio::any_io_executor get_executor() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace kestro::yamux
