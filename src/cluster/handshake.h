// The connect handshake and the connection wrapper it may leave behind.
// Internal to the transport; tests use it directly.
#pragma once

#include <string>
#include <string_view>

#include "cluster/cluster.h"

namespace kestro::cluster {

// The read buffer through which the answer's head is read.
inline constexpr size_t kHandshakeReadBuffer = 4096;
// The largest answer head accepted.
inline constexpr size_t kMaxHandshakeHead = 1 << 20;

// The connect request: POST /internal/node/connect with Host "control",
// User-Agent, "Content-Length: 0", X-Kestro-Node and X-Kestro-Role. In the
// two values line breaks become blanks and surrounding blanks are trimmed.
std::string connectRequest(std::string_view node, std::string_view role);

// The status text of an answer's first line: what follows the version,
// without leading blanks ("403 Forbidden").
std::string statusText(std::string_view head);

// A connection whose first reads give bytes that were read ahead while the
// handshake answer was parsed; then reads go to the connection itself, with
// nothing further buffered. Everything else passes straight through.
class bufferedConn final : public Stream {
 public:
  bufferedConn(StreamPtr conn, std::string readAhead) : conn_(std::move(conn)), ahead_(std::move(readAhead)) {}

  using Stream::Write;
  asio::any_io_executor get_executor() override { return conn_->get_executor(); }
  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    co_await conn_->Write(bufs, ec);
  }
  awaitable<void> ShutdownWrite(error_code& ec) override { co_await conn_->ShutdownWrite(ec); }
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  bool IsTLS() const override { return conn_->IsTLS(); }

  // Read-ahead bytes not yet delivered.
  size_t pending() const { return ahead_.size() - pos_; }

 private:
  StreamPtr conn_;
  std::string ahead_;
  size_t pos_ = 0;
};

// Writes the connect request on conn and reads the answer. On status 101
// gives the connection for the session: conn itself when nothing was read
// past the head, else conn wrapped in a bufferedConn holding those bytes.
// Errors: the write or read error, the head's parse error, or
// "connect refused: <status text>". The exchange must end by `deadline`
// ("connect handshake: i/o timeout"); conn is closed then.
awaitable<Result<StreamPtr>> connectHandshake(StreamPtr conn, std::string_view node, std::string_view role,
                                              Clock::time_point deadline = Clock::time_point::max());

}  // namespace kestro::cluster
