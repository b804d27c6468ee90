#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/resource.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

#include "platform/asio/listener.h"
#include "platform/base/coarse_clock.h"
#include "platform/http/client.h"
#include "platform/http/conn_reader.h"
#include "platform/http/h1_parse.h"
#include "platform/text/text.h"
#include "platform/tls/tls.h"

namespace kestro::http {

using namespace std::string_view_literals;

struct Transport::Conn {
  StreamPtr stream;
  std::unique_ptr<ConnReader> rd;
  std::string key;
  uint64_t ctx_id = 0;  // the event loop the connection belongs to
  std::chrono::steady_clock::time_point idle_since;  // CoarseNow() when put aside
  bool via_http_proxy = false;  // requests carry absolute targets
  // Neighbours in the transport's list of pooled connections (oldest first).
  Conn* older = nullptr;
  Conn* newer = nullptr;
};

namespace {

// Every live transport, so that an event loop that shuts down can take its
// idle connections out of all pools before its sockets die with it.
std::mutex& TransportsMu() {
  static std::mutex mu;
  return mu;
}
std::set<Transport*>& Transports() {
  static std::set<Transport*> s;
  return s;
}

// Gives each event loop a number that is never reused (an address could be)
// and, when the loop shuts down, drops its pooled connections.
class LoopIdentity : public asio::execution_context::service {
 public:
  using key_type = LoopIdentity;
  static inline asio::execution_context::id id;
  explicit LoopIdentity(asio::execution_context& ctx) : service(ctx), value(next_.fetch_add(1) + 1) {}
  void shutdown() override {
    generation.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(TransportsMu());
    for (Transport* t : Transports()) t->ForgetLoop(value);
  }
  const uint64_t value;
  // Counts loops shut down: a context made later may have a shut-down
  // one's address.
  static inline std::atomic<uint64_t> generation{0};

 private:
  static inline std::atomic<uint64_t> next_{0};
};

// A service look-up takes the context's lock and walks its services; a
// thread runs one loop, so the last answer is kept per thread until any
// loop shuts down.
uint64_t LoopId(const asio::any_io_executor& ex) {
  thread_local const asio::execution_context* last_ctx = nullptr;
  thread_local uint64_t last_gen = 0;
  thread_local uint64_t last_id = 0;
  asio::execution_context& ctx = ex.context();
  const uint64_t gen = LoopIdentity::generation.load(std::memory_order_relaxed);
  if (&ctx != last_ctx || gen != last_gen) {
    last_id = asio::use_service<LoopIdentity>(ctx).value;
    last_ctx = &ctx;
    last_gen = gen;
  }
  return last_id;
}

std::string_view EnvFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v && *v) return v;
  v = std::getenv(b);
  return v ? v : "";
}

// "http://host:port/..." or "host:port" to "host:port" (default port by
// scheme).
std::string ProxyHostPort(std::string_view v) {
  if (v.empty()) return {};
  std::string_view scheme = "http";
  size_t p = v.find("://");
  if (p != std::string_view::npos) {
    scheme = v.substr(0, p);
    v.remove_prefix(p + 3);
  }
  size_t slash = v.find('/');
  if (slash != std::string_view::npos) v = v.substr(0, slash);
  size_t at = v.rfind('@');
  if (at != std::string_view::npos) v.remove_prefix(at + 1);
  if (v.empty()) return {};
  if (!text::SplitHostPortView(v)) {
    return std::string(v) + (scheme == "https" ? ":443" : ":80");
  }
  return std::string(v);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_loopback()) return true;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c += 32;
  }
  return out;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string h = Lower(host);
  error_code ec;
  auto ip = asio::ip::make_address(h, ec);
  bool is_ip = !ec;
  bool match = false;
  h1::ForEachToken(no_proxy, [&](std::string_view entry) {
    if (match) return;
    std::string e = Lower(entry);
    if (e == "*") {
      match = true;
      return;
    }
    // CIDR
    size_t slash = e.find('/');
    if (slash != std::string::npos) {
      if (!is_ip) return;
      error_code ec2;
      auto net = asio::ip::make_address(e.substr(0, slash), ec2);
      auto bits = text::ParseInt64(e.substr(slash + 1));
      if (ec2 || !bits) return;
      auto bytes = [](const asio::ip::address& a) {
        std::array<unsigned char, 16> b{};
        if (a.is_v4()) {
          auto v4 = a.to_v4().to_bytes();
          std::copy(v4.begin(), v4.end(), b.begin());
          return std::make_pair(b, 4);
        }
        auto v6 = a.to_v6().to_bytes();
        std::copy(v6.begin(), v6.end(), b.begin());
        return std::make_pair(b, 16);
      };
      auto [nb, nl] = bytes(net);
      auto [ib, il] = bytes(ip);
      if (nl != il || *bits < 0 || *bits > nl * 8) return;
      int64_t full = *bits / 8, rem = *bits % 8;
      for (int64_t i = 0; i < full; ++i) {
        if (nb[i] != ib[i]) return;
      }
      if (rem) {
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rem));
        if ((nb[full] & mask) != (ib[full] & mask)) return;
      }
      match = true;
      return;
    }
    std::string ehost = e, eport;
    if (auto hp = text::SplitHostPort(e)) {
      ehost = hp->first;
      eport = hp->second;
    }
    if (!eport.empty() && eport != port) return;
    if (is_ip) {
      error_code ec3;
      auto eip = asio::ip::make_address(ehost, ec3);
      if (!ec3 && eip == ip) match = true;
      return;
    }
    if (!ehost.empty() && ehost.front() == '.') ehost.erase(0, 1);
    if (ehost.empty()) return;
    if (h == ehost || (h.size() > ehost.size() && h.compare(h.size() - ehost.size(), ehost.size(), ehost) == 0 &&
                       h[h.size() - ehost.size() - 1] == '.')) {
      match = true;
    }
  });
  return match;
}

// Whether a request carries a body (of a length, or chunked).
bool HasBody(const Request& r) { return r.content_length != 0 || r.chunked; }

// Whether a request may go out again after a connection took it and then
// failed before any answer came: without a body, and of a method that is
// safe to repeat (or naming its idempotency key). Anything else may have
// been acted on by the upstream already.
bool IsReplayable(const Request& r) {
  if (HasBody(r)) return false;
  const std::string& m = r.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || r.header.Has("Idempotency-Key") ||
         r.header.Has("X-Idempotency-Key");
}

// Whether a pooled connection is still open and quiet: its peer has not
// closed it, nor sent anything unasked. It costs a read that finds nothing,
// so it is asked only before a request that could not be sent again.
bool QuietOpen(Stream& s) {
  char b;
  error_code ec;
  s.TryReadSome(asio::buffer(&b, 1), ec);
  return ec == asio::error::would_block;
}

// An upstream may send a few interim (1xx) answers before its answer; more
// than this many ends the exchange.
constexpr int kMaxInterimAnswers = 5;

// What an exchange fails with once its client has gone away.
constexpr const char* kClientGone = "context canceled";

// The upstream connection registered with a request's client watch for a
// scope.
class WatchScope {
 public:
  WatchScope(ClientWatch* w, Stream& upstream) : w_(w) {
    if (w_) w_->Watch(upstream);
  }
  ~WatchScope() { End(); }
  void End() {
    if (w_) w_->Unwatch();
    w_ = nullptr;
  }

 private:
  ClientWatch* w_;
};

using h1::AppendInt;

// Body of an answer read from a pooled connection; hands the connection
// back when the body ends cleanly.
class ClientBody final : public BodyReader {
 public:
  ClientBody(Transport& t, std::unique_ptr<Transport::Conn> c, int64_t length, bool chunked, bool reusable)
      : t_(t), c_(std::move(c)), remaining_(length), chunked_(chunked), reusable_(reusable) {
    until_close_ = !chunked_ && remaining_ < 0;
    if (!chunked_ && remaining_ == 0) Finish();
  }

  bool TryRead(asio::mutable_buffer buf, size_t& n, error_code& ec) override {
    n = 0;
    ec = {};
    if (err_) {
      ec = err_;
      return true;
    }
    if (eof_) {
      ec = asio::error::eof;
      return true;
    }
    if (buf.size() == 0) return true;
    // Without chunks, bytes read along with the head (or an earlier part)
    // are copied out at once; the rest waits for Read.
    ConnReader& rd = *c_->rd;
    if (chunked_ || rd.buffered().empty()) return false;
    n = std::min(Want(buf.size()), rd.buffered().size());
    std::memcpy(buf.data(), rd.buffered().data(), n);
    rd.consume(n);
    Took(n);
    return true;
  }

  awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) override {
    size_t done = 0;
    if (TryRead(buf, done, ec)) co_return done;
    ConnReader& rd = *c_->rd;
    if (!chunked_) {
      // Nothing is buffered (TryRead took it): straight from the stream.
      size_t n = co_await rd.stream().ReadSome(asio::buffer(buf.data(), Want(buf.size())), ec);
      if (ec) {
        if (ec == asio::error::eof && until_close_) {
          eof_ = true;
          c_.reset();
          co_return 0;
        }
        err_ = ec == asio::error::eof ? make_error_code(Errc::unexpected_eof) : ec;
        ec = err_;
        c_.reset();
        co_return 0;
      }
      Took(n);
      co_return n;
    }
    while (true) {
      std::string_view in = rd.buffered();
      if (in.empty()) {
        co_await rd.Fill(ec);
        if (ec) {
          err_ = ec == asio::error::eof ? make_error_code(Errc::unexpected_eof) : ec;
          ec = err_;
          c_.reset();
          co_return 0;
        }
        continue;
      }
      auto step = dec_.Feed(in.substr(0, buf.size()));
      size_t n = step.data.size();
      if (n > 0) std::memcpy(buf.data(), step.data.data(), n);
      rd.consume(step.consumed);
      if (!dec_.error().empty()) {
        err_ = make_error_code(Errc::malformed_chunked);
        ec = err_;
        c_.reset();
        co_return 0;
      }
      if (dec_.done()) {
        Finish();
        if (n == 0) {
          ec = asio::error::eof;
          co_return 0;
        }
        co_return n;
      }
      if (n > 0) co_return n;
    }
  }

  const Header* Trailer() const override { return eof_ && chunked_ ? &dec_.trailer() : nullptr; }

 private:
  // Without chunks: how much of `room` the body may still fill, and the
  // count of bytes taken (the end of a declared length finishes it).
  size_t Want(size_t room) const {
    return until_close_ ? room : static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(room)));
  }
  void Took(size_t n) {
    if (until_close_) return;
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) Finish();
  }

  void Finish() {
    eof_ = true;
    if (c_ && reusable_ && c_->rd->buffered().empty()) {
      t_.PutIdle(std::move(c_));
    }
    c_.reset();
  }

  Transport& t_;
  std::unique_ptr<Transport::Conn> c_;
  int64_t remaining_;
  bool chunked_;
  bool reusable_;
  bool until_close_ = false;
  bool eof_ = false;
  error_code err_;
  h1::ChunkedDecoder dec_;
};

// Decodes a gzip body as it is read.
class GzipBody final : public BodyReader {
 public:
  explicit GzipBody(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&zs_);
  }

  awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (!ok_) {
      ec = make_error_code(boost::system::errc::io_error);
      co_return 0;
    }
    if (done_) {
      ec = asio::error::eof;
      co_return 0;
    }
    while (true) {
      if (zs_.avail_in == 0 && !inner_eof_) {
        size_t n = co_await inner_->Read(asio::buffer(in_, sizeof in_), ec);
        if (ec == asio::error::eof) {
          inner_eof_ = true;
          ec = {};
        } else if (ec) {
          co_return 0;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(n);
      }
      zs_.next_out = static_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1 << 30));
      int r = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = buf.size() - zs_.avail_out;
      if (r == Z_STREAM_END) {
        done_ = true;
        if (produced == 0) ec = asio::error::eof;
        co_return produced;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) {
        ec = make_error_code(boost::system::errc::illegal_byte_sequence);
        co_return 0;
      }
      if (produced > 0) co_return produced;
      if (inner_eof_ && zs_.avail_in == 0) {
        ec = make_error_code(Errc::unexpected_eof);
        co_return 0;
      }
    }
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  z_stream zs_{};
  bool ok_ = false;
  bool inner_eof_ = false;
  bool done_ = false;
  char in_[8192];
};

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = ProxyHostPort(EnvFirst("HTTP_PROXY", "http_proxy"));
  c.https_proxy = ProxyHostPort(EnvFirst("HTTPS_PROXY", "https_proxy"));
  c.no_proxy = std::string(EnvFirst("NO_PROXY", "no_proxy"));
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view hostport) const {
  const std::string& p = scheme == "https" ? https_proxy : http_proxy;
  if (p.empty()) return {};
  std::string host(hostport), port;
  if (auto hp = text::SplitHostPort(hostport)) {
    host = hp->first;
    port = hp->second;
  }
  if (IsLoopbackHost(host)) return {};
  if (NoProxyMatches(no_proxy, host, port)) return {};
  return p;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {
  if (opts_.proxy_from_environment) proxy_ = ProxyConfig::FromEnvironment();
  std::lock_guard lk(TransportsMu());
  Transports().insert(this);
}

Transport::~Transport() {
  std::lock_guard lk(TransportsMu());
  Transports().erase(this);
}

Transport& DefaultTransport() {
  static Transport* t = new Transport();
  return *t;
}

size_t Transport::IdleCount() {
  std::lock_guard lk(mu_);
  return idle_count_;
}

void Transport::ForgetLoop(uint64_t ctx_id) {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      for (auto& c : q) {
        if (c->ctx_id != ctx_id) continue;
        Unlink(*c);
        dropped.push_back(std::move(c));
      }
      std::erase(q, nullptr);
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  for (auto& c : dropped) c->stream->Close();
}

namespace {

// Closes pooled connections on the loops they belong to: a loop's sockets
// are used on its own thread only (a close from another thread would race
// with the loop's handling of the socket's events). Those of the loop
// `here` (0: none) close now. A loop that never runs again closes the rest
// when it is destroyed, with nothing running.
void CloseOnOwnLoops(std::vector<std::unique_ptr<Transport::Conn>> conns, uint64_t here) {
  for (auto& c : conns) {
    if (!c || c->ctx_id == here) continue;
    auto ex = c->stream->get_executor();
    asio::post(ex, [c = std::move(c)]() mutable { c.reset(); });
  }
}

}  // namespace

void Transport::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, q] : idle_) {
      for (auto& c : q) all.push_back(std::move(c));
    }
    idle_.clear();
    idle_count_ = 0;
    oldest_ = newest_ = nullptr;
  }
  CloseOnOwnLoops(std::move(all), 0);
}

void Transport::Pool(std::deque<std::unique_ptr<Conn>>& q, std::unique_ptr<Conn> c) {
  Conn* raw = c.get();
  raw->older = newest_;
  (newest_ ? newest_->newer : oldest_) = raw;
  newest_ = raw;
  q.push_back(std::move(c));
  ++idle_count_;
}

void Transport::Unlink(Conn& c) {
  (c.older ? c.older->newer : oldest_) = c.newer;
  (c.newer ? c.newer->older : newest_) = c.older;
  c.older = c.newer = nullptr;
  --idle_count_;
}

std::unique_ptr<Transport::Conn> Transport::Unpool(std::deque<std::unique_ptr<Conn>>& q, bool front) {
  std::unique_ptr<Conn> c = std::move(front ? q.front() : q.back());
  if (front) {
    q.pop_front();
  } else {
    q.pop_back();
  }
  Unlink(*c);
  return c;
}

std::unique_ptr<Transport::Conn> Transport::GetIdle(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto now = CoarseNow();
  auto& q = it->second;
  while (!q.empty()) {
    std::unique_ptr<Conn> c = Unpool(q, false);
    if (now - c->idle_since < opts_.idle_timeout) {
      if (q.empty()) idle_.erase(it);
      return c;
    }
  }
  idle_.erase(it);
  return nullptr;
}

size_t Transport::IdleCap() {
  if (idle_cap_ == 0) {
    idle_cap_ = opts_.max_idle;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      idle_cap_ = std::min<size_t>(idle_cap_, std::max<size_t>(rl.rlim_cur / 4, 1));
    }
  }
  return idle_cap_;
}

void Transport::PutIdle(std::unique_ptr<Conn> c) {
  if (opts_.disable_keep_alives) return;
  c->idle_since = CoarseNow();
  c->rd->Shrink();
  // `c` belongs to the calling loop; the connections it evicts (the oldest
  // of all may be another loop's) are closed once the lock is released,
  // each on its own loop.
  const uint64_t here = c->ctx_id;
  std::vector<std::unique_ptr<Conn>> evicted;
  {
    std::lock_guard lk(mu_);
    // Connections idle for too long go first, the oldest of all hosts.
    while (oldest_ && c->idle_since - oldest_->idle_since >= opts_.idle_timeout) {
      auto at = idle_.find(oldest_->key);
      evicted.push_back(Unpool(at->second, true));
      if (at->second.empty()) idle_.erase(at);
    }
    auto& q = idle_[c->key];
    if (!q.empty() && q.size() >= opts_.max_idle_per_host) evicted.push_back(Unpool(q, true));
    if (idle_count_ >= IdleCap() && oldest_) {
      // The oldest of the list is the front of its host's queue: both are
      // in the order the connections were put aside.
      auto at = idle_.find(oldest_->key);
      evicted.push_back(Unpool(at->second, true));
      if (at->second.empty() && &at->second != &q) idle_.erase(at);
    }
    Pool(q, std::move(c));
  }
  CloseOnOwnLoops(std::move(evicted), here);
}

awaitable<Result<std::unique_ptr<Transport::Conn>>> Transport::Dial(std::string key,
                                                                     const std::string& scheme,
                                                                     const std::string& hostport,
                                                                     const std::string& proxy) {
  auto c = std::make_unique<Conn>();
  c->key = std::move(key);
  Result<StreamPtr> s = Error("no dial");
  if (opts_.dial) {
    s = co_await opts_.dial(scheme, hostport);
  } else if (!proxy.empty()) {
    s = co_await DialTCP(proxy, opts_.connect_timeout);
    if (s.ok() && scheme == "https") {
      // Tunnel through the proxy, then speak TLS to the upstream.
      std::string req = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n";
      error_code ec;
      co_await s.value()->Write(asio::buffer(req), ec);
      ConnReader rd(*s.value());
      size_t end = std::string_view::npos;
      while (!ec && (end = h1::FindHeadEnd(rd.buffered())) == std::string_view::npos &&
             rd.buffered().size() < 64 * 1024) {
        co_await rd.Fill(ec);
      }
      if (ec || end == std::string_view::npos) {
        co_return Error("proxyconnect tcp: " + (ec ? Error::Text(ec) : std::string("bad answer")), ec);
      }
      auto head = h1::ParseResponseHead(rd.buffered().substr(0, end), "CONNECT");
      if (!head) co_return Error("proxyconnect tcp: " + head.error().message());
      if (head->status != 200) co_return Error(head->reason.empty() ? std::to_string(head->status) : head->reason);
    } else if (s.ok()) {
      c->via_http_proxy = true;
    }
  } else {
    s = co_await DialTCP(hostport, opts_.connect_timeout);
  }
  if (!s) co_return s.error();
  StreamPtr stream = std::move(s.value());
  if (scheme == "https" && !opts_.dial) {
    std::string host = hostport;
    if (auto hp = text::SplitHostPort(hostport)) host = hp->first;
    auto t = co_await tls::ClientHandshake(std::move(stream), tls::DefaultClientContext(), host,
                                           opts_.tls_handshake_timeout);
    if (!t) co_return t.error();
    stream = std::move(t.value());
  }
  c->stream = std::move(stream);
  c->rd = std::make_unique<ConnReader>(*c->stream);
  co_return c;
}

namespace {

// Streams the request body to the upstream, chunked or as it is, and the
// closing chunk with the trailer. Gives the error of reading the body; a
// failed write stops the copy and is left in `ec`. Apart from RoundTrip so
// that its buffer and chunk framing are not in the frame of every request.
awaitable<error_code> WriteRequestBody(Stream& s, Request& req, bool chunked, error_code& ec) {
  Block buf(Block::ForBody(req.content_length));
  // A body of a declared length must bring exactly that many bytes: the
  // upstream would otherwise wait for the rest, or read the excess as a
  // request of its own.
  int64_t left = req.content_length;
  while (true) {
    error_code rec;
    size_t n = co_await req.body->Read(asio::buffer(buf.data(), chunked ? buf.size() - 32 : buf.size()), rec);
    if (!chunked) {
      if (static_cast<int64_t>(n) > left) co_return make_error_code(Errc::content_length);
      left -= static_cast<int64_t>(n);
      if (rec == asio::error::eof && left > 0) co_return make_error_code(Errc::unexpected_eof);
    }
    if (n > 0) {
      if (chunked) {
        char ch[24];
        auto r = std::to_chars(ch, ch + 20, n, 16);
        r.ptr[0] = '\r';
        r.ptr[1] = '\n';
        asio::const_buffer bufs[3] = {asio::buffer(ch, r.ptr + 2 - ch), asio::buffer(buf.data(), n),
                                      asio::buffer("\r\n", 2)};
        co_await s.Write(std::span<const asio::const_buffer>(bufs, 3), ec);
      } else {
        co_await s.Write(asio::buffer(buf.data(), n), ec);
      }
      if (ec) co_return error_code{};
    }
    if (rec == asio::error::eof) break;
    if (rec) co_return rec;
  }
  if (chunked) {
    std::string tail = "0\r\n";
    if (const Header* tr = req.body->Trailer()) {
      for (const auto& f : *tr) tail += f.name + ": " + f.value + "\r\n";
    }
    tail += "\r\n"sv;
    co_await s.Write(asio::buffer(tail), ec);
  }
  co_return error_code{};
}

}  // namespace

// The room a thread keeps for writing request heads.
constexpr size_t kHeadBufferKept = 16 * 1024;

awaitable<Result<ResponsePtr>> Transport::RoundTrip(Request& req,
                                                    const std::function<void(int, const Header&)>& on_informational) {
  const std::string& scheme = req.url.scheme.empty() ? std::string("http") : req.url.scheme;
  if (scheme != "http" && scheme != "https") {
    co_return Error("unsupported protocol scheme \"" + scheme + "\"");
  }
  std::string hostport = req.url.host;
  if (hostport.empty()) co_return Error("http: no Host in request URL");
  if (!text::SplitHostPortView(hostport)) hostport += scheme == "https" ? ":443" : ":80";
  std::string proxy = opts_.dial ? std::string() : proxy_.ProxyFor(scheme, hostport);

  // Not kept in a variable: a live executor is 16 bytes more in the frame
  // for the whole exchange, which takes it past the size that glibc's
  // thread cache serves. The waits below use the connection's executor.
  uint64_t ctx_id = LoopId(co_await asio::this_coro::executor);
  // The pool's key, written into this thread's buffer each time it is
  // looked up: the look-ups do not wait, and a dial takes a copy.
  auto pool_key = [&]() -> std::string_view {
    static thread_local std::string key_buf;
    std::string& key = key_buf;
    key.clear();
    AppendInt(key, static_cast<int64_t>(ctx_id));
    key += '|';
    key += scheme;
    key += '|';
    key += hostport;
    key += '|';
    key += proxy;
    return key;
  };

  // A body that an earlier exchange took part of cannot be sent whole.
  if (req.body == &SpentBody()) co_return Error::from(make_error_code(Errc::body_closed));
  if (req.watch && req.watch->gone()) co_return Error(kClientGone);
  bool body_started = false;
  bool has_body = HasBody(req);
  bool replayable = IsReplayable(req);
  // Once part of the body has gone, the request cannot be sent on whole
  // (to control, after a failed target): its body then fails every read.
  auto fail = [&](Error e) {
    if (body_started) req.body = &SpentBody();
    return e;
  };
  bool gzip_asked = opts_.request_gzip && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") &&
                    req.method != "HEAD";

  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view key = pool_key();
    std::unique_ptr<Conn> c = opts_.disable_keep_alives ? nullptr : GetIdle(key);
    // A request that cannot be sent again goes only on a pooled connection
    // that its upstream has not closed meanwhile (an upstream's own idle
    // limit is often a few seconds); so does the one sending again, whose
    // first connection was found closed: an upstream that restarted has
    // closed every connection of the pool, and one more of them would
    // fail this request too.
    while (c && (!replayable || attempt > 0) && !QuietOpen(*c->stream)) {
      c->stream->Close();
      c = GetIdle(key);
    }
    bool reused = c != nullptr;
    if (!c) {
      auto d = co_await Dial(std::string(key), scheme, hostport, proxy);
      if (!d) co_return d.error();
      c = std::move(d.value());
      c->ctx_id = ctx_id;
    }

    // The head, written into this thread's buffer: nothing waits between
    // writing it and its send that does not wait, so no other request on
    // this thread can touch the buffer meanwhile.
    static thread_local std::string head_buf;
    std::string& head = head_buf;
    head.clear();
    head += req.method;
    head += ' ';
    if (c->via_http_proxy) {
      head += scheme;
      head += "://"sv;
      head += req.url.host;
    }
    if (req.method == "CONNECT" && req.url.path.empty()) {
      head += req.url.host;
    } else {
      head += req.url.RequestURI();
    }
    head += " HTTP/1.1\r\nHost: "sv;
    head += req.host.empty() ? req.url.host : req.host;
    head += "\r\n"sv;
    for (const auto& f : req.header) {
      if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding") ||
          EqualFold(f.name, "Host")) {
        continue;
      }
      h1::AppendFieldLine(head, f.name, f.value);
    }
    bool chunked = req.content_length < 0 || req.chunked;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n"sv;
      if (req.trailer && !req.trailer->empty()) {
        head += "Trailer: "sv;
        bool first = true;
        for (const auto& f : *req.trailer) {
          if (!first) head += ", "sv;
          head += f.name;
          first = false;
        }
        head += "\r\n"sv;
      }
    } else if (req.content_length > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      head += "Content-Length: "sv;
      AppendInt(head, req.content_length);
      head += "\r\n"sv;
    }
    if (gzip_asked) head += "Accept-Encoding: gzip\r\n"sv;
    if (opts_.disable_keep_alives && !req.header.Has("Connection")) head += "Connection: close\r\n"sv;
    head += "\r\n"sv;

    error_code ec;
    // Most heads go out in one send that does not wait; what is left (all
    // of it on streams that cannot try) is copied out of the thread's
    // buffer and written by waiting. The copy lives in this frame, not in
    // the frame of a one-buffer Write.
    size_t sent = c->stream->TryWriteSome(asio::buffer(head), ec);
    if (ec == asio::error::would_block) ec = {};
    std::string rest_of_head;
    if (!ec && sent < head.size()) rest_of_head.assign(head, sent);
    // A very long head does not keep its room on the thread.
    if (head.capacity() > kHeadBufferKept) std::string().swap(head);
    if (!rest_of_head.empty()) {
      const asio::const_buffer rest = asio::buffer(rest_of_head);
      co_await c->stream->Write(std::span(&rest, 1), ec);
    }
    auto retry_ok = [&] { return reused && attempt == 0 && (!has_body || !body_started); };
    if (ec) {
      if (retry_ok()) continue;
      co_return Error::from(ec);
    }

    ConnReader& rd = *c->rd;
    // The answer's head. Read into by one reference instead of returned, so
    // that the frame holds one head, not one per place that waits for one.
    Result<h1::ResponseHead> h = Error("no answer");
    bool silent = false;  // the head's read failed before any byte of it came
    // Takes an answer head from what is buffered: true when that ended the
    // wait (a head, or one too large), false when more must be read.
    auto take_head = [&]() -> bool {
      size_t end = h1::FindHeadEnd(rd.buffered());
      if (end == std::string_view::npos) {
        if (rd.buffered().size() <= opts_.max_response_header_bytes) return false;
        h = Error(make_error_code(Errc::header_too_large).message());
        return true;
      }
      h = h1::ParseResponseHead(rd.buffered().substr(0, end), req.method);
      rd.consume(end);
      return true;
    };
    // A failed read ends the wait for a head.
    auto read_failed = [&](const error_code& rec) {
      silent = rd.buffered().empty();
      h = Error::from(rec);
    };
    // Waits for one answer head for at most limit_time (only the wait for
    // 100 Continue has a time limit; the wait for the final answer is
    // written out where it is, in this frame).
    auto read_head_within = [&](std::chrono::steady_clock::duration limit_time, bool& timed_out) -> awaitable<void> {
      timed_out = false;
      auto fired = std::make_shared<bool>(false);
      asio::steady_timer timer(c->stream->get_executor(), limit_time);
      timer.async_wait([fired](error_code e) {
        if (!e) *fired = true;
      });
      error_code rec;
      while (!take_head()) {
        if (*fired) {
          timed_out = true;
          h = Error("timeout");
          co_return;
        }
        // Poll in short steps while the timer runs: reading cannot be
        // interrupted without closing the connection.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer step(c->stream->get_executor(), std::chrono::milliseconds(10));
        error_code step_ec;  // the losing side reports its cancellation here
        auto r = co_await (rd.Fill(rec) || step.async_wait(asio::redirect_error(asio::use_awaitable, step_ec)));
        if (r.index() == 1) {
          rec = {};
          if (*fired) {
            timed_out = true;
            h = Error("timeout");
            co_return;
          }
          continue;
        }
        if (rec) {
          read_failed(rec);
          co_return;
        }
      }
    };

    // Interim answers: 100 Continue is taken here, the others (102 to 199
    // but 101) are passed on; the count of both is bounded.
    int interim = 0;
    auto take_interim = [&]() -> std::optional<Error> {
      if (++interim > kMaxInterimAnswers) return Error("net/http: too many 1xx informational responses");
      if (h->status != 100 && on_informational) on_informational(h->status, h->header);
      return std::nullopt;
    };
    auto is_interim = [&] { return h->status >= 100 && h->status < 200 && h->status != 101; };

    bool early = false;  // a final answer came before the body
    bool sent_body = true;
    if (has_body) {
      bool expect = EqualFold(req.header.Get("Expect"), "100-continue");
      if (expect) {
        // The body goes after 100 Continue, or unasked once the wait is
        // over; a final answer first means it is not wanted.
        auto until = std::chrono::steady_clock::now() + opts_.expect_continue_timeout;
        bool again = false;
        while (true) {
          auto wait = until - std::chrono::steady_clock::now();
          if (wait <= wait.zero()) break;
          bool timed_out = false;
          co_await read_head_within(wait, timed_out);
          if (timed_out) break;
          if (!h) {
            if (!retry_ok()) co_return h.error();
            again = true;
            break;
          }
          if (!is_interim()) {
            early = true;
            sent_body = false;
            break;
          }
          if (auto e = take_interim()) co_return *e;
          if (h->status == 100) break;
        }
        if (again) continue;
      }
      if (!early) {
        body_started = true;
        error_code rec = co_await WriteRequestBody(*c->stream, req, chunked, ec);
        if (rec) co_return fail(Error::from(rec));
        // A failed body write may still have an answer waiting (an early
        // refusal); try to read it below.
      }
    }

    if (!early) {
      // An answer may take long (an app that hangs): a client that goes
      // away meanwhile has this connection closed, and the wait ends.
      // (Unregistered on every way out, the frame's end included.)
      WatchScope watching(req.watch, *c->stream);
      while (true) {
        while (!take_head()) {
          error_code rec;
          size_t n = 0;
          bool got = false;
          if (rd.buffered().empty()) {
            // The answer cannot be here yet when its request has only just
            // gone out: a read now would find the socket empty (a system
            // call that fails, then a wait). A stream that can wait for
            // bytes without reading waits first and then takes what came
            // without waiting; others let the loop run what is ready
            // first, which gives the upstream that time.
            if (rd.stream().CanWaitReadable()) {
              co_await rd.stream().WaitReadable(rec);
              if (!rec) n = rd.stream().TryReadSome(rd.FillBuffer(), rec);
              // Nothing taken (woken for bytes already read, or TLS with
              // something to do first): the waiting read below sorts it out.
              got = rec ? rec != asio::error::would_block : n > 0;
              if (!got) rec = {};
            } else {
              co_await asio::post(c->stream->get_executor(), asio::use_awaitable);
            }
          }
          if (!got) n = co_await rd.stream().ReadSome(rd.FillBuffer(), rec);
          rd.Filled(n);
          if (rec) {
            read_failed(rec);
            break;
          }
        }
        if (!h || !is_interim()) break;
        if (auto e = take_interim()) co_return fail(*e);
      }
      watching.End();
      if (req.watch && req.watch->gone()) co_return fail(Error(kClientGone));
      if (!h) {
        // Sent again only when nothing of an answer came and the request
        // is safe to repeat: the upstream may have acted on anything else.
        if (retry_ok() && replayable && silent) continue;
        co_return fail(ec ? Error::from(ec) : h.error());
      }
    }

    auto res = std::make_unique<Response>();
    res->status = h->status;
    res->reason = h->reason;
    res->proto_minor = h->proto_minor;
    res->header = std::move(h->header);
    res->content_length = h->content_length;
    if (res->status == 101) {
      res->upgraded_buffered = rd.take();
      res->upgraded = std::move(c->stream);
      co_return res;
    }
    bool reusable = !h->close && !opts_.disable_keep_alives && sent_body && !ec &&
                    !(h->content_length < 0 && !h->chunked) && !req.close;
    // The answer to HEAD says what a GET would carry and carries nothing.
    bool head_only = req.method == "HEAD";
    int64_t body_length = head_only ? 0 : h->content_length;
    auto body = std::make_unique<ClientBody>(*this, std::move(c), body_length, !head_only && h->chunked, reusable);
    // Only a body is decoded: an answer without one (204, 304, a length of
    // 0) names the coding of a representation it does not carry.
    if (gzip_asked && body_length != 0 && EqualFold(res->header.Get("Content-Encoding"), "gzip")) {
      res->header.Del("Content-Encoding");
      res->header.Del("Content-Length");
      res->content_length = -1;
      res->owned_body = std::make_unique<GzipBody>(std::move(body));
    } else {
      res->owned_body = std::move(body);
    }
    res->body = res->owned_body.get();
    co_return res;
  }
  co_return Error("http: transport retry failed");
}

awaitable<Result<std::string>> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    error_code ec;
    size_t n = co_await body.Read(asio::buffer(buf), ec);
    out.append(buf, n);
    if (out.size() > limit) co_return Error("http: body too large");
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return Error::from(ec);
  }
}

awaitable<size_t> StringBody::Read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (pos_ >= s_.size()) {
    ec = asio::error::eof;
    co_return 0;
  }
  size_t n = std::min(buf.size(), s_.size() - pos_);
  std::memcpy(buf.data(), s_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

}  // namespace kestro::http
