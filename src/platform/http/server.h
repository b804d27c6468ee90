// The HTTP/1.1 server: serves connections from any Stream (TCP, TLS, a Unix
// socket, a multiplexed stream) to a Handler, one coroutine per connection.
#pragma once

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
  };
  std::shared_ptr<Entry> Add(Stream* s);
  void Remove(const std::shared_ptr<Entry>& e);

  // Keeps a connection in the set for the life of the returned value; a
  // connection added after CloseAll() is closed at once.
  class Scoped {
   public:
    Scoped(ConnSet& set, Stream* s) : set_(set), e_(set.Add(s)) {}
    ~Scoped() {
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
  // `first_deadline`, when set, replaces the header time limit of the first
  // request (a TLS listener counts the handshake in it).
  awaitable<void> ServeConn(StreamPtr conn, std::string prefetched = {},
                            std::optional<std::chrono::steady_clock::time_point> first_deadline = {});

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

 private:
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
};

// Accepts with a short back-off on temporary errors (too many open files,
// aborted connections); gives the first error that is not temporary.
awaitable<StreamPtr> AcceptWithBackoff(Listener& l, asio::io_context& target, error_code& ec);

}  // namespace kestro::http
