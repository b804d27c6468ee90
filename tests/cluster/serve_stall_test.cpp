// Serve against a scripted control on the other end of a socket pair whose
// sending side holds almost nothing: a control that stops reading for a
// while makes the session's writes wait, and the session's clock (manual
// here, for the whole of this program) decides when they give up.
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cluster/cluster.h"
#include "platform/asio/socket_stream.h"
#include "platform/yamux/clock.h"
#include "platform/yamux/frame.h"
#include "support/support.h"

namespace kestro::cluster {
namespace {

using namespace std::chrono_literals;
using asio::local::stream_protocol;
using yamux::FrameType;
using yamux::Header;

class okHandler final : public http::Handler {
 public:
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    error_code ec;
    co_await w.Write(std::string_view("served"), ec);
  }
};

// Control's end, with blocking calls on a raw descriptor.
class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}

  void Send(const Header& h, std::string_view body = {}) {
    auto raw = yamux::EncodeHeader(h);
    std::string out(reinterpret_cast<const char*>(raw.data()), raw.size());
    out += body;
    ASSERT_EQ(::write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  // Reads until `want` is among the bytes read, or 10 s pass.
  bool ReadUntil(std::string_view want) {
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) != 1) return false;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads whatever is there until nothing comes for a moment.
  void Drain() {
    char buf[4096];
    pollfd pfd{fd_, POLLIN, 0};
    while (::poll(&pfd, 1, 200) == 1 && ::read(fd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_;
};

TEST(ServeStall, StreamsAfterOneWhoseAcceptanceTimedOutAreServed) {
  yamux::testing::UseManualClock();
  testing::Loop loop;
  asio::io_context io;
  stream_protocol::socket ours(loop.ctx()), theirs(io);
  asio::local::connect_pair(ours, theirs);
  // Our side can hold only a few writes that control has not read.
  int small = 1;
  ASSERT_EQ(::setsockopt(ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Control control(theirs.native_handle());

  auto served = asio::co_spawn(
      loop.ctx(),
      [conn = MakeUnixStream(std::move(ours))]() mutable -> awaitable<Error> {
        co_return co_await Serve(std::move(conn), "node-1", "proxy", std::make_shared<okHandler>(), nullptr);
      },
      asio::use_future);
  ASSERT_TRUE(control.ReadUntil("\r\n\r\n"));
  std::string_view upgrade = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  ASSERT_EQ(::write(theirs.native_handle(), upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));

  // Control stops reading and pings, one at a time, until the session's
  // answers no longer fit: its writes then wait.
  for (uint32_t i = 0; i < 200; ++i) {
    control.Send({.type = FrameType::Ping, .flags = yamux::kSYN, .length = i});
    std::this_thread::sleep_for(2ms);
  }
  // Stream 2's acceptance cannot go out, and gives up after the write
  // time-out; the session itself stays up.
  control.Send({.type = FrameType::WindowUpdate, .flags = yamux::kSYN, .stream_id = 2});
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    yamux::testing::AdvanceClock(5s);
    std::this_thread::sleep_for(100ms);
  }
  control.Drain();

  // A later stream is still accepted and its request answered.
  std::string_view req = "GET /v1/heartbeat HTTP/1.1\r\nHost: control\r\n\r\n";
  control.Send({.type = FrameType::WindowUpdate, .flags = yamux::kSYN, .stream_id = 4});
  control.Send({.type = FrameType::Data, .stream_id = 4, .length = static_cast<uint32_t>(req.size())}, req);
  EXPECT_TRUE(control.ReadUntil("served"));
  ::shutdown(theirs.native_handle(), SHUT_RDWR);
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kestro::cluster
