// The status socket: a local Unix-domain socket on which the daemon answers
// "GET /v1/status" (what it is and how it is doing) and "GET /v1/routes"
// (the routing table in force) as JSON. Access is limited by the socket
// file's mode (owner only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/asio/listener.h"
#include "platform/base/error.h"
#include "platform/http/message.h"
#include "proxy/api/api.h"

namespace kestro::proxy {
class Proxy;
}

namespace kestro::status {

// The state record, built from the live proxy: configuration, version,
// the table in force, the cached certificates and the control link. The
// readings are taken one after another, not as one snapshot.
api::Status Status(const proxy::Proxy& p);

// The socket's request handler: "GET /v1/status" and "GET /v1/routes"
// (HEAD too) answer JSON and a line end; any other path is 404, any other
// method on those paths 405 with "Allow: GET, HEAD".
std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<proxy::Proxy> p);

// Opens a listening Unix-domain socket at path: creates its directory
// (and parents) with mode 0755 when missing, removes whatever file is at
// path (a socket left by an earlier run), binds, then sets the socket
// file's mode. A failed chmod closes the listener and gives its error.
Result<ListenerPtr> ListenSocket(asio::io_context& ctx, const std::string& path, mode_t mode = 0600);

// Opens the status socket at path (mode 0600) and serves it on ctx in the
// background. Gives the closer: it stops the server (listener and open
// connections) and removes the socket file; it may be called more than
// once, and from any thread. The server lives as long as its task on ctx,
// not as long as the closer: a closer kept past ctx holds nothing of it.
// Serving that ends for any reason but the closer logs one WARN line
// "Status socket server failed" with socket and error; the socket is not
// reopened.
Result<std::function<void()>> ServeStatusSocket(asio::io_context& ctx, const std::string& path,
                                                std::shared_ptr<proxy::Proxy> proxy);

// ServeStatusSocket on a listener already open (tests give a failing one).
std::function<void()> serveListener(asio::io_context& ctx, ListenerPtr listener, const std::string& path,
                                    std::shared_ptr<proxy::Proxy> proxy);

}  // namespace kestro::status
