#include "proxy/cli/https.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/h2_server.h"
#include "platform/log/log.h"
#include "platform/tls/cipher_provider.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/tls.h"

namespace kestro::cli {
namespace {

// "h2" first: clients that speak HTTP/2 get it.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // No protocol in common: go on without ALPN, as HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* MakeServerContext() {
  SSL_CTX* ctx = SSL_CTX_new_ex(nullptr, tls::RecordCipherQuery(), TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Forward-secret AEAD suites only for TLS 1.2, as modern servers offer.
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // TLS 1.3: AES-128-GCM first (the cheapest with AES instructions, and a
  // SHA-256 key schedule), then ChaCha20 and AES-256-GCM.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  // Resumption: a server-side session cache and tickets.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  static const unsigned char sid_ctx[] = "kestro-proxy";
  SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof sid_ctx - 1);
  // One TLS 1.3 ticket per full handshake (OpenSSL sends two by default):
  // a client resumes with one, and each ticket costs an encryption.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

void LogHandshakeError(const std::string& remote, std::string_view err) {
  log::Plain("http: TLS handshake error from " + remote + ": " + std::string(err));
}

// Waits for a certificate callback; resumes on the connection's executor.
// The callback may come after the wait gave up: the shared state keeps it
// harmless.
struct CertWait {
  std::mutex mu;
  std::optional<Result<certs::Certificate>> result;
  std::function<void()> wake;  // set while someone waits
};

}  // namespace

HttpsServer::HttpsServer(http::Handler& handler, CertificateFunc certificate, HttpsOptions opts)
    : handler_(handler),
      certificate_(std::move(certificate)),
      opts_(opts),
      h1_(handler, http::ServerOptions{opts.read_header_timeout}),
      ctx_(MakeServerContext()) {
  h1_.SetConnHandler([this](StreamPtr s) { return serveTLS(std::move(s)); });
}

HttpsServer::~HttpsServer() { SSL_CTX_free(ctx_); }

awaitable<Error> HttpsServer::Serve(Listener& l, IoPool* pool) { co_return co_await h1_.Serve(l, pool); }

void HttpsServer::Close() { h1_.Close(); }

// After the handshake the connection is served by a task of its own, and
// this one ends: what the handshake needed is freed, and an idle keep-alive
// connection holds only the frames of serving it.
awaitable<void> HttpsServer::serveTLS(StreamPtr raw) {
  auto deadline = std::chrono::steady_clock::now() + opts_.read_header_timeout;
  bool h2 = false;
  StreamPtr conn = co_await handshake(std::move(raw), deadline, h2);
  if (!conn) co_return;
  auto ex = conn->get_executor();
  if (h2) {
    asio::co_spawn(ex, http::ServeH2(h1_, handler_, std::move(conn), http::H2Options{}), asio::detached);
  } else {
    // The first request has the whole header time limit of its own, from
    // the end of the handshake, as every later one and as HTTP/2's preface.
    asio::co_spawn(ex, h1_.ServeConn(std::move(conn)), asio::detached);
  }
}

awaitable<StreamPtr> HttpsServer::handshake(StreamPtr raw, std::chrono::steady_clock::time_point deadline,
                                            bool& h2) {
  http::ConnSet::Scoped tracked(h1_.conns(), raw.get());
  auto entry = tracked.entry();
  auto ex = co_await asio::this_coro::executor;
  std::string remote = raw->RemoteAddr();

  // One deadline for the hello, the certificate and the handshake; past
  // it the connection is closed, which fails whatever waits on it.
  auto cert_wait = std::make_shared<CertWait>();
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([entry, cert_wait](error_code e) {
    if (e) return;
    if (entry->alive && entry->stream) entry->stream->Close();
    std::function<void()> wake;
    {
      std::lock_guard lk(cert_wait->mu);
      if (!cert_wait->result) cert_wait->result = Error("i/o timeout");
      wake = std::move(cert_wait->wake);
    }
    if (wake) wake();
  });

  // The ClientHello, read ahead.
  std::string hello;
  tls::ClientHelloScan scan;
  while (true) {
    size_t old = hello.size();
    hello.resize(std::min(tls::kMaxClientHelloBytes, old + 4096));
    error_code ec;
    size_t n = co_await raw->ReadSome(asio::buffer(hello.data() + old, hello.size() - old), ec);
    hello.resize(old + n);
    if (ec) {
      // A client that connects and goes away without a byte is logged
      // too, as "EOF".
      LogHandshakeError(remote, ec == asio::error::eof ? "EOF" : Error::Text(ec));
      co_return nullptr;
    }
    scan = tls::ScanClientHello(hello);
    if (scan.state != tls::ClientHelloScan::kNeedMore) break;
    if (hello.size() >= tls::kMaxClientHelloBytes) {
      scan.state = tls::ClientHelloScan::kMalformed;
      scan.error = "tls: client hello too large";
      break;
    }
  }
  if (scan.state == tls::ClientHelloScan::kLooksHTTP) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    error_code ec;
    co_await raw->Write(asio::buffer(kAnswer.data(), kAnswer.size()), ec);
    raw->Close();
    co_return nullptr;
  }
  if (scan.state != tls::ClientHelloScan::kDone) {
    LogHandshakeError(remote, scan.error);
    co_return nullptr;
  }

  // The certificate, which may come from control: this connection waits,
  // the thread does not.
  certificate_(scan.server_name, [cert_wait, ex](Result<certs::Certificate> r) {
    std::function<void()> wake;
    {
      std::lock_guard lk(cert_wait->mu);
      if (cert_wait->result) return;  // the deadline passed first
      cert_wait->result = std::move(r);
      wake = std::move(cert_wait->wake);
    }
    if (wake) wake();
  });
  {
    std::unique_lock lk(cert_wait->mu);
    if (!cert_wait->result) {
      // Park on a timer that the callback (or the deadline) cancels.
      auto parked = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      cert_wait->wake = [parked, ex] { asio::post(ex, [parked] { parked->expires_at(asio::steady_timer::time_point::min()); }); };
      lk.unlock();
      error_code ignored;
      co_await parked->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  Result<certs::Certificate> cert = [&] {
    std::lock_guard lk(cert_wait->mu);
    return std::move(*cert_wait->result);
  }();
  if (!cert) {
    LogHandshakeError(remote, cert.error().message());
    co_return nullptr;
  }

  SSL* ssl = SSL_new(ctx_);
  if (!ssl || !certs::UseOnSSL(ssl, *cert.value())) {
    if (ssl) SSL_free(ssl);
    LogHandshakeError(remote, tls::LastError("tls: cannot use the certificate"));
    co_return nullptr;
  }
  SSL_set_accept_state(ssl);
  auto tlsconn = std::make_unique<tls::TlsStream>(std::move(raw), ssl);
  // Moved, not copied: the connection keeps no hello buffer after the
  // handshake.
  tlsconn->Prefeed(std::move(hello));
  Error herr = co_await tlsconn->Handshake();
  if (herr) {
    if (!entry->alive || std::chrono::steady_clock::now() >= deadline) herr = Error("i/o timeout");
    LogHandshakeError(remote, herr.message());
    co_return nullptr;
  }
  timer.cancel();
  // From here the HTTP layer tracks the connection for Close().
  entry->stream = nullptr;
  h2 = tlsconn->AlpnSelected() == "h2";
  co_return StreamPtr(std::move(tlsconn));
}

}  // namespace kestro::cli
