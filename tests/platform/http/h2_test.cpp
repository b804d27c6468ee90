// The HTTP/2 server against real clients: nghttp and curl in cleartext
// with prior knowledge, and a small nghttp2 client session driven from the
// test for what the command-line clients cannot do (resets, held windows,
// trailers and split cookies in requests).
#include "platform/http/h2_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/asio/listener.h"
#include "support/support.h"

namespace kestro::http {
namespace {

using namespace std::chrono_literals;

// A handler made of a function.
class FuncHandler final : public Handler {
 public:
  using Fn = std::function<awaitable<void>(ResponseWriter&, Request&)>;
  // The callable is kept in f_ because a coroutine lambda reads its captures through the closure
  // object while it runs. The FuncHandler, and what its lambda captures by reference, must
  // therefore outlive the calls in progress; the tests get this by declaring the handler before
  // the server that uses it.
  explicit FuncHandler(Fn f) : f_(std::move(f)) {}
  awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override { co_await f_(w, r); }

 private:
  Fn f_;
};

// Waits on the loop until `cond` holds; false after `limit` (a guard
// against hangs, not a measure of speed).
awaitable<bool> WaitUntil(std::function<bool()> cond, std::chrono::milliseconds limit = 20s) {
  // `cond` is tested before the clock, so a condition that already holds returns true without
  // suspending. Between tests the coroutine sleeps 2 ms on a timer, which leaves the loop free to
  // run the other handlers whose progress `cond` may depend on.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The blocking counterpart of WaitUntil, for the test thread. It sleeps the calling thread, so on
// the loop's own thread it would hold up the very work it waits for. `cond` looks at state that
// the loop changes, so it has to read atomics or take a lock.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Bytes are appended before the error is looked at, since a read may return both. The end of the
// body is turned into success; with another error the caller gets the part read so far and the
// error in `ec`.
awaitable<std::string> ReadAll(Request& r, error_code& ec) {
  std::string out;
  char buf[16384];
  while (true) {
    size_t n = co_await r.body->Read(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  if (ec == asio::error::eof) ec = {};
  co_return out;
}

// An HTTP/2 listener on a loopback port, serving in cleartext with prior
// knowledge, as connections of a Server so that Close() can be tested.
class TestServer {
 public:
  explicit TestServer(Handler& h, H2Options opts = {}) : handler_(h), server_(h), opts_(opts) {
    auto l = ListenTCP(loop_.ctx(), "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(l.value());
    addr_ = listener_->Addr();
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    asio::co_spawn(loop_.ctx(), AcceptLoop(), asio::detached);
  }
  // AcceptLoop and ServeOne run on the loop and use this object's members, so the destructor waits
  // until both have finished. The flag is tested before the count: once accepting has ended no
  // connection can be added, so a count of zero then stays zero.
  ~TestServer() {
    Close();
    Eventually([&] { return accept_done_.load() && live_.load() == 0; });
    // The loop runs what Close() posted before the listener goes.
    loop_.Run([]() -> awaitable<void> { co_return; }());
  }

  // Runs on the test thread, so the listener's close is posted to the loop where Accept is
  // waiting. A test may call this itself before the destructor calls it again, so both closes have
  // to bear being repeated.
  void Close() {
    server_.Close();
    asio::post(loop_.ctx(), [this] { listener_->Close(); });
  }

  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  int port() const { return port_; }
  // Connections accepted whose ServeH2 has not returned yet. A finished stream does not change it.
  int live() const { return live_.load(); }
  asio::io_context& ctx() { return loop_.ctx(); }

 private:
  awaitable<void> AcceptLoop() {
    while (true) {
      error_code ec;
      StreamPtr s = co_await listener_->Accept(loop_.ctx(), ec);
      if (ec) break;
      // Counted before the coroutine is spawned, so that there is no moment at which a connection
      // has been accepted but live_ does not show it. The destructor relies on this.
      ++live_;
      asio::co_spawn(loop_.ctx(), ServeOne(std::move(s)), asio::detached);
    }
    // Set after the last increment of live_, which is what makes the pair of conditions in the
    // destructor final.
    accept_done_ = true;
  }
  awaitable<void> ServeOne(StreamPtr s) {
    // ServeH2 takes over the stream. The count goes down only after it returns, so live() == 0
    // tells a test that the serving coroutine is through with the server and the handler, not
    // merely that the socket was closed.
    co_await ServeH2(server_, handler_, std::move(s), opts_);
    --live_;
  }

  // Declared first, so it exists before the constructor's body listens on it and is destroyed
  // after the listener and the server that depend on it.
  testing::Loop loop_;
  Handler& handler_;
  Server server_;
  H2Options opts_;
  ListenerPtr listener_;
  std::string addr_;
  int port_ = 0;
  // Changed on the loop and read from the test thread, hence atomic, like accept_done_ below.
  std::atomic<int> live_{0};
  std::atomic<bool> accept_done_{false};
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// An HTTP/2 client on a blocking socket, pumped from the test thread.
class H2Client {
 public:
  struct Response {
    // The last :status received, so an interim status is replaced by the final one. It stays 0
    // when the stream ends without any answer.
    int status = 0;
    Fields headers;
    Fields trailers;
    std::string body;
    // Body bytes received since the last Consume(). They count against the windows until they are
    // consumed when the client was made with `manual_window`.
    size_t unconsumed = 0;
    bool closed = false;
    // The code the stream closed with, meaningful once `closed` is set; 0 is the protocol's
    // NO_ERROR. A response may have a good status and still end with an error here, as after an
    // abort.
    uint32_t error = 0;
  };
  // A request body that nghttp2 pulls through ReadUpload as the windows allow. The session keeps a
  // plain pointer to it, so it must not move while its stream is open.
  struct Upload {
    std::string data;
    // With false, running out of data does not end the body: the stream stays half open, which
    // lets a test leave a handler waiting in a read.
    bool end = true;
    Fields trailers;
    // How much of `data` has been handed to the session. It only grows and never passes
    // data.size().
    size_t off = 0;
    bool deferred = false;
  };

  // `stream_window`: the window the client offers for each response;
  // `manual_window`: the window opens only through Consume().
  explicit H2Client(int port, uint32_t stream_window = 65535, bool manual_window = false) : port_(port) {
    // The socket stays blocking: a write in Flush waits for room, and a read is made only after
    // poll has reported something, so Pump can keep to its time limit.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    // Small frames such as a lone RST_STREAM or WINDOW_UPDATE go out at once instead of waiting
    // for earlier data to be acknowledged, which would disturb the tests that measure short times.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // nghttp2 then sends window updates only for bytes reported through nghttp2_session_consume,
    // so a test decides when the server may send more.
    if (manual_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    // `this` becomes the user data that the callbacks cast back to H2Client, so the object must
    // stay at its address. The session copies the callbacks and the options, which is why both can
    // be deleted right after.
    nghttp2_session_client_new2(&s_, cbs, this, opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
    // The setting covers the streams only. The connection's own window keeps the protocol's
    // initial 65535 bytes, so a larger `stream_window` alone does not let more than that be
    // outstanding.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    // Only queued: the client preface and these settings leave with the first Flush, so the server
    // hears nothing from a new client until a Pump.
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
  }
  ~H2Client() {
    // The session is dropped without a GOAWAY, so the server learns of the client's end from the
    // socket alone. Frames still queued are lost.
    nghttp2_session_del(s_);
    ::close(fd_);
  }

  int32_t Request(const std::string& method, const std::string& path, const Fields& extra = {},
                  std::optional<Upload> up = std::nullopt, bool authority = true) {
    // Builds the fields, queues the request and returns the stream id; nothing is sent before the
    // next Pump. Without `authority` the request names its host only through a "host" field in
    // `extra`, which is how the Host fallback is tested.
    Fields f = {{":method", method}, {":scheme", "http"}, {":path", path}};
    if (authority) f.push_back({":authority", "127.0.0.1:" + std::to_string(port_)});
    for (const auto& kv : extra) f.push_back(kv);
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of `f`, so `f` must be complete before this loop. nghttp2
    // copies names and values on submission as no NO_COPY flag is given, so `f` may go when the
    // function returns.
    for (auto& [k, v] : f) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    Upload* u = nullptr;
    if (up) {
      // Each upload is allocated on its own because its address is given to nghttp2: growing
      // uploads_ moves the owning pointers but not the uploads they point to.
      uploads_.push_back(std::make_unique<Upload>(std::move(*up)));
      u = uploads_.back().get();
      prd.source.ptr = u;
      prd.read_callback = ReadUpload;
    }
    // Without a data provider the HEADERS frame itself carries END_STREAM. With one the stream
    // stays open for ReadUpload to fill.
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), u ? &prd : nullptr, nullptr);
    if (u) by_id_[id] = u;
    // Makes the entry now, so that a look at a response that has not begun finds an empty one.
    resp[id];
    return id;
  }

  void Append(int32_t id, const std::string& data, bool end) {
    Upload* u = by_id_.at(id);
    u->data += data;
    u->end = end;
    if (u->deferred) {
      u->deferred = false;
      nghttp2_session_resume_data(s_, id);
    }
  }
  // Queued as well, so a Pump must follow for the server to see it. nghttp2 closes the stream on
  // its side when the frame is sent, and OnClose then records `code`; the server's agreement is
  // not needed for `closed` to be true.
  void Reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, code); }
  // Opens the windows again for what the stream received.
  void Consume(int32_t id) {
    // Gives the bytes back to both the stream's and the connection's window. The count is cleared
    // so that the next call does not give back the same bytes twice. It needs a client made with
    // `manual_window`, as nghttp2 refuses the call otherwise.
    nghttp2_session_consume(s_, id, resp[id].unconsumed);
    resp[id].unconsumed = 0;
  }
  // What the session has taken for sending, not what the handler has read. The lookup throws for a
  // request that had no upload.
  size_t Sent(int32_t id) const { return by_id_.at(id)->off; }
  // Until the server's SETTINGS frame has been read this gives the protocol's initial value, so a
  // test that depends on a setting pumps until the expected number appears.
  uint32_t RemoteSetting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(s_, id); }

  // Sends what is due and reads until `done` holds, the connection ends or
  // `limit` passes.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Sending comes before the condition, so Pump with a condition that is true from the start
      // is a plain send: it writes what is queued and returns without reading. Some tests use this
      // to put frames on the wire at a chosen point.
      Flush();
      if (done()) return true;
      // Looked at after `done`, so a condition met by the last bytes before the end still counts
      // as success.
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut to 50 ms even when more time is left, because `done` may watch something a
      // handler changes without sending anything. With 20 s left it polls for 50 ms, with 30 ms
      // left for 30.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) > 0) {
        char b[65536];
        ssize_t n = ::read(fd_, b, sizeof b);
        // nghttp2_session_mem_recv runs the callbacks that fill `resp`. A negative result means
        // the session cannot go on, and it is treated like the end of the connection, as are a
        // read of zero bytes and a failed read.
        if (n <= 0 || nghttp2_session_mem_recv(s_, reinterpret_cast<uint8_t*>(b), static_cast<size_t>(n)) < 0) {
          eof_ = true;
        }
      }
    }
  }
  // True for a stream that was reset as well as for one that ended normally, so callers check the
  // status and the error afterwards. False means the connection ended or the limit passed first.
  bool Done(int32_t id, std::chrono::milliseconds limit = 20s) {
    return Pump([&] { return resp[id].closed; }, limit);
  }
  bool DoneAll(const std::vector<int32_t>& ids, std::chrono::milliseconds limit = 20s) {
    return Pump([&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return resp[id].closed; }); },
                limit);
  }
  // Keeps the connection going for a while (to let a server misbehave, if
  // it would).
  void PumpFor(std::chrono::milliseconds d) {
    // The condition never holds, so this lasts the whole of `d` unless the connection ends. Frames
    // go on being exchanged meanwhile, which gives a window update or a close that should not
    // happen the time to show.
    Pump([] { return false; }, d);
  }
  bool eof() const { return eof_; }

  std::map<int32_t, Response> resp;

 private:
  void Flush() {
    while (!eof_) {
      const uint8_t* p = nullptr;
      // Hands out one piece at a time; the memory belongs to the session and is good only until
      // the next call, so the inner loop writes the whole piece, however many writes it takes,
      // before asking again. Zero means nothing is due.
      ssize_t n = nghttp2_session_mem_send(s_, &p);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t k = ::write(fd_, p, static_cast<size_t>(n));
        if (k <= 0) {
          eof_ = true;
          break;
        }
        p += k;
        n -= k;
      }
    }
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    auto* c = static_cast<H2Client*>(u);
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    Response& r = c->resp[f->hd.stream_id];
    // Runs once per field. The status is kept apart from the other fields as a number.
    if (n == ":status") {
      r.status = std::stoi(v);
    } else if (f->headers.cat == NGHTTP2_HCAT_HEADERS && r.status >= 200) {
      // The block that opens a response has the category NGHTTP2_HCAT_RESPONSE and goes to
      // `headers`. A further block of an answer whose final status is already known is the trailer
      // section.
      r.trailers.emplace_back(n, v);
    } else {
      r.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    auto* c = static_cast<H2Client*>(u);
    c->resp[id].body.append(reinterpret_cast<const char*>(data), len);
    // Counted whether or not the client consumes by hand; Consume() is what resets it.
    c->resp[id].unconsumed += len;
    return 0;
  }
  // Called for a normal end with code 0 and for a reset from either side with its code. This is
  // what Done() and DoneAll() wait for.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    auto* c = static_cast<H2Client*>(u);
    c->resp[id].closed = true;
    c->resp[id].error = code;
    return 0;
  }
  static ssize_t ReadUpload(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto* up = static_cast<Upload*>(src->ptr);
    // `len` is what the frame and the windows allow, so `off` stops growing when a window is full.
    // For "abc" and a large `len`, n is 3, `off` reaches 3 and the body ends in this same call.
    size_t n = std::min(len, up->data.size() - up->off);
    std::memcpy(buf, up->data.data() + up->off, n);
    up->off += n;
    if (up->off == up->data.size()) {
      if (up->end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!up->trailers.empty()) {
          std::vector<nghttp2_nv> nva;
          for (auto& [k, v] : up->trailers) {
            nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
          }
          // The trailers must carry END_STREAM in place of the last DATA frame, so the flag below
          // tells nghttp2 to leave it off the data. nghttp2 copies the fields, so `nva` may be
          // local.
          nghttp2_submit_trailer(s, id, nva.data(), nva.size());
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return static_cast<ssize_t>(n);
      }
      // Reached with `end` false and nothing left. The call that takes the last bytes still
      // returns them; only the next one finds n == 0 and defers, because returning 0 would mean an
      // empty DATA frame. nghttp2 does not ask again until the stream is resumed.
      if (n == 0) {
        up->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  int port_;
  int fd_ = -1;
  nghttp2_session* s_ = nullptr;
  // Set by a failed write, a failed or empty read, or a session error. It is never cleared: from
  // then on Flush sends nothing and Pump returns false unless its condition holds.
  bool eof_ = false;
  // Owns the uploads for the client's whole life, also after their streams have closed, so the
  // pointers in nghttp2 and in by_id_ stay good and Sent() works on a finished stream.
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<int32_t, Upload*> by_id_;
};

testing::CommandResult Cmd(std::vector<std::string> argv) { return testing::Run(std::move(argv)); }

bool HasCurl() { return testing::HaveProgram("curl"); }
bool HasNghttp() { return testing::HaveProgram("nghttp"); }

size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Bytes whose place can be told: the sequence repeats every 251 bytes but is shifted by one every
// 4093, so a block lost, repeated or swapped shows up. Byte 1 is 7, byte 36 is 252 % 251 = 1, and
// byte 4093 is 38 where the plain sequence would have 37. A shorter pattern is a prefix of a
// longer one, so a receiver can check what it got by its size alone.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so it appears in the tests as a wrong
  // size or a missing text.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The request as the handler sees it, one "key=value" line each.
awaitable<void> Describe(ResponseWriter& w, Request& r) {
  error_code ec;
  // The body is read first because trailers arrive after it; asking for them earlier would find
  // none. A read error is not returned but reported in the "body_error" line, so the client can
  // see it.
  std::string body = co_await ReadAll(r, ec);
  std::string out;
  // The newline after the value lets a test match the value's end too: "content_length=0\n" does
  // not match a longer number.
  auto line = [&](std::string_view k, std::string_view v) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  };
  line("method", r.method);
  line("request_uri", r.request_uri);
  line("path", r.url.path);
  line("raw_query", r.url.raw_query);
  line("host", r.host);
  line("proto", std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor));
  line("content_length", std::to_string(r.content_length));
  line("tls", r.tls ? "true" : "false");
  // The client's port differs on each run, so only the address part is compared.
  line("remote_is_loopback", r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "true" : "false");
  line("has_host_field", r.header.Has("Host") ? "true" : "false");
  line("has_trailer_field", r.header.Has("Trailer") ? "true" : "false");
  line("x_test", r.header.Get("X-Test"));
  line("cookie", r.header.Get("Cookie"));
  line("body", body);
  line("body_error", ec ? ec.message() : "");
  std::string announced;
  if (r.trailer) {
    for (const auto& f : *r.trailer) announced += f.name + ",";
  }
  line("announced", announced);
  const Header* t = r.body->Trailer();
  line("trailer", t ? t->Get("X-Req-Sum") : "<none>");
  w.header().Set("Content-Type", "text/plain");
  co_await w.Write(out, ec);
}

// --- Plain exchanges with curl ------------------------------------------

TEST(H2Server, CurlGetFillsTheRequestLikeHttp2) {
  if (!HasCurl()) GTEST_SKIP() << "curl not installed";
  FuncHandler h(Describe);
  TestServer srv(h);
  // "-D -" writes the response head to standard output ahead of the body, so one string holds both
  // what the server sent as fields and what the handler saw.
  auto res = Cmd({"curl", "-sS", "--http2-prior-knowledge", "-D", "-", "-H", "X-Test: v1", "-H", "Cookie: a=1",
                  srv.url("/a%20b/c?x=1&y=2")});
  ASSERT_EQ(res.status, 0) << res.err;
  const std::string& out = res.out;
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("date: "), std::string::npos) << out;
  EXPECT_NE(out.find("content-length: "), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: text/plain"), std::string::npos) << out;
  for (const char* want : {"method=GET\n", "request_uri=/a%20b/c?x=1&y=2\n", "path=/a b/c\n", "raw_query=x=1&y=2\n",
                           "host=127.0.0.1:", "proto=2.0\n", "content_length=0\n", "tls=false\n",
                           "remote_is_loopback=true\n", "has_host_field=false\n", "x_test=v1\n", "cookie=a=1\n",
                           "body=\n", "body_error=\n", "trailer=<none>\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The client has gone: so has the connection's serving.
  EXPECT_TRUE(Eventually([&] { return srv.live() == 0; }));
}

TEST(H2Server, ResponseHeadersAndDefaults) {
  if (!HasCurl()) GTEST_SKIP() << "curl not installed";
  FuncHandler h([](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    if (r.url.path == "/empty") co_return;  // nothing written: 200, empty body
    if (r.url.path == "/hop") {
      for (const char* n : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
        w.header().Set(n, "x");
      }
      w.header().Set("X-Kept", "yes");
      w.header().Set("X-Bad", "a\r\nb");  // cannot be sent: left out
      w.header().Add("Bad Name", "v");    // not a token: left out
      w.header().Set("X-After", "Kept");  // and the fields after them go on
      co_await w.Write("hop", ec);
      co_return;
    }
    if (r.url.path == "/nocontent") {
      // A 204 has no body, so this length must not reach the client; the case below lists it under
      // `absent`.
      w.header().Set("Content-Length", "10");
      w.WriteHeader(204);
      co_return;
    }
    if (r.url.path == "/date") {
      w.header().Set("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
      co_return;
    }
    if (r.url.path == "/late") {
      // Changes after the header is written have no effect.
      w.header().Set("X-Early", "1");
      w.WriteHeader(202);
      w.header().Set("X-Late", "1");
      w.header().Set("Content-Length", "1");
      co_await w.Write("late", ec);
      co_return;
    }
    co_await w.Write("hello", ec);  // HEAD: counted, not sent
  });
  TestServer srv(h);
  // `extra` holds further curl arguments; `want` and `absent` are texts that must and must not
  // occur in the head and body together. The match is case-sensitive, which is why the bad name is
  // listed in both spellings.
  struct Case {
    std::vector<std::string> extra;
    std::string path;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {{}, "/empty", {"HTTP/2 200", "content-length: 0"}, {}},
      {{}, "/hop", {"HTTP/2 200", "x-kept: yes", "x-after: Kept", "content-length: 3"},
       {"connection:", "keep-alive:", "proxy-connection:", "transfer-encoding:", "upgrade:", "x-bad:", "bad name",
        "Bad Name"}},
      {{}, "/nocontent", {"HTTP/2 204"}, {"content-length:"}},
      {{}, "/date", {"date: Tue, 01 Jan 2030 00:00:00 GMT"}, {}},
      {{}, "/late", {"HTTP/2 202", "x-early: 1", "content-length: 4", "late"}, {"x-late:", "content-length: 1"}},
      {{"-I"}, "/head", {"HTTP/2 200", "content-length: 5"}, {"hello"}},
  };
  for (const auto& c : cases) {
    // Each case is a new curl process and so a new connection; no case can be affected by the one
    // before it.
    std::vector<std::string> argv = {"curl", "-sS", "--http2-prior-knowledge", "-D", "-"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(srv.url(c.path));
    auto res = Cmd(argv);
    ASSERT_EQ(res.status, 0) << c.path << ": " << res.err;
    for (const auto& w : c.want) EXPECT_NE(res.out.find(w), std::string::npos) << c.path << ": " << w << "\n" << res.out;
    for (const auto& a : c.absent) EXPECT_EQ(res.out.find(a), std::string::npos) << c.path << ": " << a << "\n" << res.out;
  }
}

// The handler echoes as it reads: the body passes through the flow-control
// windows several times over.
awaitable<void> Echo(ResponseWriter& w, Request& r) {
  // Set before the first Write, as changes made after the header is written have no effect.
  w.header().Set("X-Content-Length", std::to_string(r.content_length));
  char buf[20000];
  error_code ec;
  while (true) {
    size_t n = co_await r.body->Read(asio::buffer(buf), ec);
    // The bytes are echoed before `ec` is examined, or a last piece returned along with the end of
    // the body would be lost.
    if (n > 0) {
      // A separate error for the write: using `ec` would overwrite the end of body that the read
      // had just reported, and the loop would read again.
      error_code wec;
      co_await w.Write(asio::buffer(buf, n), wec);
      if (wec) co_return;
    }
    if (ec) break;
  }
}

TEST(H2Server, PostOfSeveralMebibytesIsEchoed) {
  FuncHandler h(Echo);
  TestServer srv(h);
  testing::TempDir dir;
  std::string data;
  // 6291579 bytes, many times the windows and not a multiple of the 20000-byte buffer, so the last
  // read is a short one. The generator has a fixed seed, so the data is the same on each run.
  data.resize(6 * 1024 * 1024 + 123);
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  WriteFile(dir / "in", data);

  // Either client is enough for the test; it is skipped only when both are missing.
  bool ran = false;
  if (HasCurl()) {
    ran = true;
    auto res = Cmd({"curl", "-sS", "--http2-prior-knowledge", "-D", dir / "head", "--data-binary", "@" + (dir / "in"),
                    "-o", dir / "out", srv.url("/echo")});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(ReadFile(dir / "head").find("x-content-length: " + std::to_string(data.size())), std::string::npos);
    std::string got = ReadFile(dir / "out");
    EXPECT_EQ(got.size(), data.size());
    // Compared as a truth value, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == data);
  }
  if (HasNghttp()) {
    ran = true;
    auto res = Cmd({"nghttp", "-d", dir / "in", srv.url("/echo")});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.size(), data.size());
    EXPECT_TRUE(res.out == data);
  }
  if (!ran) GTEST_SKIP() << "neither curl nor nghttp installed";
}

TEST(H2Server, LargeStreamedResponse) {
  if (!HasCurl()) GTEST_SKIP() << "curl not installed";
  constexpr size_t kSize = 32 * 1024 * 1024;
  const std::string pattern = Pattern(kSize);
  FuncHandler h([&](ResponseWriter& w, Request&) -> awaitable<void> {
    error_code ec;
    // 512 writes of 64 KiB. A flush follows those at offsets 0, 1 MiB and so on up to 31 MiB, 32
    // in number, so flushed and merely buffered data alternate. The loop stops at the first write
    // or flush that fails.
    for (size_t off = 0; off < kSize && !ec; off += 65536) {
      co_await w.Write(asio::buffer(pattern.data() + off, std::min<size_t>(65536, kSize - off)), ec);
      if (off % (1 << 20) == 0 && !ec) co_await w.Flush(ec);
    }
  });
  TestServer srv(h);
  testing::TempDir dir;
  auto res = Cmd({"curl", "-sS", "--http2-prior-knowledge", "-o", dir / "out", srv.url("/big")});
  ASSERT_EQ(res.status, 0) << res.err;
  std::string got = ReadFile(dir / "out");
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == pattern);
}

// --- nghttp --------------------------------------------------------------

// Counts the handlers running at once. Each request waits until `want`
// handlers have run at once, so the peak shows the concurrency the server
// gives, and a server that runs fewer would answer 503.
struct PeakCounter {
  explicit PeakCounter(int want_peak) : want(want_peak) {}
  int want;
  std::atomic<int> in_flight{0}, peak{0}, served{0};
  // The lambda holds `this`, so the counter must stay where it was built; its atomic members
  // already rule out copying it.
  FuncHandler handler{[this](ResponseWriter& w, Request&) -> awaitable<void> {
    int now = ++in_flight;
    // Raises the peak without ever lowering it. A failed exchange reloads `p`: if now is 5 and p
    // was 3 but another handler has set 7, the next test 5 > 7 ends the loop.
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // The peak never falls, so once it has been reached the handlers that start later pass here
    // without waiting.
    bool ok = co_await WaitUntil([this] { return peak.load() >= want; });
    // Lowered before the answer is written. The end of the answer lets the client open another
    // stream, and a handler started then must not be counted together with this one, or the peak
    // would exceed the real concurrency.
    --in_flight;
    ++served;
    if (!ok) w.WriteHeader(503);
    error_code ec;
    co_await w.Write("ok", ec);
  }};
};

TEST(H2Server, ManyConcurrentStreams) {
  if (!HasNghttp()) GTEST_SKIP() << "nghttp not installed";
  PeakCounter pc(100);
  TestServer srv(pc.handler);
  auto res = Cmd({"nghttp", "-nv", "-m", "100", srv.url("/many")});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(Count(res.out, ":status: 200"), 100u) << res.out.substr(0, 4000);
  EXPECT_EQ(pc.served.load(), 100);
  EXPECT_EQ(pc.peak.load(), 100);
}

TEST(H2Server, StreamLimitIsKept) {
  PeakCounter pc(8);
  H2Options opts;
  opts.max_concurrent_streams = 8;
  TestServer srv(pc.handler, opts);
  H2Client c(srv.port());
  // Streams opened before the client knows the limit may be refused, as
  // the protocol has it; this client waits for the server's settings.
  ASSERT_TRUE(c.Pump([&] { return c.RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 8; }));
  std::vector<int32_t> ids;
  // nghttp2 keeps the requests beyond the eighth in its own queue and sends them as streams close,
  // so all 40 can be submitted at once.
  for (int i = 0; i < 40; ++i) ids.push_back(c.Request("GET", "/many"));
  ASSERT_TRUE(c.DoneAll(ids));
  for (int32_t id : ids) {
    EXPECT_EQ(c.resp[id].status, 200);
    EXPECT_EQ(c.resp[id].body, "ok");
  }
  EXPECT_EQ(pc.served.load(), 40);
  // Exactly 8: fewer at once would have given 503 answers after the wait, more would show as a
  // higher peak.
  EXPECT_EQ(pc.peak.load(), 8);
}

TEST(H2Server, TrailersInterimAnswersAndAbortWithNghttp) {
  if (!HasNghttp()) GTEST_SKIP() << "nghttp not installed";
  FuncHandler h([](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    if (r.url.path == "/trailers") {
      w.header().Set("Trailer", "X-Sum");
      co_await w.Write("hello", ec);
      // Set after the body was written, as a sum computed along the way would be; the header field
      // above has announced the name.
      w.SetTrailer("X-Sum", "5");
    } else if (r.url.path == "/early") {
      w.header().Set("Link", "</style.css>; rel=preload");
      w.WriteHeader(103);
      // The header map is used again for the final answer, so the field meant for the 103 is taken
      // out first.
      w.header().Del("Link");
      co_await w.Write("final", ec);
    } else if (r.url.path == "/abort") {
      co_await w.Write("partial", ec);
      // Sends the status and the partial body ahead of the abort, so the client sees an answer
      // that began and was then broken off.
      co_await w.Flush(ec);
      w.Abort();
    }
  });
  TestServer srv(h);
  auto res = Cmd({"nghttp", "-v", srv.url("/trailers")});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("hello"), std::string::npos) << res.out;
  // The trailer comes in a HEADERS frame after the body.
  size_t body_at = res.out.find("recv DATA");
  size_t trailer_at = res.out.find("x-sum: 5");
  ASSERT_NE(trailer_at, std::string::npos) << res.out;
  EXPECT_LT(body_at, trailer_at) << res.out;

  res = Cmd({"nghttp", "-v", srv.url("/early")});
  EXPECT_EQ(res.status, 0) << res.err;
  size_t early = res.out.find(":status: 103");
  ASSERT_NE(early, std::string::npos) << res.out;
  EXPECT_NE(res.out.find("link: </style.css>; rel=preload"), std::string::npos) << res.out;
  EXPECT_LT(early, res.out.find(":status: 200")) << res.out;

  res = Cmd({"nghttp", "-v", srv.url("/abort")});
  EXPECT_NE(res.out.find("recv RST_STREAM"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("INTERNAL_ERROR"), std::string::npos) << res.out;
}

// --- A client driven by the test -----------------------------------------

TEST(H2Server, RequestTrailersSplitCookiesHostFieldAndUnknownLength) {
  FuncHandler h(Describe);
  TestServer srv(h);
  H2Client c(srv.port());
  H2Client::Upload up;
  up.data = "abc";
  up.trailers = {{"x-req-sum", "3"}, {"x-undeclared", "1"}};
  // No :authority is sent, so the host must come from the "host" field, which then leaves the
  // header map. The two cookie fields are joined to "a=1; b=2", the absent length becomes -1, and
  // the announced names come out in canonical form as "X-Req-Sum,Te,".
  int32_t id = c.Request("POST", "/inspect",
                         {{"host", "example.test"}, {"cookie", "a=1"}, {"cookie", "b=2"}, {"trailer", "X-Req-Sum, te"}},
                         up, /*authority=*/false);
  ASSERT_TRUE(c.Done(id));
  const auto& r = c.resp[id];
  EXPECT_EQ(r.status, 200);
  for (const char* want : {"host=example.test\n", "has_host_field=false\n", "cookie=a=1; b=2\n", "content_length=-1\n",
                           "body=abc\n", "announced=X-Req-Sum,Te,\n", "has_trailer_field=false\n", "trailer=3\n"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << "\n" << r.body;
  }

  // A trailer field that may not be one resets the stream.
  H2Client::Upload bad;
  bad.data = "abc";
  bad.trailers = {{"content-type", "x"}};
  id = c.Request("POST", "/inspect", {{"trailer", "content-type"}}, bad);
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].error, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
}

TEST(H2Server, RequestBodyWindowOpensOnlyAsTheHandlerReads) {
  std::atomic<bool> gate{false};
  FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    co_await WaitUntil([&] { return gate.load(); });
    error_code ec;
    std::string body = co_await ReadAll(r, ec);
    // The verdict is formed in the handler, so the answer stays short: the size, and whether the
    // bytes are the pattern of that size.
    co_await w.Write(std::to_string(body.size()) + (body == Pattern(body.size()) ? " intact" : " damaged"), ec);
  });
  TestServer srv(h);
  H2Client c(srv.port());
  H2Client::Upload up;
  // Four times the window, so the upload can finish only if the window is opened again as the
  // handler reads.
  up.data = Pattern(4 * 1024 * 1024);
  int32_t id = c.Request("POST", "/hold", {}, up);
  // The client may send exactly the window the server offers (1 MiB for the
  // stream and the connection), and no more while the handler does not read.
  ASSERT_TRUE(c.Pump([&] { return c.Sent(id) >= (1u << 20); }));
  // Time for the server to open the window wrongly; the exact comparison after it would then fail.
  c.PumpFor(300ms);
  EXPECT_EQ(c.Sent(id), 1u << 20);
  gate = true;
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].status, 200);
  EXPECT_EQ(c.resp[id].body, "4194304 intact");
}

// A body answered with a bodiless response flushed at once: the client's
// END_STREAM then closes the stream before the handler has read the body.
// What the handler reads afterwards, or leaves, must still open the
// connection's window again, or the connection's later uploads stall.
TEST(H2Server, BodyOfAStreamEndedEarlyGivesTheConnectionWindowBack) {
  for (bool read_after : {true, false}) {
    SCOPED_TRACE(read_after ? "read after the stream ended" : "left unread");
    std::atomic<bool> gate{false};
    std::atomic<size_t> early_read{0};
    FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
      error_code ec;
      if (r.url.path == "/early") {
        w.WriteHeader(204);
        co_await w.Flush(ec);
        co_await WaitUntil([&] { return gate.load(); });
        if (read_after) early_read = (co_await ReadAll(r, ec)).size();
        co_return;
      }
      if (r.url.path == "/barrier") {
        // Its request came after the whole of the first body.
        gate = true;
        co_return;
      }
      std::string body = co_await ReadAll(r, ec);
      co_await w.Write(std::to_string(body.size()), ec);
    });
    H2Options opts;
    // With both windows at 65535, the first upload of 60000 bytes leaves 5535 for the connection.
    // The second upload of 60000 can complete only if the first one's bytes have been given back.
    opts.initial_window_size = 65535;
    opts.connection_window_size = 65535;
    TestServer srv(h, opts);
    H2Client c(srv.port());
    H2Client::Upload up;
    up.data = Pattern(60000);
    int32_t early = c.Request("POST", "/early", {}, up);
    // The whole upload fits the window, so the client can send its END_STREAM while the handler
    // still waits at the gate; with the 204 already sent, that closes the stream.
    ASSERT_TRUE(c.Done(early));
    EXPECT_EQ(c.resp[early].status, 204);
    int32_t barrier = c.Request("GET", "/barrier");
    ASSERT_TRUE(c.Done(barrier));
    if (read_after) {
      ASSERT_TRUE(Eventually([&] { return early_read.load() == 60000; }));
    }
    int32_t next = c.Request("POST", "/count", {}, up);
    ASSERT_TRUE(c.Done(next));
    EXPECT_EQ(c.resp[next].body, "60000");
  }
}

TEST(H2Server, SlowClientHoldsTheHandlerBack) {
  std::atomic<size_t> accepted{0};
  std::atomic<bool> finished{false};
  constexpr size_t kTotal = 4 * 1024 * 1024;
  FuncHandler h([&](ResponseWriter& w, Request&) -> awaitable<void> {
    std::string chunk = Pattern(16384);
    error_code ec;
    for (size_t sent = 0; sent < kTotal && !ec; sent += chunk.size()) {
      co_await w.Write(chunk, ec);
      // Counts only what Write accepted, so it shows how far the handler got while the client held
      // its windows shut.
      if (!ec) accepted += chunk.size();
    }
    finished = true;
  });
  TestServer srv(h);
  // The client's windows stay at 65535 bytes until it consumes.
  H2Client c(srv.port(), 65535, /*manual_window=*/true);
  int32_t id = c.Request("GET", "/stream");
  ASSERT_TRUE(c.Pump([&] { return c.resp[id].body.size() >= 65535; }));
  // The client has a full window's worth and gives nothing back, so neither the body nor the
  // handler may get further in this time.
  c.PumpFor(300ms);
  EXPECT_EQ(c.resp[id].body.size(), 65535u);
  // What the handler got rid of is what was sent plus the stream's buffer.
  EXPECT_LE(accepted.load(), 65535u + H2Options{}.stream_write_buffer);
  EXPECT_FALSE(finished.load());
  ASSERT_TRUE(c.Pump([&] {
    // The condition does the work here: each round gives back what has arrived, the Flush of the
    // next round sends the window updates, and the server continues until the stream closes.
    c.Consume(id);
    return c.resp[id].closed;
  }));
  EXPECT_EQ(c.resp[id].error, 0u);
  EXPECT_EQ(c.resp[id].body.size(), kTotal);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(accepted.load(), kTotal);
}

TEST(H2Server, ClientResetFailsTheHandlersReadsAndWrites) {
  // Guards the two strings, which the handlers write on the loop while the test thread polls them
  // through error_of, which returns a copy made under the lock.
  std::mutex mu;
  std::string read_error, write_error;
  std::atomic<size_t> got{0};
  FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    if (r.url.path == "/read") {
      char buf[100];
      while (true) {
        size_t n = co_await r.body->Read(asio::buffer(buf), ec);
        got += n;
        if (ec) break;
      }
      std::lock_guard lk(mu);
      read_error = ec.message();
    } else if (r.url.path == "/write") {
      std::string chunk(16384, 'w');
      while (!ec) co_await w.Write(chunk, ec);
      std::lock_guard lk(mu);
      write_error = ec.message();
    } else {
      co_await w.Write("fine", ec);
    }
  });
  TestServer srv(h);
  auto error_of = [&](std::string& e) {
    std::lock_guard lk(mu);
    return e;
  };

  {
    H2Client c(srv.port());
    H2Client::Upload up;
    up.data = "0123456789";
    // The body is left open, so after the 10 bytes the handler waits in a read that only the reset
    // can end.
    up.end = false;
    int32_t id = c.Request("POST", "/read", {}, up);
    ASSERT_TRUE(c.Pump([&] { return got.load() == 10; }));
    c.Reset(id, NGHTTP2_CANCEL);
    ASSERT_TRUE(c.Pump([&] { return !error_of(read_error).empty(); }));
    EXPECT_EQ(error_of(read_error), "http2: stream closed");
    // The connection goes on serving.
    int32_t next = c.Request("GET", "/other");
    ASSERT_TRUE(c.Done(next));
    EXPECT_EQ(c.resp[next].body, "fine");
  }
  {
    H2Client c(srv.port(), 65535, /*manual_window=*/true);
    int32_t id = c.Request("GET", "/write");
    // The client's window is now used up and is not reopened, so the endless writer comes to wait
    // for room; the reset must wake it with an error.
    ASSERT_TRUE(c.Pump([&] { return c.resp[id].body.size() >= 65535; }));
    c.Reset(id, NGHTTP2_CANCEL);
    ASSERT_TRUE(c.Pump([&] { return !error_of(write_error).empty(); }));
    EXPECT_EQ(error_of(write_error), "http2: stream closed");
  }
}

TEST(H2Server, AbortAndShortBodiesResetTheStream) {
  std::mutex mu;
  std::string long_error;
  FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    if (r.url.path == "/abort") {
      co_await w.Write("partial", ec);
      co_await w.Flush(ec);
      w.Abort();
      // A write after the abort must fail with its own message instead of reaching the client,
      // whose body stays "partial".
      co_await w.Write("more", ec);
      std::lock_guard lk(mu);
      long_error = "after abort: " + ec.message();
    } else if (r.url.path == "/short") {
      w.header().Set("Content-Length", "10");
      // Only 5 of the 10 declared bytes are written, so the handler's return leaves the answer
      // short, and the stream is reset rather than ended as if complete.
      co_await w.Write("12345", ec);
    } else if (r.url.path == "/long") {
      w.header().Set("Content-Length", "3");
      // The refused write contributes nothing: the 3 bytes written afterwards still fit the
      // declared length, and the client gets "123" with no error.
      co_await w.Write("12345", ec);
      std::lock_guard lk(mu);
      long_error = ec.message();
      co_await w.Write("123", ec);
    } else if (r.url.path == "/throw") {
      throw std::runtime_error("handler failure");
    } else {
      co_await w.Write("fine", ec);
    }
  });
  TestServer srv(h);
  H2Client c(srv.port());

  int32_t id = c.Request("GET", "/abort");
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].status, 200);
  EXPECT_EQ(c.resp[id].body, "partial");
  EXPECT_EQ(c.resp[id].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // The client may see the reset before the handler has made its last write, so the message is
  // waited for. Waiting also keeps /abort from overwriting the message that /long stores in the
  // same string.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return long_error == "after abort: http: response aborted";
  }));

  id = c.Request("GET", "/short");
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));

  id = c.Request("GET", "/long");
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].error, 0u);
  EXPECT_EQ(c.resp[id].body, "123");
  {
    // No wait is needed here: the handler stores the message before the write that completes the
    // answer.
    std::lock_guard lk(mu);
    EXPECT_EQ(long_error, "http: wrote more than the declared Content-Length");
  }

  id = c.Request("GET", "/throw");
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));

  id = c.Request("GET", "/fine");
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].body, "fine");
}

TEST(H2Server, OversizedHeaderListGets431) {
  FuncHandler h([](ResponseWriter& w, Request&) -> awaitable<void> {
    error_code ec;
    co_await w.Write("fine", ec);
  });
  H2Options opts;
  opts.max_header_bytes = 4096;
  TestServer srv(h, opts);
  H2Client c(srv.port());
  // Three such fields make over 6000 bytes against the limit of 4096; one of them with the
  // request's own fields stays below it.
  std::string big(2000, 'x');
  int32_t id = c.Request("GET", "/", {{"x-a", big}, {"x-b", big}, {"x-c", big}});
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].status, 431);
  EXPECT_EQ(c.resp[id].body, "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>");
  // Within the bound, on the same connection.
  id = c.Request("GET", "/", {{"x-a", big}});
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].status, 200);
  EXPECT_EQ(c.resp[id].body, "fine");
}

// True when the server closes the connection (EOF or reset) within 10 s;
// what it sends first goes to `got`.
bool ClosedByServer(int fd, std::string* got = nullptr) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A reset makes the read fail and an orderly close makes it return 0; both count as closed.
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The types of the frames in `bytes`, in order.
std::vector<int> FrameTypes(std::string_view bytes) {
  std::vector<int> types;
  size_t off = 0;
  // A frame is 9 bytes of header, with the length in the first three and the type in the fourth,
  // then the payload. An empty SETTINGS frame adds 4 to the list and moves on by 9. Fewer than 9
  // bytes left over end the loop.
  while (off + 9 <= bytes.size()) {
    size_t len = (static_cast<uint8_t>(bytes[off]) << 16) | (static_cast<uint8_t>(bytes[off + 1]) << 8) |
                 static_cast<uint8_t>(bytes[off + 2]);
    types.push_back(static_cast<uint8_t>(bytes[off + 3]));
    off += 9 + len;
  }
  return types;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The size is given because the bytes include zeros, at the first of which a plain C string would
// end.
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

TEST(H2Server, HeaderTimeLimitClosesStalledConnections) {
  FuncHandler h([](ResponseWriter&, Request&) -> awaitable<void> { co_return; });
  H2Options opts;
  opts.read_header_timeout = 200ms;
  TestServer srv(h, opts);
  const std::string& preface = kPreface;
  const std::string& settings = kEmptySettings;
  // HEADERS for stream 1 without END_HEADERS: the block never completes.
  const std::string open_headers("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10);
  struct Case {
    std::string name;
    std::string send;
  };
  for (const Case& c : {Case{"no preface", ""}, Case{"half a preface", preface.substr(0, 10)},
                        Case{"unfinished header block", preface + settings + open_headers}}) {
    int fd = ConnectTo(srv.port());
    ASSERT_GE(fd, 0);
    if (!c.send.empty()) {
      ASSERT_EQ(::write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
    }
    EXPECT_TRUE(ClosedByServer(fd)) << c.name;
    ::close(fd);
  }
  {
    // A block begun after the preface's limit was already counting gets
    // its own: the close comes 200 ms after the block began, not before.
    int fd = ConnectTo(srv.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string first = preface + settings;
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(::write(fd, open_headers.data(), open_headers.size()), static_cast<ssize_t>(open_headers.size()));
    EXPECT_TRUE(ClosedByServer(fd));
    // 150 ms of waiting plus the block's own 200 ms make 350, less 10 ms of tolerance. A limit
    // counted from the connect would have closed it at about 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 340ms);
    ::close(fd);
  }
  // A connection that completes its header blocks stays up past the limit.
  H2Client c(srv.port());
  // Twice the limit passes with no header block open, so an idle connection must not be taken for
  // a stalled one.
  c.PumpFor(400ms);
  int32_t id = c.Request("GET", "/");
  ASSERT_TRUE(c.Done(id));
  EXPECT_EQ(c.resp[id].status, 200);
  EXPECT_FALSE(c.eof());
}

TEST(H2Server, ProtocolErrorsEndTheConnection) {
  FuncHandler h([](ResponseWriter&, Request&) -> awaitable<void> { co_return; });
  H2Options opts;
  opts.read_header_timeout = {};  // no time limit: the close must come from the error
  TestServer srv(h, opts);
  struct Case {
    std::string name;
    std::string send;
    // Whether a GOAWAY frame must come before the close. With false the bytes received are not
    // examined.
    bool goaway;
  };
  for (const Case& c : {Case{"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
                        Case{"DATA on stream 0", kPreface + kEmptySettings + std::string(9, '\0'), true}}) {
    int fd = ConnectTo(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
    std::string got;
    EXPECT_TRUE(ClosedByServer(fd, &got)) << c.name;
    ::close(fd);
    if (c.goaway) {
      auto types = FrameTypes(got);
      // Looked for anywhere in the list, since the server may send frames of its own, such as its
      // settings, before the GOAWAY.
      EXPECT_NE(std::find(types.begin(), types.end(), NGHTTP2_GOAWAY), types.end()) << c.name;
    }
  }
  EXPECT_TRUE(Eventually([&] { return srv.live() == 0; }));
}

TEST(H2Server, RequestsBeyondTheHandlerLimitWaitForASlot) {
  std::atomic<bool> gate{false};
  std::atomic<int> blocked{0}, fine{0};
  FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    if (r.url.path == "/block") {
      // Counted before the wait, so the test knows that both slots are taken before it resets the
      // streams.
      ++blocked;
      co_await WaitUntil([&] { return gate.load(); });
      co_await w.Write("late", ec);
      co_return;
    }
    ++fine;
    co_await w.Write("fine", ec);
  });
  H2Options opts;
  opts.max_concurrent_streams = 2;
  TestServer srv(h, opts);
  H2Client c(srv.port());
  int32_t a = c.Request("GET", "/block"), b = c.Request("GET", "/block");
  ASSERT_TRUE(c.Pump([&] { return blocked.load() == 2; }));
  // The streams end; their handlers go on and keep both slots.
  c.Reset(a, NGHTTP2_CANCEL);
  c.Reset(b, NGHTTP2_CANCEL);
  ASSERT_TRUE(c.Pump([&] { return c.resp[a].closed && c.resp[b].closed; }));
  // Requests reset while they wait never reach the handler.
  for (int i = 0; i < 20; ++i) {
    int32_t id = c.Request("GET", "/fine");
    // Sends the request by itself. If the reset were queued while the request was still unsent,
    // nghttp2 would drop the request and the server would never see it.
    c.Pump([] { return true; });
    c.Reset(id, NGHTTP2_CANCEL);
    c.Pump([] { return true; });
  }
  int32_t waiting = c.Request("GET", "/fine");
  // The protocol sees the two blocked streams as closed, so the request is admitted, yet no
  // handler may start for it while the old ones hold the slots.
  c.PumpFor(300ms);
  EXPECT_FALSE(c.resp[waiting].closed);
  EXPECT_EQ(fine.load(), 0);
  gate = true;
  ASSERT_TRUE(c.Done(waiting));
  EXPECT_EQ(c.resp[waiting].body, "fine");
  // One out of 21 requests for this path: the 20 that were reset while waiting must not have run,
  // even after the gate opened.
  EXPECT_EQ(fine.load(), 1);
  EXPECT_FALSE(c.eof());
}

TEST(H2Server, AClientGoneBeforeItsRequestsStartLeavesTheOthersServed) {
  FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    co_await w.Write(r.url.path, ec);
  });
  TestServer srv(h);
  H2Client kept(srv.port());
  std::vector<int32_t> ids;
  for (int round = 0; round < 3; ++round) {
    {
      // Requests sent in one go by a client that closes at once: they
      // start, if at all, after the connection has ended.
      H2Client gone(srv.port());
      for (int i = 0; i < 20; ++i) gone.Request("GET", "/gone");
      // One send without reading; the client is then destroyed at the end of the block, which
      // closes the socket with the answers unread.
      gone.Pump([] { return true; });
    }
    // The list grows over the rounds, so each DoneAll also covers the earlier streams, which are
    // already closed and hold nothing up.
    for (int i = 0; i < 20; ++i) ids.push_back(kept.Request("GET", "/kept"));
    ASSERT_TRUE(kept.DoneAll(ids));
  }
  for (int32_t id : ids) {
    EXPECT_EQ(kept.resp[id].status, 200);
    EXPECT_EQ(kept.resp[id].body, "/kept");
  }
  // Only `kept` is still connected; the three clients that left must not leave a serving coroutine
  // behind.
  EXPECT_TRUE(Eventually([&] { return srv.live() == 1; }));
}

TEST(H2Server, ClosingTheServerEndsConnectionsAndFailsHandlers) {
  std::mutex mu;
  std::string read_error;
  std::atomic<bool> reading{false};
  FuncHandler h([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    error_code ec;
    char buf[100];
    reading = true;
    while (!ec) co_await r.body->Read(asio::buffer(buf), ec);
    std::lock_guard lk(mu);
    read_error = ec.message();
  });
  TestServer srv(h);
  H2Client c(srv.port());
  H2Client::Upload up;
  up.data = "x";
  // Keeps the body open, so the handler is in the middle of a read when the server closes.
  up.end = false;
  int32_t id = c.Request("POST", "/upload", {}, up);
  ASSERT_TRUE(c.Pump([&] { return reading.load(); }));
  ASSERT_EQ(srv.live(), 1);
  srv.Close();
  EXPECT_TRUE(Eventually([&] { return srv.live() == 0; }));
  // The handler's read fails with a different message from the one a reset of its stream gives, so
  // a handler can tell the end of the connection from the end of the stream.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return read_error == "client disconnected";
  }));
  c.Pump([&] { return c.eof(); });
  EXPECT_TRUE(c.eof());
  // The stream may or may not have been reported closed before the connection ended, but it must
  // not look like an answer that completed normally.
  EXPECT_FALSE(c.resp[id].closed && c.resp[id].error == 0);
}

}  // namespace
}  // namespace kestro::http
