// The session against the reference yamux library (the Go peer in
// tests/peers/yamuxpeer), which acts as the server side over a Unix socket.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/asio/socket_stream.h"
#include "platform/yamux/harness.h"
#include "platform/yamux/session.h"

namespace kestro::yamux {
namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

// Byte `i` of a bulk transfer; the peer uses the same formula.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>((i * 7 + i / 251) % 256); }

// Runs the reference peer as a child process and a Session against it. A test calls Start, drives
// the session with coroutines through loops_.Run, may read the peer's report from the pipe on its
// stdout, and ends with ClosePeerChecked. Coroutines return an empty string for success and an
// error text otherwise, so that the EXPECT_EQ in the test body prints the cause. TearDown copes
// with a test that stopped at any of these steps.
class YamuxInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KESTRO_YAMUXPEER).empty() || !fs::exists(KESTRO_YAMUXPEER)) {
      GTEST_SKIP() << "the Go yamux peer was not built";
    }
    // The process id and test name keep tests that run at the same time from sharing a socket path
    // or stderr file.
    dir_ = fs::temp_directory_path() / ("yamux-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // The session goes while its io_context thread still runs. Stop then drops the work guard and
    // joins, which returns only once session_io has nothing left to do.
    if (session_) session_->Close();
    session_.reset();
    loops_.Stop();
    // ClosePeerChecked sets pid_ to -1 after reaping the child. The test matters because kill with
    // -1 would signal every process we may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    // dir_ is still empty if SetUp skipped the test.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the peer in `mode` and runs our session on its connection.
  void Start(const std::string& mode, std::vector<std::string> extra = {}) {
    std::string path = (dir_ / "peer.sock").string();
    // The acceptor listens before the fork, so the peer can connect as soon as it starts, even
    // before accept is called below.
    stream_protocol::acceptor acceptor(loops_.session_io, stream_protocol::endpoint(path));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::vector<std::string> args = {KESTRO_YAMUXPEER, "-addr", "unix:" + path, "-mode", mode};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err_path = (dir_ / "stderr").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child's stdout becomes the pipe and its stderr a file. _exit is reached only if execv
    // fails, and leaves without running exit handlers inherited from the test process.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // With our copy of the write end closed, a read here reports end of file once the peer has
    // exited, instead of blocking.
    out_fd_ = out[0];
    stream_protocol::socket sock(loops_.session_io);
    acceptor.accept(sock);
    session_ = std::make_unique<Session>(MakeUnixStream(std::move(sock)));
  }

  // Waits for a line of the peer's report.
  void ExpectPeerSays(const std::string& line) {
    std::string got;
    char c;
    for (;;) {
      pollfd pfd{out_fd_, POLLIN, 0};
      // The minute applies to each byte, not to the whole line. A hang-up also makes poll return
      // 1; the read then gets 0 and the loop ends with whatever was collected.
      ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the peer did not report " << line;
      // Reading one byte at a time leaves anything after the newline in the pipe for the next
      // call.
      if (::read(out_fd_, &c, 1) != 1) break;
      if (c == '\n') break;
      got.push_back(c);
    }
    EXPECT_EQ(got, line) << PeerStderr();
  }

  std::string PeerStderr() {
    std::ifstream in(dir_ / "stderr");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Closes our session and checks that the peer finished cleanly: exit
  // status 0 and no error from the reference library.
  void ClosePeerChecked() {
    session_->Close();
    int status = 0;
    // Polls for up to 600 * 50 ms = 30 s, so a peer that hangs fails the test rather than blocking
    // it.
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(50000);
    }
    ASSERT_EQ(pid_, -1) << "the peer did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << PeerStderr();
    // The exit status alone is not enough: the library may log an error and the peer still exit
    // with 0. The child has been reaped by now, so its log is complete.
    EXPECT_EQ(PeerStderr().find("[ERR]"), std::string::npos) << PeerStderr();
  }

  // Writes `msg`, reads the same number of bytes back.
  static awaitable<std::string> EchoOnce(Stream& s, const std::string& msg) {
    error_code ec;
    co_await s.Write(asio::buffer(msg), ec);
    if (ec) co_return "write: " + ec.message();
    std::string got;
    char buf[1024];
    // A stream keeps no message boundaries, so the echo may come in several pieces.
    while (got.size() < msg.size()) {
      size_t n = co_await s.ReadSome(asio::buffer(buf), ec);
      if (ec) co_return "read: " + ec.message();
      got.append(buf, n);
    }
    co_return got;
  }

  // Serves one stream the peer opened: echoes its line, waits for its FIN.
  static awaitable<std::string> EchoLine(StreamPtr s) {
    std::string line;
    char buf[256];
    error_code ec;
    while (line.find('\n') == std::string::npos) {
      size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
      if (ec) co_return "read: " + ec.message();
      line.append(buf, n);
    }
    co_await s->Write(asio::buffer(line), ec);
    if (ec) co_return "write: " + ec.message();
    // Only a bare FIN passes: further data would leave ec clear and be reported as a failure.
    co_await s->ReadSome(asio::buffer(buf), ec);
    if (ec != asio::error::eof) co_return "want eof, got " + ec.message();
    s->Close();
    co_return "";
  }

  fs::path dir_;
  // Declared before session_ and so destroyed after it, since the session's socket belongs to
  // session_io.
  test::Loops loops_;
  std::unique_ptr<Session> session_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

TEST_F(YamuxInterop, OpenEchoHalfCloseAndPing) {
  Start("echo");
  auto r = loops_.Run([&]() -> awaitable<std::string> {
    auto s = co_await session_->Open();
    if (!s.ok()) co_return s.error().message();
    std::string got = co_await EchoOnce(**s, "hello over yamux");
    if (got != "hello over yamux") co_return got;
    error_code ec;
    co_await (*s)->ShutdownWrite(ec);
    if (ec) co_return "shutdown: " + ec.message();
    char b[8];
    co_await (*s)->ReadSome(asio::buffer(b), ec);  // the echo ends with the peer's FIN
    if (ec != asio::error::eof) co_return "want eof, got " + ec.message();
    // The stream has ended in both directions by now; the ping shows that the session outlives it.
    auto rtt = co_await session_->Ping();
    if (!rtt.ok()) co_return "ping: " + rtt.error().message();
    co_return "";
  });
  EXPECT_EQ(r, "");
  ClosePeerChecked();
}

TEST_F(YamuxInterop, AcceptsStreamsThePeerOpens) {
  Start("open", {"-n", "20"});
  auto r = loops_.Run([&]() -> awaitable<std::string> {
    for (int i = 0; i < 20; ++i) {
      auto s = co_await session_->Accept();
      if (!s.ok()) co_return s.error().message();
      // Each stream is served to its end before the next is accepted; the 500-stream test below
      // covers overlap.
      std::string e = co_await EchoLine(std::move(s.value()));
      if (!e.empty()) co_return e;
    }
    co_return "";
  });
  EXPECT_EQ(r, "");
  ExpectPeerSays("ok open");
  ClosePeerChecked();
}

TEST_F(YamuxInterop, TenMebibytesEachWayOnOneStream) {
  // 10485760 bytes are 40 windows of 262144, so neither direction can finish unless window updates
  // keep flowing.
  constexpr size_t kSize = 10 << 20;
  Start("bulk", {"-size", std::to_string(kSize)});
  auto r = loops_.Run([&]() -> awaitable<std::string> {
    auto opened = co_await session_->Open();
    if (!opened.ok()) co_return opened.error().message();
    Stream& s = **opened;
    std::string write_result = "unfinished";
    auto ex = co_await asio::this_coro::executor;
    // Used as a condition variable: it never expires by itself, and cancel wakes the waiter.
    asio::steady_timer writer_done(ex, std::chrono::steady_clock::time_point::max());
    bool writer_finished = false;
    // Our writer runs alongside the reader, on the session's executor.
    asio::co_spawn(
        s.get_executor(),
        [&]() -> awaitable<void> {
          std::vector<uint8_t> buf(100000);
          error_code ec;
          for (size_t off = 0; off < kSize && !ec;) {
            // 104 full chunks and a last one of 85760 bytes.
            size_t k = std::min(buf.size(), kSize - off);
            for (size_t j = 0; j < k; ++j) buf[j] = Pattern(off + j);
            co_await s.Write(asio::buffer(buf.data(), k), ec);
            off += k;
          }
          if (!ec) co_await s.ShutdownWrite(ec);
          write_result = ec ? ec.message() : "";
        },
        [&](std::exception_ptr) {
          // Posted to the test thread, so the flag and the timer are touched there only and need
          // no lock.
          asio::post(ex, [&] {
            writer_finished = true;
            writer_done.cancel();
          });
        });
    std::vector<uint8_t> buf(70000);
    size_t got = 0;
    error_code ec;
    std::string mismatch;
    while (!ec && mismatch.empty()) {
      size_t n = co_await s.ReadSome(asio::buffer(buf), ec);
      for (size_t j = 0; j < n && mismatch.empty(); ++j) {
        if (buf[j] != Pattern(got + j)) mismatch = "byte " + std::to_string(got + j) + " differs";
      }
      got += n;
    }
    if (!mismatch.empty()) s.Close();  // stops the writer
    error_code ignored;
    // The writer refers to locals of this coroutine, so no return may come before it ends.
    // Checking the flag first covers a writer that finished before the wait began.
    while (!writer_finished) {
      co_await writer_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!mismatch.empty()) co_return mismatch;
    if (ec != asio::error::eof) co_return "read: " + ec.message();
    if (got != kSize) co_return "got " + std::to_string(got) + " bytes";
    co_return write_result;
  });
  EXPECT_EQ(r, "");
  ExpectPeerSays("ok bulk");
  ClosePeerChecked();
}

TEST_F(YamuxInterop, FiveHundredConcurrentStreamsThePeerOpens) {
  Start("open", {"-n", "500"});
  auto r = loops_.Run([&]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    std::string first_error;
    asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < 500; ++i) {
      auto s = co_await session_->Accept();
      if (!s.ok()) co_return s.error().message();
      asio::co_spawn(
          ex,
          [&, st = std::move(s.value())]() mutable -> awaitable<void> {
            std::string e = co_await EchoLine(std::move(st));
            if (!e.empty() && first_error.empty()) first_error = e;
            // All these coroutines run on the one test thread, so the plain counter is enough.
            if (++done == 500) all_done.cancel();
          },
          asio::detached);
    }
    error_code ec;
    while (done < 500) co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return first_error;
  });
  EXPECT_EQ(r, "");
  ExpectPeerSays("ok open");
  ClosePeerChecked();
}

TEST_F(YamuxInterop, FiveHundredConcurrentStreamsWeOpen) {
  Start("echo");
  auto r = loops_.Run([&]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    std::string first_error;
    asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
    std::vector<StreamPtr> held;
    for (int i = 0; i < 500; ++i) {
      // i is captured by value because the loop moves on before the coroutine uses it.
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            std::string e;
            auto s = co_await session_->Open();
            if (!s.ok()) {
              e = s.error().message();
            } else {
              std::string msg = "stream " + std::to_string(i) + " says hello";
              std::string got = co_await EchoOnce(**s, msg);
              if (got != msg) e = got;
              held.push_back(std::move(s.value()));  // all 500 open at once
            }
            if (!e.empty() && first_error.empty()) first_error = e;
            if (++done == 500) all_done.cancel();
          },
          asio::detached);
    }
    error_code ec;
    while (done < 500) co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Half-close every stream and wait for the peer's end of each, so that
    // closing the session below interrupts no write of the peer's.
    for (auto& s : held) {
      co_await s->ShutdownWrite(ec);
      char c;
      while (!ec) co_await s->ReadSome(asio::buffer(&c, 1), ec);
      // End of file is the expected way out of the read loop; any other code, also one from
      // ShutdownWrite, is kept as the error.
      if (ec != asio::error::eof && first_error.empty()) first_error = ec.message();
    }
    co_return first_error;
  });
  EXPECT_EQ(r, "");
  ClosePeerChecked();
}

TEST_F(YamuxInterop, PeerClosingSessionEndsWait) {
  Start("close");
  loops_.Run([&]() -> awaitable<void> {
    auto s = co_await session_->Open();
    EXPECT_TRUE(s.ok());
    // Returns once the peer has ended the session; the calls below must then fail rather than
    // wait.
    co_await session_->Wait();
  });
  EXPECT_TRUE(session_->IsClosed());
  auto accepted = loops_.Run([&]() { return session_->Accept(); });
  EXPECT_FALSE(accepted.ok());
  auto opened = loops_.Run([&]() { return session_->Open(); });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "session shutdown");
  ClosePeerChecked();
}

TEST_F(YamuxInterop, BacklogOverflowIsReset) {
  Start("backlog", {"-n", "257"});
  // Waits for the report before accepting anything: an earlier Accept would free a place, and the
  // 257th stream would fit into the backlog of 256.
  ExpectPeerSays("ok backlog");
  auto r = loops_.Run([&]() -> awaitable<std::string> {
    for (int i = 0; i < 256; ++i) {
      auto s = co_await session_->Accept();
      if (!s.ok()) co_return s.error().message();
    }
    co_return "";
  });
  EXPECT_EQ(r, "");
  ClosePeerChecked();
}

}  // namespace
}  // namespace kestro::yamux
