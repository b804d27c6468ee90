// The transport to control: the two ways of reaching it (a Unix-domain
// socket, or TCP with mutual TLS), the connect handshake that announces a
// node on a fresh connection, and the multiplexed session on which both
// sides make HTTP calls: control's streams are served by an HTTP server, and
// every request of the session client goes on a fresh stream.
//
// The module knows nothing of routes, heartbeats or certificates: the node
// identifier, the role, the request handler and the client callback come
// from the caller.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/stream.h"
#include "platform/base/error.h"
#include "platform/crypto/pem.h"
#include "platform/http/client.h"
#include "platform/http/message.h"

namespace kestro::yamux {
class Session;
}

namespace kestro::cluster {

using Clock = std::chrono::steady_clock;

// ---- credentials ----

// The trusted CA certificates of the cluster.
struct CertPool {
  std::vector<crypto::X509Ptr> certs;
};

// What LoadCreds gives: the trust pool and the client certificate (chain,
// leaf first) with its key.
struct Creds {
  CertPool pool;
  crypto::KeyPair cert;
};

// TLS client settings: a context that client connections are made from.
using TLSConfig = std::shared_ptr<SSL_CTX>;

// Every PEM certificate of the CA file. Errors: the read error, or
// "no CA certificate in <path>" when the file holds none.
Result<CertPool> LoadPool(const std::string& caFile);

// The certificate and key, then the CA pool. Fails with "a cluster
// certificate needs its key file and the cluster CA file" when keyFile or
// caFile is empty (before reading anything); otherwise with the read or
// parse error unchanged. The files are read anew on every call.
Result<Creds> LoadCreds(const std::string& certFile, const std::string& keyFile, const std::string& caFile);

// Settings for the client side of the link: TLS 1.3 at least, control's
// certificate verified against the pool only (the system store is not
// consulted) and for the DNS name "control", and the client certificate
// sent whatever authorities the server names.
Result<TLSConfig> ClientTLS(const crypto::KeyPair& cert, const CertPool& pool);

// LoadCreds, then ClientTLS.
Result<TLSConfig> DialCreds(const std::string& certFile, const std::string& keyFile, const std::string& caFile);

// The name control's certificate must be valid for, whatever host is dialled.
inline constexpr std::string_view kServerName = "control";

// ---- addresses and dialling ----

// True when addr begins with "unix:" (case-sensitive).
bool IsSocketAddr(std::string_view addr);
// addr without its leading "unix:", unchanged when it has none.
std::string SocketPath(std::string_view addr);

// Connects a Unix-domain stream socket at path, within `timeout`. A path
// beginning with "@" names the abstract namespace. Errors read
// "dial unix <path>: connect: <cause>".
awaitable<Result<StreamPtr>> DialSocket(const std::string& path,
                                        Clock::duration timeout = std::chrono::seconds(30));

// Dials "host:port" over TCP and completes the TLS handshake under cfg,
// verifying control's certificate for "control"; both steps must finish
// by `deadline`.
awaitable<Result<StreamPtr>> DialTLS(const std::string& addr, const TLSConfig& cfg, Clock::time_point deadline);

// ---- the session ----

// The HTTP client over a session: every request opens a fresh stream,
// carries "Connection: close" and "Accept-Encoding: gzip" (gzip answers are
// decoded), and the stream is closed when the exchange is over. Each
// request, from sending it to the end of its answer's body, is bounded by
// the client's time limit (5 minutes); at the limit it is cancelled with a
// time-out error. Safe for concurrent use from any executor.
class Client {
 public:
  static constexpr Clock::duration kTimeout = std::chrono::minutes(5);

  Client(std::shared_ptr<yamux::Session> session, asio::any_io_executor ex, Clock::duration timeout = kTimeout);

  // Sends req. Its URL needs no dialable host: the Host header is
  // req.host, else req.url.host ("control" by convention). Errors read
  // like `Post "http://control/v1/cert": <cause>`. The answer's body must be
  // read (or the response dropped) before the time limit; dropping it
  // closes the stream.
  awaitable<Result<http::ResponsePtr>> Do(http::Request& req);

  // Where work on behalf of this client's users may run.
  const asio::any_io_executor& executor() const { return ex_; }

  // A client over the same session with another time limit.
  std::shared_ptr<Client> WithTimeout(Clock::duration timeout) const {
    return std::make_shared<Client>(session_, ex_, timeout);
  }

 private:
  std::shared_ptr<yamux::Session> session_;
  asio::any_io_executor ex_;
  Clock::duration timeout_;
};

// The client over a session; `ex` is where requests made through callbacks
// run (the session's own strand when not given).
std::shared_ptr<Client> DuplexClient(std::shared_ptr<yamux::Session> session, asio::any_io_executor ex = {});

using ClientCallback = std::function<void(std::shared_ptr<Client>)>;

// Performs the connect handshake on an established connection, then runs a
// yamux session (client side) on it: every stream control opens is served
// as one HTTP/1.1 connection to `handler`, and when `onClient` is given it
// is called with the session client on this task before waiting. Completes
// when the session has shut down, with success; with an error when the
// handshake failed ("connect refused: 403 Forbidden" when control answered
// a status other than 101). The handshake (writing the request and reading the
// answer's head) must end by `handshakeDeadline`.
//
// The connection passes to the session, which closes it when it ends; on
// a failed handshake it is dropped (closed) on return.
awaitable<Error> Serve(StreamPtr conn, std::string node, std::string role, std::shared_ptr<http::Handler> handler,
                       ClientCallback onClient = {}, Clock::time_point handshakeDeadline = Clock::time_point::max());

}  // namespace kestro::cluster
