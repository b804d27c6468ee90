// The HTTPS listener: TLS 1.2 and up with the certificate chosen per server
// name, ALPN "h2" then "http/1.1", HTTP/2 or HTTP/1.1 to one handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/asio/listener.h"
#include "platform/http/message.h"
#include "platform/http/server.h"
#include "proxy/certs/certs.h"

namespace kestro::cli {

// Gives the certificate of a server name; `done` runs exactly once, maybe
// on another thread.
using CertificateFunc = std::function<void(std::string_view serverName, certs::Store::Done done)>;

struct HttpsOptions {
  // Bounds the handshake (certificate look-up included) and, from its end,
  // each request's header.
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
};

class HttpsServer {
 public:
  HttpsServer(http::Handler& handler, CertificateFunc certificate, HttpsOptions opts = {});
  ~HttpsServer();

  // Accepts TLS connections until the listener fails or Close() is called;
  // gives kServerClosed after Close().
  awaitable<Error> Serve(Listener& l, IoPool* pool = nullptr);
  // Closes the listener and every connection at once.
  void Close();

 private:
  awaitable<void> serveTLS(StreamPtr raw);
  // Reads the ClientHello, gets the certificate and runs the handshake, all
  // before `deadline`. Null when the connection is done (failures logged);
  // `h2` tells whether the client chose HTTP/2.
  awaitable<StreamPtr> handshake(StreamPtr raw, std::chrono::steady_clock::time_point deadline, bool& h2);

  http::Handler& handler_;
  CertificateFunc certificate_;
  HttpsOptions opts_;
  http::Server h1_;
  SSL_CTX* ctx_;
};

}  // namespace kestro::cli
