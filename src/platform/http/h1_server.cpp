#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <ctime>

#include "platform/base/coarse_clock.h"
#include "platform/http/conn_reader.h"
#include "platform/http/date.h"
#include "platform/http/h1_parse.h"
#include "platform/http/server.h"

namespace kestro::http {

using namespace std::string_view_literals;

const char* const kServerClosed = "http: Server closed";

std::string_view HttpDateNow() {
  thread_local time_t cached_at = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached_at) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return std::string_view(buf, len);
}

std::shared_ptr<ConnSet::Entry> ConnSet::Add(Stream* s) {
  auto e = std::make_shared<Entry>();
  e->stream = s;
  e->ex = s->get_executor();
  std::lock_guard lk(mu_);
  entries_.emplace(e.get(), e);
  if (closed_) {
    asio::post(e->ex, [e] {
      if (e->alive && e->stream) e->stream->Close();
    });
  }
  return e;
}

void ConnSet::Remove(const std::shared_ptr<Entry>& e) {
  std::lock_guard lk(mu_);
  entries_.erase(e.get());
}

size_t ConnSet::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void ConnSet::CloseAll() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [k, v] : entries_) all.push_back(v);
  }
  for (auto& e : all) {
    asio::post(e->ex, [e] {
      if (e->alive && e->stream) e->stream->Close();
    });
  }
}

// The connection's timer for the head time limit, in the serving frame.
struct HeadTimer {
  asio::steady_timer t;
};

namespace {

// When the connection's timer is next wanted: the head time limit, or
// earlier the moment to put an idle connection aside.
std::chrono::steady_clock::time_point HeadDue(const ConnSet::Entry& x) {
  return x.idle && !x.park && x.park_at < x.head_deadline ? x.park_at : x.head_deadline;
}

// The head time limit. Arming sets the deadline and disarming clears a
// flag; a wait runs only when none is under way for an earlier time, and
// one that ends before the deadline (moved on since) waits again. Under
// load a connection then costs one timer wait per time limit instead of
// a timer scheduled and cancelled for every request. The same timer puts
// a connection aside once it has waited idle_park_after for a request: it
// ends the frame's readiness wait, and the frame, seeing `park`, hands the
// connection over to a wait without a coroutine.
void WaitHead(const std::shared_ptr<ConnSet::Entry>& e) {
  ConnSet::Entry& x = *e;
  x.head_waiting = true;
  const uint32_t gen = ++x.head_gen;
  x.head_timer->t.expires_at(HeadDue(x));
  x.head_timer->t.async_wait([e, gen](error_code ec) {
    ConnSet::Entry& x = *e;
    if (x.head_gen != gen) return;  // replaced by a wait for an earlier time
    x.head_waiting = false;
    // Not alive: whoever served the connection, and with it the timer, is
    // gone.
    if (ec || !x.alive || !x.head_armed) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= x.head_deadline) {
      if (x.stream) x.stream->Close();
      return;
    }
    if (x.idle && !x.park && now >= x.park_at && x.stream) {
      x.park = true;
      x.stream->CancelWait();
    }
    WaitHead(e);
  });
}

// Starts a timer wait unless one is under way for no later than it is due.
void WaitHeadIfDue(const std::shared_ptr<ConnSet::Entry>& e) {
  if (!e->head_waiting || HeadDue(*e) < e->head_timer->t.expiry()) WaitHead(e);
}

void ArmHead(const std::shared_ptr<ConnSet::Entry>& e, std::chrono::steady_clock::time_point deadline) {
  e->head_armed = true;
  e->head_deadline = deadline;
  WaitHeadIfDue(e);
}

// Marks the wait for a request's first byte that is about to start, for
// the timer to put the connection aside at `at`.
void ArmPark(const std::shared_ptr<ConnSet::Entry>& e, std::chrono::steady_clock::time_point at) {
  e->idle = true;
  e->park = false;
  e->park_at = at;
  WaitHeadIfDue(e);
}

constexpr size_t kBufferLimit = 16 * 1024;  // body bytes held before the header goes out
constexpr size_t kDiscardLimit = 256 * 1024;  // unread request body drained for keep-alive

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

using h1::AppendInt;

void AppendHex(std::string& out, size_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v, 16);
  out.append(b, r.ptr);
}

class H1Writer;

class H1Body final : public BodyReader {
 public:
  H1Body(ConnReader& rd, Request& req, H1Writer& w)
      : rd_(rd), req_(req), w_(w), chunked_(req.chunked), remaining_(req.content_length) {
    eof_ = !chunked_ && remaining_ <= 0;
  }

  awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) override;
  const Header* Trailer() const override { return eof_ && chunked_ ? &dec_.trailer() : nullptr; }

  bool at_eof() const { return eof_; }
  bool failed() const { return static_cast<bool>(err_); }

 private:
  ConnReader& rd_;
  Request& req_;
  H1Writer& w_;
  bool chunked_;
  int64_t remaining_;
  h1::ChunkedDecoder dec_;
  bool eof_ = false;
  error_code err_;
};

class H1Writer final : public ResponseWriter {
 public:
  H1Writer(StreamPtr& conn, ConnReader& rd, const Request& req) : conn_(conn), rd_(rd), req_(req) {}

  Header& header() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_ || hijacked_) return;
    if (code >= 100 && code <= 199 && code != 101) {
      // Informational answers go out ahead of the final one.
      out_ += "HTTP/1.1 "sv;
      AppendInt(out_, code);
      out_ += ' ';
      out_ += StatusText(code);
      out_ += "\r\n"sv;
      for (const auto& f : header_) AppendField(f.name, f.value);
      out_ += "\r\n"sv;
      return;
    }
    wrote_header_ = true;
    status_ = code;
  }

  // Everything of Write that never waits: small bodies are held until the
  // header goes out with them, bodies that may not be sent are counted.
  bool TryWrite(asio::const_buffer data, error_code& ec) override {
    ec = {};
    if (hijacked_) {
      ec = make_error_code(Errc::hijacked);
      return true;
    }
    if (!wrote_header_) WriteHeader(200);
    if (data.size() == 0) return true;
    if (!BodyAllowed() || (!header_sent_ && pending_.size() + data.size() <= kBufferLimit)) {
      written_ += data.size();
      if (BodyAllowed()) pending_.append(static_cast<const char*>(data.data()), data.size());
      return true;
    }
    return false;
  }

  awaitable<void> Write(asio::const_buffer data, error_code& ec) override {
    if (TryWrite(data, ec)) co_return;
    written_ += data.size();
    if (!header_sent_) EmitHeader(false);
    if (declared_ >= 0 && body_sent_ + static_cast<int64_t>(data.size()) > declared_) {
      ec = make_error_code(Errc::content_length);
      close_after_ = true;
      co_return;
    }
    co_await SendBody(data, ec);
  }

  awaitable<void> Flush(error_code& ec) override {
    ec = {};
    if (hijacked_) co_return;
    if (!wrote_header_) WriteHeader(200);
    if (!header_sent_) EmitHeader(false);
    co_await SendBody(asio::const_buffer(), ec);
  }

  void SetTrailer(std::string_view name, std::string_view value) override { trailer_.Add(name, value); }

  bool CanHijack() const override { return true; }
  Result<Hijacked> Hijack() override {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (header_sent_) return Error("http: Hijack after the response was written");
    hijacked_ = true;
    Hijacked h;
    h.conn = std::move(conn_);
    h.buffered = rd_.take();
    return h;
  }

  void Abort() override {
    aborted_ = true;
    close_after_ = true;
  }
  bool HeaderWritten() const override { return wrote_header_; }

  // Sends whatever is left: the header if it has not gone out, buffered
  // body bytes, the last chunk and trailers.
  awaitable<void> Finish(error_code& ec) {
    ec = {};
    if (hijacked_ || aborted_) co_return;
    if (!wrote_header_) WriteHeader(200);
    if (!header_sent_) EmitHeader(true);
    if (chunked_) {
      if (!pending_.empty()) AppendChunk();
      out_ += "0\r\n"sv;
      for (const auto& f : trailer_) AppendField(f.name, f.value);
      out_ += "\r\n"sv;
    } else if (!pending_.empty()) {
      body_sent_ += pending_.size();
      out_ += pending_;
      pending_.clear();
    }
    if (declared_ >= 0 && body_sent_ < declared_ && BodyAllowed() && req_.method != "HEAD") {
      // Fewer bytes than announced: the connection cannot carry another
      // request.
      close_after_ = true;
    }
    if (!out_.empty()) {
      // A buffer of this frame, not the one-buffer Write (a frame of its own).
      const asio::const_buffer b = asio::buffer(out_);
      co_await conn_->Write(std::span(&b, 1), ec);
      out_.clear();
    }
  }

  // The 100 Continue interim answer, sent when the handler first reads a
  // body the client holds back.
  awaitable<void> SendContinue(error_code& ec) {
    if (sent_continue_ || header_sent_ || hijacked_) co_return;
    sent_continue_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await conn_->Write(asio::buffer(kContinue, sizeof kContinue - 1), ec);
  }

  bool hijacked() const { return hijacked_; }
  bool aborted() const { return aborted_; }
  bool close_after() const { return close_after_; }
  bool sent_continue() const { return sent_continue_; }
  void set_close_after() { close_after_ = true; }

 private:
  bool BodyAllowed() const { return req_.method != "HEAD" && BodyAllowedForStatus(status_); }

  void AppendField(std::string_view name, std::string_view value) { h1::AppendFieldLine(out_, name, value); }

  void EmitHeader(bool final) {
    header_sent_ = true;
    out_.reserve(out_.size() + 512);
    out_ += "HTTP/1.1 "sv;
    AppendInt(out_, status_);
    out_ += ' ';
    std::string_view reason = StatusText(status_);
    if (reason.empty()) reason = "status code";
    out_ += reason;
    out_ += "\r\n"sv;

    bool has_trailers = header_.Has("Trailer");
    bool has_date = false;
    bool conn_close_sent = false;
    declared_ = -1;
    for (const auto& f : header_) {
      if (EqualFold(f.name, "Transfer-Encoding")) continue;
      if (EqualFold(f.name, "Content-Length")) {
        if (!BodyAllowedForStatus(status_)) continue;
        int64_t n = 0;
        auto r = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
        if (r.ec != std::errc() || r.ptr != f.value.data() + f.value.size() || n < 0 || declared_ >= 0) {
          continue;
        }
        declared_ = n;
      }
      if (EqualFold(f.name, "Date")) has_date = true;
      if (EqualFold(f.name, "Connection")) {
        bool close = false;
        h1::ForEachToken(f.value, [&](std::string_view t) {
          if (EqualFold(t, "close")) close = true;
        });
        if (close) {
          close_after_ = true;
          conn_close_sent = true;
        }
      }
      AppendField(f.name, f.value);
    }
    if (!has_date) {
      out_ += "Date: "sv;
      out_ += HttpDateNow();
      out_ += "\r\n"sv;
    }
    if (BodyAllowedForStatus(status_)) {
      if (declared_ >= 0) {
        // The handler announced the length.
      } else if (req_.method == "HEAD") {
        if (final && written_ > 0) {
          out_ += "Content-Length: "sv;
          AppendInt(out_, static_cast<int64_t>(written_));
          out_ += "\r\n"sv;
        }
      } else if (final && !has_trailers) {
        declared_ = static_cast<int64_t>(pending_.size());
        out_ += "Content-Length: "sv;
        AppendInt(out_, declared_);
        out_ += "\r\n"sv;
      } else if (req_.proto_minor >= 1) {
        chunked_ = true;
        out_ += "Transfer-Encoding: chunked\r\n"sv;
      } else {
        close_after_ = true;
      }
    }
    if (req_.close || (req_.proto_minor == 0 && !close_after_)) close_after_ = true;
    if (close_after_ && !conn_close_sent) out_ += "Connection: close\r\n"sv;
    out_ += "\r\n"sv;
  }

  void AppendChunk() {
    AppendHex(out_, pending_.size());
    out_ += "\r\n"sv;
    out_ += pending_;
    out_ += "\r\n"sv;
    body_sent_ += pending_.size();
    pending_.clear();
  }

  // Sends the queued bytes and `data` (possibly empty) in one gathered write.
  awaitable<void> SendBody(asio::const_buffer data, error_code& ec) {
    if (!pending_.empty()) {
      if (chunked_) {
        AppendChunk();
      } else {
        body_sent_ += pending_.size();
        out_ += pending_;
        pending_.clear();
      }
    }
    char chunk_head[24];
    size_t chunk_len = 0;
    asio::const_buffer bufs[4];
    size_t n = 0;
    if (!out_.empty()) bufs[n++] = asio::buffer(out_);
    if (data.size() > 0) {
      if (chunked_) {
        auto r = std::to_chars(chunk_head, chunk_head + 20, data.size(), 16);
        r.ptr[0] = '\r';
        r.ptr[1] = '\n';
        chunk_len = r.ptr + 2 - chunk_head;
        bufs[n++] = asio::buffer(chunk_head, chunk_len);
        bufs[n++] = data;
        bufs[n++] = asio::buffer("\r\n", 2);
      } else {
        bufs[n++] = data;
      }
      body_sent_ += data.size();
    }
    if (n == 0) co_return;
    co_await conn_->Write(std::span<const asio::const_buffer>(bufs, n), ec);
    out_.clear();
    if (ec) close_after_ = true;
  }

  StreamPtr& conn_;
  ConnReader& rd_;
  const Request& req_;
  Header header_;
  Header trailer_;
  std::string out_;      // head and framing waiting to go out
  std::string pending_;  // body bytes held until the header goes out
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t body_sent_ = 0;
  size_t written_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool close_after_ = false;
  bool sent_continue_ = false;
};

awaitable<size_t> H1Body::Read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (err_) {
    ec = err_;
    co_return 0;
  }
  if (eof_) {
    ec = asio::error::eof;
    co_return 0;
  }
  if (buf.size() == 0) co_return 0;
  if (req_.expect_continue && !w_.sent_continue()) {
    co_await w_.SendContinue(ec);
    if (ec) {
      err_ = ec;
      co_return 0;
    }
  }
  if (!chunked_) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
    size_t n = co_await rd_.ReadSome(asio::buffer(buf.data(), want), ec);
    if (ec) {
      err_ = ec == asio::error::eof ? make_error_code(Errc::unexpected_eof) : ec;
      ec = err_;
      co_return 0;
    }
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) eof_ = true;
    co_return n;
  }
  while (true) {
    std::string_view in = rd_.buffered();
    if (in.empty()) {
      co_await rd_.Fill(ec);
      if (ec) {
        err_ = ec == asio::error::eof ? make_error_code(Errc::unexpected_eof) : ec;
        ec = err_;
        co_return 0;
      }
      continue;
    }
    // Offering at most the caller's buffer size keeps every data piece
    // within the buffer.
    auto step = dec_.Feed(in.substr(0, buf.size()));
    size_t n = step.data.size();
    if (n > 0) std::memcpy(buf.data(), step.data.data(), n);
    rd_.consume(step.consumed);
    if (!dec_.error().empty()) {
      err_ = make_error_code(Errc::malformed_chunked);
      ec = err_;
      co_return 0;
    }
    if (dec_.done()) {
      eof_ = true;
      if (n == 0) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_return n;
    }
    if (n > 0) co_return n;
  }
}

// Writes a short error answer and gives up the connection.
awaitable<void> WriteErrorAnswer(Stream& s, int status, std::string_view reason) {
  std::string out = "HTTP/1.1 ";
  AppendInt(out, status);
  out += ' ';
  out += StatusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"sv;
  AppendInt(out, status);
  out += ' ';
  out += StatusText(status);
  if (!reason.empty() && status != 431) {
    out += ": "sv;
    out += reason;
  }
  error_code ec;
  co_await s.Write(asio::buffer(out), ec);
}

}  // namespace

// After an error answer on a connection whose request was not read to its
// end: stop sending, then read and drop what the client still sends for a
// short while, so that closing with unread bytes does not reset the
// connection before the client has read the answer.
awaitable<void> LingerClose(Stream& s) {
  error_code ec;
  co_await s.ShutdownWrite(ec);
  if (ec) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, std::chrono::milliseconds(500));
  // The limit's handler may already be queued when the last read ends (both
  // ready in one turn of the loop, the read's first): cancel() cannot stop
  // it then, and the stream is gone once this returns. The flag tells it.
  auto here = std::make_shared<bool>(true);
  limit.async_wait([&s, here](error_code e) {
    if (!e && *here) s.Close();
  });
  std::unique_ptr<char[]> sink(new char[4096]);
  size_t total = 0;
  while (total < 256 * 1024) {
    size_t n = co_await s.ReadSome(asio::buffer(sink.get(), 4096), ec);
    if (ec) break;
    total += n;
  }
  *here = false;
  limit.cancel();
}

awaitable<void> WriteError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  error_code ec;
  co_await w.Write(asio::buffer(body), ec);
}

namespace {

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"sv; break;
      case '<': out += "&lt;"sv; break;
      case '>': out += "&gt;"sv; break;
      case '"': out += "&#34;"sv; break;
      case '\'': out += "&#39;"sv; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

awaitable<void> Redirect(ResponseWriter& w, const Request& r, const std::string& url, int code) {
  auto& h = w.header();
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_ct && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    error_code ec;
    co_await w.Write(asio::buffer(body), ec);
  }
}

Server::Server(Handler& handler, ServerOptions opts) : handler_(handler), opts_(opts) {}

Server::~Server() = default;

// A connection put aside between requests: its stream, its place in the
// set and its head timer, waiting for bytes without a coroutine frame. The
// set can still close it (shutdown, the head time limit), which ends the
// wait with an error and frees it here.
struct Server::Parked final : ReadableCallback {
  Parked(Server& s, StreamPtr c, ConnSet::Scoped t, std::unique_ptr<HeadTimer> tm)
      : server(s), conn(std::move(c)), tracked(std::move(t)), timer(std::move(tm)) {
    server.parked_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Parked() override { server.parked_.fetch_sub(1, std::memory_order_relaxed); }

  void OnReadable(std::unique_ptr<ReadableCallback> self, error_code ec) override {
    std::unique_ptr<Parked> me(static_cast<Parked*>(self.release()));
    if (ec || server.conns_.closed()) return;
    const auto& e = tracked.entry();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (e->head_armed) deadline = e->head_deadline;
    auto ex = conn->get_executor();
    asio::co_spawn(ex, server.serveConn(std::move(conn), std::move(tracked), std::move(timer), {}, deadline),
                   asio::detached);
  }

  Server& server;
  StreamPtr conn;
  ConnSet::Scoped tracked;
  std::unique_ptr<HeadTimer> timer;
};

awaitable<void> Server::ServeConn(StreamPtr conn, std::string prefetched) {
  return serveConn(std::move(conn), std::nullopt, nullptr, std::move(prefetched), std::nullopt);
}

awaitable<void> Server::serveConn(StreamPtr conn, std::optional<ConnSet::Scoped> tracked,
                                  std::unique_ptr<HeadTimer> timer, std::string prefetched,
                                  std::optional<std::chrono::steady_clock::time_point> first_deadline) {
  if (!tracked) {
    if (conns_.closed()) co_return;
    tracked.emplace(conns_, conn.get());
  }
  // A copy: the set's entry stays reachable when `tracked` moves on.
  const std::shared_ptr<ConnSet::Entry> entry = tracked->entry();

  ConnReader rd(*conn, std::move(prefetched));
  std::string remote = conn->RemoteAddr();
  bool tls = conn->IsTLS();
  // The header deadline closes the stream; its handler shares the entry so
  // that it never touches a stream that is gone.
  if (!timer) timer.reset(new HeadTimer{asio::steady_timer(conn->get_executor())});
  entry->head_timer = timer.get();
  const bool can_park = opts_.idle_park_after.count() > 0 && opts_.read_header_timeout.count() > 0;
  bool first = true;

  while (true) {
    // Read the head. The wait for it starts now (for putting the
    // connection aside); zero when no timer runs.
    std::chrono::steady_clock::time_point waiting_since{};
    if (first && first_deadline) {
      ArmHead(entry, *first_deadline);
      if (can_park) waiting_since = CoarseNow();
    } else if (opts_.read_header_timeout.count() > 0 &&
               !(first && !rd.buffered().empty() && h1::FindHeadEnd(rd.buffered()) != std::string_view::npos)) {
      waiting_since = CoarseNow();
      ArmHead(entry, waiting_since + opts_.read_header_timeout);
    }
    first = false;
    size_t head_end = std::string_view::npos;
    size_t limit = opts_.max_header_bytes + 4096;
    size_t scanned = 0;
    bool rewaited = false;
    error_code ec;
    while (true) {
      std::string_view b = rd.buffered();
      head_end = h1::FindHeadEnd(b, scanned);
      if (head_end != std::string_view::npos) break;
      scanned = b.size();
      if (b.size() >= limit) break;
      // Nothing of a request yet: the timer may put the connection aside.
      const bool parkable = can_park && b.empty() && waiting_since != std::chrono::steady_clock::time_point{};
      if (parkable) ArmPark(entry, waiting_since + opts_.idle_park_after);
      co_await rd.WaitIdle(ec);
      if (parkable) {
        entry->idle = false;
        if (entry->park) {
          entry->park = false;
          if (ec == asio::error::operation_aborted) {
            std::unique_ptr<ReadableCallback> cb(
                new Parked(*this, std::move(conn), std::move(*tracked), std::move(timer)));
            auto* p = static_cast<Parked*>(cb.get());
            if (p->conn->WaitReadableThen(cb)) co_return;
            // The stream cannot wait so (bytes came in meanwhile, say): the
            // connection goes on here, and is not put aside again before its
            // next request.
            conn = std::move(p->conn);
            tracked.emplace(std::move(p->tracked));
            timer = std::move(p->timer);
            cb.reset();
            waiting_since = {};
            ec = {};
            continue;
          }
        }
      }
      if (ec) break;
      // Bytes that are there already are taken without a coroutine frame.
      const size_t chunk = std::min<size_t>(16 * 1024, limit - b.size() + 1);
      size_t got = rd.stream().TryReadSome(rd.FillBuffer(chunk), ec);
      if (ec == asio::error::would_block) {
        // A socket's readiness wait right after a read that took every byte
        // can end for bytes already read. Now that a read has found nothing,
        // a connection with nothing of a request waits once more as an idle
        // one (no buffer, and it can be put aside) before reading with one.
        if (rd.buffered().empty() && !rewaited) {
          rewaited = true;
          ec = {};
          continue;
        }
        got = co_await rd.stream().ReadSome(rd.FillBuffer(chunk), ec);
      }
      rd.Filled(got);
      if (ec) break;
    }
    entry->head_armed = false;
    if (ec) co_return;  // closed, reset or timed out while waiting for a request
    if (head_end == std::string_view::npos || head_end > limit) {
      co_await WriteErrorAnswer(*conn, 431, "");
      co_await LingerClose(*conn);
      co_return;
    }

    // The request's own state lives in a frame of its own: the frame of
    // this loop is what a connection waiting for its next request holds
    // until it is put aside.
    if (!co_await serveRequest(conn, rd, head_end, remote, tls)) co_return;
    rd.Shrink();
  }
}

awaitable<bool> Server::serveRequest(StreamPtr& conn, ConnReader& rd, size_t head_end, const std::string& remote,
                                     bool tls) {
  error_code ec;
  // The request on the heap, not in the frame: a frame above glibc's
  // thread-cache size (about 1 KiB) takes its slow path twice per request.
  auto req_owner = std::make_unique<Request>();
  Request& req = *req_owner;
  std::string_view head = rd.buffered().substr(0, head_end);
  auto perr = h1::ParseRequestHead(head, req);
  rd.consume(head_end);
  if (perr) {
    co_await WriteErrorAnswer(*conn, perr->status, perr->reason);
    co_await LingerClose(*conn);
    co_return false;
  }
  req.remote_addr = remote;
  req.tls = tls;

  H1Writer w(conn, rd, req);
  H1Body body(rd, req, w);
  req.body = &body;
  co_await handler_.ServeHTTP(w, req);
  if (w.hijacked()) co_return false;
  if (w.aborted()) {
    conn->Close();
    co_return false;
  }
  co_await w.Finish(ec);
  if (ec || body.failed()) co_return false;
  if (!body.at_eof()) {
    // Drain what is left of the request body so that the next request can
    // be read (or, on a connection that ends here, so that it does not end
    // with unread bytes), unless the client is still waiting for 100
    // Continue.
    if (req.expect_continue && !w.sent_continue()) co_return false;
    // On the heap, not in the frame: a rare path should not make every
    // request's frame larger.
    std::unique_ptr<char[]> sink(new char[8192]);
    size_t drained = 0;
    while (drained <= kDiscardLimit) {
      size_t n = co_await body.Read(asio::buffer(sink.get(), 8192), ec);
      drained += n;
      if (ec) break;
    }
    if (ec != asio::error::eof) {
      // The rest is large: closing with it unread would reset the
      // connection, and a client still sending could lose the answer.
      if (!ec) co_await LingerClose(*conn);
      co_return false;
    }
  }
  co_return !w.close_after();
}

awaitable<StreamPtr> AcceptWithBackoff(Listener& l, asio::io_context& target, error_code& ec) {
  auto delay = std::chrono::milliseconds(5);
  while (true) {
    StreamPtr s = co_await l.Accept(target, ec);
    if (!ec) co_return s;
    bool temporary = ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                     ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM ||
                     ec == asio::error::connection_reset || ec.value() == EPROTO;
    if (!temporary) co_return nullptr;
    asio::steady_timer t(l.get_executor(), delay);
    error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

awaitable<Error> Server::Serve(Listener& l, IoPool* pool) {
  {
    std::lock_guard lk(mu_);
    if (conns_.closed()) co_return Error(kServerClosed, make_error_code(Errc::server_closed));
    listeners_.push_back(&l);
  }
  auto& home = static_cast<asio::io_context&>(l.get_executor().context());
  Error result;
  while (true) {
    asio::io_context& target = pool ? pool->next() : home;
    error_code ec;
    StreamPtr s = co_await AcceptWithBackoff(l, target, ec);
    if (ec) {
      if (conns_.closed()) {
        result = Error(kServerClosed, make_error_code(Errc::server_closed));
      } else {
        result = Error("accept " + l.Addr() + ": " + Error::Text(ec), ec);
      }
      break;
    }
    auto cex = s->get_executor();
    if (conn_handler_) {
      asio::co_spawn(cex, conn_handler_(std::move(s)), asio::detached);
    } else {
      asio::co_spawn(cex, ServeConn(std::move(s)), asio::detached);
    }
  }
  {
    std::lock_guard lk(mu_);
    std::erase(listeners_, &l);
  }
  co_return result;
}

void Server::Close() {
  std::vector<Listener*> ls;
  {
    std::lock_guard lk(mu_);
    conns_.CloseAll();
    ls = listeners_;
  }
  for (Listener* l : ls) {
    asio::post(l->get_executor(), [l] { l->Close(); });
  }
}

}  // namespace kestro::http
