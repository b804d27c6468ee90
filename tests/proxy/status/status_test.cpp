// The status socket: its two answers byte for byte, the other methods and
// paths, the socket file and its directory, the closer, and a server that
// fails.
#include "proxy/status/status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/http/server.h"
#include "proxy/api/codec.h"
#include "status_test.h"

namespace kestro::status {
namespace {

using namespace test;
using testing::LogCapture;
using testing::TempDir;

// Real HTTP answers are fetched with curl through Ask and compared byte for byte, while files and
// modes are looked up directly on disk. The StatusSocket fixture serves a live proxy whose table,
// sink and version the tests change between requests. The later tests go beneath it: ListenSocket
// for directories, stale files and errors, serveListener with a listener that cannot accept, and
// Status for the certificate count. Serving happens on the loop while the test thread waits, so
// work posted by a closer needs an empty Run before its effects are checked.
mode_t Mode(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself and does not follow a link. A failure gives 0, which equals
  // none of the modes expected in these tests.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// False as well when nothing exists at the path.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sets the umask for a test and puts the old one back.
struct Umask {
  // The mask belongs to the whole process, so it must be put back even when an ASSERT leaves the
  // test early; the destructor sees to that.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

class StatusSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running but not TearDown, which is why that
    // checks close_ first.
    if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    proxy_ = proxy::Proxy::New(Conf(tmp_ / "data"));
    auto c = ServeStatusSocket(loop_.ctx(), sock_, proxy_);
    ASSERT_TRUE(c) << c.error().message();
    close_ = std::move(c.value());
  }
  void TearDown() override {
    if (close_) close_();
  }

  TempDir tmp_;
  // The two directories above the socket do not exist yet; serving has to create them.
  std::string sock_ = tmp_ / "run/kestro/proxy.sock";
  std::shared_ptr<proxy::Proxy> proxy_;
  std::function<void()> close_;
  testing::Loop loop_;  // last: stops before what it serves goes away
};

// Builds the expected answer around a body. The length counts the body's final newline, and there
// is no Date because Ask removes it.
std::string JSONAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(StatusSocket, InitialStateByteForByte) {
  EXPECT_EQ(Ask(sock_, "GET", "/v1/status"),
            JSONAnswer(R"({"proxy_id":"edge-1","version":"dev","control_url":"http://127.0.0.1:9000",)"
                       R"("cluster_url":"unix:/run/kestro/control/cluster.sock","connected":false,)"
                       R"("table_seq":0,"routes":0,"certs_cached":0})"
                       "\n"));
  // Before the first table, routes is null, not an empty list.
  EXPECT_EQ(Ask(sock_, "GET", "/v1/routes"), JSONAnswer("{\"seq\":0,\"routes\":null}\n"));
}

TEST_F(StatusSocket, FollowsTheTableTheLinkAndTheVersion) {
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(42, {{"b<&>.example.com", "127.0.0.1:3001", "", false, {}},
                                              {"a.example.com", "127.0.0.1:3000", "app", true, {"alice"}}})));
  proxy_->setSink(std::make_shared<idleSink>());
  proxy::SetVersion("1.4.0 (abc123, built 2026-01-02T03:04:05Z)");
  std::string status = Ask(sock_, "GET", "/v1/status");
  // The version is global to the process, so it is restored straight after the request, before
  // other tests can read it.
  proxy::SetVersion("dev");
  EXPECT_EQ(status, JSONAnswer(R"x({"proxy_id":"edge-1","version":"1.4.0 (abc123, built 2026-01-02T03:04:05Z)",)x"
                               R"("control_url":"http://127.0.0.1:9000",)"
                               R"("cluster_url":"unix:/run/kestro/control/cluster.sock","connected":true,)"
                               R"("table_seq":42,"routes":2,"certs_cached":0})"
                               "\n"));
  EXPECT_EQ(Ask(sock_, "GET", "/v1/routes"), JSONAnswer(api::EncodeTable(*proxy_->Routes()) + "\n"));
  // Comparing with EncodeTable alone would not notice missing escapes on both sides, so the
  // escaped form is looked for as well.
  EXPECT_NE(api::EncodeTable(*proxy_->Routes()).find("b\\u003c\\u0026\\u003e.example.com"), std::string::npos);

  // Connected follows the sink in both directions: dropping it turns the flag off again.
  proxy_->dropSink();
  EXPECT_FALSE(Status(*proxy_).Connected);
}

TEST_F(StatusSocket, OtherMethodsAndPaths) {
  // Nothing changes the proxy during this test, so one encoding serves every case.
  std::string statusBody = api::EncodeStatus(Status(*proxy_)) + "\n";
  const std::string k404 =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 19\r\n\r\n404 page not found\n";
  const std::string k405 =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\nMethod Not Allowed\n";
  struct Case {
    std::string method, target, want;
  };
  // HEAD must announce the length GET would send: {"seq":0,"routes":null} is 23 bytes and the
  // newline makes 24. Paths are matched exactly and with case, so /v1/Status and /v1/status/ are
  // unknown, and an unknown path gives 404 for POST too.
  const Case cases[] = {
      // HEAD: the GET answer's head, no body.
      {"HEAD", "/v1/status",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(statusBody.size()) +
           "\r\n\r\n"},
      {"HEAD", "/v1/routes", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"},
      // The query is ignored.
      {"GET", "/v1/status?verbose=1", JSONAnswer(statusBody)},
      {"POST", "/v1/status", k405},
      {"DELETE", "/v1/routes", k405},
      {"PUT", "/v1/routes", k405},
      {"GET", "/", k404},
      {"GET", "/v1/status/", k404},
      {"GET", "/v1/Status", k404},
      {"GET", "/v1/heartbeat", k404},
      {"POST", "/elsewhere", k404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(sock_, c.method, c.target), c.want) << c.method << " " << c.target;
  }
}

TEST_F(StatusSocket, SocketModeDirectoryAndCloser) {
  EXPECT_TRUE(IsSocket(sock_));
  EXPECT_EQ(Mode(sock_), 0600u);
  // Capturing starts before the close, as the point is that a deliberate stop logs nothing, unlike
  // a server that fails.
  LogCapture logs;
  close_();
  // TearDown calls the closer once more, so it has to bear repeated use.
  close_();  // a second use does nothing
  EXPECT_FALSE(std::filesystem::exists(sock_));
  // Nothing accepts any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock_.c_str(), sizeof sa.sun_path - 1);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  // Let the loop run what the closer posted.
  loop_.Run([]() -> awaitable<void> { co_return; }());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(ListenSocket, CreatesTheDirectoryAndReplacesAStaleFile) {
  // A fixed mask makes the directory modes independent of the host: 0777 without the bits of 022
  // is 0755.
  Umask um(022);
  TempDir tmp;
  testing::Loop loop;
  // A fresh directory tree gets 0755.
  std::string fresh = tmp / "a/b/proxy.sock";
  auto l = ListenSocket(loop.ctx(), fresh);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(Mode(tmp / "a"), 0755u);
  EXPECT_EQ(Mode(tmp / "a/b"), 0755u);
  EXPECT_EQ(Mode(fresh), 0600u);
  // An existing directory keeps its mode; a stale file at the path (a
  // socket nobody listens on, or anything else) is replaced.
  std::filesystem::create_directory(tmp / "kept");
  ::chmod((tmp / "kept").c_str(), 0750);
  std::string stale = tmp / "kept/proxy.sock";
  // The temporary stream closes at the end of the statement, so a regular file is in place before
  // the listener is made.
  std::ofstream(stale) << "left over";
  // The mode argument overrides the 0600 that the call without it gives.
  auto l2 = ListenSocket(loop.ctx(), stale, 0640);
  ASSERT_TRUE(l2) << l2.error().message();
  EXPECT_TRUE(IsSocket(stale));
  EXPECT_EQ(Mode(stale), 0640u);
  EXPECT_EQ(Mode(tmp / "kept"), 0750u);
  // A socket left by an earlier listener is replaced too.
  l2.value()->Close();
  // Closing the listener leaves its file behind. This is checked first, or the next call would not
  // be replacing anything.
  ASSERT_TRUE(IsSocket(stale));
  auto l3 = ListenSocket(loop.ctx(), stale);
  EXPECT_TRUE(l3) << l3.error().message();
}

TEST(ListenSocket, Errors) {
  TempDir tmp;
  testing::Loop loop;
  // A regular file used as a parent makes creating the directory fail before any socket is bound.
  std::ofstream(tmp / "file") << "x";
  std::filesystem::create_directories(tmp / "busy/inside");
  // A name of 120 characters exceeds the 108 bytes a Unix socket address holds on Linux, whatever
  // the temporary directory is.
  std::string longPath = tmp / std::string(120, 's');
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {tmp / "file/proxy.sock", "mkdir " + tmp / "file" + ": not a directory"},
      // A directory that is not empty cannot be removed: the path stays taken.
      {tmp / "busy", "listen unix " + tmp / "busy" + ": bind: address already in use"},
      {longPath, "listen unix " + longPath + ": bind: invalid argument"},
  };
  for (const auto& c : cases) {
    auto l = ListenSocket(loop.ctx(), c.path);
    ASSERT_FALSE(l) << c.path;
    EXPECT_EQ(l.error().message(), c.want);
    // Serving must pass on the same error text as listening, with nothing added.
    auto s = ServeStatusSocket(loop.ctx(), c.path, proxy::Proxy::New(Conf(tmp / "data")));
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// A listener whose accept fails as a broken descriptor does.
class brokenListener final : public Listener {
 public:
  // The flag is shared with the test because the listener itself is handed over and cannot be
  // asked afterwards.
  brokenListener(asio::io_context& ctx, std::shared_ptr<std::atomic<bool>> closed)
      : closed_(std::move(closed)), ex_(ctx.get_executor()) {}
  // Fails at once without suspending, with an error that trying again would not cure.
  awaitable<StreamPtr> Accept(asio::io_context&, error_code& ec) override {
    ec = asio::error::bad_descriptor;
    co_return nullptr;
  }
  void Close() override { *closed_ = true; }
  asio::any_io_executor get_executor() override { return ex_; }
  std::string Addr() const override { return "/broken.sock"; }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  asio::any_io_executor ex_;
};

TEST(ServeStatusSocket, ServingThatFailsLogsOneWarning) {
  TempDir tmp;
  LogCapture logs;
  testing::Loop loop;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto l = std::make_unique<brokenListener>(loop.ctx(), closed);
  std::string path = tmp / "proxy.sock";
  // An ordinary file takes the place of the socket file, so its removal can be checked.
  std::ofstream(path) << "";
  auto close = serveListener(loop.ctx(), std::move(l), path, proxy::Proxy::New(Conf(tmp / "data")));
  // The failure happens on the loop's side, so the test polls for the log line. The 20 seconds
  // only bound a run in which it never comes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (logs.Lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Logging may come before the rest of the cleanup, so the loop gets a turn before the closed
  // flag and the file are checked. A second warning would also have a chance to appear.
  loop.Run([]() -> awaitable<void> { co_return; }());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The first 20 characters precede the level and are left out of the comparison.
  EXPECT_EQ(lines[0].substr(20),
            "WARN Status socket server failed socket=" + path +
                " error=\"accept /broken.sock: bad file descriptor\"\n");
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The server has already shut itself down and removed the file, and the caller's closer must
  // cope with that.
  close();  // harmless afterwards
}

// Certificates from control or the disk cache are counted; self-signed
// fallbacks are not.
TEST(Status, CountsCachedCertificatesButNotFallbacks) {
  if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir tmp;
  // Makes a self-signed certificate valid for a.example.com, with its key left unencrypted so that
  // it can be passed on as plain PEM.
  auto r = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-days", "90", "-subj", "/CN=a.example.com", "-addext", "subjectAltName=DNS:a.example.com",
                         "-keyout", tmp / "key.pem", "-out", tmp / "cert.pem"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Plays control's side: it has material for one name and answers any other with an error, which
  // drives the proxy to its fallback.
  class pemSink final : public api::ControlSink {
   public:
    api::CertMaterial m;
    void CertFor(const std::string& name, CertCallback done) override {
      if (name == "a.example.com") return done(m);
      done(Error("no certificate for that name"));
    }
  };
  auto sink = std::make_shared<pemSink>();
  sink->m = {slurp(tmp / "cert.pem"), slurp(tmp / "key.pem")};
  auto p = proxy::Proxy::New(Conf(tmp / "data"));
  p->setSink(sink);
  // Turns the callback into a blocking call. It works whether the callback runs at once or on
  // another thread, and the wait keeps the captured promise alive until then.
  auto get = [&](std::string name) {
    std::promise<bool> done;
    p->GetCertificate(name, [&](Result<certs::Certificate> c) { done.set_value(c.ok()); });
    return done.get_future().get();
  };
  EXPECT_TRUE(get("a.example.com"));
  EXPECT_TRUE(get("b.example.com"));  // a self-signed fallback
  api::Status s = Status(*p);
  // Both lookups succeeded, yet the count is 1: only the certificate that came from the sink is
  // included.
  EXPECT_EQ(s.CertsCached, 1);
  EXPECT_TRUE(s.Connected);
}

}  // namespace
}  // namespace kestro::status
