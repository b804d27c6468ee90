/*
 * Opens the connection to control over a Unix-domain socket, or over TCP followed by TLS, and
 * gives either back as a StreamPtr, so later code need not care which it was. The choice between
 * the two is the caller's, with IsSocketAddr and SocketPath to take the address apart. DialSocket
 * is bounded by a timer that closes the socket, DialTLS by one deadline shared between its two
 * steps.
 */
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/cluster.h"
#include "platform/asio/listener.h"
#include "platform/asio/socket_stream.h"
#include "platform/tls/tls.h"

namespace kestro::cluster {

namespace {

constexpr std::string_view kSocketPrefix = "unix:";

// What is left of a deadline, never negative, and finite even for a
// deadline that never comes.
Clock::duration remaining(Clock::time_point deadline) {
  // Adding the distance to time_point::max() to a slightly later now could overflow the clock, so
  // a year stands in for it.
  constexpr Clock::duration kForever = std::chrono::hours(24 * 365);
  auto now = Clock::now();
  if (deadline <= now) return Clock::duration::zero();
  if (deadline - now > kForever) return kForever;
  return deadline - now;
}

}  // namespace

bool IsSocketAddr(std::string_view addr) { return addr.starts_with(kSocketPrefix); }

std::string SocketPath(std::string_view addr) {
  if (IsSocketAddr(addr)) addr.remove_prefix(kSocketPrefix.size());
  return std::string(addr);
}

awaitable<Result<StreamPtr>> DialSocket(const std::string& path, Clock::duration timeout) {
  using asio::local::stream_protocol;
  auto ex = co_await asio::this_coro::executor;
  std::string context = "dial unix " + path;
  std::string name = path;
  // Only the copy changes; context keeps the "@", so error texts stay readable.
  if (!name.empty() && name[0] == '@') name[0] = '\0';  // the abstract namespace
  // One byte is kept for the closing NUL: where sun_path has 108 bytes, 107 is the longest name
  // accepted.
  if (name.size() >= sizeof(sockaddr_un::sun_path)) {
    auto ec = make_error_code(boost::system::errc::invalid_argument);
    co_return Error(context + ": connect: " + Error::Text(ec), ec);
  }
  // The timer's handler may run after this frame has moved on: it shares
  // the socket and the flag instead of referring to locals.
  auto sock = std::make_shared<stream_protocol::socket>(ex);
  error_code ec;
  sock->open(stream_protocol(), ec);
  if (ec) co_return Error(context + ": socket: " + Error::Text(ec), ec);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([sock, timedOut](error_code e) {
    if (e) return;
    *timedOut = true;
    error_code ignored;
    sock->close(ignored);
  });
  co_await sock->async_connect(stream_protocol::endpoint(name), asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  // Tested before ec: closing the socket makes the connect fail as aborted, and the flag is what
  // tells a time-out from other failures.
  if (*timedOut) co_return Error(context + ": i/o timeout", asio::error::timed_out);
  if (ec) co_return Error(context + ": connect: " + Error::Text(ec), ec);
  co_return MakeUnixStream(std::move(*sock));
}

awaitable<Result<StreamPtr>> DialTLS(const std::string& addr, const TLSConfig& cfg, Clock::time_point deadline) {
  auto raw = co_await DialTCP(addr, remaining(deadline));
  if (!raw) co_return raw.error();
  // The time left is worked out again: of 10 seconds, a connect that took 3 leaves 7 for the
  // handshake.
  co_return co_await tls::ClientHandshake(std::move(raw.value()), cfg.get(), std::string(kServerName),
                                          remaining(deadline), true);
}

}  // namespace kestro::cluster
