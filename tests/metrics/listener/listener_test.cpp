// The metrics listener: scrapes as a Prometheus server makes them, gzip,
// the redirect of every other path, the scrape handler's own counting, the
// routes gauge following the table, and the listening errors.
#include "metrics/server/listener.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <regex>

#include "metrics/metrics.h"
#include "platform/asio/listener.h"
#include "proxy/proxy.h"
#include "support/support.h"

namespace kestro::metrics {
namespace {

using testing::TempDir;

// Returns a marker text instead of failing when the stream is damaged or cut short; Value then
// finds no series in it and gives -1. The 16 added to the window bits asks zlib for the gzip
// format.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Without Date, the redirect test can compare whole heads.
struct Answer {
  std::string head;  // status line and fields, the Date field taken out
  std::string body;
};

// One request with curl; the answer as received.
Answer Fetch(const std::string& url, std::vector<std::string> extra = {}) {
  TempDir tmp;
  // Without -f or -L, curl exits with 0 on a 302 and does not follow it, so tests see the redirect
  // itself.
  std::vector<std::string> argv = {"curl", "-s", "-D", tmp / "head", "-o", tmp / "body"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = testing::Run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  return {std::regex_replace(slurp(tmp / "head"), std::regex("Date: [^\r]*\r\n"), ""), slurp(tmp / "body")};
}

// The value of one series line in an exposition, or -1.
double Value(const std::string& text, const std::string& series) {
  std::smatch m;
  // Braces in a label set would act as regex repeats, so they are escaped. The line start before
  // the name and the blank after it keep comment lines and longer names from matching:
  // kestro_proxy_routes does not match "# TYPE kestro_proxy_routes gauge".
  std::string pattern = "(^|\n)" + std::regex_replace(series, std::regex(R"([{}"\\])"), R"(\$&)") + " ([^\n]+)\n";
  if (!std::regex_search(text, m, std::regex(pattern))) return -1;
  return std::stod(m[2]);
}

// Runs one proxy and one metrics listener for the whole suite, on a real loopback port that curl
// talks to. They are set up once because the default registry takes the routes gauge a single
// time. Counters therefore carry over between tests, which compare with an earlier reading or use
// a series that the other tests leave alone.
class Listener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loop_ = new testing::Loop;
    proxy_ = proxy::Proxy::New([] {
      config::Config c;
      c.ProxyID = "edge-1";
      c.ControlURL = "http://127.0.0.1:9000";
      c.CacheDir = dir_.path() + "/data";
      return c;
    }());
    // The gauge stays in the default registry after the suite, so its function holds its own
    // shared pointer to the proxy. It asks for the routes at each scrape and needs no update when
    // a table is applied.
    auto p = proxy_;
    ASSERT_FALSE(registerRoutesGauge([p] { return static_cast<double>(p->Routes()->RouteCount()); }));
    // Port 0 lets the system pick a free port; bound_ receives the real address, which URL builds
    // on.
    Error err = ServeMetrics(loop_->ctx(), "127.0.0.1:0", &bound_);
    ASSERT_FALSE(err) << err.message();
  }
  void SetUp() override {
    if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  }
  std::string URL(const std::string& target) { return "http://" + bound_ + target; }

  static inline TempDir dir_;
  static inline testing::Loop* loop_;  // never stopped: the listener lives as long as the process
  static inline std::shared_ptr<proxy::Proxy> proxy_;
  static inline std::string bound_;
};

std::shared_ptr<const api::Table> Table(int64_t seq, size_t n) {
  auto t = std::make_shared<api::Table>();
  t->Seq = seq;
  // Makes the list present even for n = 0, so Table(5, 0) carries an empty list rather than an
  // unset one.
  t->Routes.emplace();
  for (size_t i = 0; i < n; ++i) {
    api::Route r;
    r.Host = "app" + std::to_string(i) + ".example.com";
    r.Target = "127.0.0.1:" + std::to_string(3000 + i);
    t->Routes->push_back(r);
  }
  return t;
}

TEST_F(Listener, ScrapePassesPromtool) {
  if (!testing::HaveProgram("promtool")) GTEST_SKIP() << "promtool is not installed";
  instrument(200, true, std::chrono::steady_clock::now());
  instrument(502, false, std::chrono::steady_clock::now());
  Answer a = Fetch(URL("/metrics"));
  EXPECT_NE(a.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(a.head.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(a.body.find("# TYPE kestro_proxy_routes gauge\n"), std::string::npos);
  // The count is absolute, so no other test here may count an unrouted 5xx before this one.
  EXPECT_EQ(Value(a.body, R"(kestro_proxy_requests_total{routed="no",status="5xx"})"), 1);
  TempDir tmp;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool opens it.
  std::ofstream(tmp / "scrape.txt", std::ios::binary) << a.body;
  auto r = testing::Run({"sh", "-c", "promtool check metrics < " + tmp / "scrape.txt"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Listener, GzipWhenAcceptedAndEachScrapeCounted) {
  Answer plain = Fetch(URL("/metrics"));
  double before = Value(plain.body, R"(promhttp_metric_handler_requests_total{code="200"})");
  ASSERT_GE(before, 0);
  // A scrape sees itself in flight, and is counted once it is answered.
  EXPECT_EQ(Value(plain.body, "promhttp_metric_handler_requests_in_flight"), 1);
  EXPECT_EQ(Value(plain.body, R"(promhttp_metric_handler_requests_total{code="503"})"), 0);

  // A plain header instead of --compressed makes curl leave the body packed, so the magic bytes
  // can be checked.
  Answer gz = Fetch(URL("/metrics"), {"-H", "Accept-Encoding: gzip"});
  EXPECT_NE(gz.head.find("Content-Encoding: gzip\r\n"), std::string::npos) << gz.head;
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  std::string text = Gunzip(gz.body);
  // Three scrapes in a row: the plain one showed N, this one N + 1 and the refused one N + 2, as a
  // body is written before its own scrape is counted.
  EXPECT_EQ(Value(text, R"(promhttp_metric_handler_requests_total{code="200"})"), before + 1);
  EXPECT_NE(text.find("# HELP kestro_proxy_routes App routes this proxy is currently serving.\n"), std::string::npos);

  // q=0 refuses gzip.
  Answer refused = Fetch(URL("/metrics"), {"-H", "Accept-Encoding: gzip;q=0"});
  EXPECT_EQ(refused.head.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(Value(refused.body, R"(promhttp_metric_handler_requests_total{code="200"})"), before + 2);
}

TEST_F(Listener, EveryOtherPathIsRedirected) {
  // The body is 31 bytes: 19 for the opening tag, 5 for Found, 4 for the closing tag, then the dot
  // and two line ends. HEAD leaves out the length; POST has a length of 0 and no type. The path
  // must be exactly /metrics to be served, so /metrics/ is redirected too.
  const std::string kGet =
      "HTTP/1.1 302 Found\r\nLocation: /metrics\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: 31\r\n\r\n";
  const std::string kBody = "<a href=\"/metrics\">Found</a>.\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string target, head, body;
  };
  const Case cases[] = {
      {{}, "/", kGet, kBody},
      {{}, "/metrics/", kGet, kBody},
      {{}, "/metrics/x?y=1", kGet, kBody},
      {{}, "/favicon.ico", kGet, kBody},
      {{"-I"}, "/", "HTTP/1.1 302 Found\r\nLocation: /metrics\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", ""},
      {{"-X", "POST"}, "/", "HTTP/1.1 302 Found\r\nLocation: /metrics\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    Answer a = Fetch(URL(c.target), c.args);
    EXPECT_EQ(a.head, c.head) << c.target;
    // With -I, curl writes the head where the body would go.
    if (c.args != std::vector<std::string>{"-I"}) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
}

TEST_F(Listener, RoutesGaugeFollowsTheAppliedTable) {
  // Needs a proxy without an applied table; an earlier test that called ApplyRoutes would break
  // this.
  ASSERT_EQ(proxy_->Seq(), 0);
  EXPECT_EQ(Value(Fetch(URL("/metrics")).body, "kestro_proxy_routes"), 0);
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(4, 3)));
  EXPECT_EQ(Value(Fetch(URL("/metrics")).body, "kestro_proxy_routes"), 3);
  ASSERT_FALSE(proxy_->ApplyRoutes(Table(5, 0)));
  EXPECT_EQ(Value(Fetch(URL("/metrics")).body, "kestro_proxy_routes"), 0);
}

TEST(ServeMetrics, ListenErrors) {
  testing::Loop loop;
  // Held open through the cases below so that binding the same address again fails.
  auto taken = ListenTCP(loop.ctx(), "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string addr = taken.value()->Addr();
  struct Case {
    std::string addr, want;
  };
  // The last two fail on the address itself: one has no port, and 99999 is above the highest port,
  // 65535.
  const Case cases[] = {
      {addr, "metrics listener on " + addr + ": listen tcp " + addr + ": bind: address already in use"},
      {"127.0.0.1", "metrics listener on 127.0.0.1: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "metrics listener on 127.0.0.1:99999: listen tcp 127.0.0.1:99999: unknown port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServeMetrics(loop.ctx(), c.addr).message(), c.want);
  }
  // No address: nothing is opened, and that is no error.
  std::string bound = "unchanged";
  EXPECT_FALSE(ServeMetrics(loop.ctx(), "", &bound));
  EXPECT_EQ(bound, "unchanged");
}

}  // namespace
}  // namespace kestro::metrics
