// Serve and the session client against the Go stand-in for control
// (tests/peers/controlpeer), which runs the reference yamux library: over a
// Unix socket, and over TCP with mutual TLS.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "cluster/cluster.h"
#include "cluster/controlpeer.h"
#include "platform/http/client.h"
#include "support/support.h"

namespace kestro::cluster {
namespace {

using testing::ControlPeer;

// Control's calls land here: "METHOD PATH BODY" as plain text.
class echoHandler final : public http::Handler {
 public:
  // A failed body read is put into the answer between angle brackets, so it shows up in the text
  // the peer reports. A request without a body leaves a trailing blank, as in "GET /other ".
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto body = co_await http::ReadAll(*r.body, 1 << 20);
    std::string out = r.method + " " + r.url.path + " " + (body ? *body : "<" + body.error().message() + ">");
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    error_code ec;
    co_await w.Write(out, ec);
  }
};

// Status and error can both be set: when the head arrives and the body then fails, status keeps
// its value and error tells why. A status of 0 means that no head came.
struct Answer {
  int status = 0;
  std::string body;
  std::string error;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests may use peer_ without asking
    // again.
    if (!testing::HaveControlPeer()) GTEST_SKIP() << "the Go control peer was not built";
  }

  void StartPeer(std::vector<std::string> flags) { peer_.emplace(std::move(flags), dir_ + "/peer.stderr"); }

  // Dials the peer's socket and runs Serve on the loop.
  void ServeOverSocket(bool withClient = true) {
    std::string path = peer_->addr();
    // The coroutine goes on after this function returns, so path and withClient are captured by
    // value. A failed dial ends in the same future as the result of Serve, and tests read both
    // from served_.
    served_ = asio::co_spawn(
        loop_.ctx(),
        [this, path, withClient]() -> awaitable<Error> {
          auto conn = co_await DialSocket(path);
          if (!conn) co_return conn.error();
          co_return co_await Serve(std::move(conn.value()), "node-1", "proxy", std::make_shared<echoHandler>(),
                                   withClient ? ClientCallback(onClient()) : ClientCallback());
        },
        asio::use_future);
  }

  ClientCallback onClient() {
    // A promise takes one value, so a fixture serves one session that hands out a client. The
    // callback runs while the test thread waits on the promise's future.
    return [this](std::shared_ptr<Client> c) { clientPromise_.set_value(std::move(c)); };
  }

  // One request through a session client, its body read whole.
  Answer Call(Client& c, const std::string& method, const std::string& path, const std::string& body = "") {
    return loop_.Run([&]() -> awaitable<Answer> {
      // Body and request live in the coroutine's frame, so the pointer in req.body stays valid
      // until the answer has been read.
      http::StringBody b(body);
      http::Request req;
      req.method = method;
      req.url.path = path;
      req.request_uri = path;
      req.host = "control";
      // Has to agree with what StringBody gives; the default empty body announces 0.
      req.content_length = static_cast<int64_t>(body.size());
      req.body = &b;
      Answer a;
      auto res = co_await c.Do(req);
      if (!res) {
        a.error = res.error().message();
        co_return a;
      }
      a.status = res.value()->status;
      auto data = co_await http::ReadAll(*res.value()->body, 1 << 20);
      if (data) {
        a.body = *data;
      } else {
        a.error = data.error().message();
      }
      co_return a;
    }());
  }

  // Builds the line the peer prints for "accept". The last field is "-" on a plain socket and the
  // name from the client's certificate over TLS.
  std::string Request(const std::string& node = "node-1", const std::string& peer = "-") {
    return "request POST /internal/node/connect HTTP/1.1 host=\"control\" node=\"" + node +
           "\" role=\"proxy\" ua=true cl=0 headers=Content-Length,User-Agent,X-Kestro-Node,X-Kestro-Role peer=" +
           peer;
  }

  void ExpectCleanPeer() { EXPECT_EQ(peer_->Errors(), "") << peer_->Stderr(); }

  testing::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared before it.
  std::string dir_ = tmp_.path();
  testing::Loop loop_;
  std::optional<ControlPeer> peer_;
  std::promise<std::shared_ptr<Client>> clientPromise_;
  std::future<Error> served_;
};

TEST_F(Session, ServesControlsStreamsAndCarriesOurRequests) {
  StartPeer({"-listen", "unix:" + dir_ + "/control.sock"});
  ServeOverSocket();
  EXPECT_EQ(peer_->Do("accept"), Request());
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  // Blocks until the callback has delivered the client. get_future may be called once per promise,
  // so each test does this in one place.
  auto client = clientPromise_.get_future().get();

  // Control's calls, each on a stream it opens.
  EXPECT_EQ(peer_->Do("call POST /echo hello there"), "call 200 \"text/plain; charset=utf-8\" \"\" \"POST /echo hello there\"");
  EXPECT_EQ(peer_->Do("call GET /other"), "call 200 \"text/plain; charset=utf-8\" \"\" \"GET /other \"");

  // Ours: each on a fresh stream (odd ids from 1), with Connection: close,
  // asking for gzip, to the host "control".
  auto a = Call(*client, "GET", "/headers");
  EXPECT_EQ(a.body, "host=control close=true connection=close accept-encoding=gzip stream=1") << a.error;
  a = Call(*client, "GET", "/headers");
  // The id moves from 1 to 3: the second request opened a new stream instead of using the first
  // one again.
  EXPECT_EQ(a.body, "host=control close=true connection=close accept-encoding=gzip stream=3") << a.error;

  // A gzip answer is decoded.
  a = Call(*client, "POST", "/v1/cert", R"({"sni":"gzip.example"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"material":{"cert_pem":"CERT gzip.example","key_pem":"KEY gzip.example"}})") << a.error;

  // Control closes the session: Serve returns success, and the client fails.
  EXPECT_EQ(peer_->Do("close"), "closed");
  Error err = served_.get();
  EXPECT_FALSE(err) << err.message();
  // The client outlives its session; a call on it now has to fail and not hang. Only the start of
  // the message is compared, as the cause behind it may differ.
  a = Call(*client, "GET", "/headers");
  EXPECT_EQ(a.error.rfind("Get \"http://control/headers\": ", 0), 0u) << a.error;
  ExpectCleanPeer();
}

TEST_F(Session, FramesThatArriveWithThe101AreNeitherLostNorRepeated) {
  StartPeer({"-listen", "unix:" + dir_ + "/control.sock"});
  ServeOverSocket();
  EXPECT_EQ(peer_->Do("accept"), Request());
  // The 101 head, the SYN of stream 2 and the whole request on it arrive in
  // one write.
  EXPECT_EQ(peer_->Do("upgrade-readahead /echo"), "call 200 \"text/plain; charset=utf-8\" \"\" \"POST /echo early\"");
  // A lost or repeated byte would shift the frame headers that follow, so a second call on the
  // same session shows that reading is still in step.
  EXPECT_EQ(peer_->Do("call POST /echo later"), "call 200 \"text/plain; charset=utf-8\" \"\" \"POST /echo later\"");
  auto client = clientPromise_.get_future().get();
  EXPECT_EQ(Call(*client, "GET", "/headers").status, 200);
  EXPECT_EQ(peer_->Do("close"), "closed");
  EXPECT_FALSE(served_.get());
  ExpectCleanPeer();
}

TEST_F(Session, RefusedHandshakeStartsNoSession) {
  StartPeer({"-listen", "unix:" + dir_ + "/control.sock"});
  ServeOverSocket();
  EXPECT_EQ(peer_->Do("accept"), Request());
  EXPECT_EQ(peer_->Do("refuse 403 Forbidden"), "refused");
  EXPECT_EQ(served_.get().message(), "connect refused: 403 Forbidden");
  // Serve has already returned, so a zero wait is enough to show that the callback never ran.
  EXPECT_EQ(clientPromise_.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(Session, WithoutCallbackControlsCallsAreStillServed) {
  StartPeer({"-listen", "unix:" + dir_ + "/control.sock"});
  ServeOverSocket(false);
  EXPECT_EQ(peer_->Do("accept"), Request());
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  EXPECT_EQ(peer_->Do("call POST /echo x"), "call 200 \"text/plain; charset=utf-8\" \"\" \"POST /echo x\"");
  EXPECT_EQ(peer_->Do("close"), "closed");
  EXPECT_FALSE(served_.get());
}

TEST_F(Session, TimeLimitCoversTheAnswerAndItsBody) {
  StartPeer({"-listen", "unix:" + dir_ + "/control.sock"});
  ServeOverSocket();
  EXPECT_EQ(peer_->Do("accept"), Request());
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  // The limited client uses the same session; its 200 ms count for each call, as the three calls
  // below show.
  auto quick = clientPromise_.get_future().get()->WithTimeout(std::chrono::milliseconds(200));

  auto a = Call(*quick, "GET", "/slow");
  EXPECT_EQ(a.error,
            "Get \"http://control/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The head arrives within the limit and the body does not, so the status is already 200 when the
  // error comes, and the message speaks of reading the body.
  a = Call(*quick, "GET", "/slowbody");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.error, "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  // The session is unharmed.
  EXPECT_EQ(Call(*quick, "GET", "/headers").status, 200);
  EXPECT_EQ(peer_->Do("close"), "closed");
  EXPECT_FALSE(served_.get());
}

// ---- TCP with mutual TLS ----

class TLSSession : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    // GTEST_SKIP in the base class returns from the base SetUp only, so without this check the
    // code below would still run.
    if (IsSkipped()) return;
    if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    pki_.emplace(dir_);
    pki_->Issue("control", "control-server", "DNS:control");
    // Differs from the "control" certificate in its DNS names alone, so the failing test turns on
    // the name check and not on the issuer.
    pki_->Issue("elsewhere", "control-server", "DNS:control.example.net,DNS:localhost");
    pki_->Issue("proxy", "proxy-1", "");
  }

  void StartTLSPeer(const std::string& serverCert, std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port; the address to dial is then asked from the peer.
    // serverCert names a pair of files, such as control.pem and control.key.
    std::vector<std::string> flags = {"-listen", "tls:127.0.0.1:0", "-cert", pki_->path(serverCert + ".pem"),
                                      "-key",    pki_->path(serverCert + ".key"), "-ca", pki_->path("ca.pem")};
    flags.insert(flags.end(), extra.begin(), extra.end());
    StartPeer(flags);
  }

  // Loads the proxy's credentials and dials the peer.
  std::future<Error> DialAndServe() {
    std::string addr = peer_->addr();
    // Bad credentials, a failed dial and the end of the session all come out of this one future.
    // The 30 seconds are the deadline given to the dial.
    return asio::co_spawn(
        loop_.ctx(),
        [this, addr]() -> awaitable<Error> {
          auto cfg = DialCreds(pki_->path("proxy.pem"), pki_->path("proxy.key"), pki_->path("ca.pem"));
          if (!cfg) co_return cfg.error();
          auto conn = co_await DialTLS(addr, cfg.value(), Clock::now() + std::chrono::seconds(30));
          if (!conn) co_return conn.error();
          co_return co_await Serve(std::move(conn.value()), "node-1", "proxy", std::make_shared<echoHandler>(),
                                   onClient());
        },
        asio::use_future);
  }

  // Empty until SetUp has found openssl, since the certificates are issued with it.
  std::optional<testing::TestPKI> pki_;
};

TEST_F(TLSSession, MutualTLSWithControlsName) {
  StartTLSPeer("control");
  served_ = DialAndServe();
  EXPECT_EQ(peer_->Do("accept"), Request("node-1", "proxy-1"));
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  EXPECT_EQ(peer_->Do("call POST /echo over tls"), "call 200 \"text/plain; charset=utf-8\" \"\" \"POST /echo over tls\"");
  auto client = clientPromise_.get_future().get();
  // This comparison is exact too: the answer ends in a newline, unlike the gzip answer in the
  // socket test.
  EXPECT_EQ(Call(*client, "POST", "/v1/cert", R"({"sni":"ok.example"})").body,
            "{\"material\":{\"cert_pem\":\"CERT ok.example\",\"key_pem\":\"KEY ok.example\"}}\n");
  EXPECT_EQ(peer_->Do("close"), "closed");
  EXPECT_FALSE(served_.get());
  ExpectCleanPeer();
}

TEST_F(TLSSession, CertificateForAnotherNameFailsWhileDialling) {
  StartTLSPeer("elsewhere");
  served_ = DialAndServe();
  // rfind with position 0 tests for a prefix. The peer sees the handshake fail as well, so
  // "accept" reports an error and no request.
  EXPECT_EQ(peer_->Do("accept").rfind("tlserror ", 0), 0u);
  std::string err = served_.get().message();
  EXPECT_NE(err.find("verify certificate"), std::string::npos) << err;
}

TEST_F(TLSSession, TLS12ServerIsRefused) {
  StartTLSPeer("control", {"-tls12"});
  served_ = DialAndServe();
  EXPECT_EQ(peer_->Do("accept").rfind("tlserror ", 0), 0u);
  // An Error is true when it holds one. The text is left open here; that the dial or the session
  // fails is enough.
  EXPECT_TRUE(served_.get());
}

}  // namespace
}  // namespace kestro::cluster
