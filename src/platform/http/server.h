// The HTTP/1.1 server: serves connections from any Stream (TCP, TLS, a Unix
// socket, a multiplexed stream) to a Handler, one coroutine per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/asio/listener.h"
#include "platform/http/message.h"

namespace kestro::http {

class ConnReader;

struct ServerOptions {
  // Limit for reading each request's header; zero means none.
  std::chrono::steady_clock::duration read_header_timeout{};
  // Request line and header fields together; larger heads get 431.
  size_t max_header_bytes = 1 << 20;
  // A connection that has waited this long for its next request is put
  // aside: it keeps its stream, its entry and a readiness wait, and lets
  // its coroutine frames go until bytes arrive (a keep-alive connection
  // between a browser's page loads, say). Zero: never. Works with the head
  // time limit's timer, so only where read_header_timeout is set.
  std::chrono::steady_clock::duration idle_park_after = std::chrono::milliseconds(250);
};

// The error that Serve gives after Close().
extern const char* const kServerClosed;  // "http: Server closed"

// Tracks live connections so that a server can close them all at once.
class ConnSet {
 public:
  // A connection's entry; `Close` runs on the connection's executor.
  struct Entry {
    Stream* stream = nullptr;
    asio::any_io_executor ex;
    bool alive = true;  // touched on ex only
    // The HTTP/1.1 server's time limit for a request head, on ex too: one
    // wait at a time on the connection's timer (valid while alive), which
    // arming only moves on.
    std::chrono::steady_clock::time_point head_deadline{};
    struct HeadTimer* head_timer = nullptr;
    uint32_t head_gen = 0;
    bool head_armed = false;
    bool head_waiting = false;
    // Waiting for the first byte of a request since before park_at; `park`:
    // the timer has ended that wait so that the connection is put aside.
    bool idle = false;
    bool park = false;
    std::chrono::steady_clock::time_point park_at{};
  };
  std::shared_ptr<Entry> Add(Stream* s);
  void Remove(const std::shared_ptr<Entry>& e);

  // Keeps a connection in the set for the life of the returned value; a
  // connection added after CloseAll() is closed at once.
  class Scoped {
   public:
    Scoped(ConnSet& set, Stream* s) : set_(set), e_(set.Add(s)) {}
    // Moves the connection's place in the set (to a connection put aside
    // and back), not its life.
    Scoped(Scoped&& o) noexcept : set_(o.set_), e_(std::move(o.e_)) {}
    ~Scoped() {
      if (!e_) return;
      e_->alive = false;
      set_.Remove(e_);
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    const std::shared_ptr<Entry>& entry() const { return e_; }

   private:
    ConnSet& set_;
    std::shared_ptr<Entry> e_;
  };
  void CloseAll();
  bool closed() const { return closed_.load(); }
  // Connections in the set now (their coroutines still running).
  size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<Entry*, std::shared_ptr<Entry>> entries_;
  std::atomic<bool> closed_{false};
};

class Server {
 public:
  explicit Server(Handler& handler, ServerOptions opts = {});
  ~Server();

  // Serves one connection until it ends. `prefetched`: bytes already read
  // from it (they come before anything else the stream gives).
  awaitable<void> ServeConn(StreamPtr conn, std::string prefetched = {});

  // What Serve runs for each accepted connection instead of ServeConn (a
  // TLS handshake first, say). It should register the connection in
  // conns() so that Close() reaches it.
  void SetConnHandler(std::function<awaitable<void>(StreamPtr)> h) { conn_handler_ = std::move(h); }

  // Accepts until the listener fails or Close() is called; spreads
  // connections over `pool` (or keeps them on the listener's loop). Gives
  // kServerClosed after Close(), else the accept error.
  awaitable<Error> Serve(Listener& l, IoPool* pool = nullptr);

  // Closes the listeners being served and every connection, at once.
  void Close();

  const ServerOptions& options() const { return opts_; }
  ConnSet& conns() { return conns_; }
  // Connections put aside between requests, now.
  size_t parked() const { return parked_.load(std::memory_order_relaxed); }

 private:
  struct Parked;
  // ServeConn, also for a connection taken back from being put aside (with
  // its place in the set and its head timer).
  awaitable<void> serveConn(StreamPtr conn, std::optional<ConnSet::Scoped> tracked,
                            std::unique_ptr<struct HeadTimer> timer, std::string prefetched,
                            std::optional<std::chrono::steady_clock::time_point> first_deadline);
  // Parses and answers the request whose head ends at `head_end`; false
  // when the connection is done.
  awaitable<bool> serveRequest(StreamPtr& conn, ConnReader& rd, size_t head_end, const std::string& remote,
                               bool tls);

  Handler& handler_;
  ServerOptions opts_;
  std::function<awaitable<void>(StreamPtr)> conn_handler_;
  ConnSet conns_;
  std::mutex mu_;
  std::vector<Listener*> listeners_;
  std::atomic<size_t> parked_{0};
};

// Accepts with a short back-off on temporary errors (too many open files,
// aborted connections); gives the first error that is not temporary.
awaitable<StreamPtr> AcceptWithBackoff(Listener& l, asio::io_context& target, error_code& ec);

// After an error answer on a connection whose request was not read to its
// end: ends the sending direction, then reads and drops what the peer still
// sends (at most 256 KiB, for at most 500 ms) before the caller closes it.
awaitable<void> LingerClose(Stream& s);

}  // namespace kestro::http
