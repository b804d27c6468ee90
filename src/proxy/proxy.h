// The daemon's central object: configuration, the routing table in force
// with its disk cache, the control forwarder, the certificate source and
// the request handler of the HTTPS listener.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/client.h"
#include "platform/http/message.h"
#include "platform/http/reverse_proxy.h"
#include "proxy/api/api.h"
#include "proxy/certs/certs.h"
#include "proxy/config/config.h"

namespace kestro::proxy {

// The daemon's version text: "dev" until the serve command sets it.
std::string Version();
void SetVersion(std::string v);

// Scheme and host of control's HTTP service, as the forwarder uses them.
struct ControlTarget {
  std::string scheme = "http";
  std::string host = "127.0.0.1";
};
// Parses control-url as a standard URL parser does; a URL that does not
// parse gives http://127.0.0.1.
ControlTarget ParseControlURL(std::string_view url);

// The headers a client may use to claim forwarding details; removed from
// every forwarded request.
extern const std::string_view kForwardingHeaders[12];

// Wraps the server's writer and notes the status code last written.
class statusRecorder final : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& w) : w_(w) {}
  int status = 200;

  http::Header& header() override { return w_.header(); }
  void WriteHeader(int code) override {
    status = code;
    w_.WriteHeader(code);
  }
  // The writer's own operations handed back as they are: no frame of a
  // coroutine that would only wait for them.
  awaitable<void> Write(asio::const_buffer data, error_code& ec) override { return w_.Write(data, ec); }
  bool TryWrite(asio::const_buffer data, error_code& ec) override { return w_.TryWrite(data, ec); }
  bool CanFlush() const override { return w_.CanFlush(); }
  awaitable<void> Flush(error_code& ec) override {
    if (w_.CanFlush()) return w_.Flush(ec);
    ec = {};
    return Ready();
  }
  void SetTrailer(std::string_view n, std::string_view v) override { w_.SetTrailer(n, v); }
  bool CanHijack() const override { return w_.CanHijack(); }
  Result<http::Hijacked> Hijack() override {
    if (!w_.CanHijack()) return Error("underlying ResponseWriter is not a http.Hijacker");
    return w_.Hijack();
  }
  void Abort() override { w_.Abort(); }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }

 private:
  http::ResponseWriter& w_;
};

struct Options {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  http::Transport* transport = nullptr;  // default: the shared transport
};

class Proxy : public http::Handler, public api::ProxyAgent, public std::enable_shared_from_this<Proxy> {
 public:
  // Builds the proxy and loads the cached routing table. Never fails.
  static std::shared_ptr<Proxy> New(config::Config conf, Options opts = {});

  const config::Config& conf() const { return conf_; }
  int64_t Seq() const { return Routes()->Seq; }
  std::shared_ptr<const api::Table> Routes() const { return table_.load(); }

  // Installs a table whose seq is greater than the one in force and writes
  // the cache; calls are serialised. Blocks on disk: run it off the event
  // loops.
  Error ApplyRoutes(std::shared_ptr<const api::Table> table) override;
  api::Heartbeat Heartbeat() override;

  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The control forwarder.
  http::Handler& control() { return *control_; }

  // The certificate source of the current link.
  void setSink(std::shared_ptr<api::ControlSink> sink);
  void dropSink();
  std::shared_ptr<api::ControlSink> controlSink() const;
  bool Connected() const;

  std::string CachePath() const;

  // The certificate for a TLS handshake's server name; `done` runs exactly
  // once, maybe on another thread, maybe before this returns.
  void GetCertificate(std::string_view serverName, certs::Store::Done done);
  // Names with a certificate from control or the disk cache in memory.
  size_t CertsCached() const;

 private:
  explicit Proxy(config::Config conf, Options opts);
  void persist(const api::Table& table);
  void loadPersisted();

  struct sinkRef {
    std::shared_ptr<api::ControlSink> sink;
  };

  config::Config conf_;
  Options opts_;
  http::Transport& transport_;
  ControlTarget control_target_;
  std::atomic<std::shared_ptr<const api::Table>> table_;
  std::unique_ptr<http::ReverseProxy> control_;
  std::atomic<std::shared_ptr<const sinkRef>> sink_;
  std::unique_ptr<certs::Store> certs_;
  std::mutex apply_mu_;
};

// The rewrite that sends a request to `scheme://host` with the forwarding
// headers this system sets.
void RewriteFor(http::ProxyRequest& pr, std::string_view scheme, std::string_view host);

}  // namespace kestro::proxy
