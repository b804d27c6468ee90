#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <optional>

#include "platform/asio/blocking.h"
#include "platform/log/log.h"
#include "proxy/link/link.h"
#include "proxy/proxy.h"

namespace kestro::link {

awaitable<Error> ServeAgent(StreamPtr conn, const std::string& proxyID, std::shared_ptr<api::ProxyAgent> agent,
                            cluster::ClientCallback onClient, Clock::time_point handshakeDeadline) {
  co_return co_await cluster::Serve(std::move(conn), proxyID, std::string(kRole), RPCHandler(std::move(agent)),
                                    std::move(onClient), handshakeDeadline);
}

awaitable<Error> connect(std::shared_ptr<proxy::Proxy> p, const LinkOptions& opts) {
  const config::Config& conf = p->conf();
  auto deadline = Clock::now() + opts.connectLimit;

  Result<StreamPtr> conn = Error("not dialled");
  if (cluster::IsSocketAddr(conf.ClusterURL)) {
    conn = co_await cluster::DialSocket(cluster::SocketPath(conf.ClusterURL), opts.connectLimit);
  } else {
    // The credential files are read anew on every attempt, so renewed files
    // take effect without a restart.
    auto tlsConfig = co_await RunBlocking([&conf] {
      return std::optional<Result<cluster::TLSConfig>>(
          cluster::DialCreds(conf.CertFile, conf.KeyFile, conf.CACertFile));
    });
    if (!tlsConfig->ok()) co_return tlsConfig->error();
    conn = co_await cluster::DialTLS(conf.ClusterURL, tlsConfig->value(), deadline);
  }
  if (!conn) co_return conn.error();

  log::Info("Connected to control", {{"addr", conf.ClusterURL}, {"proxy", conf.ProxyID}});
  // The session's client becomes the certificate source at once, before
  // control makes any call.
  auto onClient = [p](std::shared_ptr<cluster::Client> client) { p->setSink(NewControlSink(std::move(client))); };
  // The connection passes to the session, which closes it when it ends; a
  // refused handshake drops it here.
  co_return co_await ServeAgent(std::move(conn.value()), conf.ProxyID, p, onClient, deadline);
}

awaitable<void> Link(std::shared_ptr<proxy::Proxy> p, std::shared_ptr<OneShot> stop, LinkOptions opts) {
  while (!stop->IsRaised()) {
    Error err;
    try {
      err = co_await connect(p, opts);
    } catch (const std::exception& e) {
      err = Error(e.what());
    }
    if (err) log::Warn("Cannot reach control; serving the cached routing table", {{"error", err}});
    p->dropSink();
    if (co_await stop->WaitFor(opts.retry)) co_return;
  }
}

void StartLink(asio::any_io_executor ex, std::shared_ptr<proxy::Proxy> proxy, std::shared_ptr<OneShot> stop,
               LinkOptions opts) {
  asio::co_spawn(ex, Link(std::move(proxy), std::move(stop), opts), asio::detached);
}

}  // namespace kestro::link
