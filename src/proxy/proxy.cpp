/*
 * Sends each request either to the target of the route matching its host or to control, and keeps
 * the routing table and certificate source those choices rest on. New builds the object and loads
 * the cached table, so routes can be served before any link is up. ApplyRoutes then swaps in newer
 * tables and writes them to disk. Tables and sinks are held in atomic shared pointers: readers
 * take a snapshot without locking, and a request keeps its table even if a newer one arrives
 * meanwhile.
 */
#include "proxy/proxy.h"

#include <sys/stat.h>

#include "metrics/metrics.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "proxy/api/codec.h"
#include "proxy/grant/grant.h"

namespace kestro::proxy {

namespace {

std::mutex version_mu;
// Gives a reference to the shared string, so callers must hold version_mu for as long as they use
// it.
std::string& VersionText() {
  static std::string v = "dev";
  return v;
}

// Answers every certificate request at once: no link is up.
class noSink final : public api::ControlSink {
 public:
  // Runs done inside this call, on the caller's thread, so the caller must be ready for the answer
  // before CertFor returns.
  void CertFor(const std::string&, CertCallback done) override { done(Error("not connected to control")); }
};

constexpr size_t kMaxCacheBytes = 256 << 20;  // routes.json larger than this is not loaded

}  // namespace

std::string Version() {
  std::lock_guard lk(version_mu);
  return VersionText();
}

void SetVersion(std::string v) {
  std::lock_guard lk(version_mu);
  VersionText() = std::move(v);
}

// The bound is repeated in the header and must change with the list; too few names would still
// compile and leave empty entries.
const std::string_view kForwardingHeaders[12] = {
    "Forwarded",        "X-Real-Ip",          "X-Forwarded-For",          "X-Forwarded-Host",
    "X-Forwarded-Proto", "X-Forwarded-Port",  "X-Forwarded-Prefix",       "X-Forwarded-Server",
    "X-Original-Forwarded-For", "X-Client-Ip", "True-Client-Ip",          "CF-Connecting-Ip",
};

ControlTarget ParseControlURL(std::string_view url) {
  ControlTarget fallback;
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; a
  // URL whose first segment before ":" is anything else has none.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fallback;
  }
  std::string scheme;
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = url[i];
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;  // no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) return fallback;  // "missing protocol scheme"
      scheme = std::string(url.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      rest = url.substr(i + 1);
    }
    break;
  }
  if (scheme.empty() && !url.empty() && url.find(':') != std::string_view::npos) {
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    if (slash == std::string_view::npos || colon < slash) return fallback;  // "first path segment cannot contain colon"
  }
  ControlTarget t;
  t.scheme = scheme;
  t.host.clear();
  if (rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    size_t end = auth.find_first_of("/?#");
    auth = auth.substr(0, end);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);
    // A port must be digits.
    size_t colon = auth.rfind(':');
    // A colon inside brackets is part of an IPv6 address: "[::1]" has no port to check, while
    // "[::1]:8443" has its "8443" checked.
    if (colon != std::string_view::npos && auth.find(']', colon) == std::string_view::npos) {
      for (char c : auth.substr(colon + 1)) {
        if (c < '0' || c > '9') return fallback;
      }
    }
    t.host = std::string(auth);
  }
  return t;
}

// The URL is pointed at the new host while the Host field stays the client's, so the receiver
// still sees the name that was asked for.
void RewriteFor(http::ProxyRequest& pr, std::string_view scheme, std::string_view host) {
  http::Request& out = pr.out;
  out.url.scheme.assign(scheme);
  out.url.host.assign(host);
  out.host = pr.in.host;
  // Every forwarding field is gone after the Del, so the fields below are
  // appended without looking for earlier ones.
  out.header.Del(kForwardingHeaders);
  // An address that does not split into host and port adds no X-Forwarded-For.
  if (auto hp = text::SplitHostPortView(pr.in.remote_addr)) {
    out.header.Append("X-Forwarded-For", hp->first);
  }
  out.header.Append("X-Forwarded-Host", pr.in.host);
  out.header.Append("X-Forwarded-Proto", "https");
}

// transport_ is bound from opts_, which must therefore stay declared before it. A transport passed
// in is not owned and must outlive the proxy.
Proxy::Proxy(config::Config conf, Options opts)
    : conf_(std::move(conf)),
      opts_(std::move(opts)),
      transport_(opts_.transport ? *opts_.transport : http::DefaultTransport()) {}

std::shared_ptr<Proxy> Proxy::New(config::Config conf, Options opts) {
  std::shared_ptr<Proxy> p(new Proxy(std::move(conf), std::move(opts)));
  p->control_target_ = ParseControlURL(p->conf_.ControlURL);
  // The empty table goes in first, so Routes never gives null, even when loadPersisted finds
  // nothing usable.
  p->table_.store(std::make_shared<const api::Table>());
  ControlTarget ct = p->control_target_;
  p->control_ = std::make_unique<http::ReverseProxy>(
      p->transport_, [ct](http::ProxyRequest& pr) { RewriteFor(pr, ct.scheme, ct.host); });
  // The proxy owns the store, so a strong pointer in the store's callback would form a cycle and
  // neither would be freed.
  std::weak_ptr<Proxy> weak = p;
  certs::Store::Options co;
  co.cacheDir = p->conf_.CacheDir;
  co.now = p->opts_.now;
  co.sink = [weak]() -> std::shared_ptr<api::ControlSink> {
    auto self = weak.lock();
    return self ? self->controlSink() : nullptr;
  };
  p->certs_ = std::make_unique<certs::Store>(std::move(co));
  p->loadPersisted();
  return p;
}

void Proxy::GetCertificate(std::string_view serverName, certs::Store::Done done) {
  certs_->GetCertificate(serverName, std::move(done));
}

size_t Proxy::CertsCached() const { return certs_->CachedCount(); }

std::string Proxy::CachePath() const {
  return conf_.CacheDir.empty() ? std::string("routes.json") : conf_.CacheDir + "/routes.json";
}

void Proxy::loadPersisted() {
  auto data = fs::ReadFile(CachePath(), kMaxCacheBytes);
  // A cache that cannot be read or decoded is skipped, and the table already in place stays.
  if (!data) return;
  auto t = api::DecodeTable(data.value());
  if (!t) return;
  table_.store(std::make_shared<const api::Table>(std::move(t.value())));
}

void Proxy::persist(const api::Table& table) {
  std::string enc = api::EncodeTable(table);
  std::string dir = conf_.CacheDir.empty() ? std::string(".") : conf_.CacheDir;
  // Without the directory the write is skipped; the new table still serves from memory.
  if (fs::MkdirAll(dir, 0700)) return;
  // Written whole under "routes.json.tmp", synced, renamed, and the
  // directory synced, so that a crash never leaves a partial cache.
  (void)fs::WriteFileAtomic(dir, "routes.json", enc, 0600, false);
}

Error Proxy::ApplyRoutes(std::shared_ptr<const api::Table> table) {
  if (!table) return Error();
  // One call at a time, so that a lower seq never replaces a higher one and
  // an older table's cache write never lands after a newer one's.
  std::lock_guard lk(apply_mu_);
  auto current = table_.load();
  // With seq 7 in force, 6 is logged and ignored, 7 is ignored silently and 8 is installed. All
  // three return success.
  if (table->Seq < current->Seq) {
    log::Warn("Ignoring an older routing table", {{"seq", table->Seq}, {"serving", current->Seq}});
    return Error();
  }
  if (table->Seq == current->Seq) return Error();
  // Stored before the disk write, so new requests use the table at once, whatever becomes of the
  // cache file.
  table_.store(table);
  persist(*table);
  log::Info("Routing table updated", {{"seq", table->Seq}, {"routes", table->RouteCount()}});
  return Error();
}

void Proxy::setSink(std::shared_ptr<api::ControlSink> sink) {
  sink_.store(std::make_shared<const sinkRef>(sinkRef{std::move(sink)}));
}

void Proxy::dropSink() { sink_.store(std::make_shared<const sinkRef>()); }

std::shared_ptr<api::ControlSink> Proxy::controlSink() const {
  static const std::shared_ptr<api::ControlSink> none = std::make_shared<noSink>();
  auto ref = sink_.load();
  if (ref && ref->sink) return ref->sink;
  return none;
}

bool Proxy::Connected() const {
  auto ref = sink_.load();
  return ref && ref->sink;
}

awaitable<void> Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto start = std::chrono::steady_clock::now();
  statusRecorder rec(w);
  bool routed = false;
  // Counts the request however the handler ends, also when it is cut off.
  struct Instrument {
    statusRecorder& rec;
    bool& routed;
    std::chrono::steady_clock::time_point start;
    // Runs before rec and routed are destroyed, as it is declared after them, and reads their
    // final values.
    ~Instrument() { metrics::instrument(rec.status, routed, start); }
  } instrument{rec, routed, start};

  http::Header& h = rec.header();
  h.SetCanonical("X-Content-Type-Options", "nosniff");
  h.SetCanonical("Referrer-Policy", "strict-origin-when-cross-origin");
  if (r.tls) h.SetCanonical("Strict-Transport-Security", "max-age=63072000; includeSubDomains");

  std::string host;
  // "app.example:443" is looked up as "app.example"; a host without a port is used whole.
  if (auto hp = text::SplitHostPortView(r.host)) {
    host = hp->first;
  } else {
    host = r.host;
  }

  // This pointer keeps match and its Target valid across the awaits below, even if ApplyRoutes
  // replaces the table.
  std::shared_ptr<const api::Table> table = Routes();
  const api::Route* match = nullptr;
  if (table->Routes) {
    for (const api::Route& route : *table->Routes) {
      if (route.Host == host) {
        match = &route;
        break;
      }
    }
  }
  if (!match) {
    co_await control_->ServeHTTP(rec, r);
    co_return;
  }
  // A refused private request goes to control and counts as not routed.
  if (match->Private && !grant::mayServePrivately(r, *table, *match, opts_.now())) {
    co_await control_->ServeHTTP(rec, r);
    co_return;
  }
  grant::stripGrantCookie(r);
  routed = true;
  // Held while the request is forwarded, for the error answer.
  auto self = shared_from_this();
  // The two callbacks capture one pointer each, which std::function holds
  // without an allocation.
  struct Target {
    Proxy& proxy;
    const std::string& host;
    const std::string& target;
  } to{*this, host, match->Target};
  auto rewrite = [&to](http::ProxyRequest& pr) { RewriteFor(pr, "http", to.target); };
  auto on_error = [&to](http::ResponseWriter& ew, http::Request& out, const Error& err) -> awaitable<void> {
    log::Warn("Proxy target error", {{"host", to.host}, {"target", to.target}, {"error", err}});
    // Control answers in the failed target's place through the same recorder, so its status is the
    // one counted, with routed still true.
    co_await to.proxy.control().ServeHTTP(ew, out);
  };
  co_await http::Forward(transport_, rec, r, rewrite, on_error);
}

}  // namespace kestro::proxy
