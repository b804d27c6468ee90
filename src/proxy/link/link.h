// The proxy's side of the control link: the calls control makes on the
// proxy over the session (the agent), the certificate requests the proxy
// makes (controlSink), and the supervisor that keeps a session up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/cluster.h"
#include "platform/asio/oneshot.h"
#include "platform/http/message.h"
#include "proxy/api/api.h"

namespace kestro::proxy {
class Proxy;
}

namespace kestro::link {

using Clock = std::chrono::steady_clock;

// The role the proxy announces in the connect handshake.
inline constexpr std::string_view kRole = "proxy";

// The handler for control's calls:
//   POST /v1/apply_routes  a Table as JSON: ApplyRoutes, then 204; 400 with
//                          "bad request: <decoder error>" when the body does
//                          not decode; 500 with the error if ApplyRoutes fails
//   POST /v1/heartbeat     200 with the agent's Heartbeat as JSON
// Other paths get 404, other methods on these paths 405. The agent's calls
// may block on disk and /proc: they run on the blocking pool.
std::shared_ptr<http::Handler> RPCHandler(std::shared_ptr<api::ProxyAgent> agent);

// Runs the connect handshake and the session on conn (cluster::Serve) with
// proxyID as node identifier, the role "proxy", RPCHandler(agent) and
// onClient; gives what Serve gives.
awaitable<Error> ServeAgent(StreamPtr conn, const std::string& proxyID, std::shared_ptr<api::ProxyAgent> agent,
                            cluster::ClientCallback onClient = {},
                            Clock::time_point handshakeDeadline = Clock::time_point::max());

// The certificate source over a session's client: each CertFor is a POST of
// {"sni":name} to "/v1/cert" on a fresh stream. `done` runs on the
// client's executor.
std::shared_ptr<api::ControlSink> NewControlSink(std::shared_ptr<cluster::Client> client);

// The error CertFor gives when control has no certificate for the name.
inline constexpr std::string_view kNoCert = "no certificate for that name";

struct LinkOptions {
  // The pause after every attempt, failed or ended.
  Clock::duration retry = std::chrono::seconds(2);
  // Dialling, the TLS handshake and the connect exchange of one attempt
  // together must end within this time.
  Clock::duration connectLimit = std::chrono::seconds(30);
};

// One connection attempt and, when it succeeds, the whole session: dial
// the proxy's cluster-url, log "Connected to control", run the agent on
// it; while the session is up the proxy's certificate source is the
// session's controlSink. Gives the attempt's error, or success when a
// session ran and ended.
awaitable<Error> connect(std::shared_ptr<proxy::Proxy> proxy, const LinkOptions& opts = {});

// The link supervisor: attempts a session, logs a failed attempt at WARN
// ("Cannot reach control; serving the cached routing table"), drops the
// certificate source, pauses, and again, until `stop` is raised (tested
// before each attempt and awaited during the pause). An attempt in progress
// is not interrupted by `stop`.
awaitable<void> Link(std::shared_ptr<proxy::Proxy> proxy, std::shared_ptr<OneShot> stop, LinkOptions opts = {});

// Starts Link on a task of its own on `ex`.
void StartLink(asio::any_io_executor ex, std::shared_ptr<proxy::Proxy> proxy, std::shared_ptr<OneShot> stop,
               LinkOptions opts = {});

}  // namespace kestro::link
