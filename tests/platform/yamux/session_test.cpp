// The session's state machine against a scripted peer on the other end of a
// socket pair. The clock is manual: time-outs fire only when a test moves it.
#include "platform/yamux/session.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/asio/socket_stream.h"
#include "platform/yamux/harness.h"

namespace kestro::yamux {
namespace {

using namespace std::chrono_literals;

struct Frame {
  Header h;
  std::string body;
};

// The far end of the socket pair, driven with blocking calls.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer() { ::close(fd_); }
  int fd() const { return fd_; }

  void Send(const Header& h, const std::string& body = {}) {
    auto raw = EncodeHeader(h);
    std::string out(reinterpret_cast<const char*>(raw.data()), raw.size());
    out += body;
    SendRaw(out);
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next frame; nullopt when the session closed the connection. Fails
  // the test if nothing comes within 10 s (a guard against hangs only).
  std::optional<Frame> Recv() {
    uint8_t raw[kHeaderSize];
    if (!ReadFull(raw, sizeof raw)) return std::nullopt;
    Result<Header> h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(raw, kHeaderSize), UINT32_MAX);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) return std::nullopt;
    Frame f{*h, {}};
    if (h->type == FrameType::Data) {
      f.body.resize(h->length);
      if (!ReadFull(reinterpret_cast<uint8_t*>(f.body.data()), f.body.size())) return std::nullopt;
    }
    return f;
  }

  // True when the session closed the connection, skipping frames before.
  bool ClosedByOtherSide() {
    for (int i = 0; i < 1000; ++i) {
      if (!Recv()) return true;
    }
    return false;
  }

 private:
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) != 1) {
        ADD_FAILURE() << "no frame from the session";
        return false;
      }
      ssize_t k = ::read(fd_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  int fd_;
};

Header WU(uint16_t flags, uint32_t id, uint32_t delta = 0) {
  return {.type = FrameType::WindowUpdate, .flags = flags, .stream_id = id, .length = delta};
}
Header DataHdr(uint16_t flags, uint32_t id, uint32_t len) {
  return {.type = FrameType::Data, .flags = flags, .stream_id = id, .length = len};
}

class YamuxSession : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseManualClock();
    config_.keep_alive = false;
    config_.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(diag_mu_);
      diag_.emplace_back(line);
    };
  }

  void Start() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    asio::local::stream_protocol::socket s(loops_.session_io);
    s.assign(asio::local::stream_protocol(), fds[0]);
    session_ = std::make_unique<Session>(MakeUnixStream(std::move(s)), config_);
    peer_ = std::make_unique<FakePeer>(fds[1]);
  }

  // Returns once the session has handled everything sent before: its loops
  // have started and its timers are set.
  void Sync() {
    peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 0xabcd});
    auto f = peer_->Recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h, (Header{.type = FrameType::Ping, .flags = kACK, .length = 0xabcd}));
  }

  void TearDown() override {
    if (session_) session_->Close();
    session_.reset();
    loops_.Stop();
  }

  StreamPtr Open() {
    auto r = loops_.Run([&]() { return session_->Open(); });
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r.value()) : nullptr;
  }
  StreamPtr Accept() {
    auto r = loops_.Run([&]() { return session_->Accept(); });
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r.value()) : nullptr;
  }
  std::string ReadSome(Stream& s, size_t max, error_code& ec) {
    std::string buf(max, '\0');
    size_t n = loops_.Run([&]() { return s.ReadSome(asio::buffer(buf), ec); });
    buf.resize(n);
    return buf;
  }
  error_code Write(Stream& s, const std::string& data) {
    error_code ec;
    loops_.Run([&]() { return s.Write(asio::buffer(data), ec); });
    return ec;
  }
  error_code ShutdownWrite(Stream& s) {
    error_code ec;
    loops_.Run([&]() { return s.ShutdownWrite(ec); });
    return ec;
  }
  void WaitClosed() {
    loops_.Run([&]() { return session_->Wait(); });
    EXPECT_TRUE(session_->IsClosed());
  }
  bool Logged(std::string_view part) {
    std::lock_guard lock(diag_mu_);
    for (const auto& l : diag_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  Config config_;
  test::Loops loops_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<FakePeer> peer_;
  std::mutex diag_mu_;
  std::vector<std::string> diag_;
};

TEST_F(YamuxSession, OpenSendsSynOnWindowUpdateWithOddIds) {
  Start();
  auto a = Open();
  auto b = Open();
  auto f1 = peer_->Recv();
  auto f2 = peer_->Recv();
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->h, WU(kSYN, 1));
  EXPECT_EQ(f2->h, WU(kSYN, 3));

  // Data carries no flag once the SYN went out; the peer's ACK and data
  // arrive on the stream.
  EXPECT_FALSE(Write(*a, "hello"));
  auto d = peer_->Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h, DataHdr(0, 1, 5));
  EXPECT_EQ(d->body, "hello");
  peer_->Send(DataHdr(kACK, 1, 3), "abc");
  error_code ec;
  EXPECT_EQ(ReadSome(*a, 100, ec), "abc");
  EXPECT_FALSE(ec);
}

TEST_F(YamuxSession, AcceptAcksOnWindowUpdateAndDeliversEarlyData) {
  Start();
  peer_->Send(WU(kSYN, 2));
  peer_->Send(DataHdr(0, 2, 4), "ping");
  auto s = Accept();
  ASSERT_TRUE(s);
  auto ack = peer_->Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h, WU(kACK, 2));
  error_code ec;
  EXPECT_EQ(ReadSome(*s, 100, ec), "ping");
  // The ACK went out once: the reply carries no flag.
  EXPECT_FALSE(Write(*s, "pong"));
  auto d = peer_->Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h, DataHdr(0, 2, 4));
}

TEST_F(YamuxSession, SendsNoMoreThanThePeersWindow) {
  Start();
  std::shared_ptr<Stream> s = Open();
  ASSERT_TRUE(peer_->Recv());  // SYN
  // The write runs on the session's side while the test plays the peer. It
  // owns what it touches: it may finish after this test body has returned.
  auto data = std::make_shared<const std::string>(300 * 1024, 'x');
  auto written = std::make_shared<std::promise<error_code>>();
  auto write_done = written->get_future();
  asio::co_spawn(
      loops_.session_io,
      [s, data, written]() -> awaitable<void> {
        error_code ec;
        co_await s->Write(asio::buffer(*data), ec);
        written->set_value(ec);
      },
      asio::detached);

  size_t got = 0;
  while (got < kInitialWindow) {
    auto f = peer_->Recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h.type, FrameType::Data);
    got += f->body.size();
    ASSERT_LE(got, kInitialWindow);
  }
  // The window is used up: a ping is answered before any further data.
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 42});
  auto pong = peer_->Recv();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->h, (Header{.type = FrameType::Ping, .flags = kACK, .length = 42}));

  peer_->Send(WU(kACK, 1, 64 * 1024));
  while (got < data->size()) {
    auto f = peer_->Recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h.type, FrameType::Data);
    got += f->body.size();
  }
  EXPECT_EQ(got, data->size());
  ASSERT_EQ(write_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(write_done.get());
}

TEST_F(YamuxSession, ReceiveWindowUpdatedAfterHalfIsReadAndOverrunEndsSession) {
  Start();
  peer_->Send(WU(kSYN, 2));
  auto s = Accept();
  ASSERT_TRUE(s);
  ASSERT_EQ(peer_->Recv()->h, WU(kACK, 2));

  const std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 4; ++i) peer_->Send(DataHdr(0, 2, chunk.size()), chunk);
  // Reading less than half the window sends nothing; reaching half sends
  // the consumed amount back.
  error_code ec;
  size_t read = 0;
  while (read < 128 * 1024) read += ReadSome(*s, 32 * 1024, ec).size();
  ASSERT_FALSE(ec);
  auto wu = peer_->Recv();
  ASSERT_TRUE(wu);
  EXPECT_EQ(wu->h, WU(0, 2, 128 * 1024));

  // The window is 128 KiB again: one byte more is an overrun.
  peer_->Send(DataHdr(0, 2, chunk.size()), chunk);
  peer_->Send(DataHdr(0, 2, chunk.size()), chunk);
  peer_->Send(DataHdr(0, 2, 1), "z");
  auto away = peer_->Recv();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->h, (Header{.type = FrameType::GoAway, .length = 1}));
  WaitClosed();
  EXPECT_TRUE(Logged("[ERR] yamux: receive window exceeded"));
  // Buffered data stays readable, then the stream reports the shutdown.
  read = 0;
  while (!ec) read += ReadSome(*s, 64 * 1024, ec).size();
  EXPECT_EQ(read, 256 * 1024);
  EXPECT_EQ(ec, MakeError(Errc::session_shutdown));
}

TEST_F(YamuxSession, BacklogOverflowIsResetAtOnce) {
  config_.accept_backlog = 2;
  Start();
  for (uint32_t id : {2, 4, 6}) peer_->Send(WU(kSYN, id));
  auto rst = peer_->Recv();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->h, WU(kRST, 6));
  EXPECT_TRUE(Logged("backlog exceeded"));
  auto a = Accept();
  auto b = Accept();
  EXPECT_EQ(peer_->Recv()->h, WU(kACK, 2));
  EXPECT_EQ(peer_->Recv()->h, WU(kACK, 4));
  // Room again once accepted.
  peer_->Send(WU(kSYN, 8));
  EXPECT_TRUE(Accept());
  EXPECT_EQ(peer_->Recv()->h, WU(kACK, 8));
}

TEST_F(YamuxSession, HalfCloseSendsOneFinAndCloseAfterwardsNothing) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());  // SYN
  peer_->Send(WU(kACK, 1));
  EXPECT_FALSE(ShutdownWrite(*s));
  EXPECT_EQ(peer_->Recv()->h, WU(kFIN, 1));
  EXPECT_FALSE(ShutdownWrite(*s));                  // no second FIN
  EXPECT_EQ(Write(*s, "late"), MakeError(Errc::stream_closed));
  // Reads go on until the peer's FIN.
  peer_->Send(DataHdr(kFIN, 1, 5), "reply");
  error_code ec;
  EXPECT_EQ(ReadSome(*s, 100, ec), "reply");
  EXPECT_EQ(ReadSome(*s, 100, ec), "");
  EXPECT_EQ(ec, asio::error::eof);
  s->Close();
  s.reset();
  // Both sides are closed: the next frame is the answer to a ping, not a
  // FIN or RST.
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 1});
  EXPECT_EQ(peer_->Recv()->h.type, FrameType::Ping);
}

TEST_F(YamuxSession, CloseSendsFinOrResetWhenUnreadDataIsDropped) {
  Start();
  peer_->Send(WU(kSYN, 2));
  peer_->Send(WU(kSYN, 4));
  auto clean = Accept();
  auto unread = Accept();
  EXPECT_EQ(peer_->Recv()->h, WU(kACK, 2));
  EXPECT_EQ(peer_->Recv()->h, WU(kACK, 4));
  peer_->Send(DataHdr(0, 4, 3), "abc");
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 5});
  EXPECT_EQ(peer_->Recv()->h.type, FrameType::Ping);  // the data has arrived

  clean->Close();
  EXPECT_EQ(peer_->Recv()->h, WU(kFIN, 2));
  unread->Close();
  EXPECT_EQ(peer_->Recv()->h, WU(kRST, 4));
  // Data that comes after the close is dropped and answered with a reset.
  peer_->Send(DataHdr(0, 2, 3), "xyz");
  EXPECT_EQ(peer_->Recv()->h, WU(kRST, 2));
}

TEST_F(YamuxSession, PeerResetFailsReadsAndWrites) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());
  peer_->Send(WU(kRST, 1));
  error_code ec;
  ReadSome(*s, 10, ec);
  EXPECT_EQ(ec, MakeError(Errc::connection_reset));
  EXPECT_EQ(Write(*s, "x"), MakeError(Errc::connection_reset));
  // Frames for the forgotten stream are only warned about.
  peer_->Send(WU(0, 1, 10));
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 5});
  EXPECT_EQ(peer_->Recv()->h.type, FrameType::Ping);
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_TRUE(Logged("frame for missing stream"));
}

TEST_F(YamuxSession, PingRoundTrip) {
  Start();
  std::optional<Result<Clock::duration>> rtt;
  asio::co_spawn(
      loops_.test_io, [&]() -> awaitable<void> { rtt.emplace(co_await session_->Ping()); }, asio::detached);
  std::thread peer([&] {
    auto f = peer_->Recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->h.type, FrameType::Ping);
    EXPECT_EQ(f->h.flags, kSYN);
    peer_->Send({.type = FrameType::Ping, .flags = kACK, .length = f->h.length});
  });
  loops_.test_io.restart();
  loops_.test_io.run_for(10s);
  peer.join();
  ASSERT_TRUE(rtt);
  EXPECT_TRUE(rtt->ok());
}

TEST_F(YamuxSession, UnansweredKeepAliveEndsSession) {
  config_.keep_alive = true;
  Start();
  Sync();
  testing::AdvanceClock(30s);
  auto f = peer_->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.type, FrameType::Ping);
  Sync();  // the session now waits for the answer
  EXPECT_FALSE(session_->IsClosed());
  testing::AdvanceClock(10s);
  WaitClosed();
  EXPECT_TRUE(Logged("[ERR] yamux: keepalive failed: i/o deadline reached"));
  auto accepted = loops_.Run([&]() { return session_->Accept(); });
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().message(), "keepalive timeout");
}

TEST_F(YamuxSession, AnsweredKeepAliveKeepsSession) {
  config_.keep_alive = true;
  Start();
  Sync();
  for (int i = 0; i < 3; ++i) {
    testing::AdvanceClock(30s);
    auto f = peer_->Recv();
    ASSERT_TRUE(f);
    peer_->Send({.type = FrameType::Ping, .flags = kACK, .length = f->h.length});
    // The answer is in once our ping to the session comes back after it.
    peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 99});
    ASSERT_EQ(peer_->Recv()->h.length, 99u);
  }
  testing::AdvanceClock(9s);
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 100});
  ASSERT_EQ(peer_->Recv()->h.length, 100u);
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(YamuxSession, UnacknowledgedOpenEndsSessionAfterOpenTimeout) {
  Start();
  auto acked = Open();
  auto unacked = Open();
  ASSERT_TRUE(peer_->Recv());
  ASSERT_TRUE(peer_->Recv());
  peer_->Send(WU(kACK, 1));
  testing::AdvanceClock(74s);
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 1});
  ASSERT_EQ(peer_->Recv()->h.type, FrameType::Ping);
  EXPECT_FALSE(session_->IsClosed());
  testing::AdvanceClock(1s);
  WaitClosed();
  EXPECT_TRUE(Logged("aborted stream open"));
  EXPECT_TRUE(peer_->ClosedByOtherSide());
}

TEST_F(YamuxSession, HalfClosedStreamIsResetAfterCloseTimeout) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());
  peer_->Send(WU(kACK, 1));
  EXPECT_FALSE(ShutdownWrite(*s));
  EXPECT_EQ(peer_->Recv()->h, WU(kFIN, 1));
  testing::AdvanceClock(5min);
  EXPECT_EQ(peer_->Recv()->h, WU(kRST, 1));
  error_code ec;
  ReadSome(*s, 10, ec);
  EXPECT_EQ(ec, MakeError(Errc::connection_reset));
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(YamuxSession, OpenWaitsWhileBacklogOfOurStreamsIsUnacknowledged) {
  config_.accept_backlog = 2;
  Start();
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(peer_->Recv());
  ASSERT_TRUE(peer_->Recv());
  std::optional<Result<StreamPtr>> third;
  asio::co_spawn(
      loops_.test_io, [&]() -> awaitable<void> { third.emplace(co_await session_->Open()); }, asio::detached);
  loops_.test_io.restart();
  loops_.test_io.run_for(50ms);
  EXPECT_FALSE(third);
  peer_->Send(WU(kACK, 3));
  loops_.test_io.restart();
  loops_.test_io.run_for(10s);
  ASSERT_TRUE(third && third->ok());
  EXPECT_EQ(peer_->Recv()->h, WU(kSYN, 5));
}

TEST_F(YamuxSession, WriteThatCannotBeSentTimesOut) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());
  // A huge window, and a peer that stops reading: the socket fills up.
  peer_->Send(WU(kACK, 1, 0x7fffffff));
  peer_->Send({.type = FrameType::Ping, .flags = kSYN, .length = 1});
  ASSERT_EQ(peer_->Recv()->h.type, FrameType::Ping);
  const std::string data(64 << 20, 'w');
  error_code ec;
  // ec is the session's to write until the write completes; done is set on
  // this thread once it has.
  bool done = false;
  asio::co_spawn(
      loops_.test_io,
      [&]() -> awaitable<void> {
        co_await s->Write(asio::buffer(data), ec);
        done = true;
      },
      asio::detached);
  loops_.test_io.restart();
  loops_.test_io.run_for(200ms);
  EXPECT_FALSE(done);
  // On a busy machine the write may start waiting only later: move the
  // clock on in steps until it gives up.
  for (int i = 0; i < 50 && !done; ++i) {
    testing::AdvanceClock(10s);
    loops_.test_io.restart();
    loops_.test_io.run_for(200ms);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(ec, MakeError(Errc::write_timeout));
}

TEST_F(YamuxSession, GoAwayBehindAStuckWriteStillClosesTheConnection) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());
  peer_->Send(WU(kACK, 1, 0x7fffffff));
  Sync();
  // The peer stops reading: a large write fills the socket and the send
  // loop waits in it.
  const std::string data(64 << 20, 'w');
  error_code ec;
  asio::co_spawn(
      loops_.test_io, [&]() -> awaitable<void> { co_await s->Write(asio::buffer(data), ec); }, asio::detached);
  loops_.test_io.restart();
  loops_.test_io.run_for(200ms);
  // A protocol error: the session ends with a go-away frame that cannot go
  // out. The connection is closed once the write time-out has passed.
  peer_->Send(WU(kSYN, 2));
  peer_->Send(WU(kSYN, 2));
  bool hung_up = false;
  for (int i = 0; i < 50 && !hung_up; ++i) {
    testing::AdvanceClock(5s);
    loops_.test_io.restart();
    loops_.test_io.poll();
    std::this_thread::sleep_for(50ms);
    pollfd pfd{peer_->fd(), POLLRDHUP, 0};
    hung_up = ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP));
  }
  EXPECT_TRUE(hung_up);
  EXPECT_TRUE(session_->IsClosed());
}

struct ProtocolErrorCase {
  const char* name;
  std::string bytes;  // sent after stream 2 was opened by the peer
  bool go_away;
  const char* diag;
};

std::string Raw(const Header& h, const std::string& body = {}) {
  auto raw = EncodeHeader(h);
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size()) + body;
}

class YamuxProtocolError : public YamuxSession, public ::testing::WithParamInterface<ProtocolErrorCase> {};

TEST_P(YamuxProtocolError, EndsSession) {
  Start();
  peer_->Send(WU(kSYN, 2));
  peer_->SendRaw(GetParam().bytes);
  bool saw_go_away = false;
  while (auto f = peer_->Recv()) {
    if (f->h.type == FrameType::GoAway && f->h.length == 1) saw_go_away = true;
  }
  EXPECT_EQ(saw_go_away, GetParam().go_away);
  WaitClosed();
  EXPECT_TRUE(Logged(GetParam().diag));
  auto open = loops_.Run([&]() { return session_->Open(); });
  EXPECT_FALSE(open.ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamuxProtocolError,
    ::testing::Values(
        ProtocolErrorCase{"BadVersion", std::string("\x01\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00", 12), false,
                          "invalid protocol version: 1"},
        ProtocolErrorCase{"UnknownType", std::string("\x00\x07\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00", 12), false,
                          "invalid msg type: 7"},
        ProtocolErrorCase{"OversizedData", Raw(DataHdr(0, 2, kInitialWindow + 1)), true, "receive window exceeded"},
        ProtocolErrorCase{"FinTwice", Raw(WU(kFIN, 2)) + Raw(WU(kFIN, 2)), true, "unexpected FIN flag"},
        ProtocolErrorCase{"DuplicateSyn", Raw(WU(kSYN, 2)), true, "duplicate stream declared"},
        ProtocolErrorCase{"ProtocolErrorGoAway", Raw({.type = FrameType::GoAway, .length = 1}), false,
                          "received protocol error go away"}),
    [](const auto& info) { return info.param.name; });

TEST_F(YamuxSession, NormalGoAwayRefusesNewOpensOnly) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());
  peer_->Send({.type = FrameType::GoAway, .length = 0});
  peer_->Send(DataHdr(kACK, 1, 2), "ok");
  error_code ec;
  EXPECT_EQ(ReadSome(*s, 10, ec), "ok");
  auto r = loops_.Run([&]() { return session_->Open(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote end is not accepting connections");
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(YamuxSession, PeerClosingConnectionEndsWaitAndFailsPendingCalls) {
  Start();
  auto s = Open();
  ASSERT_TRUE(peer_->Recv());
  std::optional<Result<StreamPtr>> accepted;
  error_code read_ec;
  asio::co_spawn(
      loops_.test_io, [&]() -> awaitable<void> { accepted.emplace(co_await session_->Accept()); }, asio::detached);
  asio::co_spawn(
      loops_.test_io,
      [&]() -> awaitable<void> {
        char b[4];
        co_await s->ReadSome(asio::buffer(b), read_ec);
      },
      asio::detached);
  loops_.test_io.restart();
  loops_.test_io.run_for(50ms);
  peer_.reset();  // closes the socket
  WaitClosed();
  loops_.test_io.restart();
  loops_.test_io.run_for(10s);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->ok());
  EXPECT_EQ(read_ec, MakeError(Errc::session_shutdown));
  EXPECT_FALSE(Logged("[ERR]"));  // an orderly end of the connection
}

}  // namespace
}  // namespace kestro::yamux
