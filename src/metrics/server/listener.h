// The metrics listener: a plain-HTTP server for scrapers only. "/metrics"
// answers the default registry in the text exposition format (gzipped when
// the scraper accepts it), counted in the scrape handler's own metrics;
// every other path is redirected (302) to "/metrics".
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/message.h"

namespace kestro::metrics {

// Time limit for reading a scrape request's header.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};

// The listener's request handler. Registers the scrape handler's metrics.
std::shared_ptr<http::Handler> NewHandler();

// Opens a TCP listener on addr ("host:port", ":port") and serves it on ctx
// in the background until the process ends; errors while serving are
// dropped. An empty addr opens nothing and is no error. A failure to listen
// gives "metrics listener on <addr>: <listen error>".
Error ServeMetrics(asio::io_context& ctx, const std::string& addr);

// ServeMetrics, also giving the bound address ("127.0.0.1:40123") when a
// listener was opened (tests listen on port 0).
Error ServeMetrics(asio::io_context& ctx, const std::string& addr, std::string* bound);

}  // namespace kestro::metrics
