#include "platform/asio/socket_stream.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestro {

namespace {

// Waiting for a socket to become readable without a system call.
//
// Asio's readiness wait (async_wait) always re-arms the descriptor with
// epoll_ctl, because it cannot know whether bytes arrived while nobody was
// waiting. A socket that was just read empty needs no re-arming: it is
// registered edge-triggered, so the next bytes to arrive raise an event,
// and an event that came while nothing waited leaves the reactor's
// "try at once" mark set, which completes the wait at once. ArmedWaitOp is
// that wait: a read operation of the reactor that reads nothing (its
// perform step only says "done, and the socket is empty now", which clears
// the mark) and is started as a speculative read, so the reactor queues it
// without epoll_ctl. At worst it wakes once for bytes already read, and
// the caller's read then finds nothing and waits again.
//
// Only valid right after a read found the socket empty (would-block, or
// fewer bytes than asked); the stream falls back to async_wait otherwise.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
template <class Handler, class IoExecutor>
class ArmedWaitOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ArmedWaitOp);

  ArmedWaitOp(Handler& handler, const IoExecutor& ex)
      : reactor_op(error_code(), &ArmedWaitOp::Perform, &ArmedWaitOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  static status Perform(reactor_op*) { return done_and_exhausted; }

  static void Complete(void* owner, asio::detail::operation* base, const error_code&, size_t) {
    auto* o = static_cast<ArmedWaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler may own the operation's memory: moved out before that
    // memory is freed.
    asio::detail::binder1<Handler, error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation (a wait raced against a timer): removes the
// operation from the reactor's queue, as Asio's own operations do.
class ArmedWaitCancel {
 public:
  ArmedWaitCancel(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* d, int fd)
      : reactor_(r), data_(d), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, asio::detail::reactor::read_op, this);
    }
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* data_;
  int fd_;
};

// The socket, with its reactor state reachable for the wait above.
template <class Protocol>
class ArmableSocket : public asio::basic_stream_socket<Protocol> {
 public:
  using Base = asio::basic_stream_socket<Protocol>;
  explicit ArmableSocket(Base&& s)
      : Base(std::move(s)),
        reactor_(&asio::use_service<asio::detail::reactor>(
            asio::query(this->get_executor(), asio::execution::context))) {}

  template <class Token>
  auto AsyncWaitArmed(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          using Op = ArmedWaitOp<decltype(handler), asio::any_io_executor>;
          bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
          p.p = new (p.v) Op(handler, this->get_executor());
          auto& impl = this->impl_.get_implementation();
          if (slot.is_connected()) {
            p.p->cancellation_key_ =
                &slot.template emplace<ArmedWaitCancel>(reactor_, &impl.reactor_data_, impl.socket_);
          }
          reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                             cont, /*allow_speculative=*/true);
          p.v = p.p = nullptr;
        },
        token);
  }

 private:
  asio::detail::reactor* reactor_;
};
#else
// Another reactor: the plain readiness wait.
template <class Protocol>
class ArmableSocket : public asio::basic_stream_socket<Protocol> {
 public:
  using Base = asio::basic_stream_socket<Protocol>;
  explicit ArmableSocket(Base&& s) : Base(std::move(s)) {}
  template <class Token>
  auto AsyncWaitArmed(Token&& token) {
    return this->async_wait(Base::wait_read, std::forward<Token>(token));
  }
};
#endif

template <class Protocol>
class SocketStream final : public Stream {
  using Socket = ArmableSocket<Protocol>;

 public:
  explicit SocketStream(asio::basic_stream_socket<Protocol> s) : socket_(std::move(s)) {
    // One ioctl for both the synchronous tries and Asio's own operations
    // (Asio sets its internal mode with a call of its own otherwise).
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~SocketStream() override {
    error_code ignored;
    socket_.close(ignored);
  }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    size_t n = co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    drained_ = !ec && n < buf.size();
    co_return n;
  }

  bool CanWaitReadable() const override { return true; }

  // Not a coroutine: the wait is Asio's own awaitable, with no frame of ours
  // around it (an idle connection holds one frame less).
  awaitable<void> WaitReadable(error_code& ec) override {
    ec = {};
    return StartWait(asio::redirect_error(asio::use_awaitable, ec));
  }

  bool WaitReadableThen(std::unique_ptr<ReadableCallback>& cb) override {
    StartWait([c = std::move(cb)](error_code ec) mutable {
      ReadableCallback* r = c.get();
      r->OnReadable(std::move(c), ec);
    });
    return true;
  }

  void CancelWait() override {
    error_code ignored;
    socket_.cancel(ignored);
  }

  size_t TryReadSome(asio::mutable_buffer buf, error_code& ec) override {
    if (!MakeNonBlocking(ec)) return 0;
    size_t n = socket_.read_some(buf, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    // Fewer bytes than asked means the socket was read empty.
    drained_ = ec == asio::error::would_block || (!ec && n < buf.size());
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

  // A connected socket's peer does not change: asked of the kernel once
  // (the handshake's log and the server's request both want it).
  std::string RemoteAddr() const override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      if (remote_.empty()) {
        error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        if (ec) return {};
        remote_ = FormatEndpoint(ep);
      }
      return remote_;
    } else {
      return {};
    }
  }

 private:
  // The readiness wait, for a coroutine or a callback: without re-arming
  // the descriptor when the last read found the socket empty.
  template <class Token>
  auto StartWait(Token&& token) {
    if (drained_) {
      drained_ = false;
      return socket_.AsyncWaitArmed(std::forward<Token>(token));
    }
    return socket_.async_wait(Socket::wait_read, std::forward<Token>(token));
  }

  // Asynchronous operations do not care; the synchronous tries must not
  // block the loop.
  bool MakeNonBlocking(error_code& ec) {
    ec = {};
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    return !ec;
  }

  Socket socket_;
  mutable std::string remote_;  // RemoteAddr's answer, once known
  // The last read found the socket empty and nothing has waited since: the
  // next readiness wait needs no re-arming.
  bool drained_ = false;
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
  return std::make_unique<SocketStream<asio::ip::tcp>>(std::move(socket));
}

StreamPtr MakeUnixStream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketStream<asio::local::stream_protocol>>(std::move(socket));
}

}  // namespace kestro
