// The HTTP/1.1 server's time limit for a request head: a connection that
// has not sent a whole head within the limit of starting to wait for it is
// closed, on the first request and between keep-alive requests, and one
// that keeps sending whole requests stays open past the limit. Connections
// that wait long for a request are put aside without their coroutine and
// taken back when bytes come, within the same limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "support/serve_http.h"
#include "support/support.h"

namespace kestro::http {
namespace {

using namespace std::chrono_literals;

// "ok"; on /slow after 150 ms, so that the wait for the next head starts
// well after the wait for this one.
class OkHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.url.path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      error_code ignored;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    error_code ec;
    co_await w.Write(asio::buffer("ok", 2), ec);
  }
};

class H1Test : public ::testing::Test {
 protected:
  explicit H1Test(ServerOptions opts) : server_(handler_, opts) {}
  void SetUp() override { ASSERT_EQ(served_.error(), ""); }

  int Connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(served_.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void Send(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Reads until `want` has been seen (true), or the server closes or 10 s
  // pass (false); what was read goes to *got.
  static bool ReadUntil(int fd, std::string_view want, std::string* got) {
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (got->find(want) != std::string::npos) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got->append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // Whether the server closes the connection within 10 s.
  static bool Closed(int fd) {
    std::string ignored;
    return !ReadUntil(fd, "\x01never", &ignored);
  }

  static constexpr const char* kRequest = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";

  // Whether the server holds `n` connections put aside within 5 s.
  bool WaitParked(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_.parked() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::Loop loop_;
  OkHandler handler_;
  Server server_;
  testing::ServeHTTP served_{loop_, server_};
};

class H1Default : public H1Test {
 protected:
  H1Default() : H1Test(ServerOptions{}) {}
};

class H1Limit : public H1Test {
 protected:
  H1Limit() : H1Test(ServerOptions{200ms}) {}
};

// Put aside after 30 ms of waiting; the head limit is 1 s.
class H1Park : public H1Test {
 protected:
  H1Park() : H1Test(ServerOptions{1s, 1 << 20, 30ms}) {}
};

TEST_F(H1Limit, StalledHeadsAreClosedAtTheirOwnLimit) {
  // The limit counts from when the server starts waiting for a head: the
  // connect for the first, the end of the answer before for the next.
  // After a request that took 150 ms, the next head's limit ends 200 ms
  // after its answer, not 200 ms after the first head's wait began.
  for (const char* before : {"", "GET /slow HTTP/1.1\r\nHost: a.test\r\n\r\n"}) {
    SCOPED_TRACE(before);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    if (*before) {
      Send(fd, before);
      std::string got;
      ASSERT_TRUE(ReadUntil(fd, "\r\n\r\nok", &got)) << got;
      start = std::chrono::steady_clock::now();
    }
    Send(fd, "GET / HTTP/1.1\r\nHost: a.te");
    EXPECT_TRUE(Closed(fd));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    ::close(fd);
  }
}

TEST_F(H1Limit, WholeRequestsKeepTheConnectionPastTheLimit) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  const auto until = std::chrono::steady_clock::now() + 700ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    Send(fd, kRequest);
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, "\r\n\r\nok", &got)) << "after " << answered << " answers: " << got;
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(answered, 5);
  ::close(fd);
}

TEST_F(H1Park, WaitingConnectionsArePutAsideAndServedWhenTheySpeak) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  // Before the first request, and between requests.
  ASSERT_TRUE(WaitParked(1));
  for (int i = 0; i < 2; ++i) {
    Send(fd, kRequest);
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, "\r\n\r\nok", &got)) << got;
    ASSERT_TRUE(WaitParked(1));
  }
  // A head in two parts: the first takes the connection back, and it waits
  // for the rest with the bytes it has.
  Send(fd, "GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  Send(fd, "st: a.test\r\n\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, "\r\n\r\nok", &got)) << got;
  // The client's close ends a connection put aside.
  ASSERT_TRUE(WaitParked(1));
  ::close(fd);
  EXPECT_TRUE(WaitParked(0));
}

TEST_F(H1Park, PutAsideConnectionsAreClosedAtTheHeadLimitAndByClose) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  Send(fd, kRequest);
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, "\r\n\r\nok", &got)) << got;
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitParked(1));
  // The limit counts from the end of the answer, as for a connection that
  // was not put aside.
  EXPECT_TRUE(Closed(fd));
  const auto after = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(after, 990ms);
  EXPECT_LT(after, 4s);
  EXPECT_TRUE(WaitParked(0));
  ::close(fd);

  int idle = Connect();
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(WaitParked(1));
  const auto closing = std::chrono::steady_clock::now();
  server_.Close();
  EXPECT_TRUE(Closed(idle));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 600ms);  // not the head limit
  EXPECT_TRUE(WaitParked(0));
  ::close(idle);
}


using H1Body = H1Default;

// An answer given before the request body was read: the connection must
// not end with unread bytes (a reset, which a client still sending can
// take before it reads the answer), with or without keep-alive and with a
// rest of the body larger than what is drained for the next request.
TEST_F(H1Body, AnswerBeforeTheBodyEndsWithoutAReset) {
  for (const char* extra : {"", "Connection: close\r\n"}) {
    SCOPED_TRACE(extra);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    const size_t len = 400 * 1024;
    std::string out = std::string("POST / HTTP/1.1\r\nHost: a.test\r\n") + extra +
                      "Content-Length: " + std::to_string(len) + "\r\n\r\n" + std::string(len, 'b');
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "read: " << std::strerror(errno);
    EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    ::close(fd);
  }
}

// A stream whose last read ends in the same turn of the loop as the linger
// limit, the read first: the limit's handler, already queued, must not
// close the stream that the caller has given up by then.
class LateEndStream final : public testing::SinkStream {
 public:
  using SinkStream::SinkStream;
  awaitable<size_t> ReadSome(asio::mutable_buffer, error_code& ec) override {
    // Ready 10 ms before the limit; the loop is held past both, so the two
    // completions come out of one turn in the order of their deadlines.
    asio::steady_timer t(ex_, 490ms);
    asio::post(ex_, [] { std::this_thread::sleep_for(600ms); });
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ec = asio::error::eof;
    co_return 0;
  }
  void Close() override { closed_after_release += released ? 1 : 0; }

  bool released = false;
  int closed_after_release = 0;
};

TEST(H1Linger, LimitThatFiresWithTheLastReadLeavesTheStreamAlone) {
  asio::io_context io;
  LateEndStream s(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await LingerClose(s);
        s.released = true;  // where the server destroys the connection
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(s.released);
  EXPECT_EQ(s.closed_after_release, 0);
}

}  // namespace
}  // namespace kestro::http
