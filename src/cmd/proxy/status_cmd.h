// The operator's commands that ask a running daemon over its status
// socket: `status` (what the daemon is and how it is doing) and
// `route list` (the routing table it serves from). Each prints a short
// text view, or with `json` the daemon's answer byte for byte.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "proxy/api/api.h"

namespace kestro::cmd {

// Where the daemon opens its status socket; not configurable.
inline constexpr std::string_view kSocketPath = "/run/kestro/proxy/proxy.sock";

// Time limit for one exchange with the daemon, from connecting to the end
// of the answer's body.
inline constexpr std::chrono::seconds kSocketTimeout{10};

// The `status` action. configPath is accepted and not used: the socket is
// always at kSocketPath. Prints to standard output.
Error execStatus(const std::string& configPath, bool json);

// The `route list` action, likewise.
Error execRouteList(const std::string& configPath, bool json);

// The actions on a given socket and output; styled adds bold and faint.
Error execStatusAt(const std::string& socketPath, bool json, std::FILE* out, bool styled);
Error execRouteListAt(const std::string& socketPath, bool json, std::FILE* out, bool styled);

// One GET of `path` from the daemon at socketPath; the body of a 200
// answer. Errors: "kestro-proxy does not appear to be running on this host
// (no socket at <socketPath>)" when nothing can be found there; the HTTP
// client's error (`Get "http://kestro-proxy/v1/status": dial unix ...`,
// the time-out); "the daemon answered <code reason>: <body>".
Result<std::string> getSocket(const std::string& socketPath, const std::string& path,
                              std::chrono::steady_clock::duration timeout = kSocketTimeout);

// The five-line status view.
std::string renderProxyStatus(const api::Status& s, bool styled);

// The routes view: a title, then a table of host and target, or a note
// when there are no routes.
std::string renderRoutes(const api::Table& t, bool styled);

}  // namespace kestro::cmd
