// The certificate source over a session and the link supervisor, with the
// Go stand-in for control (tests/peers/controlpeer) on the far end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "cluster/controlpeer.h"
#include "proxy/link/link.h"
#include "proxy/proxy.h"
#include "support/support.h"

namespace kestro::link {
namespace {

using testing::ControlPeer;
using namespace std::chrono_literals;

// Takes any table and reports an empty heartbeat. It stands in where a session needs an agent but
// the test only uses the direction from proxy to control.
class nullAgent final : public api::ProxyAgent {
 public:
  Error ApplyRoutes(std::shared_ptr<const api::Table>) override { return Error(); }
  api::Heartbeat Heartbeat() override { return {}; }
};

// What CertFor gave: the material, or the error's text.
struct CertAnswer {
  // Unset means failure. Material made of two empty strings is still an answer, and the
  // emptymat.example case depends on that difference.
  std::optional<api::CertMaterial> material;
  std::string error;
};

// Turns the callback into a blocking call. The callback may run on another thread or before
// sink.CertFor returns; the promise on this stack stays alive because get waits for it. It must
// run exactly once: without a call this hangs, and a second set_value would throw.
CertAnswer CertFor(api::ControlSink& sink, const std::string& name) {
  std::promise<CertAnswer> p;
  sink.CertFor(name, [&p](Result<api::CertMaterial> r) {
    CertAnswer a;
    if (r) {
      a.material = std::move(r.value());
    } else {
      a.error = r.error().message();
    }
    p.set_value(std::move(a));
  });
  return p.get_future().get();
}

// Waits (a guard against hangs only) until cond holds.
template <class F>
bool Eventually(F cond) {
  // Up to 3000 sleeps of 10 ms, about 30 seconds. The condition is tested again after the last
  // sleep and may be evaluated many times, so it must have no side effects.
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// The line the peer answers to accept, spelled out whole so that any change in the request's
// method, path or headers shows. The last field is the name in the client certificate, or a dash
// on a connection without one.
std::string Request(const std::string& node, const std::string& peer = "-") {
  return "request POST /internal/node/connect HTTP/1.1 host=\"control\" node=\"" + node +
         "\" role=\"proxy\" ua=true cl=0 headers=Content-Length,User-Agent,X-Kestro-Node,X-Kestro-Role peer=" + peer;
}

// Holds what the link tests share. Members are destroyed in reverse order, so the loop goes before
// the log capture and the temporary directory that its work may still use. A test that starts a
// link should raise stop_ and wait for the future before it returns.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, even for the tests that start no peer.
    if (!testing::HaveControlPeer()) GTEST_SKIP() << "the Go control peer was not built";
  }

  void StartPeer(std::vector<std::string> flags) { peer_.emplace(std::move(flags), tmp_ / "peer.stderr"); }

  std::shared_ptr<proxy::Proxy> MakeProxy(const std::string& clusterURL) {
    config::Config conf;
    conf.ProxyID = "edge-1";
    conf.ControlURL = "http://127.0.0.1:9";
    conf.ClusterURL = clusterURL;
    conf.CacheDir = tmp_ / "data";
    conf.Listens = {":443", ":80"};
    // Only a test that fills pki_ before this call gets a proxy with credentials. The CA path is
    // not the PKI's own ca.pem but a file in tmp_ that the test writes itself, and so can change
    // while the link runs.
    if (pki_) {
      conf.CertFile = pki_->path("proxy.pem");
      conf.KeyFile = pki_->path("proxy.key");
      conf.CACertFile = tmp_ / "cluster-ca.pem";
    }
    return proxy::Proxy::New(conf);
  }

  std::future<void> StartLink(std::shared_ptr<proxy::Proxy> p) {
    LinkOptions opts;
    // A short pause between attempts, so tests that wait for a second attempt finish quickly.
    opts.retry = 20ms;
    // The qualified name is needed, as a plain Link inside this class means the fixture. The
    // future becomes ready when the supervisor has ended, and get rethrows anything it threw.
    return asio::co_spawn(loop_.ctx(), link::Link(std::move(p), stop_, opts), asio::use_future);
  }

  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t Count(std::string_view text) {
    size_t n = 0;
    for (const auto& l : logs_.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  testing::TempDir tmp_;
  testing::LogCapture logs_;
  testing::Loop loop_;
  std::optional<ControlPeer> peer_;
  std::optional<testing::TestPKI> pki_;
  std::shared_ptr<OneShot> stop_ = std::make_shared<OneShot>();
};

// Runs one session through ServeAgent directly, without the supervisor, so the errors of the
// certificate source are seen with no reconnecting in between.
TEST_F(Link, ControlSinkAnswers) {
  StartPeer({"-listen", "unix:" + tmp_ / "control.sock"});
  std::promise<std::shared_ptr<api::ControlSink>> sinkP;
  std::string path = peer_->addr();
  // co_spawn gets the lambda itself, not the result of calling it, and keeps it with its captures
  // alive while the coroutine runs. The reference to sinkP holds because served.get() below waits
  // for the end of the session.
  auto served = asio::co_spawn(
      loop_.ctx(),
      [&, path]() -> awaitable<Error> {
        auto conn = co_await cluster::DialSocket(path);
        if (!conn) co_return conn.error();
        co_return co_await ServeAgent(std::move(conn.value()), "edge-9", std::make_shared<nullAgent>(),
                                      [&](std::shared_ptr<cluster::Client> c) { sinkP.set_value(NewControlSink(c)); });
      },
      asio::use_future);
  EXPECT_EQ(peer_->Do("accept"), Request("edge-9"));
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  // The source is handed over once the session is up, so this wait has to come after the upgrade;
  // before it, the test would block here for good.
  auto sink = sinkP.get_future().get();

  struct Case {
    std::string name;
    std::optional<api::CertMaterial> material;
    std::string error;
  } cases[] = {
      {"ok.example", api::CertMaterial{"CERT ok.example", "KEY ok.example"}, ""},
      {"gzip.example", api::CertMaterial{"CERT gzip.example", "KEY gzip.example"}, ""},
      {"err.example", std::nullopt, "control is on fire"},
      {"nocert.example", std::nullopt, "no certificate for that name"},
      {"errmat.example", std::nullopt, "bad name"},
      {"empty.example", std::nullopt, "no certificate for that name"},
      {"nullmat.example", std::nullopt, "no certificate for that name"},
      {"emptymat.example", api::CertMaterial{"", ""}, ""},
  };
  for (const auto& c : cases) {
    // Both halves are compared every time: a success must carry no error text, and a failure no
    // material.
    CertAnswer a = CertFor(*sink, c.name);
    EXPECT_EQ(a.material, c.material) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
  }
  // A plain-text 404 is not JSON of the expected shape.
  CertAnswer a = CertFor(*sink, "plain404.example");
  EXPECT_FALSE(a.material);
  // Only the start of the message is fixed. It names a number, so the body was read as JSON as far
  // as its first value.
  EXPECT_EQ(a.error.rfind("json: cannot unmarshal number", 0), 0u) << a.error;

  // 500 requests at once, each on a stream of its own, each answered with
  // its own name's material.
  {
    constexpr int kN = 500;
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0, right = 0;
    for (int i = 0; i < kN; ++i) {
      std::string name = "n" + std::to_string(i) + ".example";
      // The name is captured by value because the loop variable is gone when the answer arrives.
      // The counters are shared by reference and changed only under the mutex.
      sink->CertFor(name, [&, name](Result<api::CertMaterial> r) {
        std::lock_guard lk(mu);
        ++answered;
        // Counted apart from answered: one shows that no request was lost, the other that no two
        // answers were swapped between streams.
        if (r && r.value().CertPEM == "CERT " + name && r.value().KeyPEM == "KEY " + name) ++right;
        cv.notify_all();
      });
    }
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return answered == kN; })) << answered;
    EXPECT_EQ(right, kN);
  }

  // Once the session is gone the source fails with the client's error.
  EXPECT_EQ(peer_->Do("close"), "closed");
  // A session closed by the peer ends without an error. Waiting for that end first makes sure the
  // next request finds no session, while the source object itself is still held here.
  EXPECT_FALSE(served.get());
  a = CertFor(*sink, "ok.example");
  EXPECT_EQ(a.error.rfind("Post \"http://control/v1/cert\": ", 0), 0u) << a.error;
}

// Follows one supervisor through a refusal, two sessions and a stop. The peer acts only on
// command, so each accept also marks a known point in the supervisor's loop.
TEST_F(Link, SupervisorKeepsASessionUp) {
  StartPeer({"-listen", "unix:" + tmp_ / "control.sock"});
  std::string addr = "unix:" + peer_->addr();
  auto p = MakeProxy(addr);
  EXPECT_FALSE(p->Connected());
  // The proxy has a source even before any link runs, and it answers with an error instead of
  // leaving the caller waiting.
  EXPECT_EQ(CertFor(*p->controlSink(), "ok.example").error, "not connected to control");
  auto done = StartLink(p);

  // Refused: an INFO line for the open connection, then a WARN line.
  EXPECT_EQ(peer_->Do("accept"), Request("edge-1"));
  EXPECT_EQ(peer_->Do("refuse 403 Forbidden"), "refused");
  // The second request proves the retry. It also has to be read before the counting, since by then
  // the INFO line of the second connection has been written.
  EXPECT_EQ(peer_->Do("accept"), Request("edge-1"));
  EXPECT_EQ(Count("INFO Connected to control addr=" + addr + " proxy=edge-1"), 2u);
  EXPECT_EQ(Count("WARN Cannot reach control; serving the cached routing table error=\"connect refused: 403 Forbidden\""),
            1u);
  EXPECT_FALSE(p->Connected());

  // Up: the source is installed at once, control pushes a table and asks
  // for a heartbeat, and a certificate comes from control.
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  // The peer reports the upgrade when it has sent its answer; the proxy takes note a moment later,
  // hence the polling.
  ASSERT_TRUE(Eventually([&] { return p->Connected(); }));
  EXPECT_EQ(peer_->Do(R"(call POST /v1/apply_routes {"seq":5,"routes":[{"host":"a.example","target":"127.0.0.1:8080"}]})"),
            R"(call 204 "" "" "")");
  // The pushed table is in force by the time the call is answered, and it has been saved under
  // CacheDir as well.
  EXPECT_EQ(p->Seq(), 5);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "data/routes.json"));
  std::string hb = peer_->Do("call POST /v1/heartbeat");
  // The figures between the start and the route count depend on the host, so only the two ends are
  // compared. One route is what the table above brought.
  EXPECT_EQ(hb.rfind(R"(call 200 "application/json" "" "{\"version\":\"dev\",\"stats\":{)", 0), 0u) << hb;
  EXPECT_NE(hb.find(R"(},\"routes\":1)"), std::string::npos) << hb;
  EXPECT_EQ(CertFor(*p->controlSink(), "ok.example").material, (api::CertMaterial{"CERT ok.example", "KEY ok.example"}));

  // Control ends the session: no WARN line, the source is dropped, and the
  // supervisor dials again.
  EXPECT_EQ(peer_->Do("close"), "closed");
  // A new request means the supervisor has finished with the old session, so Connected can be
  // checked at once, without polling.
  EXPECT_EQ(peer_->Do("accept"), Request("edge-1"));
  EXPECT_FALSE(p->Connected());
  EXPECT_EQ(CertFor(*p->controlSink(), "ok.example").error, "not connected to control");
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  ASSERT_TRUE(Eventually([&] { return p->Connected(); }));

  // Stopped: the session in progress goes on until it ends, then no more
  // attempts.
  stop_->Raise();
  EXPECT_EQ(peer_->Do("close"), "closed");
  done.get();
  EXPECT_FALSE(p->Connected());
  // Three connections: the refused one and the two that became sessions. The refusal alone gave a
  // WARN line; neither of the two closes did.
  EXPECT_EQ(Count("Connected to control"), 3u);
  EXPECT_EQ(Count("WARN"), 1u);
  EXPECT_EQ(peer_->Errors(), "") << peer_->Stderr();
}

// The CA file is bad at first and is replaced while the link is running. The proxy is neither
// rebuilt nor restarted, so success shows that the file is read again for each attempt.
TEST_F(Link, RenewedCredentialsTakeEffectAtTheNextAttempt) {
  if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  // Must come before MakeProxy, which sets the certificate paths only when pki_ is filled.
  pki_.emplace(tmp_.path());
  pki_->Issue("control", "control-server", "DNS:control");
  pki_->Issue("proxy", "edge-1", "");
  StartPeer({"-listen", "tls:127.0.0.1:0", "-cert", pki_->path("control.pem"), "-key", pki_->path("control.key"),
             "-ca", pki_->path("ca.pem")});
  std::string ca = tmp_ / "cluster-ca.pem";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // link starts.
  std::ofstream(ca) << "not a certificate yet\n";
  auto p = MakeProxy(peer_->addr());
  auto done = StartLink(p);
  // Two such lines show that the failure was retried and did not end the supervisor.
  ASSERT_TRUE(Eventually([&] { return Count("error=\"no CA certificate in " + ca + "\"") >= 2; }));

  std::filesystem::copy_file(pki_->path("ca.pem"), ca, std::filesystem::copy_options::overwrite_existing);
  // The second argument is the name in the client certificate, which the peer now sees because the
  // connection is TLS.
  EXPECT_EQ(peer_->Do("accept"), Request("edge-1", "edge-1"));
  EXPECT_EQ(peer_->Do("upgrade"), "upgraded");
  ASSERT_TRUE(Eventually([&] { return p->Connected(); }));
  // The attempts with the bad CA file never got as far as a connection, so they left no INFO line.
  EXPECT_EQ(Count("INFO Connected to control addr=" + peer_->addr() + " proxy=edge-1"), 1u);
  stop_->Raise();
  EXPECT_EQ(peer_->Do("close"), "closed");
  done.get();
}

TEST_F(Link, FailedAttemptsAreLoggedAndRetried) {
  struct Case {
    std::string clusterURL;
    std::string error;
  } cases[] = {
      {"unix:" + tmp_ / "missing.sock", "dial unix " + tmp_ / "missing.sock" + ": connect: no such file or directory"},
      // The TLS form without a key file: no file is read, nothing is dialled.
      {"127.0.0.1:1", "a cluster certificate needs its key file and the cluster CA file"},
  };
  for (const auto& c : cases) {
    auto p = MakeProxy(c.clusterURL);
    // A OneShot stays raised, so the second case needs a new one; with the old one its link would
    // end before the first attempt.
    stop_ = std::make_shared<OneShot>();
    auto done = StartLink(p);
    std::string line = "WARN Cannot reach control; serving the cached routing table error=\"" + c.error + "\"";
    ASSERT_TRUE(Eventually([&] { return Count(line) >= 2; })) << c.error;
    EXPECT_FALSE(p->Connected());
    EXPECT_EQ(CertFor(*p->controlSink(), "a.example").error, "not connected to control");
    stop_->Raise();
    done.get();
  }
  EXPECT_EQ(Count("Connected to control"), 0u);
}

TEST_F(Link, StopRaisedBeforeTheFirstAttempt) {
  auto p = MakeProxy("unix:" + tmp_ / "missing.sock");
  stop_->Raise();
  StartLink(p).get();
  // An attempt on the missing socket would have logged a WARN line, so an empty log shows that the
  // flag is looked at before anything is dialled.
  EXPECT_TRUE(logs_.Lines().empty());
}

// WaitFor gives true when the flag was raised and false when the time ran out. Raising again
// changes nothing, and later waits return at once.
TEST(OneShot, WaitersResumeOnRaise) {
  testing::Loop loop;
  OneShot s;
  EXPECT_FALSE(s.IsRaised());
  auto waiting = asio::co_spawn(loop.ctx(), s.Wait(), asio::use_future);
  auto timed = asio::co_spawn(loop.ctx(), s.WaitFor(10ms), asio::use_future);
  EXPECT_FALSE(timed.get());  // the time passed first
  // An hour is far longer than the test may take, so only Raise can end this wait in time, whether
  // the coroutine is already waiting by then or not.
  auto long_wait = asio::co_spawn(loop.ctx(), s.WaitFor(1h), asio::use_future);
  s.Raise();
  s.Raise();
  waiting.get();
  EXPECT_TRUE(long_wait.get());
  EXPECT_TRUE(s.IsRaised());
  // The flag is already up, so this returns true without starting on the hour, and the plain Wait
  // below returns as well.
  EXPECT_TRUE(loop.Run(s.WaitFor(1h)));
  loop.Run(s.Wait());
}

}  // namespace
}  // namespace kestro::link
