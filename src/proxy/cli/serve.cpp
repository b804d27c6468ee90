/*
 * Runs the daemon from configuration to shutdown and answers the plain HTTP port. Serve builds one
 * shared proxy, starts the pool and launches the control link, metrics, status socket and both
 * listeners on the first loop. The calling thread then blocks on a promise that the HTTPS
 * coroutine fulfils, with a listen error or once a signal has closed the servers. After the pool
 * has started, each return passes through finish, which stops the loops before releasing what they
 * used.
 */
#include "proxy/cli/serve.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <future>

#include "metrics/server/listener.h"
#include "metrics/metrics.h"
#include "platform/asio/listener.h"
#include "platform/asio/oneshot.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "proxy/cli/https.h"
#include "proxy/config/config.h"
#include "proxy/link/link.h"
#include "proxy/proxy.h"
#include "proxy/status/status.h"

namespace kestro::cli {
namespace {

// Lets the daemon hold as many connections as the hard limit allows.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

awaitable<void> PlainHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.url.path.starts_with(kAcmePrefix)) {
    co_await proxy_.control().ServeHTTP(w, r);
    co_return;
  }
  std::string host = r.host;
  if (auto hp = text::SplitHostPort(r.host)) host = hp->first;
  co_await http::Redirect(w, r, "https://" + host + r.url.RequestURI(), 301);
}

std::string VersionText(std::string_view version, std::string_view commit, std::string_view date) {
  if (commit.empty()) return std::string(version);
  return std::string(version) + " (" + std::string(commit) + ", built " + std::string(date) + ")";
}

Error Serve(const std::string& path) {
  auto fc = config::LoadFileConfig(path);
  if (!fc) return fc.error();
  config::Config conf = config::Derive(fc.value());
  std::shared_ptr<proxy::Proxy> proxy = proxy::Proxy::New(conf);

  // Without this, writing to a socket whose peer has closed could kill the process; now the write
  // fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  auto stop = std::make_shared<OneShot>();
  PlainHandler plain_handler(*proxy);
  http::Server plain(plain_handler, http::ServerOptions{std::chrono::seconds(10)});
  HttpsServer https(
      *proxy, [proxy](std::string_view name, certs::Store::Done done) { proxy->GetCertificate(name, std::move(done)); });
  std::function<void()> close_status;
  ListenerPtr plain_listener, https_listener;
  // Declared last so that it goes first: the loops stop and every task
  // still on them is dropped while the objects those tasks use still live.
  IoPool pool(UsableCPUs());
  asio::io_context& home = pool.at(0);
  pool.Start();

  // Every way out from here closes the status socket (once opened) and
  // then raises the stop signal.
  auto finish = [&](Error result) {
    if (close_status) close_status();
    stop->Raise();
    pool.Stop();
    // After the join no loop thread is left to touch the listeners, so this thread can reset them.
    pool.Join();
    // The listeners' sockets and the link's session belong to the loops:
    // release them while the loops still exist.
    plain_listener.reset();
    https_listener.reset();
    proxy->dropSink();
    return result;
  };

  link::StartLink(home.get_executor(), proxy, stop);

  const std::string& metrics_addr = fc.value().ListenMetrics;
  if (!metrics_addr.empty()) {
    // The callback's own reference keeps the proxy alive for as long as the gauge holds it; a
    // table without routes counts as 0.
    metrics::registerRoutesGauge([proxy] {
      auto table = proxy->Routes();
      return table->Routes ? static_cast<double>(table->Routes->size()) : 0.0;
    });
    if (Error err = metrics::ServeMetrics(home, metrics_addr)) return finish(err);
  }

  auto status = status::ServeStatusSocket(home, kStatusSocketPath, proxy);
  if (!status) return finish(status.error());
  close_status = std::move(status.value());

  // Derive puts HTTPS at index 0 and HTTP at index 1; the file's values cover a shorter list. Both
  // names refer into conf or fc, which must outlive the coroutines that read them.
  const std::string& http_addr = conf.Listens.size() > 1 ? conf.Listens[1] : fc.value().ListenHTTP;
  const std::string& https_addr = conf.Listens.empty() ? fc.value().ListenHTTPS : conf.Listens[0];

  log::Info("Listening for HTTP (ACME pass-through + redirect)", {{"addr", http_addr}});
  asio::co_spawn(
      home,
      [&]() -> awaitable<void> {
        auto l = ListenTCP(home, http_addr);
        if (!l) {
          // Not fatal: HTTPS goes on without the plain listener.
          log::Err("HTTP listener failed", {{"error", l.error().message()}});
          co_return;
        }
        plain_listener = std::move(l.value());
        Error err = co_await plain.Serve(*plain_listener, &pool);
        if (err && err.code() != make_error_code(http::Errc::server_closed)) {
          log::Err("HTTP listener failed", {{"error", err.message()}});
        }
      },
      asio::detached);

  asio::signal_set signals(home, SIGINT, SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    // Cancelling the wait also runs this handler, with an error set; only a real signal may close
    // the servers.
    if (ec) return;
    https.Close();
    plain.Close();
  });

  log::Info("Listening for HTTPS", {{"addr", https_addr}, {"control", conf.ControlURL}});
  std::promise<Error> served;
  asio::co_spawn(
      home,
      [&]() -> awaitable<void> {
        auto l = ListenTCP(home, https_addr);
        if (!l) {
          // A failed listen must fulfil the promise too, or Serve would wait forever.
          served.set_value(l.error());
          co_return;
        }
        https_listener = std::move(l.value());
        served.set_value(co_await https.Serve(*https_listener, &pool));
      },
      asio::detached);
  Error err = served.get_future().get();
  if (err && err.code() == make_error_code(http::Errc::server_closed)) err = Error();
  // A signal_set must not be used from two threads at once, so the cancel is posted to its own
  // loop.
  asio::post(home, [&] { signals.cancel(); });
  return finish(err);
}

}  // namespace kestro::cli
