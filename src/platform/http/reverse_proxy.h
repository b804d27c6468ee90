// A reverse-proxy step: copies a request to an upstream through a Transport
// and streams the answer back, with a rewrite hook and an error hook.
#pragma once

#include <functional>

#include "platform/http/client.h"
#include "platform/http/message.h"

namespace kestro::http {

struct ProxyRequest {
  const Request& in;
  Request& out;
};

using RewriteFunc = std::function<void(ProxyRequest&)>;
// Called when the upstream cannot be reached or gives an unusable answer,
// before anything was written to the client; `out` is the rewritten request.
using ProxyErrorFunc = std::function<awaitable<void>(ResponseWriter&, Request& out, const Error&)>;

// The default error answer: one "http: proxy error: %v" line in the plain
// log format and 502 with an empty body.
awaitable<void> DefaultProxyError(ResponseWriter& w, Request& out, const Error& err);

// The headers that apply to one hop only (Connection and what it names,
// Keep-Alive, Proxy-*, Te, Trailer, Transfer-Encoding, Upgrade).
void RemoveHopByHopHeaders(Header& h);

// The protocol a message asks to switch to ("websocket"), or empty.
std::string UpgradeType(const Header& h);

// Copies `in` to the upstream that `rewrite` names and the answer to `w`.
// `in`'s header fields move to the outgoing request (the rewrite hook sees
// them in `out`); `in` keeps everything else.
awaitable<void> Forward(Transport& transport, ResponseWriter& w, Request& in, const RewriteFunc& rewrite,
                        const ProxyErrorFunc& on_error);

class ReverseProxy : public Handler {
 public:
  ReverseProxy(Transport& t, RewriteFunc rewrite, ProxyErrorFunc on_error = DefaultProxyError)
      : t_(t), rewrite_(std::move(rewrite)), on_error_(std::move(on_error)) {}
  awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    co_await Forward(t_, w, r, rewrite_, on_error_);
  }

 private:
  Transport& t_;
  RewriteFunc rewrite_;
  ProxyErrorFunc on_error_;
};

}  // namespace kestro::http
