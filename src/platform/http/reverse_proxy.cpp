#include "platform/http/reverse_proxy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/block.h"
#include "platform/http/h1_parse.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace kestro::http {

namespace {

// The fixed hop-by-hop fields, told apart by length first: most fields
// have a length none of them has.
bool IsHopField(std::string_view n) {
  switch (n.size()) {
    case 2: return EqualFold(n, "Te");
    case 7: return EqualFold(n, "Trailer") || EqualFold(n, "Upgrade");
    case 10: return EqualFold(n, "Connection") || EqualFold(n, "Keep-Alive");
    case 16: return EqualFold(n, "Proxy-Connection");
    case 17: return EqualFold(n, "Transfer-Encoding");
    case 18: return EqualFold(n, "Proxy-Authenticate");
    case 19: return EqualFold(n, "Proxy-Authorization");
    default: return false;
  }
}

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  bool found = false;
  for (const auto& f : h) {
    if (!EqualFold(f.name, name)) continue;
    h1::ForEachToken(f.value, [&](std::string_view t) {
      if (EqualFold(t, token)) found = true;
    });
  }
  return found;
}

bool IsPrintASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// Copies bytes one way until end of stream or an error.
awaitable<void> Pipe(Stream& from, std::string first, Stream& to) {
  error_code ec;
  if (!first.empty()) {
    co_await to.Write(asio::buffer(first), ec);
    if (ec) co_return;
  }
  Block buf(Block::kLarge);
  while (true) {
    size_t n = co_await from.ReadSome(asio::buffer(buf.data(), buf.size()), ec);
    if (n > 0) {
      error_code wec;
      co_await to.Write(asio::buffer(buf.data(), n), wec);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

awaitable<void> HandleUpgrade(ResponseWriter& w, Request& in, Request& out, Response& res,
                              const ProxyErrorFunc& on_error) {
  std::string req_type = UpgradeType(out.header);
  std::string res_type = UpgradeType(res.header);
  if (!IsPrintASCII(res_type)) {
    co_await on_error(w, out, Error("backend tried to switch to invalid protocol " + text::Quote(res_type)));
    co_return;
  }
  if (!EqualFold(req_type, res_type)) {
    co_await on_error(w, out, Error("backend tried to switch protocol " + text::Quote(res_type) + " when " +
                                    text::Quote(req_type) + " was requested"));
    co_return;
  }
  if (!w.CanHijack()) {
    co_await on_error(w, out, Error("can't switch protocols using non-Hijacker ResponseWriter type"));
    co_return;
  }
  for (const auto& f : res.header) w.header().Add(f.name, f.value);
  auto hj = w.Hijack();
  if (!hj) {
    co_await on_error(w, out, Error("Hijack failed on protocol switch: " + hj.error().message()));
    co_return;
  }
  StreamPtr client = std::move(hj->conn);
  StreamPtr backend = std::move(res.upgraded);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : w.header()) head += f.name + ": " + f.value + "\r\n";
  head += "\r\n";
  error_code ec;
  co_await client->Write(asio::buffer(head), ec);
  if (ec) co_return;
  using namespace asio::experimental::awaitable_operators;
  co_await (Pipe(*client, std::move(hj->buffered), *backend) ||
            Pipe(*backend, std::move(res.upgraded_buffered), *client));
  client->Close();
  backend->Close();
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // One pass over the fields (this runs twice per proxied request) instead
  // of one scan per name. The names Connection lists are copied: removal
  // moves the fields their values live in. A name that goes anyway (the
  // usual "keep-alive") is not kept.
  std::vector<std::string> named;
  for (const auto& f : h) {
    if (!EqualFold(f.name, "Connection")) continue;
    h1::ForEachToken(f.value, [&](std::string_view t) {
      if (!IsHopField(t)) named.emplace_back(t);
    });
  }
  std::erase_if(h.fields(), [&](const Header::Field& f) {
    if (IsHopField(f.name)) return true;
    for (const auto& n : named) {
      if (EqualFold(f.name, n)) return true;
    }
    return false;
  });
}

std::string UpgradeType(const Header& h) {
  if (!HasToken(h, "Connection", "Upgrade")) return {};
  return std::string(h.Get("Upgrade"));
}

awaitable<void> DefaultProxyError(ResponseWriter& w, Request& out, const Error& err) {
  log::Plain("http: proxy error: " + err.message());
  w.WriteHeader(502);
  co_return;
}

awaitable<void> Forward(Transport& transport, ResponseWriter& w, Request& in, const RewriteFunc& rewrite,
                        const ProxyErrorFunc& on_error) {
  std::string up_type = UpgradeType(in.header);
  if (!IsPrintASCII(up_type)) {
    co_await on_error(w, in, Error("client tried to switch to invalid protocol " + text::Quote(up_type)));
    co_return;
  }
  bool te_trailers = HasToken(in.header, "Te", "trailers");

  // On the heap, not in the frame: a frame above glibc's thread-cache size
  // (about 1 KiB) takes its slow path twice per request.
  auto out_owner = std::make_unique<Request>();
  Request& out = *out_owner;
  out.method = in.method;  // the server reads it after the handler (HEAD)
  out.proto_major = 1;
  out.proto_minor = 1;
  // The target and the fields move to the outgoing request: neither the
  // server nor the handler reads them from the incoming request once it is
  // forwarded (a rewrite reads its host and address), and the error
  // handlers are given the outgoing request.
  out.request_uri = std::move(in.request_uri);
  out.url = std::move(in.url);
  out.header = std::move(in.header);
  in.header.clear();
  out.host = in.host;
  out.content_length = in.content_length;
  out.chunked = in.chunked;
  out.remote_addr = in.remote_addr;
  out.tls = in.tls;
  out.body = in.body;
  out.trailer = in.trailer;
  out.watch = in.watch;
  if (in.content_length == 0) out.body = &EmptyBody();
  out.close = false;

  RemoveHopByHopHeaders(out.header);
  if (te_trailers) out.header.Set("Te", "trailers");
  if (!up_type.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", up_type);
  }
  static constexpr std::string_view kForwarding[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                     "X-Forwarded-Proto"};
  out.header.Del(kForwarding);
  if (text::QueryNeedsRewrite(out.url.raw_query)) {
    out.url.raw_query = text::EncodeQuery(text::ParseQuery(out.url.raw_query).values);
  }
  ProxyRequest pr{in, out};
  rewrite(pr);

  // An interim answer goes out with the fields the writer holds so far and
  // its own; the writer's fields are then as they were (an interim answer
  // naming one of them must not take it from the final answer).
  auto informational = [&w](int code, const Header& h) {
    Header kept = w.header();
    for (const auto& f : h) w.header().Add(f.name, f.value);
    w.WriteHeader(code);
    w.header() = std::move(kept);
  };
  auto rt = co_await transport.RoundTrip(out, informational);
  if (!rt) {
    co_await on_error(w, out, rt.error());
    co_return;
  }
  Response& res = *rt.value();
  if (res.status == 101) {
    co_await HandleUpgrade(w, in, out, res, on_error);
    co_return;
  }

  std::vector<std::string> trailer_names;
  for (std::string_view v : res.header.Values("Trailer")) {
    h1::ForEachToken(v, [&](std::string_view t) { trailer_names.push_back(CanonicalKey(t)); });
  }
  RemoveHopByHopHeaders(res.header);
  bool flush_each = res.content_length < 0 ||
                    res.header.Get("Content-Type").substr(0, 17) == "text/event-stream";
  Header& wh = w.header();
  // The answer's fields move to the client's header: nothing reads them
  // from the answer after this.
  if (wh.empty()) {
    wh.fields().swap(res.header.fields());
  } else {
    for (auto& f : res.header.fields()) wh.AddCanonical(std::move(f.name), std::move(f.value));
  }
  res.header.clear();
  if (!trailer_names.empty()) {
    std::string joined;
    for (const auto& n : trailer_names) {
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    wh.Add("Trailer", joined);
  }
  w.WriteHeader(res.status);

  Block buf(Block::ForBody(res.content_length));
  while (true) {
    error_code ec;
    size_t n;
    if (!res.body->TryRead(asio::buffer(buf.data(), buf.size()), n, ec)) {
      n = co_await res.body->Read(asio::buffer(buf.data(), buf.size()), ec);
    }
    if (n > 0) {
      error_code wec;
      if (!w.TryWrite(asio::buffer(buf.data(), n), wec)) co_await w.Write(asio::buffer(buf.data(), n), wec);
      if (!wec && flush_each) co_await w.Flush(wec);
      if (wec) {
        w.Abort();
        co_return;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      log::Plain("httputil: ReverseProxy read error during body copy: " + Error::Text(ec));
      w.Abort();
      co_return;
    }
  }
  if (const Header* tr = res.body->Trailer()) {
    for (const auto& f : *tr) w.SetTrailer(f.name, f.value);
  }
}

}  // namespace kestro::http
