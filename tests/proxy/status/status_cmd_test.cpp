// The status and route list commands against a real status socket, and
// against stand-ins that answer what a daemon should not.
#include "cmd/proxy/status_cmd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/http/server.h"
#include "proxy/api/codec.h"
#include "proxy/status/status.h"
#include "status_test.h"

namespace kestro::cmd {
namespace {

using status::test::Conf;
using status::test::R;
using status::test::Table;
using testing::TempDir;

// The commands are run in-process against a Unix socket in a temporary directory, and their
// printed text or error message is compared in full. StatusCommands puts a real proxy behind the
// socket and changes its state between calls, while OddDaemon serves whatever a test's function
// answers, including errors and stalls. Between them, StatusCommandErrors covers sockets that are
// missing or dead. Capture turns the FILE the commands write to into a string; the fixtures' loop
// serves while the test thread waits in the command.
struct Output {
  Error err;
  std::string out;
};

// Runs an action with its output caught in memory.
Output Capture(const std::function<Error(std::FILE*)>& action) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  Output o;
  o.err = action(f);
  // The buffer and its size are only settled once the stream is flushed or closed, so closing
  // comes before the read. The buffer then belongs to the caller and needs free.
  std::fclose(f);
  o.out.assign(buf, size);
  std::free(buf);
  return o;
}

// Draws one horizontal table line with a and b dashes around the middle piece. The box character
// takes several bytes in UTF-8, so it is appended as a string a times; the counts are cells, not
// bytes.
std::string Rule(std::string_view left, std::string_view mid, std::string_view right, size_t a, size_t b) {
  std::string s(left);
  for (size_t i = 0; i < a; ++i) s += "─";
  s += mid;
  for (size_t i = 0; i < b; ++i) s += "─";
  s += right;
  return s + "\n";
}

class StatusCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = proxy::Proxy::New(Conf(tmp_ / "data"));
    auto c = status::ServeStatusSocket(loop_.ctx(), sock_, proxy_);
    ASSERT_TRUE(c) << c.error().message();
    close_ = std::move(c.value());
  }
  // This also runs when SetUp stopped at its ASSERT, and close_ is then still empty.
  void TearDown() override {
    if (close_) close_();
  }
  Output Status(bool json, bool styled = false) {
    return Capture([&](std::FILE* f) { return execStatusAt(sock_, json, f, styled); });
  }
  Output Routes(bool json, bool styled = false) {
    return Capture([&](std::FILE* f) { return execRouteListAt(sock_, json, f, styled); });
  }

  // Members are destroyed in reverse order, so the loop goes first, while the proxy and the
  // directory it serves from still exist.
  TempDir tmp_;
  std::string sock_ = tmp_ / "proxy.sock";
  std::shared_ptr<proxy::Proxy> proxy_;
  std::function<void()> close_;
  testing::Loop loop_;
};

TEST_F(StatusCommands, StatusView) {
  Output o = Status(false);
  ASSERT_FALSE(o.err) << o.err.message();
  // Before any table or link the view shows seq 0, no routes and a cluster that is not connected.
  EXPECT_EQ(o.out,
            "PROXY edge-1\n"
            "  version  dev\n"
            "  control  http://127.0.0.1:9000\n"
            "  cluster  unix:/run/kestro/control/cluster.sock (NOT CONNECTED)\n"
            "  serving  0 routes (table seq 0), 0 certificates cached\n");

  // The targets are never contacted; only the number of routes and the seq matter to this view.
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(17, {R("a.example.com", "127.0.0.1:3000"), R("b.example.com", "x:1"),
                                              R("c.example.com", "y:2")})));
  // Having a sink is enough to turn the cluster line to connected.
  proxy_->setSink(std::make_shared<status::test::idleSink>());
  o = Status(false);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out,
            "PROXY edge-1\n"
            "  version  dev\n"
            "  control  http://127.0.0.1:9000\n"
            "  cluster  unix:/run/kestro/control/cluster.sock (connected)\n"
            "  serving  3 routes (table seq 17), 0 certificates cached\n");

  // Styled, the title is bold and the text otherwise the same.
  Output styled = Status(false, true);
  // Only the first line is wrapped in the bold and reset codes. The expected text is that line
  // plus everything after the first newline of the plain output.
  EXPECT_EQ(styled.out, "\x1b[1mPROXY edge-1\x1b[0m\n" + o.out.substr(o.out.find('\n') + 1));
}

TEST_F(StatusCommands, RoutesViewWithoutRoutes) {
  Output o = Routes(false);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out, "ROUTES (0), table seq 0\n  no routes cached; has this proxy ever reached control?\n");
  // An empty list is no routes either.
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(5, {})));
  // The seq still follows the applied table, here 5, although the message for no routes stays the
  // same.
  EXPECT_EQ(Routes(false).out, "ROUTES (0), table seq 5\n  no routes cached; has this proxy ever reached control?\n");
}

TEST_F(StatusCommands, RoutesViewKeepsTheDaemonsOrderAndWidensForLongCells) {
  const std::string longHost = "a-much-longer-host-name.example.com";  // 35 cells
  // The hosts are out of alphabetical order and one route appears twice, so sorting or dropping
  // duplicates would show.
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(9, {R("zeta.example.com", "127.0.0.1:3001"),
                                             R(longHost, "10.0.0.7:8080"),
                                             R("zeta.example.com", "127.0.0.1:3001")})));
  Output o = Routes(false);
  ASSERT_FALSE(o.err) << o.err.message();
  // Columns: 35 + 2 and 14 + 2 cells wide.
  EXPECT_EQ(o.out, "ROUTES (3), table seq 9\n" + Rule("┌", "┬", "┐", 37, 16) +
                       "│ HOST" + std::string(31, ' ') + " │ TARGET" + std::string(8, ' ') + " │\n" +
                       Rule("├", "┼", "┤", 37, 16) +
                       "│ zeta.example.com" + std::string(19, ' ') + " │ 127.0.0.1:3001 │\n" +
                       "│ " + longHost + " │ 10.0.0.7:8080  │\n" +
                       "│ zeta.example.com" + std::string(19, ' ') + " │ 127.0.0.1:3001 │\n" +
                       Rule("└", "┴", "┘", 37, 16));
}

TEST_F(StatusCommands, JSONIsTheSocketBodyByteForByte) {
  // The host holds angle brackets, which the encoder escapes; decoding and re-encoding differently
  // on the way would change the bytes.
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(3, {api::Route{"a<b>.example.com", "127.0.0.1:3000", "app", true, {"bob"}}})));
  // Styling must leave JSON output alone, so both settings expect the same bytes.
  for (bool styled : {false, true}) {
    Output s = Status(true, styled);
    ASSERT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.out, api::EncodeStatus(status::Status(*proxy_)) + "\n");
    EXPECT_EQ(s.out, getSocket(sock_, "/v1/status").value());
    Output r = Routes(true, styled);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, api::EncodeTable(*proxy_->Routes()) + "\n");
  }
}

TEST_F(StatusCommands, AFailedWriteOfTheRawBodyIsTheError) {
  // A stream opened for reading makes the write fail with a bad descriptor. The message names
  // /dev/stdout whatever file was passed in.
  std::FILE* ro = std::fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  Error err = execStatusAt(sock_, true, ro, false);
  std::fclose(ro);
  EXPECT_EQ(err.message(), "write /dev/stdout: bad file descriptor");
}

TEST(StatusCommandErrors, NotRunning) {
  TempDir tmp;
  std::string missing = tmp / "proxy.sock";
  std::string want = "kestro-proxy does not appear to be running on this host (no socket at " + missing + ")";
  EXPECT_EQ(execStatusAt(missing, false, stdout, false).message(), want);
  EXPECT_EQ(execRouteListAt(missing, true, stdout, false).message(), want);
  // A missing parent directory reads the same as a missing socket file.
  EXPECT_EQ(getSocket(tmp / "no/such/dir/proxy.sock", "/v1/status").error().message(),
            "kestro-proxy does not appear to be running on this host (no socket at " + tmp /
                "no/such/dir/proxy.sock)");
  // The commands always ask the fixed path, whatever the config flag says.
  if (std::filesystem::exists(std::string(kSocketPath))) GTEST_SKIP() << "a daemon socket exists on this host";
  std::string fixed =
      "kestro-proxy does not appear to be running on this host (no socket at /run/kestro/proxy/proxy.sock)";
  // The config file named here does not exist either, and the error is still the one about the
  // socket.
  EXPECT_EQ(execStatus(tmp / "other.yml", false).message(), fixed);
  EXPECT_EQ(execRouteList(tmp / "other.yml", true).message(), fixed);
}

TEST(StatusCommandErrors, StaleSocketIsRefused) {
  TempDir tmp;
  std::string path = tmp / "proxy.sock";
  // Binding creates the socket file, and closing the descriptor does not remove it. Connecting to
  // what is left is refused, which must read differently from a file that is not there.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short of the field, so the path stays
  // terminated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);  // the file stays, nobody listens
  EXPECT_EQ(execStatusAt(path, false, stdout, false).message(),
            "Get \"http://kestro-proxy/v1/status\": dial unix " + path + ": connect: connection refused");
  EXPECT_EQ(execRouteListAt(path, false, stdout, false).message(),
            "Get \"http://kestro-proxy/v1/routes\": dial unix " + path + ": connect: connection refused");
}

// A stand-in daemon on a Unix socket that answers as told.
class funcHandler final : public http::Handler {
 public:
  std::function<awaitable<void>(http::ResponseWriter&, http::Request&)> fn;
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override { co_await fn(w, r); }
};

class OddDaemon : public ::testing::Test {
 protected:
  // Has to be called before a command is run, as nothing listens until then. The function is
  // stored before the serving task starts, so no request can find it empty.
  void Serve(std::function<awaitable<void>(http::ResponseWriter&, http::Request&)> fn) {
    handler_.fn = std::move(fn);
    auto l = status::ListenSocket(loop_.ctx(), sock_);
    ASSERT_TRUE(l) << l.error().message();
    // The listener lives in the serving task: it goes with the loop.
    asio::co_spawn(loop_.ctx(), ServeOn(server_, std::move(l.value())), asio::detached);
  }
  // Taking the listener by value puts it in the coroutine's frame, where it stays valid across
  // suspensions. The server is only referred to and must outlive the loop.
  static awaitable<void> ServeOn(http::Server& server, ListenerPtr listener) {
    (void)co_await server.Serve(*listener);
  }
  // The body is taken by value so that it survives the suspended write. A write error is dropped,
  // since the client may already have gone.
  static awaitable<void> Answer(http::ResponseWriter& w, int code, std::string body) {
    w.WriteHeader(code);
    error_code ec;
    co_await w.Write(body, ec);
  }
  static awaitable<void> Sleep() {
    // Five minutes is far beyond the 200 ms limits used below, so the client's limit is what ends
    // the wait.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(5));
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  TempDir tmp_;
  std::string sock_ = tmp_ / "proxy.sock";
  // Order matters here: the server is built on the handler, and the loop comes last so that its
  // tasks are gone before either is destroyed.
  funcHandler handler_;
  http::Server server_{handler_};
  testing::Loop loop_;
};

TEST_F(OddDaemon, AnswerOtherThan200) {
  Serve([](http::ResponseWriter& w, http::Request&) { return Answer(w, 503, "draining\n"); });
  // The status is checked before the output mode, so even raw JSON output gives an error instead
  // of the body. The body is quoted with its newline.
  EXPECT_EQ(execStatusAt(sock_, true, stdout, false).message(), "the daemon answered 503 Service Unavailable: draining\n");
  EXPECT_EQ(execRouteListAt(sock_, false, stdout, false).message(),
            "the daemon answered 503 Service Unavailable: draining\n");
}

TEST_F(OddDaemon, BodyThatIsNotJSON) {
  Serve([](http::ResponseWriter& w, http::Request&) { return Answer(w, 200, "not json\n"); });
  // The n of "not json" starts the literal null, so the parser objects to the second letter, where
  // it wants a u.
  EXPECT_EQ(execStatusAt(sock_, false, stdout, false).message(), "invalid character 'o' in literal null (expecting 'u')");
  EXPECT_EQ(execRouteListAt(sock_, false, stdout, false).message(),
            "invalid character 'o' in literal null (expecting 'u')");
  // Raw, it is printed as it came.
  Output o = Capture([&](std::FILE* f) { return execStatusAt(sock_, true, f, false); });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, "not json\n");
}

TEST_F(OddDaemon, TimeLimitWhileAwaitingHeaders) {
  Serve([](http::ResponseWriter&, http::Request&) { return Sleep(); });
  // The handler never writes, so the limit runs out before any header arrives. This error carries
  // the request's method and URL, unlike the one for a stalled body.
  EXPECT_EQ(getSocket(sock_, "/v1/status", std::chrono::milliseconds(200)).error().message(),
            "Get \"http://kestro-proxy/v1/status\": context deadline exceeded "
            "(Client.Timeout exceeded while awaiting headers)");
}

TEST_F(OddDaemon, TimeLimitWhileReadingTheBody) {
  Serve([](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
    // A length of 100 is announced but only 7 bytes are sent, so the client keeps waiting for the
    // rest.
    w.header().Set("Content-Length", "100");
    w.WriteHeader(200);
    error_code ec;
    co_await w.Write(std::string_view("{\"proxy"), ec);
    // The flush pushes headers and first bytes out before the sleep. Without it they could stay
    // buffered and the limit would strike in the header phase instead.
    co_await w.Flush(ec);
    co_await Sleep();
  });
  EXPECT_EQ(getSocket(sock_, "/v1/routes", std::chrono::milliseconds(200)).error().message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

}  // namespace
}  // namespace kestro::cmd
