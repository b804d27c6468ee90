// Helpers shared by the tests: temporary directories, child processes,
// command output, and an event loop running on its own thread.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/asio/stream.h"

namespace kestro::testing {

// A fresh directory below $TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A child process with its standard output readable line by line; killed
// (SIGKILL) and reaped when destroyed.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool capture_stderr = false);
  ~Child();
  // Reads one line of standard output, waiting at most `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  void Kill(int sig);
  // Waits for exit; gives the exit status, or -signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // All remaining output (after the process ended).
  std::string ReadRest();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = 0;
};

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a command to completion and captures its output.
CommandResult Run(std::vector<std::string> argv, std::chrono::seconds timeout = std::chrono::seconds(60));

bool HaveProgram(const std::string& name);

// The path of a file in the source tree's tests folder.
std::string TestsDir();

// Starts tests/peers/upstream.py with a name; gives its port.
struct Upstream {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};
// Starts tests/peers/upstream.py on a free port, or on `port` (an app that
// comes back where it was).
Upstream StartUpstream(const std::string& name, int port = 0);

// One event loop on its own thread, for servers under test.
class Loop {
 public:
  Loop();
  ~Loop();
  asio::io_context& ctx() { return ctx_; }
  // Runs a coroutine on the loop and waits for its result.
  template <class T>
  T Run(awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future).get();
  }
  void Run(awaitable<void> a) { asio::co_spawn(ctx_, std::move(a), asio::use_future).get(); }

 private:
  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// A stream that a test reads from as it likes (ReadSome) and that takes
// every write, half-close and close without doing anything.
class SinkStream : public Stream {
 public:
  explicit SinkStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  awaitable<void> Write(std::span<const asio::const_buffer>, error_code& ec) override {
    ec = {};
    co_return;
  }
  awaitable<void> ShutdownWrite(error_code& ec) override {
    ec = {};
    co_return;
  }
  void Close() override {}

 protected:
  asio::any_io_executor ex_;
};

// Gives its input in pieces of at most `chunk` bytes (all of a read's
// buffer by default), then end of stream; writes are dropped.
class PieceStream final : public SinkStream {
 public:
  PieceStream(asio::any_io_executor ex, std::string in, size_t chunk = SIZE_MAX)
      : SinkStream(std::move(ex)), in_(std::move(in)), chunk_(chunk) {}
  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (pos_ == in_.size()) {
      ec = asio::error::eof;
      co_return 0;
    }
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  bool Contains(std::string_view s);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestro::testing
