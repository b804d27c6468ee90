// Requests through the proxy's handler on a real HTTP server, with real
// upstream apps and control on loopback, and curl as the client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "metrics/metrics.h"
#include "platform/asio/listener.h"
#include "platform/asio/socket_stream.h"
#include "platform/http/server.h"
#include "proxy/proxy.h"
#include "support/serve_http.h"
#include "support/support.h"

namespace kestro::proxy {
namespace {

namespace json = boost::json;
using testing::LogCapture;
using testing::Loop;
using testing::TempDir;
using testing::Upstream;

// What curl printed for one request. When no complete response head came back, status stays 0 and
// only err says why, so the status checks print it.
struct CurlResult {
  int status = 0;
  http::Header header;
  std::string body;
  std::string err;
};

// Runs curl and splits its answer; `-i` puts the head before the body.
CurlResult Curl(std::vector<std::string> args) {
  // The 30 second limit turns a proxy that never answers into a failed check instead of a test run
  // that hangs. -sS hides the progress meter but keeps error messages, which end up in err.
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::Run(argv);
  CurlResult c;
  c.err = r.err;
  std::string& out = r.out;
  size_t pos = 0;
  // Skip interim answers (100 Continue, 103 Early Hints).
  while (true) {
    size_t end = out.find("\r\n\r\n", pos);
    // Without a blank line there is no complete head. The result keeps whatever was read so far:
    // status 0 if nothing came, or the interim status if the final answer never followed.
    if (end == std::string::npos) return c;
    std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    size_t sp = head.find(' ');
    // For "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from
    // index 9 give 404.
    c.status = std::stoi(head.substr(sp + 1, 3));
    // 101 is below 200 but is a final answer, as the connection then changes protocol. Treating it
    // as interim would make the loop look for another head that never comes.
    if (c.status >= 100 && c.status < 200 && c.status != 101) continue;
    size_t line = head.find("\r\n");
    // Here line stands on the CRLF before a field, so the field starts two characters later. The
    // last field has no CRLF after it, because head was cut before the blank line, and then the
    // rest of head is taken.
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      size_t colon = field.find(':');
      if (colon != std::string::npos) {
        std::string v = field.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // Repeated fields are added one by one, so a test can tell a header sent once from one
        // sent twice.
        c.header.Add(field.substr(0, colon), v);
      }
      line = next;
    }
    break;
  }
  c.body = out.substr(pos);
  return c;
}

// The header values an upstream reports, by name.
std::vector<std::string> Seen(const json::value& desc, std::string_view name) {
  // Names are compared without regard to case and values keep their order. Comparing the result
  // with a vector of one element therefore also proves that the header was not sent twice.
  std::vector<std::string> out;
  for (const auto& h : desc.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (http::EqualFold(pair[0].as_string(), name)) out.emplace_back(pair[1].as_string());
  }
  return out;
}

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new Upstream(testing::StartUpstream("app"));
    app2_ = new Upstream(testing::StartUpstream("app2"));
    control_ = new Upstream(testing::StartUpstream("control"));
    ASSERT_GT(app_->port, 0);
    ASSERT_GT(control_->port, 0);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete app2_;
    delete control_;
  }

  void Start(std::string control_url = "", Options opts = {}, IoPool* pool = nullptr) {
    config::Config c;
    c.ProxyID = "local";
    c.ControlURL = control_url.empty() ? "http://" + control_->addr() : control_url;
    c.CacheDir = tmp_.path();
    c.Listens = {":443", ":80"};
    proxy_ = Proxy::New(c, std::move(opts));
    server_ = std::make_unique<http::Server>(*proxy_, http::ServerOptions{std::chrono::seconds(10)});
    served_ = std::make_unique<testing::ServeHTTP>(loop_, *server_, pool);
    ASSERT_EQ(served_->error(), "");
  }

  // Serving stops before any other member is destroyed. The pointer may already be empty, in a
  // test that never called Start or that reset it itself, and resetting it again does nothing.
  void TearDown() override { served_.reset(); }

  // Start with a transport of the test's own, which outlives the server
  // and the proxy that use it.
  http::Transport& StartWithTransport(http::TransportOptions to = {}, IoPool* pool = nullptr) {
    transport_ = std::make_unique<http::Transport>(std::move(to));
    Options opts;
    opts.transport = transport_.get();
    Start("", opts, pool);
    return *transport_;
  }

  // A true result from ApplyRoutes means an error. The sequence number has to rise within a test,
  // since a table that is not newer is ignored. A failed assertion here leaves only this helper,
  // and the test goes on.
  void Apply(int64_t seq, std::vector<api::Route> routes) {
    auto t = std::make_shared<api::Table>();
    t->Seq = seq;
    t->Routes = std::move(routes);
    ASSERT_FALSE(proxy_->ApplyRoutes(t));
  }

  // The address is the same for every route, so the Host header given to curl is what selects the
  // target.
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(served_->port()) + std::string(path);
  }

  // Parsing throws on a body that is not JSON, such as the empty body of a 502, so most callers
  // check the status first.
  static json::value Desc(const CurlResult& r) { return json::parse(r.body); }

  // The upstream connection that a GET for `host` on a new client
  // connection came on (-1 when it failed).
  int64_t UpstreamConn(const std::string& host) const {
    auto r = Curl({"-H", "Host: " + host, URL("/")});
    EXPECT_EQ(r.status, 200) << host << r.err;
    return r.status == 200 ? Desc(r).at("conn").as_int64() : -1;
  }

  // The upstream's descriptions of `n` GETs of `path` for `host` sent at
  // once (curl's parallel transfers, at most 300), in the order they came.
  std::vector<json::value> GetAtOnce(std::string_view host, std::string_view path, int n) const {
    std::vector<std::string> argv = {"curl",           "-sS", "--max-time", "60", "--parallel", "--parallel-immediate",
                                     "--parallel-max", std::to_string(n), "-H", "Host: " + std::string(host)};
    for (int i = 0; i < n; ++i) argv.push_back(URL(path));
    std::string out = testing::Run(argv).out;
    std::vector<json::value> descs;
    // Each answer is one JSON object without braces inside.
    for (size_t at = out.find('{'); at != std::string::npos; at = out.find('{', at + 1)) {
      size_t end = out.find('}', at);
      if (end == std::string::npos) break;
      descs.push_back(json::parse(out.substr(at, end + 1 - at)));
      at = end;
    }
    return descs;
  }

  static inline Upstream* app_ = nullptr;
  static inline Upstream* app2_ = nullptr;
  static inline Upstream* control_ = nullptr;
  TempDir tmp_;
  Loop loop_;
  std::unique_ptr<http::Transport> transport_;
  // The daemon's event loops, for a test that asks for them; they stop
  // before the transport goes, which then holds none of their sockets.
  std::unique_ptr<IoPool> pool_;
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<testing::ServeHTTP> served_;
};

TEST_F(Routing, AppSeesOnlyTheProxysForwardingHeaders) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  auto r = Curl({"-H", "Host: app.test:8443", "-H", "X-Forwarded-For: 6.6.6.6", "-H", "X-Real-Ip: 7.7.7.7",
                 "-H", "Forwarded: for=8.8.8.8", "-H", "X-Forwarded-Host: evil", "-H", "X-Client-Ip: 1.1.1.1",
                 "-H", "Cf-Connecting-Ip: 2.2.2.2", "-H", "X-Custom: kept", URL("/p/a%20th?x=1&y=2")});
  ASSERT_EQ(r.status, 200) << r.err << r.body;
  auto d = Desc(r);
  EXPECT_EQ(d.at("who").as_string(), "app");
  // The target arrives byte for byte: %20 is neither decoded nor encoded a second time.
  EXPECT_EQ(d.at("target").as_string(), "/p/a%20th?x=1&y=2");
  EXPECT_EQ(Seen(d, "Host"), std::vector<std::string>{"app.test:8443"});
  EXPECT_EQ(Seen(d, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Seen(d, "X-Forwarded-Host"), std::vector<std::string>{"app.test:8443"});
  // The scheme reported to the app is https even though this request reached the server without
  // TLS.
  EXPECT_EQ(Seen(d, "X-Forwarded-Proto"), std::vector<std::string>{"https"});
  EXPECT_EQ(Seen(d, "X-Custom"), std::vector<std::string>{"kept"});
  for (auto name : {"X-Real-Ip", "Forwarded", "X-Client-Ip", "Cf-Connecting-Ip", "User-Agent-Added"}) {
    EXPECT_TRUE(Seen(d, name).empty()) << name;
  }
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_FALSE(r.header.Has("Strict-Transport-Security"));  // not TLS
}

TEST_F(Routing, HostRulesAndFirstMatch) {
  Start();
  // Among thousands of other hosts, the first route of a host wins over a
  // later one of the same host.
  std::vector<api::Route> routes;
  for (int i = 0; i < 5000; ++i) routes.push_back({"filler" + std::to_string(i) + ".test", "127.0.0.1:1"});
  // The app.test route for app stands in the middle and the one for app2 near the end, so a lookup
  // that let later entries overwrite earlier ones would answer "app2" and fail.
  routes.insert(routes.begin() + 2500, {"app.test", app_->addr()});
  routes.push_back({"app.test", app2_->addr()});
  routes.push_back({"two.test", app2_->addr()});
  Apply(1, std::move(routes));
  // The port is ignored when matching, even an empty one as in "app.test:". Case and a trailing
  // dot are not normalised, so "APP.test" and "app.test." match no route and go to control.
  struct Case {
    const char* host;
    const char* who;
  } cases[] = {
      {"app.test", "app"},      {"app.test:80", "app"},    {"two.test:1", "app2"},
      {"APP.test", "control"},  {"app.test.", "control"},  {"other.test", "control"},
      {"app.test:", "app"},     {"[::1]", "control"},
  };
  for (const auto& c : cases) {
    auto r = Curl({"-H", std::string("Host: ") + c.host, URL("/x")});
    ASSERT_EQ(r.status, 200) << c.host << r.err;
    auto d = Desc(r);
    EXPECT_EQ(d.at("who").as_string(), c.who) << c.host;
    // Control also gets the forwarding headers, and the Host unchanged.
    EXPECT_EQ(Seen(d, "X-Forwarded-Proto"), std::vector<std::string>{"https"}) << c.host;
    EXPECT_EQ(Seen(d, "Host"), std::vector<std::string>{c.host});
  }
  // A newer table routes the next requests.
  Apply(2, {{"app.test", app2_->addr()}});
  // two.test was in the first table but not in the second, so it now goes to control: a new table
  // replaces the old one whole and is not merged with it.
  for (auto [host, who] : {std::pair{"app.test", "app2"}, std::pair{"two.test", "control"}}) {
    auto r = Curl({"-H", std::string("Host: ") + host, URL("/x")});
    ASSERT_EQ(r.status, 200) << host << r.err;
    EXPECT_EQ(Desc(r).at("who").as_string(), who) << host;
  }
}

TEST_F(Routing, RefusingTargetFallsBackToControl) {
  Start();
  // Nothing is expected to listen on port 1 of loopback, so the connection is refused at once and
  // no part of the request has been sent.
  Apply(1, {{"dead.test", "127.0.0.1:1"}});
  LogCapture logs;
  auto& reqs = metrics::RegisterDataPlane().requests->WithLabelValues({"2xx", "yes"});
  // The counters belong to the process and other tests raise them too, so only the difference over
  // this one request means anything.
  uint64_t before = reqs.Value();
  auto r = Curl({"-H", "Host: dead.test", "-d", "payload", URL("/form?a=1")});
  ASSERT_EQ(r.status, 200) << r.err;
  auto d = Desc(r);
  EXPECT_EQ(d.at("who").as_string(), "control");
  EXPECT_EQ(d.at("method").as_string(), "POST");
  // All 7 bytes of "payload" reach control. The failed dial had not read any of the body, so it
  // could still be forwarded whole.
  EXPECT_EQ(d.at("body_len").as_int64(), 7);
  EXPECT_EQ(Seen(d, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(logs.Contains("WARN Proxy target error host=dead.test target=127.0.0.1:1 error=\"dial tcp "
                            "127.0.0.1:1: connect: connection refused\""))
      << (logs.Lines().empty() ? "" : logs.Lines()[0]);
  EXPECT_EQ(reqs.Value(), before + 1);  // routed, with control's status
}

TEST_F(Routing, ControlDownGives502WithEmptyBody) {
  // No table is applied, so the request goes straight to control, whose address refuses
  // connections. There is no further fallback after that.
  Start("http://127.0.0.1:1");
  LogCapture logs;
  auto& reqs = metrics::RegisterDataPlane().requests->WithLabelValues({"5xx", "no"});
  uint64_t before = reqs.Value();
  auto r = Curl({"-H", "Host: nothing.test", URL("/")});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Content-Length"), "0");
  // The proxy's own security headers are also set on answers it makes up itself.
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(logs.Contains("http: proxy error: dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_EQ(reqs.Value(), before + 1);
}

TEST_F(Routing, AppStatusAndQueryRewrite) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  // Splitting at "&" gives four pairs. "b=2;c=3" and "bad=%zz" are dropped, "a=1" stays and a bare
  // "k" becomes "k=".
  auto r = Curl({"-H", "Host: app.test", URL("/status/404?b=2;c=3&a=1&bad=%zz&k")});
  EXPECT_EQ(r.status, 404);
  auto d = Desc(r);
  // Pairs with ";" or a bad escape are dropped and the rest sorted.
  EXPECT_EQ(d.at("query").as_string(), "a=1&k=");
  // With nothing to drop, the query is not rewritten at all: z stays before a, and %41 is not
  // turned into "A".
  auto plain = Curl({"-H", "Host: app.test", URL("/q?z=1&a=%41")});
  EXPECT_EQ(Desc(plain).at("query").as_string(), "z=1&a=%41");
}

TEST_F(Routing, LargeBodiesBothWays) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  // 256 blocks of 4096 bytes make 1 MiB. Each block starts its byte pattern 31 further on, so all
  // blocks differ and one that is lost, doubled or swapped shows up in cmp. The inner scope closes
  // the file, and so flushes it, before curl reads it.
  std::string file = tmp_ / "upload";
  {
    std::ofstream f(file, std::ios::binary);
    std::string block(4096, '\0');
    for (int i = 0; i < 256; ++i) {
      for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 31 + j) & 0xff);
      f << block;
    }
  }
  // The echoed body is compared with the file in the shell, and "same" is printed only if cmp
  // finds equal length and content.
  auto up = testing::Run({"sh", "-c",
                          "curl -sS --max-time 30 -H 'Host: app.test' --data-binary @" + file + " " +
                              URL("/echo") + " | cmp - " + file + " && echo same"});
  EXPECT_EQ(up.out, "same\n") << up.err;
  // Chunked upload (length unknown to the proxy).
  auto chunked = testing::Run({"sh", "-c",
                               "curl -sS --max-time 30 -H 'Host: app.test' -H 'Transfer-Encoding: chunked' "
                               "--data-binary @" + file + " " + URL("/echo") + " | cmp - " + file +
                                   " && echo same"});
  EXPECT_EQ(chunked.out, "same\n") << chunked.err;
  // The URL is quoted here because the shell would otherwise treat its "?" as a wildcard.
  auto down = testing::Run({"sh", "-c",
                            "curl -sS --max-time 30 -H 'Host: app.test' '" + URL("/big?n=1048576") +
                                "' | wc -c"});
  EXPECT_EQ(std::stoi(down.out), 1048576) << down.err;
}

TEST_F(Routing, UpstreamConnectionsAreReused) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  // Each curl is a new process with its own connection to the proxy. If the app still reports a
  // single connection number, it was the proxy that kept its upstream connection open between
  // requests.
  std::set<int64_t> conns;
  for (int i = 0; i < 4; ++i) {
    auto r = Curl({"-H", "Host: app.test", URL("/")});
    ASSERT_EQ(r.status, 200);
    conns.insert(Desc(r).at("conn").as_int64());
  }
  EXPECT_EQ(conns.size(), 1u);
}

TEST_F(Routing, PooledConnectionsBeyondTheCapsGoOldestFirst) {
  http::TransportOptions to;
  to.max_idle = 2;
  to.idle_timeout = std::chrono::seconds(2);
  http::Transport& transport = StartWithTransport(to);
  Apply(1, {{"a.test", app_->addr()}, {"b.test", app2_->addr()}});
  int64_t a = UpstreamConn("a.test");
  int64_t b = UpstreamConn("b.test");
  int64_t c = UpstreamConn("c.test");  // control's; a's goes, the oldest
  EXPECT_EQ(transport.IdleCount(), 2u);
  EXPECT_EQ(UpstreamConn("b.test"), b);  // now newer than control's
  EXPECT_NE(UpstreamConn("a.test"), a);  // control's goes
  EXPECT_EQ(UpstreamConn("b.test"), b);
  EXPECT_NE(UpstreamConn("c.test"), c);
  EXPECT_EQ(transport.IdleCount(), 2u);
  // Past the idle time, the next connection put aside takes the others.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  UpstreamConn("b.test");
  EXPECT_EQ(transport.IdleCount(), 1u);
}

// With several event loops the oldest pooled connection may be another
// loop's: it is closed on its own loop (a socket is used on its loop's
// thread only), and the pool stays within its cap.
TEST_F(Routing, PooledConnectionOfAnotherLoopGoesOnItsOwnLoop) {
  pool_ = std::make_unique<IoPool>(2);
  pool_->Start();
  http::TransportOptions to;
  to.max_idle = 1;
  http::Transport& transport = StartWithTransport(to, pool_.get());
  Apply(1, {{"a.test", app_->addr()}, {"b.test", app2_->addr()}});
  // Each curl is a new connection, and the loops take them in turn.
  int64_t a = UpstreamConn("a.test");   // one loop pools a's connection
  UpstreamConn("b.test");               // the other loop's goes in, a's goes
  EXPECT_EQ(transport.IdleCount(), 1u);
  EXPECT_NE(UpstreamConn("a.test"), a);  // the first loop again: a new one
  EXPECT_EQ(transport.IdleCount(), 1u);
}

// Hundreds of requests in flight to one app leave as many connections to
// reuse: a pool capped below that would close connections as answers come
// and dial new ones for the next requests, at the rate of the requests.
TEST_F(Routing, ConnectionsOfManyRequestsInFlightAreAllReused) {
  http::Transport& transport = StartWithTransport();
  Apply(1, {{"app.test", app_->addr()}});
  constexpr int kInFlight = 300;  // curl's most parallel transfers
  auto wave = [&] {
    // Each answer waits long enough for all of them to be in flight.
    auto descs = GetAtOnce("app.test", "/hang?s=1", kInFlight);
    EXPECT_EQ(descs.size(), static_cast<size_t>(kInFlight));
    std::set<int64_t> conns;
    for (const auto& d : descs) conns.insert(d.at("conn").as_int64());
    return conns;
  };
  std::set<int64_t> first = wave();
  EXPECT_EQ(first.size(), static_cast<size_t>(kInFlight));
  EXPECT_EQ(transport.IdleCount(), static_cast<size_t>(kInFlight));
  std::set<int64_t> second = wave();
  EXPECT_EQ(second, first);  // no connection closed, none dialled
}

// An app that restarts leaves every pooled connection to it closed. A
// request that fails on one is sent again once, on a connection that is
// still open or a new one: none of the requests after the restart fails
// however many dead connections the pool holds.
TEST_F(Routing, AppRestartWithManyPooledConnectionsFailsNoRequest) {
  http::Transport& transport = StartWithTransport();
  auto app = std::make_unique<Upstream>(testing::StartUpstream("app"));
  ASSERT_GT(app->port, 0);
  const int port = app->port;
  Apply(1, {{"app.test", app->addr()}});
  constexpr int kPooled = 40;
  ASSERT_EQ(GetAtOnce("app.test", "/hang?s=0.5", kPooled).size(), static_cast<size_t>(kPooled));
  ASSERT_EQ(transport.IdleCount(), static_cast<size_t>(kPooled));
  app.reset();
  app = std::make_unique<Upstream>(testing::StartUpstream("app", port));
  ASSERT_EQ(app->port, port);
  // One after another, so that each takes what the pool has left.
  for (int i = 0; i < kPooled; ++i) {
    auto r = Curl({"-H", "Host: app.test", URL("/")});
    ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.body << r.err;
    EXPECT_EQ(Desc(r).at("who").as_string(), "app");
  }
}

TEST_F(Routing, UpgradeRoundTrip) {
  Start();
  Apply(1, {{"ws.test", app_->addr()}});
  // A raw socket is used so that bytes can be sent after the 101. Bytes that arrive together with
  // the head are kept in rest, and reading goes on until the 9 bytes of "ping-1234" are back,
  // since TCP may deliver them in pieces.
  std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(served_->port()) + "))\n"
      "s.sendall(b'GET /chat HTTP/1.1\\r\\nHost: ws.test\\r\\nConnection: Upgrade\\r\\nUpgrade: echo\\r\\n\\r\\n')\n"
      "buf=b''\n"
      "while b'\\r\\n\\r\\n' not in buf: buf+=s.recv(4096)\n"
      "head,rest=buf.split(b'\\r\\n\\r\\n',1)\n"
      "print(head.split(b'\\r\\n')[0].decode())\n"
      "print('nosniff' in head.decode())\n"
      "s.sendall(b'ping-1234')\n"
      "while len(rest)<9: rest+=s.recv(4096)\n"
      "print(rest.decode())\n";
  auto r = testing::Run({"python3", "-c", script});
  EXPECT_EQ(r.out, "HTTP/1.1 101 Switching Protocols\nTrue\nping-1234\n") << r.err;
}

TEST_F(Routing, ContinueIsPassedThrough) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  auto r = Curl({"-H", "Host: app.test", "-H", "Expect: 100-continue", "--data-binary", "hello", URL("/echo")});
  EXPECT_EQ(r.status, 200);
  // Curl skips the interim 100 answer, so status and body here belong to the final one.
  EXPECT_EQ(r.body, "hello");
}

TEST_F(Routing, HeadAnswersCarryTheirLengthAndNoBody) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  // The app announces what a GET would carry; the proxy must not wait for it.
  for (int i = 0; i < 2; ++i) {  // the second on the pooled connection
    auto r = Curl({"-I", "-H", "Host: app.test", URL("/big?n=1234")});
    ASSERT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.header.Get("Content-Length"), "1234");
    EXPECT_EQ(r.body, "");
  }
  // If a HEAD answer left the pooled connection out of step, for instance with the proxy still
  // expecting 1234 bytes, this ordinary request would not get a proper description back.
  auto after = Curl({"-H", "Host: app.test", URL("/")});
  EXPECT_EQ(Desc(after).at("who").as_string(), "app");
}

TEST_F(Routing, InterimAnswers) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  // Early hints ahead of 100 Continue: the body still goes, and the final
  // answer keeps the proxy's own fields that a hint also named.
  auto r = Curl({"-H", "Host: app.test", "-H", "Expect: 100-continue", "--data-binary", "hello",
                 URL("/hints?n=2")});
  ASSERT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(Desc(r).at("who").as_string(), "app");
  EXPECT_EQ(Desc(r).at("body_len").as_int64(), 5);
  // Exactly one value: the field named in a hint must not be added to the one the proxy sets on
  // the final answer.
  EXPECT_EQ(r.header.Values("X-Content-Type-Options"), std::vector<std::string_view>{"nosniff"});
  // n=5 still gets an answer and n=6 below fails, so the two requests pin the limit from both
  // sides.
  auto plain = Curl({"-H", "Host: app.test", URL("/hints?n=5")});
  EXPECT_EQ(Desc(plain).at("who").as_string(), "app");
  // An upstream that keeps sending them fails (here control, the same
  // program, too).
  LogCapture logs;
  auto flood = Curl({"-H", "Host: app.test", URL("/hints?n=6")});
  EXPECT_EQ(flood.status, 502) << flood.err;
  EXPECT_TRUE(logs.Contains("error=\"net/http: too many 1xx informational responses\""));
}

TEST_F(Routing, BodyTakenByAFailedTargetIsNotForwardedAgain) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  LogCapture logs;
  // The app reads the body and hangs up: control cannot be given the
  // request whole, so the client gets 502 rather than a request control
  // would take with a missing or empty body.
  for (const char* te : {"", "Transfer-Encoding: chunked"}) {
    auto r = Curl({"-H", "Host: app.test", "-H", te, "--data-binary", "hello", URL("/drop")});
    EXPECT_EQ(r.status, 502) << te << r.err;
  }
  // The second attempt, at control, fails when it tries to read a body the first attempt already
  // used up. Compare the refused dial above, where the body was untouched and the fallback worked.
  EXPECT_TRUE(logs.Contains("http: proxy error: http: invalid Read on closed Body"));
}

TEST_F(Routing, BodyShorterOrLongerThanItsLengthFailsTheExchange) {
  // The transport is driven directly, without Start, because the request has to declare a length
  // that does not match its body.
  http::Transport transport;
  struct Case {
    int64_t length;
    const char* error;
  } cases[] = {{10, "unexpected EOF"}, {3, "http: wrote more than the declared Content-Length"}};
  // The body is 5 bytes. Declaring 10 ends the body too early, and declaring 3 leaves two bytes
  // too many; each has its own error.
  for (const auto& c : cases) {
    http::StringBody body("hello");
    http::Request req;
    req.method = "POST";
    req.url.scheme = "http";
    req.url.host = app_->addr();
    req.url.path = "/echo";
    req.request_uri = "/echo";
    req.content_length = c.length;
    req.body = &body;
    // Success and failure are both turned into a string, so an exchange that wrongly succeeds
    // shows up as "answered" in the comparison.
    auto err = loop_.Run([&]() -> awaitable<std::string> {
      auto r = co_await transport.RoundTrip(req, {});
      co_return r.ok() ? std::string("answered") : r.error().message();
    }());
    EXPECT_EQ(err, c.error) << c.length;
  }
}

// An upstream stream that can wait for bytes but whose tries take none (TLS
// with half a record in, or a wake-up for bytes already read): its answer
// comes through the waiting read. Waits are counted, so that an exchange
// that only ever waits and tries fails instead of spinning.
class WaitsButNeverTakes final : public testing::SinkStream {
 public:
  using SinkStream::SinkStream;
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (answer_.empty()) {
      ec = asio::error::eof;
      co_return 0;
    }
    size_t n = std::min(b.size(), answer_.size());
    std::memcpy(b.data(), answer_.data(), n);
    answer_.erase(0, n);
    co_return n;
  }
  size_t TryWriteSome(asio::const_buffer b, error_code& ec) override {
    ec = {};
    return b.size();
  }
  bool CanWaitReadable() const override { return true; }
  awaitable<void> WaitReadable(error_code& ec) override {
    ec = ++waits_ > 100 ? asio::error::timed_out : error_code{};
    co_return;
  }
  size_t TryReadSome(asio::mutable_buffer, error_code& ec) override {
    ec = asio::error::would_block;
    return 0;
  }

 private:
  std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  int waits_ = 0;
};

TEST_F(Routing, AnswerOfAStreamWhoseTriesTakeNothingIsRead) {
  http::TransportOptions to;
  to.dial = [this](const std::string&, const std::string&) -> awaitable<Result<StreamPtr>> {
    co_return StreamPtr(std::make_unique<WaitsButNeverTakes>(loop_.ctx().get_executor()));
  };
  http::Transport transport(to);
  http::Request req;
  req.method = "GET";
  req.url.scheme = "http";
  req.url.host = "app.test:80";
  req.url.path = "/";
  req.request_uri = "/";
  auto got = loop_.Run([&]() -> awaitable<std::string> {
    auto r = co_await transport.RoundTrip(req, {});
    if (!r) co_return r.error().message();
    auto body = co_await http::ReadAll(*r.value()->body, 1024);
    co_return std::to_string(r.value()->status) + " " + (body ? body.value() : body.error().message());
  }());
  EXPECT_EQ(got, "200 ok");
}

TEST_F(Routing, RequestsThatCannotBeRepeatedAvoidClosedPooledConnections) {
  Start();
  Apply(1, {{"app.test", app_->addr()}});
  for (const char* method : {"POST", "DELETE"}) {
    // The app answers and closes the connection without saying so; the
    // proxy has pooled it by the time the next request comes.
    auto first = Curl({"-H", "Host: app.test", URL("/close")});
    ASSERT_EQ(first.status, 200) << first.err;
    // Gives the app's close time to reach the proxy. Without the pause the next request might be
    // sent before the pooled connection is seen to be closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> args = {"-X", method, "-H", "Host: app.test", URL("/echo")};
    if (std::string_view(method) == "POST") args.insert(args.begin(), {"--data-binary", "hello"});
    auto r = Curl(args);
    ASSERT_EQ(r.status, 200) << method << r.err;
    if (std::string_view(method) == "POST") EXPECT_EQ(r.body, "hello");
    // Not control's description: the app answered.
    EXPECT_EQ(r.body.find("\"who\": \"control\""), std::string::npos) << method;
  }
}

}  // namespace
}  // namespace kestro::proxy
