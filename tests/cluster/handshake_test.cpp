// The connect handshake against a scripted peer on the other end of a
// socket pair: the exact request, the answers that refuse, the answers that
// cannot be read, and the bytes that follow a 101 answer.
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>

#include "cluster/handshake.h"
#include "platform/asio/socket_stream.h"
#include "support/support.h"

namespace kestro::cluster {
namespace {

using asio::local::stream_protocol;

// The test compares this text as a whole, so a new field, another field order or a different blank
// in the request makes it fail.
constexpr std::string_view kRequest =
    "POST /internal/node/connect HTTP/1.1\r\n"
    "Host: control\r\n"
    "User-Agent: kestro-proxy\r\n"
    "Content-Length: 0\r\n"
    "X-Kestro-Node: node-1\r\n"
    "X-Kestro-Role: proxy\r\n"
    "\r\n";

class Handshake : public ::testing::Test {
 protected:
  // The peer's socket lives on io_, which the test never runs, so the tests use it with blocking
  // calls only. Our end belongs to the loop's context, where the handshake runs meanwhile.
  Handshake() : theirs_(io_) {
    stream_protocol::socket ours(loop_.ctx());
    asio::local::connect_pair(ours, theirs_);
    conn_ = MakeUnixStream(std::move(ours));
    // Kept before conn_ is moved away, so that a test can tell by pointer whether the handshake
    // gave back this very stream or one wrapped around it.
    raw_ = conn_.get();
  }

  // Starts the handshake on the loop; Result() waits for it.
  void Start(Clock::time_point deadline = Clock::time_point::max()) {
    // The future tells only that the coroutine has ended; what the handshake gave goes into
    // result_. conn_ is moved out on the way, so a test calls this once.
    done_ = asio::co_spawn(
        loop_.ctx(),
        [this, deadline]() -> awaitable<void> {
          result_.emplace(co_await connectHandshake(std::move(conn_), "node-1", "proxy", deadline));
        },
        asio::use_future);
  }
  Result<StreamPtr>& Outcome() {
    // Blocks until the coroutine has ended and rethrows what it threw, so result_ is set when it
    // is read. A std::future can be asked once, which is why the tests keep the reference instead
    // of calling again.
    done_.get();
    return *result_;
  }

  // Reads the request the handshake wrote.
  std::string ReadRequest() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so nothing after the blank line is taken. A closed connection makes
      // this read throw instead of looping for ever.
      asio::read(theirs_, asio::buffer(&c, 1));
      got.push_back(c);
    }
    return got;
  }
  void Send(std::string_view bytes) { asio::write(theirs_, asio::buffer(bytes)); }

  // Reads n bytes from a stream the handshake gave, on the loop.
  std::string ReadFrom(Stream& s, size_t n) {
    return loop_.Run([&]() -> awaitable<std::string> {
      std::string out;
      char buf[3];  // small reads: the read-ahead is handed out in pieces
      while (out.size() < n) {
        error_code ec;
        // Asks for no more than is still wanted: for n = 4 a full read of 3 is followed by one of
        // 1. After an error the text stays short and the caller's comparison fails.
        size_t got = co_await s.ReadSome(asio::buffer(buf, std::min(sizeof buf, n - out.size())), ec);
        if (ec) break;
        out.append(buf, got);
      }
      co_return out;
    }());
  }

  // Members are destroyed in reverse order, so the streams in result_ and conn_ go before the loop
  // they belong to.
  testing::Loop loop_;
  asio::io_context io_;
  stream_protocol::socket theirs_;
  StreamPtr conn_;
  Stream* raw_ = nullptr;
  std::optional<Result<StreamPtr>> result_;
  std::future<void> done_;
};

TEST_F(Handshake, WritesTheConnectRequestAndUsesTheBareConnectionAfter101) {
  Start();
  EXPECT_EQ(ReadRequest(), kRequest);
  Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: yamux\r\n\r\n");
  auto& r = Outcome();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Nothing followed the head: no wrapper.
  EXPECT_EQ(r.value().get(), raw_);
  // Sent only after the handshake has ended; sent earlier, these bytes could be read together with
  // the head and would call for a wrapper.
  Send("abc");
  EXPECT_EQ(ReadFrom(*r.value(), 3), "abc");
}

TEST_F(Handshake, BytesAfterThe101HeadComeFirstAndOnlyOnce) {
  Start();
  ReadRequest();
  Send("HTTP/1.1 101 Switching Protocols\r\n\r\nframe-1|frame-2|");
  auto& r = Outcome();
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto* wrapped = dynamic_cast<bufferedConn*>(r.value().get());
  ASSERT_NE(wrapped, nullptr);
  // Each "frame-N|" is 8 bytes, so the two sent with the head make 16.
  EXPECT_EQ(wrapped->pending(), 16u);
  Send("frame-3|");
  // 16 bytes come from the read-ahead and 8 from the socket, in that order.
  EXPECT_EQ(ReadFrom(*wrapped, 24), "frame-1|frame-2|frame-3|");
  EXPECT_EQ(wrapped->pending(), 0u);
  // Writes go straight to the connection.
  loop_.Run([&]() -> awaitable<void> {
    error_code ec;
    co_await wrapped->Write(asio::buffer("up", 2), ec);
    EXPECT_FALSE(ec);
  }());
  char got[2];
  asio::read(theirs_, asio::buffer(got));
  EXPECT_EQ(std::string(got, 2), "up");
}

TEST_F(Handshake, HeadLongerThanTheReadBuffer) {
  Start();
  ReadRequest();
  // Besides the padding there are 34 + 11 + 4 bytes of head and 4 of tail: if each read fills the
  // buffer, a fourth one brings the last 53 bytes, end of head and tail together.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(3 * kHandshakeReadBuffer, 'p') +
                     "\r\n\r\n";
  Send(head + "tail");
  auto& r = Outcome();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_NE(dynamic_cast<bufferedConn*>(r.value().get()), nullptr);
  EXPECT_EQ(ReadFrom(*r.value(), 4), "tail");
}

struct Refusal {
  std::string answer;
  std::string error;
  // Found by gtest through argument-dependent lookup, so a failing case is named by its answer
  // with the line breaks escaped.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << ::testing::PrintToString(r.answer); }
};

class Refused : public Handshake, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, GivesTheStatusOrTheReadError) {
  Start();
  ReadRequest();
  Send(GetParam().answer);
  // Ends the peer's sending side, so an answer that is empty or stops inside the status line is
  // seen as an end of input. With no deadline set, the handshake would otherwise wait for the
  // rest.
  theirs_.shutdown(asio::socket_base::shutdown_send);
  auto& r = Outcome();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Refused,
    ::testing::Values(Refusal{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "connect refused: 200 OK"},
                      Refusal{"HTTP/1.1 403 Go Away Now\r\n\r\n", "connect refused: 403 Go Away Now"},
                      Refusal{"HTTP/1.0 503 Service Unavailable\r\n\r\n", "connect refused: 503 Service Unavailable"},
                      Refusal{"HTTP/1.1 204\r\n\r\n", "connect refused: 204"},
                      Refusal{"", "EOF"},
                      Refusal{"HTTP/1.1 101 Switching", "unexpected EOF"},
                      Refusal{"garbage\r\n\r\n", "malformed HTTP response \"garbage\""}));

TEST_F(Handshake, DeadlineEndsAnUnansweredExchange) {
  // The peer takes the request and then stays silent, so the wait for the answer is what runs into
  // the 50 ms.
  Start(Clock::now() + std::chrono::milliseconds(50));
  ReadRequest();
  auto& r = Outcome();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connect handshake: i/o timeout");
}

// Each CR or LF turns into one blank and the ends are trimmed: " a\r\nb \t" becomes "a  b" with
// two blanks inside. An empty value still gives its field line.
TEST(ConnectRequest, ValuesLoseLineBreaksAndSurroundingBlanks) {
  struct Case {
    std::string node;
    std::string sent;
  } cases[] = {
      {"node-1", "X-Kestro-Node: node-1\r\n"},
      {" a\r\nb \t", "X-Kestro-Node: a  b\r\n"},
      {"x\ny\rz", "X-Kestro-Node: x y z\r\n"},
      {"", "X-Kestro-Node: \r\n"},
  };
  for (const auto& c : cases) {
    std::string req = connectRequest(c.node, "proxy");
    // The leading line break makes the field start a line, and the one at the end of c.sent shows
    // that nothing follows the value.
    EXPECT_NE(req.find("\r\n" + c.sent), std::string::npos) << req;
    EXPECT_EQ(req.find("Upgrade"), std::string::npos);
    EXPECT_EQ(req.find("Connection"), std::string::npos);
  }
}

TEST(StatusText, IsWhatFollowsTheVersion) {
  EXPECT_EQ(statusText("HTTP/1.1 403 Forbidden\r\nA: b\r\n\r\n"), "403 Forbidden");
  // Several blanks after the version are skipped, and a bare LF ends the line too.
  EXPECT_EQ(statusText("HTTP/1.1  200 OK\n\n"), "200 OK");
  EXPECT_EQ(statusText("HTTP/1.1 204\r\n\r\n"), "204");
}

}  // namespace
}  // namespace kestro::cluster
