#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "cluster/cluster.h"
#include "cluster/handshake.h"
#include "platform/http/server.h"
#include "platform/text/text.h"
#include "platform/yamux/session.h"

namespace kestro::cluster {

namespace {

// The one error of the session client that the HTTP layer has no code for:
// the time limit passed while the answer's body was being read.
class clientCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kestro.cluster.client"; }
  std::string message(int) const override {
    return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  }
};
const clientCategory& ClientCategory() {
  static const clientCategory c;
  return c;
}
error_code bodyTimeout() { return error_code(1, ClientCategory()); }

// The time limit of one request. When it passes, the request's stream (if
// one is open) is closed, which fails whatever waits on it. The timer's
// handler and the stream's users may run on different threads: the stream
// is reached only under the lock.
struct requestDeadline {
  std::mutex mu;
  Stream* stream = nullptr;
  bool fired = false;

  void Fire() {
    std::lock_guard lk(mu);
    fired = true;
    if (stream) stream->Close();
  }
  void Attach(Stream* s) {
    std::lock_guard lk(mu);
    stream = s;
    if (fired) s->Close();
  }
  void Detach(Stream* s) {
    std::lock_guard lk(mu);
    if (stream == s) stream = nullptr;
  }
  void Close(Stream* s) {
    std::lock_guard lk(mu);
    s->Close();
  }
  bool Fired() {
    std::lock_guard lk(mu);
    return fired;
  }
};

// A stream of the session, closed by its request's deadline.
class deadlineStream final : public Stream {
 public:
  deadlineStream(StreamPtr inner, std::shared_ptr<requestDeadline> d) : inner_(std::move(inner)), d_(std::move(d)) {
    d_->Attach(inner_.get());
  }
  ~deadlineStream() override { d_->Detach(inner_.get()); }

  using Stream::Write;
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    co_return co_await inner_->ReadSome(buf, ec);
  }
  awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    co_await inner_->Write(bufs, ec);
  }
  awaitable<void> ShutdownWrite(error_code& ec) override { co_await inner_->ShutdownWrite(ec); }
  void Close() override { d_->Close(inner_.get()); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<requestDeadline> d_;
};

// The answer's body as the caller reads it. It owns what the exchange
// needs until the body is done with: the transport (whose one connection
// is the stream) and the deadline's timer, which stops when the body ends
// or is dropped.
class deadlineBody final : public http::BodyReader {
 public:
  deadlineBody(http::BodyReader* body, std::unique_ptr<http::BodyReader> owned,
               std::unique_ptr<http::Transport> transport, std::shared_ptr<requestDeadline> d,
               std::shared_ptr<asio::steady_timer> timer)
      : body_(body), owned_(std::move(owned)), transport_(std::move(transport)), d_(std::move(d)),
        timer_(std::move(timer)) {}
  ~deadlineBody() override {
    owned_.reset();  // closes the stream
    StopTimer();
  }

  awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) override {
    size_t n = co_await body_->Read(buf, ec);
    if (ec == asio::error::eof) {
      StopTimer();
    } else if (ec && d_->Fired()) {
      ec = bodyTimeout();
    }
    co_return n;
  }
  const http::Header* Trailer() const override { return body_->Trailer(); }

 private:
  void StopTimer() {
    if (!timer_) return;
    // The timer belongs to the executor that started the request; it is
    // cancelled there.
    auto t = std::move(timer_);
    auto ex = t->get_executor();
    asio::post(ex, [t] { t->cancel(); });
  }

  http::BodyReader* body_;
  std::unique_ptr<http::BodyReader> owned_;
  std::unique_ptr<http::Transport> transport_;
  std::shared_ptr<requestDeadline> d_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// "Post", as a client names the operation of a failed request.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

// Serves every stream control opens as one HTTP/1.1 connection, each on a
// task of its own, until the session ends. A stream whose acceptance could
// not be sent in time is dropped (the session has reset it); the streams
// after it are still served.
awaitable<void> serveStreams(std::shared_ptr<yamux::Session> session, std::shared_ptr<http::Server> server,
                             std::shared_ptr<http::Handler> handler, asio::any_io_executor ex) {
  while (true) {
    auto stream = co_await session->Accept();
    if (!stream) {
      if (session->IsClosed()) co_return;
      continue;
    }
    asio::co_spawn(
        ex,
        [server, handler, s = std::move(stream.value())]() mutable -> awaitable<void> {
          co_await server->ServeConn(std::move(s));
        },
        asio::detached);
  }
}

}  // namespace

Client::Client(std::shared_ptr<yamux::Session> session, asio::any_io_executor ex, Clock::duration timeout)
    : session_(std::move(session)), ex_(std::move(ex)), timeout_(timeout) {}

awaitable<Result<http::ResponsePtr>> Client::Do(http::Request& req) {
  if (req.url.scheme.empty()) req.url.scheme = "http";
  if (req.url.host.empty()) req.url.host = req.host.empty() ? std::string(kServerName) : req.host;
  std::string url = req.url.scheme + "://" + req.url.host + req.url.RequestURI();
  auto fail = [&](const std::string& cause) { return Error(opName(req.method) + " " + text::Quote(url) + ": " + cause); };

  auto deadline = std::make_shared<requestDeadline>();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout_);
  timer->async_wait([deadline](error_code e) {
    if (!e) deadline->Fire();
  });

  // One transport per request: its only connection is the request's own
  // stream, never kept for another request.
  http::TransportOptions opts;
  opts.disable_keep_alives = true;
  opts.request_gzip = true;
  opts.proxy_from_environment = false;
  opts.dial = [session = session_, deadline](const std::string&,
                                             const std::string&) -> awaitable<Result<StreamPtr>> {
    auto s = co_await session->Open();
    if (!s) co_return s.error();
    co_return StreamPtr(std::make_unique<deadlineStream>(std::move(s.value()), deadline));
  };
  auto transport = std::make_unique<http::Transport>(std::move(opts));

  auto res = co_await transport->RoundTrip(req);
  if (!res) {
    timer->cancel();
    if (deadline->Fired()) co_return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    co_return fail(res.error().message());
  }
  http::Response& r = *res.value();
  auto body = std::make_unique<deadlineBody>(r.body, std::move(r.owned_body), std::move(transport), deadline,
                                             std::move(timer));
  r.body = body.get();
  r.owned_body = std::move(body);
  co_return std::move(res.value());
}

std::shared_ptr<Client> DuplexClient(std::shared_ptr<yamux::Session> session, asio::any_io_executor ex) {
  if (!ex) ex = session->get_executor();
  return std::make_shared<Client>(std::move(session), std::move(ex));
}

awaitable<Error> Serve(StreamPtr conn, std::string node, std::string role, std::shared_ptr<http::Handler> handler,
                       ClientCallback onClient, Clock::time_point handshakeDeadline) {
  auto ex = co_await asio::this_coro::executor;
  auto sessionConn = co_await connectHandshake(std::move(conn), node, role, handshakeDeadline);
  if (!sessionConn) co_return sessionConn.error();

  auto session = std::make_shared<yamux::Session>(std::move(sessionConn.value()));
  // No time limits and persistent connections: control decides how long a
  // stream lives.
  auto server = std::make_shared<http::Server>(*handler);
  asio::co_spawn(ex, serveStreams(session, server, handler, ex), asio::detached);

  if (onClient) onClient(DuplexClient(session, ex));

  co_await session->Wait();
  co_return Error();
}

}  // namespace kestro::cluster
