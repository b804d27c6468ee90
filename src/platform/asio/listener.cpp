/*
 * Runs a pool of event loops, one thread to each, and opens the sockets that use them: TCP and
 * Unix listeners, and outgoing TCP connections. A listener's acceptor stays on the io_context it
 * was opened with, while Accept builds the new socket on the loop its caller passes, so one thread
 * can accept for another. Failures to listen or dial come back as Error values naming the step;
 * Accept reports through its error_code. Sockets, listeners and streams must be gone before the
 * io_context they were made on.
 */
#include "platform/asio/listener.h"

#include <sched.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/asio/socket_stream.h"
#include "platform/text/text.h"

namespace kestro {

IoPool::IoPool(size_t threads) {
  // At least one loop must exist, because next() takes a remainder by the number of contexts.
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the loop's reactor (its epoll, event and timer
    // descriptors) now rather than on the loop's first connection, so that
    // a started daemon's descriptors stay what they are at start however
    // the connections are spread over the loops.
    asio::steady_timer(*contexts_.back());
    // Without a guard, run() would return at once on a loop that has no connection yet, and its
    // thread would end.
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        contexts_.back()->get_executor()));
  }
}

// The order matters: joining first would wait on loops that their guards keep running, and
// destroying a thread that is still joinable ends the process.
IoPool::~IoPool() {
  Stop();
  Join();
}

asio::io_context& IoPool::next() {
  // Relaxed order is enough, since only the counter itself is shared: with 3 loops, calls get 0,
  // 1, 2, 0 whichever threads make them.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::Start() {
  for (auto& c : contexts_) {
    asio::io_context* ctx = c.get();
    threads_.emplace_back([ctx] { ctx->run(); });
  }
}

void IoPool::Stop() {
  // Dropping the guards alone would let each loop run until its pending work is done; stop() makes
  // run() return soon, leaving queued handlers unrun.
  guards_.clear();
  for (auto& c : contexts_) c->stop();
}

// Must not be called from a loop's own thread, which cannot join itself.
void IoPool::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// Counts the affinity mask, so a process pinned to 2 of 8 CPUs gets 2. If the mask can't be read,
// the hardware count is used, and 1 when that is unknown (0).
size_t UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

namespace {

template <class Acceptor, class Socket, class MakeStream>
class AcceptorListener final : public Listener {
 public:
  AcceptorListener(Acceptor a, std::string addr, MakeStream make)
      : acceptor_(std::move(a)), addr_(std::move(addr)), make_(make) {}

  // The coroutine holds `target` and `ec` by reference, so both, and the listener, must outlive
  // the wait. Close() aborts a pending accept, which then yields null with `ec` set.
  awaitable<StreamPtr> Accept(asio::io_context& target, error_code& ec) override {
    Socket s(target);
    ec = {};
    co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return make_(std::move(s));
  }

  void Close() override {
    error_code ignored;
    acceptor_.close(ignored);
  }

  asio::any_io_executor get_executor() override { return acceptor_.get_executor(); }
  std::string Addr() const override { return addr_; }

 private:
  Acceptor acceptor_;
  std::string addr_;
  MakeStream make_;
};

Error ListenError(std::string_view net, std::string_view addr, std::string_view op, const error_code& ec) {
  return Error("listen " + std::string(net) + " " + std::string(addr) + ": " + std::string(op) + ": " +
                   Error::Text(ec),
               ec);
}

}  // namespace

Result<ListenerPtr> ListenTCP(asio::io_context& ctx, std::string_view addr) {
  using asio::ip::tcp;
  auto hp = text::SplitHostPort(addr);
  if (!hp) return Error("listen tcp " + std::string(addr) + ": " + hp.error().message());
  auto [host, port_text] = hp.value();
  auto port = text::ParseInt64(port_text);
  // Tested before the range check so that "host:" means port 0, where the kernel picks a free
  // port, rather than an unknown port.
  if (port_text.empty()) port = 0;
  if (!port || *port < 0 || *port > 65535) {
    return Error("listen tcp " + std::string(addr) + ": unknown port");
  }
  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<uint16_t>(*port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<uint16_t>(*port));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<uint16_t>(*port));
    } else {
      tcp::resolver resolver(ctx);
      // This lookup is synchronous and blocks the calling thread until it is answered.
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return Error("listen tcp " + std::string(addr) + ": lookup " + host + ": " + Error::Text(ec), ec);
      // IPv4 first, as dual-stack listeners resolve host names.
      for (auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }
  error_code last;
  std::string shown;
  // Only the IPv6 wildcard can pass on to a second candidate, and only when its socket can't be
  // opened. With a host given, the first candidate decides, and a failed bind or listen returns at
  // once.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    shown = host.empty() ? ":" + std::to_string(*port) : FormatEndpoint(ep);
    tcp::acceptor acc(ctx);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      // No IPv6 on this host: fall back to the IPv4 wildcard.
      if (host.empty() && i == 0) continue;
      return ListenError("tcp", shown, "socket", ec);
    }
    // The wildcard socket takes IPv4 too, so ":8080" needs one socket; a specific IPv6 address
    // stays IPv6 only. This must be set before bind.
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(!host.empty() ? true : false), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return ListenError("tcp", shown, "bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ListenError("tcp", shown, "listen", ec);
    // Asked of the socket because the port may have been 0: Addr() then shows the port the kernel
    // chose.
    auto local = acc.local_endpoint(ec);
    std::string bound = FormatEndpoint(local);
    auto make = [](tcp::socket s) { return MakeTcpStream(std::move(s)); };
    return ListenerPtr(
        new AcceptorListener<tcp::acceptor, tcp::socket, decltype(make)>(std::move(acc), bound, make));
  }
  return ListenError("tcp", shown, "socket", last);
}

Result<ListenerPtr> ListenUnix(asio::io_context& ctx, const std::string& path) {
  using asio::local::stream_protocol;
  error_code ec;
  stream_protocol::acceptor acc(ctx);
  acc.open(stream_protocol(), ec);
  if (ec) return ListenError("unix", path, "socket", ec);
  // Bind creates the socket file and fails if the path already exists.
  acc.bind(stream_protocol::endpoint(path), ec);
  if (ec) return ListenError("unix", path, "bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError("unix", path, "listen", ec);
  auto make = [](stream_protocol::socket s) { return MakeUnixStream(std::move(s)); };
  return ListenerPtr(new AcceptorListener<stream_protocol::acceptor, stream_protocol::socket, decltype(make)>(
      std::move(acc), path, make));
}

awaitable<Result<StreamPtr>> DialTCP(std::string_view addr, std::chrono::steady_clock::duration timeout) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  std::string a(addr);
  auto hp = text::SplitHostPort(addr);
  if (!hp) co_return Error("dial tcp " + a + ": " + hp.error().message());
  auto [host, port] = hp.value();
  if (host.empty()) host = "127.0.0.1";
  error_code ec;
  std::vector<tcp::endpoint> eps;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    auto p = text::ParseInt64(port);
    if (!p || *p < 0 || *p > 65535) co_return Error("dial tcp " + a + ": unknown port");
    eps.emplace_back(ip, static_cast<uint16_t>(*p));
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error("dial tcp: lookup " + host + ": " + Error::Text(ec), ec);
    for (auto& r : results) eps.push_back(r.endpoint());
  }
  // The limit starts once the endpoints are known and is shared by them: with 5 s, an address
  // refused after 2 s leaves 3 s for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reported if there is no endpoint to try.
  error_code last = asio::error::host_not_found;
  std::string shown = a;
  for (auto& ep : eps) {
    // The timer's handler may run after this frame moved on: it shares the
    // socket and the flag instead of referring to locals.
    auto s = std::make_shared<tcp::socket>(ex);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, deadline);
    // Closing the socket is what ends a connect that hangs; the flag tells that abort from a real
    // connect error.
    timer.async_wait([s, timed_out](error_code e) {
      if (!e) {
        *timed_out = true;
        error_code ignored;
        s->close(ignored);
      }
    });
    co_await s->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    shown = FormatEndpoint(ep);
    // Both are tested, because the timer can fire after the connect succeeded but before this
    // coroutine resumes, and the socket is then closed already. A timer handler that runs after
    // the move finds only the emptied socket.
    if (!ec && !*timed_out) co_return MakeTcpStream(std::move(*s));
    // No further endpoint is tried, since the shared deadline has passed.
    if (*timed_out) co_return Error("dial tcp " + shown + ": i/o timeout", asio::error::timed_out);
    last = ec;
  }
  co_return Error("dial tcp " + shown + ": connect: " + Error::Text(last), last);
}

}  // namespace kestro
