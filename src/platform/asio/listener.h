// Listening sockets that hand out Streams, and the pool of event loops that
// accepted connections are spread over.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/asio/stream.h"
#include "platform/base/error.h"

namespace kestro {

// One event loop per thread; connections are handed out round-robin. A
// loop's sockets are used on its own thread only: another thread posts to
// the loop to wait on, cancel or close one.
class IoPool {
 public:
  explicit IoPool(size_t threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& next();
  asio::io_context& at(size_t i) { return *contexts_[i]; }
  size_t size() const { return contexts_.size(); }
  // Runs the loops on their threads (the first may be run by the caller
  // instead when `use_caller` is set, see Run()).
  void Start();
  void Stop();
  void Join();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// The number of CPUs the process may run on.
size_t UsableCPUs();

class Listener {
 public:
  virtual ~Listener() = default;
  // Accepts one connection onto `target` (its socket is bound to that loop).
  virtual awaitable<StreamPtr> Accept(asio::io_context& target, error_code& ec) = 0;
  virtual void Close() = 0;
  virtual asio::any_io_executor get_executor() = 0;
  virtual std::string Addr() const = 0;  // the bound address, "ip:port" or the path
};

using ListenerPtr = std::unique_ptr<Listener>;

// Listens on a TCP address as "host:port", ":port" (every address, both IP
// versions) or "[v6]:port". Errors read "listen tcp ADDR: bind: address
// already in use" and the like.
Result<ListenerPtr> ListenTCP(asio::io_context& ctx, std::string_view addr);
Result<ListenerPtr> ListenUnix(asio::io_context& ctx, const std::string& path);

// Dials a TCP address ("host:port") with a time limit; the stream lives on
// the caller's executor.
awaitable<Result<StreamPtr>> DialTCP(std::string_view addr, std::chrono::steady_clock::duration timeout);

}  // namespace kestro
