#include "platform/asio/socket_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestro {

namespace {

template <class Socket>
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket s) : socket_(std::move(s)) {}
  ~SocketStream() override {
    error_code ignored;
    socket_.close(ignored);
  }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    co_return co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }

  bool CanWaitReadable() const override { return true; }

  // Not a coroutine: the wait is Asio's own awaitable, with no frame of ours
  // around it (an idle connection holds one frame less).
  awaitable<void> WaitReadable(error_code& ec) override {
    ec = {};
    return socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }

  size_t TryReadSome(asio::mutable_buffer buf, error_code& ec) override {
    if (!MakeNonBlocking(ec)) return 0;
    size_t n = socket_.read_some(buf, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
  }

  size_t TryWriteSome(asio::const_buffer buf, error_code& ec) override {
    if (!MakeNonBlocking(ec)) return 0;
    size_t n = socket_.write_some(buf, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
  }

  awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    ec = {};
    co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  }

  awaitable<void> ShutdownWrite(error_code& ec) override {
    ec = {};
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return;
  }

  void Close() override {
    error_code ignored;
    socket_.close(ignored);
  }

  std::string RemoteAddr() const override {
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      error_code ec;
      auto ep = socket_.remote_endpoint(ec);
      if (ec) return {};
      return FormatEndpoint(ep);
    } else {
      return {};
    }
  }

 private:
  // Asynchronous operations do not care; the synchronous tries must not
  // block the loop.
  bool MakeNonBlocking(error_code& ec) {
    ec = {};
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    return !ec;
  }

  Socket socket_;
};

}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + port;
    }
    return "[" + v6.to_string() + "]:" + port;
  }
  return a.to_string() + ":" + port;
}

StreamPtr MakeTcpStream(asio::ip::tcp::socket socket) {
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}

StreamPtr MakeUnixStream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

}  // namespace kestro
