#include "metrics/server/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "metrics/metrics.h"
#include "platform/asio/blocking.h"
#include "platform/asio/listener.h"
#include "platform/http/server.h"

namespace kestro::metrics {

namespace {

constexpr std::string_view kMetricsPath = "/metrics";

class scrapeHandler final : public http::Handler {
 public:
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.url.path != kMetricsPath) {
      co_await http::Redirect(w, r, std::string(kMetricsPath), 302);
      co_return;
    }
    std::string acceptEncoding(r.header.Get("Accept-Encoding"));
    // Collecting reads /proc: off the event loop. The work is a named
    // object: g++ 12 destroys a capturing lambda twice when it is a
    // temporary argument of a coroutine inside co_await.
    auto scrape = [acceptEncoding] { return Scrape(acceptEncoding); };
    ScrapeResult res = co_await RunBlocking(std::move(scrape));
    http::Header& h = w.header();
    h.Set("Content-Type", res.contentType);
    if (!res.contentEncoding.empty()) h.Set("Content-Encoding", res.contentEncoding);
    if (res.status != 200) h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(res.status);
    error_code ec;
    co_await w.Write(res.body, ec);
  }
};

struct served {
  std::shared_ptr<http::Handler> handler;
  std::unique_ptr<http::Server> server;
  ListenerPtr listener;
};

awaitable<void> serveConn(std::shared_ptr<served> s, StreamPtr conn) {
  co_await s->server->ServeConn(std::move(conn));
}

// Accepts until the listener fails; the error is dropped and the metrics
// are gone for the rest of the process.
awaitable<void> acceptLoop(std::shared_ptr<served> s) {
  auto& home = static_cast<asio::io_context&>(s->listener->get_executor().context());
  while (true) {
    error_code ec;
    StreamPtr conn = co_await http::AcceptWithBackoff(*s->listener, home, ec);
    if (ec) break;
    auto ex = conn->get_executor();
    asio::co_spawn(ex, serveConn(s, std::move(conn)), asio::detached);
  }
  s->listener->Close();
}

}  // namespace

std::shared_ptr<http::Handler> NewHandler() {
  RegisterHandlerMetrics();
  return std::make_shared<scrapeHandler>();
}

Error ServeMetrics(asio::io_context& ctx, const std::string& addr) { return ServeMetrics(ctx, addr, nullptr); }

Error ServeMetrics(asio::io_context& ctx, const std::string& addr, std::string* bound) {
  if (addr.empty()) return {};
  auto s = std::make_shared<served>();
  s->handler = NewHandler();
  http::ServerOptions opts;
  opts.read_header_timeout = kReadHeaderTimeout;
  s->server = std::make_unique<http::Server>(*s->handler, opts);
  auto l = ListenTCP(ctx, addr);
  if (!l) return Error::wrap("metrics listener on " + addr, l.error());
  s->listener = std::move(l.value());
  if (bound) *bound = s->listener->Addr();
  asio::co_spawn(ctx, acceptLoop(s), asio::detached);
  return {};
}

}  // namespace kestro::metrics
