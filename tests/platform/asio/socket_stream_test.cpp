// Readiness waits of socket streams. A wait that follows a read which found
// the socket empty skips re-arming the descriptor; these cases are the ways
// that could lose a wake-up: bytes that came while nothing waited, bytes
// left in the socket by a short read, a wait ended by Close or by
// cancellation. A wait may wake once for nothing (the first on a new
// socket does); it must not keep doing so. Over a Unix socket pair and a
// loopback TCP connection.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "platform/asio/socket_stream.h"

namespace kestro {
namespace {

class SocketStreamWait : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      asio::ip::tcp::acceptor acc(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket a(ctx_), b(ctx_);
      a.connect(acc.local_endpoint());
      acc.accept(b);
      stream_ = MakeTcpStream(std::move(a));
      peer_tcp_.emplace(std::move(b));
    } else {
      asio::local::stream_protocol::socket a(ctx_), b(ctx_);
      asio::local::connect_pair(a, b);
      stream_ = MakeUnixStream(std::move(a));
      peer_unix_.emplace(std::move(b));
    }
  }

  void PeerSends(const std::string& s) {
    if (peer_tcp_) asio::write(*peer_tcp_, asio::buffer(s));
    if (peer_unix_) asio::write(*peer_unix_, asio::buffer(s));
  }

  // Starts a readiness wait; `done` is set when it ends.
  void StartWait(asio::cancellation_slot slot = {}) {
    done_.reset();
    auto wait = [](Stream* s, std::optional<error_code>* done) -> awaitable<void> {
      error_code ec;
      co_await s->WaitReadable(ec);
      *done = ec;
    };
    asio::co_spawn(ctx_, wait(stream_.get(), &done_), asio::bind_cancellation_slot(slot, asio::detached));
  }

  // Runs the loop until the wait ends (bounded, so that a lost wake-up
  // fails instead of hanging).
  bool WaitEnds() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_ && std::chrono::steady_clock::now() < until) ctx_.run_one_for(std::chrono::milliseconds(100));
    return done_.has_value();
  }

  // Runs whatever is ready without blocking: a wait with nothing to read
  // must still be pending afterwards.
  void Poll() {
    for (int i = 0; i < 10; ++i) ctx_.poll();
  }

  // A wait that is still pending after the loop has run, with nothing to
  // read: one wake-up for nothing is allowed, after which a read finds the
  // socket empty and the wait starts again.
  void StartPendingWait(asio::cancellation_slot slot = {}) {
    StartWait(slot);
    Poll();
    if (!done_) return;
    error_code ec;
    EXPECT_EQ(TryRead(64, ec), "");
    EXPECT_EQ(ec, asio::error::would_block);
    StartWait(slot);
    Poll();
    EXPECT_FALSE(done_) << "woke twice with nothing to read";
  }

  std::string TryRead(size_t n, error_code& ec) {
    std::string buf(n, '\0');
    buf.resize(stream_->TryReadSome(asio::buffer(buf), ec));
    return buf;
  }

  // Waits for readability and reads what is there; nothing when the wait
  // does not end.
  std::optional<std::string> WaitAndRead() {
    StartWait();
    if (!WaitEnds()) return std::nullopt;
    error_code ec;
    return TryRead(64, ec);
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  StreamPtr stream_;
  std::optional<asio::ip::tcp::socket> peer_tcp_;
  std::optional<asio::local::stream_protocol::socket> peer_unix_;
  std::optional<error_code> done_;
};

TEST_P(SocketStreamWait, WakesForBytesAfterAnEmptyRead) {
  error_code ec;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(TryRead(64, ec), "");
    EXPECT_EQ(ec, asio::error::would_block);
    if (round == 0) {
      StartPendingWait();
    } else {
      // Woken by bytes and read empty since: no wake-up for nothing.
      StartWait();
      Poll();
      EXPECT_FALSE(done_) << "woke with nothing to read";
    }
    PeerSends("ping" + std::to_string(round));
    ASSERT_TRUE(WaitEnds());
    EXPECT_FALSE(*done_);
    EXPECT_EQ(TryRead(64, ec), "ping" + std::to_string(round));
  }
}

TEST_P(SocketStreamWait, BytesThatCameWhileNothingWaitedEndTheWaitAtOnce) {
  error_code ec;
  // The first wait's wake-up leaves the socket marked empty.
  EXPECT_EQ(TryRead(64, ec), "");
  StartWait();
  PeerSends("a");
  ASSERT_TRUE(WaitEnds());
  EXPECT_EQ(TryRead(64, ec), "a");
  EXPECT_EQ(TryRead(64, ec), "");
  EXPECT_EQ(ec, asio::error::would_block);
  // Bytes arrive and the loop sees their event while no wait is pending.
  PeerSends("b");
  Poll();
  ASSERT_EQ(WaitAndRead(), "b");
}

TEST_P(SocketStreamWait, ShortReadLeavesBytesThatTheNextWaitSees) {
  error_code ec;
  EXPECT_EQ(TryRead(64, ec), "");
  // Pending when the bytes come, so that their event is spent on it.
  StartPendingWait();
  PeerSends("0123456789");
  ASSERT_TRUE(WaitEnds());
  // A read that fills its buffer says nothing about what is left: the
  // next wait must see the rest, with no new bytes arriving.
  EXPECT_EQ(TryRead(4, ec), "0123");
  ASSERT_EQ(WaitAndRead(), "456789");
  // The same for the asynchronous read.
  PeerSends("abcdef");
  std::string got(3, '\0');
  asio::co_spawn(
      ctx_,
      [&]() -> awaitable<void> {
        error_code rec;
        got.resize(co_await stream_->ReadSome(asio::buffer(got), rec));
      },
      asio::detached);
  ctx_.run_one_for(std::chrono::seconds(10));
  Poll();
  EXPECT_EQ(got, "abc");
  ASSERT_EQ(WaitAndRead(), "def");
}

TEST_P(SocketStreamWait, CloseAndCancellationEndAPendingWait) {
  error_code ec;
  EXPECT_EQ(TryRead(64, ec), "");
  asio::cancellation_signal sig;
  StartPendingWait(sig.slot());
  ASSERT_FALSE(done_);
  sig.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(WaitEnds());
  EXPECT_EQ(*done_, asio::error::operation_aborted);

  // Cancelled, the wait read nothing: the bytes are still there.
  PeerSends("x");
  EXPECT_EQ(TryRead(64, ec), "x");
  EXPECT_EQ(TryRead(64, ec), "");
  StartPendingWait();
  ASSERT_FALSE(done_);
  stream_->Close();
  ASSERT_TRUE(WaitEnds());
  EXPECT_EQ(*done_, asio::error::operation_aborted);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketStreamWait, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

}  // namespace
}  // namespace kestro
