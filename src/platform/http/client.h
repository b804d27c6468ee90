// The HTTP/1.1 client side: a transport with connection reuse that the
// reverse proxy and the one-shot clients share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <deque>

#include "platform/http/message.h"

namespace kestro::http {

class Transport;

struct Response {
  int status = 0;
  std::string reason;
  int proto_minor = 1;
  Header header;
  int64_t content_length = -1;  // -1: unknown
  BodyReader* body = &EmptyBody();
  // For 101 Switching Protocols: the connection, now the caller's, and bytes
  // read past the answer's head.
  StreamPtr upgraded;
  std::string upgraded_buffered;

  std::string StatusLine() const { return std::to_string(status) + " " + reason; }

  std::unique_ptr<BodyReader> owned_body;  // keeps `body` alive
};
using ResponsePtr = std::unique_ptr<Response>;

// Dials a connection for scheme and "host:port".
using DialFunc = std::function<awaitable<Result<StreamPtr>>(const std::string& scheme, const std::string& hostport)>;

struct TransportOptions {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // Idle upstream connections kept for reuse. An edge proxy may have
  // thousands of requests in flight to one app; a pool smaller than that
  // closes connections as answers complete and dials new ones as requests
  // come, at the rate of the requests. The pool holds no more than were in
  // use at once, connections past idle_timeout go, and idle connections
  // hold no buffers. The cap of all is also at most a quarter of the
  // process's descriptor limit, so that idle connections never take the
  // descriptors that new clients need.
  size_t max_idle = 16384;
  size_t max_idle_per_host = 4096;
  std::chrono::steady_clock::duration expect_continue_timeout = std::chrono::seconds(1);
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  size_t max_response_header_bytes = 1 << 20;
  bool proxy_from_environment = true;
  bool disable_keep_alives = false;
  bool request_gzip = false;  // ask for gzip and decode it
  DialFunc dial;              // replaces TCP (and TLS) dialling when set
};

// A forward proxy chosen from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and
// their lower-case forms), read once.
struct ProxyConfig {
  std::string http_proxy;   // "host:port" or empty
  std::string https_proxy;
  std::string no_proxy;
  static ProxyConfig FromEnvironment();
  // The proxy's "host:port" for a request to scheme://hostport, or empty
  // for a direct connection. Loopback hosts and "localhost" never use one.
  std::string ProxyFor(std::string_view scheme, std::string_view hostport) const;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport();

  // Sends the request to req.url (scheme and host:port) and reads the
  // answer's head; the body streams from the returned response. The
  // request's body is read while sending. `on_informational` sees 1xx
  // answers other than 100 and 101; it is taken by reference, so the
  // round trip is awaited where it is called (as every caller does).
  awaitable<Result<ResponsePtr>> RoundTrip(
      Request& req, const std::function<void(int, const Header&)>& on_informational = {});

  // Idle connections held now (for tests and metrics).
  size_t IdleCount();
  void CloseIdle();
  // Drops the idle connections of an event loop that is shutting down.
  void ForgetLoop(uint64_t ctx_id);

  struct Conn;
  void PutIdle(std::unique_ptr<Conn> c);

 private:
  std::unique_ptr<Conn> GetIdle(std::string_view key);
  awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string key, const std::string& scheme,
                                                const std::string& hostport, const std::string& proxy);

  TransportOptions opts_;
  ProxyConfig proxy_;
  std::mutex mu_;
  // Puts a connection at the back of its host's queue and as the newest of
  // the list of all; with the lock held.
  void Pool(std::deque<std::unique_ptr<Conn>>& q, std::unique_ptr<Conn> c);
  // Takes a pooled connection from the front (oldest) or back (newest) of
  // its host's queue and out of the list of all; with the lock held. An
  // emptied queue stays for the caller to erase.
  std::unique_ptr<Conn> Unpool(std::deque<std::unique_ptr<Conn>>& q, bool front);
  // Takes a connection out of the list of all (not out of its queue).
  void Unlink(Conn& c);

  // max_idle within the descriptor limit; read at the first put, once the
  // daemon has raised its limit. With the lock held.
  size_t IdleCap();

  // Looked up by a view of the key, without a string made for it.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>, KeyHash, std::equal_to<>> idle_;
  size_t idle_count_ = 0;
  size_t idle_cap_ = 0;  // 0: not read yet
  // Every pooled connection, oldest first, linked through the connections:
  // the oldest of all is found without a look at every host.
  Conn* oldest_ = nullptr;
  Conn* newest_ = nullptr;
};

// The transport the proxy's forwarders share.
Transport& DefaultTransport();

// Reads a whole body, up to `limit` bytes.
awaitable<Result<std::string>> ReadAll(BodyReader& body, size_t limit);

// A body read from memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace kestro::http
