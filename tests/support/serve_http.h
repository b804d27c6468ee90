// An http::Server serving a loopback port of a test loop until destroyed.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/asio/listener.h"
#include "platform/http/server.h"
#include "support/support.h"

namespace kestro::testing {

class ServeHTTP {
 public:
  // Accepts on `loop`; the connections go to the loops of `pool` when one
  // is given, else stay on `loop`.
  ServeHTTP(Loop& loop, http::Server& server, IoPool* pool = nullptr) : server_(server) {
    auto l = ListenTCP(loop.ctx(), "127.0.0.1:0");
    if (!l) {
      error_ = l.error().message();
      return;
    }
    listener_ = std::move(l.value());
    port_ = std::stoi(listener_->Addr().substr(listener_->Addr().rfind(':') + 1));
    asio::co_spawn(loop.ctx(), server_.Serve(*listener_, pool), [this](std::exception_ptr, Error) { done_.set_value(); });
  }
  ~ServeHTTP() {
    if (!listener_) return;
    server_.Close();
    done_.get_future().wait();
    // The closed connections end on the loop a moment later; the server
    // (and what its handler uses) must outlive them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.conns().size() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ServeHTTP(const ServeHTTP&) = delete;
  ServeHTTP& operator=(const ServeHTTP&) = delete;

  // Empty when the port is served.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  http::Server& server_;
  ListenerPtr listener_;
  int port_ = 0;
  std::string error_;
  std::promise<void> done_;
};

}  // namespace kestro::testing
