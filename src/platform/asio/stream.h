// An asynchronous byte stream: TCP, TLS over TCP, a Unix socket, or a stream
// of a multiplexed session. The HTTP server and client run on any of them.
// Operations report errors through `ec`; end of stream is asio::error::eof.
// A stream is used by one coroutine at a time for reading and one for writing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <span>
#include <string>

namespace kestro {

namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;

// An awaitable that completes at once: for functions that hand back another
// awaitable (a socket's wait) without a coroutine frame of their own, on the
// paths where there is nothing to wait for.
inline awaitable<void> Ready() { co_return; }

// What a readiness wait without a coroutine runs (Stream::WaitReadableThen).
class ReadableCallback {
 public:
  virtual ~ReadableCallback() = default;
  // Runs once, with the wait's outcome; `self` is this callback, which
  // owns itself from here on.
  virtual void OnReadable(std::unique_ptr<ReadableCallback> self, error_code ec) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;

  virtual asio::any_io_executor get_executor() = 0;

  // Reads at least one byte unless an error (or end of stream) is reported.
  virtual awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) = 0;

  // Writes every byte of every buffer, or reports an error.
  virtual awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) = 0;
  awaitable<void> Write(asio::const_buffer buf, error_code& ec) { co_await Write(std::span(&buf, 1), ec); }

  // Ends the sending direction (FIN); reads may go on.
  virtual awaitable<void> ShutdownWrite(error_code& ec) = 0;

  // Closes at once: pending operations complete with an error. Safe to call
  // from the stream's executor while a read or write is pending.
  virtual void Close() = 0;

  // Readiness, for streams that can wait without a buffer (sockets, and
  // TLS over them): an idle connection then holds no read buffer.
  // CanWaitReadable() tells whether WaitReadable() really waits; TryReadSome
  // reads what is there without waiting (asio::error::would_block when
  // nothing is).
  virtual bool CanWaitReadable() const { return false; }
  virtual awaitable<void> WaitReadable(error_code& ec) {
    ec = {};
    co_return;
  }
  virtual size_t TryReadSome(asio::mutable_buffer buf, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // The readiness wait for a connection put aside between messages: it
  // runs `cb` on the stream's executor instead of resuming a coroutine, so
  // that nothing but the callback is held while it waits. Takes `cb` and
  // gives true when the stream can wait so (a socket, or TLS over one with
  // nothing received or to send); false leaves `cb` with the caller. A wait
  // that never completes (its loop destroyed) destroys the callback.
  virtual bool WaitReadableThen(std::unique_ptr<ReadableCallback>& cb) { return false; }
  // Ends a pending readiness wait with operation_aborted; the stream stays
  // open. Only for a stream with nothing else pending.
  virtual void CancelWait() {}
  // Writes what the stream takes without waiting (asio::error::would_block
  // when it takes nothing); streams that cannot always say would_block.
  virtual size_t TryWriteSome(asio::const_buffer buf, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }

  // "ip:port" of the peer, or empty when the stream has no address.
  virtual std::string RemoteAddr() const { return {}; }
  virtual bool IsTLS() const { return false; }
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace kestro
