#include "cluster/handshake.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/http/h1_parse.h"

namespace kestro::cluster {

namespace {

// A header value as it goes on the wire: line breaks become blanks, and
// blanks, tabs and line breaks around it are trimmed.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = out.size();
  while (b < e && blank(out[b])) ++b;
  while (e > b && blank(out[e - 1])) --e;
  return out.substr(b, e - b);
}

// Closes the connection when the deadline passes first. The timer's handler
// may run after the handshake has returned, so it reaches the connection
// only through this shared record, under its lock.
struct deadlineGuard {
  std::mutex mu;
  Stream* conn = nullptr;
  bool fired = false;

  void Fire() {
    std::lock_guard lk(mu);
    if (!conn) return;
    fired = true;
    conn->Close();
  }
  // Stops the guard; true when the deadline had passed.
  bool Disarm() {
    std::lock_guard lk(mu);
    conn = nullptr;
    return fired;
  }
};

}  // namespace

std::string connectRequest(std::string_view node, std::string_view role) {
  std::string req;
  req.reserve(192 + node.size() + role.size());
  req += "POST /internal/node/connect HTTP/1.1\r\n";
  req += "Host: control\r\n";
  req += "User-Agent: kestro-proxy\r\n";
  req += "Content-Length: 0\r\n";
  req += "X-Kestro-Node: " + cleanValue(node) + "\r\n";
  req += "X-Kestro-Role: " + cleanValue(role) + "\r\n";
  req += "\r\n";
  return req;
}

std::string statusText(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  line.remove_prefix(sp + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line);
}

awaitable<size_t> bufferedConn::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  if (pos_ < ahead_.size()) {
    ec = {};
    size_t n = std::min(buf.size(), ahead_.size() - pos_);
    std::memcpy(buf.data(), ahead_.data() + pos_, n);
    pos_ += n;
    if (pos_ == ahead_.size()) {
      // Used up: from now on the connection serves every read.
      std::string().swap(ahead_);
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await conn_->ReadSome(buf, ec);
}

awaitable<Result<StreamPtr>> connectHandshake(StreamPtr conn, std::string_view node, std::string_view role,
                                              Clock::time_point deadline) {
  auto guard = std::make_shared<deadlineGuard>();
  guard->conn = conn.get();
  std::optional<asio::steady_timer> timer;
  if (deadline != Clock::time_point::max()) {
    timer.emplace(co_await asio::this_coro::executor, deadline);
    timer->async_wait([guard](error_code e) {
      if (!e) guard->Fire();
    });
  }
  auto finish = [&]() -> bool {
    if (timer) timer->cancel();
    return guard->Disarm();
  };
  const Error timedOut("connect handshake: i/o timeout", asio::error::timed_out);

  std::string req = connectRequest(node, role);
  error_code ec;
  co_await conn->Write(asio::buffer(req), ec);
  if (ec) {
    if (finish()) co_return timedOut;
    co_return Error::from(ec);
  }

  // The answer's head, read through one buffer of kHandshakeReadBuffer
  // bytes at a time; what arrives after the head belongs to the session.
  std::string got;
  char buf[kHandshakeReadBuffer];
  size_t end;
  size_t scanned = 0;
  while ((end = http::h1::FindHeadEnd(got, scanned)) == std::string::npos) {
    if (got.size() > kMaxHandshakeHead) {
      finish();
      co_return Error(make_error_code(http::Errc::header_too_large).message());
    }
    scanned = got.size() > 3 ? got.size() - 3 : 0;
    size_t n = co_await conn->ReadSome(asio::buffer(buf, sizeof buf), ec);
    got.append(buf, n);
    if (ec && http::h1::FindHeadEnd(got, scanned) == std::string::npos) {
      if (finish()) co_return timedOut;
      if (ec == asio::error::eof) co_return Error(got.empty() ? "EOF" : "unexpected EOF", ec);
      co_return Error::from(ec);
    }
  }
  if (finish()) co_return timedOut;

  std::string_view head(got.data(), end);
  auto parsed = http::h1::ParseResponseHead(head, "POST");
  if (!parsed) co_return parsed.error();
  if (parsed->status != 101) co_return Error("connect refused: " + statusText(head));
  if (got.size() == end) co_return std::move(conn);
  co_return StreamPtr(std::make_unique<bufferedConn>(std::move(conn), got.substr(end)));
}

}  // namespace kestro::cluster
