#include "proxy/status/status.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/fs/fs.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "proxy/api/codec.h"
#include "proxy/proxy.h"

namespace kestro::status {

namespace {

constexpr std::string_view kStatusPath = "/v1/status";
constexpr std::string_view kRoutesPath = "/v1/routes";

class statusHandler final : public http::Handler {
 public:
  explicit statusHandler(std::shared_ptr<proxy::Proxy> p) : p_(std::move(p)) {}

  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string& path = r.url.path;
    bool status = path == kStatusPath;
    if (!status && path != kRoutesPath) {
      co_await http::WriteError(w, "404 page not found", 404);
      co_return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      co_await http::WriteError(w, "Method Not Allowed", 405);
      co_return;
    }
    std::string body;
    if (status) {
      body = api::EncodeStatus(Status(*p_));
    } else {
      std::shared_ptr<const api::Table> t = p_->Routes();
      body = api::EncodeTable(t ? *t : api::Table{});
    }
    body += '\n';
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    error_code ec;
    co_await w.Write(body, ec);
  }

 private:
  std::shared_ptr<proxy::Proxy> p_;
};

// The directory of a file path, as a path cleaner gives it: "." for a bare
// name, "/" for a name at the root.
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

// What a served socket needs for as long as any of its connections runs.
struct served {
  std::shared_ptr<http::Handler> handler;
  std::unique_ptr<http::Server> server;
  ListenerPtr listener;
  std::string path;
  std::atomic<bool> closed{false};
};

awaitable<void> serveConn(std::shared_ptr<served> s, StreamPtr conn) {
  co_await s->server->ServeConn(std::move(conn));
}

// Accepts until the listener fails or the closer is used. The accept loop
// is this module's own rather than the server's, so that the listener is
// only ever closed through a handler that owns it.
awaitable<void> acceptLoop(std::shared_ptr<served> s) {
  auto& home = static_cast<asio::io_context&>(s->listener->get_executor().context());
  Error failure;
  while (!s->closed.load()) {
    error_code ec;
    StreamPtr conn = co_await http::AcceptWithBackoff(*s->listener, home, ec);
    if (ec) {
      failure = Error("accept " + s->listener->Addr() + ": " + Error::Text(ec), ec);
      break;
    }
    auto ex = conn->get_executor();
    asio::co_spawn(ex, serveConn(s, std::move(conn)), asio::detached);
  }
  if (s->closed.load()) co_return;
  log::Warn("Status socket server failed", {{"socket", s->path}, {"error", failure}});
  // Nothing accepts on the socket any more: close it and take the file
  // away, so that clients learn the daemon is not answering.
  s->listener->Close();
  ::unlink(s->path.c_str());
}

}  // namespace

api::Status Status(const proxy::Proxy& p) {
  api::Status s;
  const config::Config& conf = p.conf();
  std::shared_ptr<const api::Table> table = p.Routes();
  s.ProxyID = conf.ProxyID;
  s.Version = proxy::Version();
  s.ControlURL = conf.ControlURL;
  s.ClusterURL = conf.ClusterURL;
  if (table) {
    s.TableSeq = table->Seq;
    s.Routes = static_cast<int64_t>(table->RouteCount());
  }
  s.CertsCached = static_cast<int64_t>(p.CertsCached());
  s.Connected = p.Connected();
  return s;
}

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<proxy::Proxy> p) {
  return std::make_shared<statusHandler>(std::move(p));
}

Result<ListenerPtr> ListenSocket(asio::io_context& ctx, const std::string& path, mode_t mode) {
  if (Error err = fs::MkdirAll(parentDir(path), 0755)) return err;
  std::remove(path.c_str());  // a socket left by an earlier run; failure is fine
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    auto ec = make_error_code(boost::system::errc::invalid_argument);
    return Error("listen unix " + path + ": bind: " + Error::Text(ec), ec);
  }
  auto l = ListenUnix(ctx, path);
  if (!l) return l.error();
  if (::chmod(path.c_str(), mode) != 0) {
    int err = errno;
    // Closed on its loop, as every socket of a loop is.
    asio::post(ctx, [owned = std::shared_ptr<Listener>(std::move(l.value()))] { owned->Close(); });
    ::unlink(path.c_str());
    return fs::PathError("chmod", path, err);
  }
  return l;
}

std::function<void()> serveListener(asio::io_context& ctx, ListenerPtr listener, const std::string& path,
                                    std::shared_ptr<proxy::Proxy> proxy) {
  auto s = std::make_shared<served>();
  s->handler = NewHandler(std::move(proxy));
  // No time limits: the socket is local and owner-only.
  s->server = std::make_unique<http::Server>(*s->handler);
  s->listener = std::move(listener);
  s->path = path;
  asio::co_spawn(ctx, acceptLoop(s), asio::detached);
  // The closer does not keep the server alive: the accept loop and the
  // connections do, and they all end with ctx. So a closer that outlives
  // ctx holds no socket of it.
  std::weak_ptr<served> weak = s;
  return [weak, path] {
    if (auto s = weak.lock()) {
      if (s->closed.exchange(true)) return;
      s->server->Close();  // open connections
      asio::post(s->listener->get_executor(), [s] { s->listener->Close(); });
    }
    ::unlink(path.c_str());
  };
}

Result<std::function<void()>> ServeStatusSocket(asio::io_context& ctx, const std::string& path,
                                                std::shared_ptr<proxy::Proxy> proxy) {
  auto l = ListenSocket(ctx, path, 0600);
  if (!l) return l.error();
  return serveListener(ctx, std::move(l.value()), path, std::move(proxy));
}

}  // namespace kestro::status
