// The daemon: loads the configuration, builds the proxy, starts the control
// link, the metrics and status endpoints and the plain HTTP listener, and
// serves HTTPS until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/http/message.h"

namespace kestro::proxy {
class Proxy;
}

namespace kestro::cli {

inline constexpr const char* kStatusSocketPath = "/run/kestro/proxy/proxy.sock";
inline constexpr std::string_view kAcmePrefix = "/.well-known/acme-challenge/";

// The application's version text from the three build-time values:
// "version (commit, built date)", or the version alone without a commit.
std::string VersionText(std::string_view version, std::string_view commit, std::string_view date);

// Runs the daemon. Returns after a stop signal (success) or with the error
// that ended or prevented the start.
Error Serve(const std::string& path);

// The plain HTTP listener's handler: ACME challenges go to control, every
// other request is redirected to https:// on the same host, without port.
class PlainHandler final : public http::Handler {
 public:
  explicit PlainHandler(proxy::Proxy& p) : proxy_(p) {}
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  proxy::Proxy& proxy_;
};

}  // namespace kestro::cli
