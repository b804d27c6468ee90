/*
 * Checks how metrics become a scrape answer: FormatFloat writes numbers, Exposition the text, Gzip
 * packs it, and Scrape picks plain or gzip from the Accept-Encoding value and turns a collector's
 * exception into a 500. Tests that compare whole text build their own Registry. The last two go
 * through the default registry, where the handler's metrics must be registered before the scrape
 * and counts carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adding 16 to the 15 window bits makes zlib demand a gzip header and trailer, so raw deflate or
// zlib data fails. Input cut short ends the loop with an error code instead of Z_STREAM_END, and
// the check after it fails.
std::string gunzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The e form is used from 1e6 up and below 0.0001: 123456.7 stays plain while 1234567 becomes
// 1.234567e+06. The digits are as few as read back to the same double, hence seventeen for 0.1 +
// 0.2. Negative zero loses its sign.
TEST(FormatFloat, WritesShortestFormInGStyle) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {10, "10"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(FormatFloat(v), want) << want;
  }
}

TEST(Exposition, WritesTheTextFormat) {
  Registry r;
  auto hits = std::make_shared<CounterVec>(Opts{"app_hits_total", "Hits by \"path\"\\and\nline."},
                                           std::vector<std::string>{"path", "method"});
  hits->WithLabelValues({"/a\"b\\c\nd", "GET"}).Add(3);
  hits->WithLabelValues({"/", "POST"});
  // WithLabelValues exports its series at once, so the POST one shows 0 without an Add, while a
  // series taken by Reserve stays out until it is counted.
  hits->Reserve({"/hidden", "GET"});
  auto latency = std::make_shared<Histogram>(Opts{"app_latency_seconds", "Latency."},
                                             std::vector<double>{0.005, 0.5, 2.5, 10});
  // 0.25 falls under le 0.5, 7 under le 10, and 20 is past the last bound, in +Inf alone. Counts
  // add up along the bounds, giving 0, 1, 1, 2, 3, and the sum is 27.25.
  latency->Observe(0.25);
  latency->Observe(7);
  latency->Observe(20);
  auto inFlight = std::make_shared<Gauge>(Opts{"app_in_flight", "In flight."});
  inFlight->Set(1e6);
  auto ratio = std::make_shared<GaugeFunc>(Opts{"app_ratio", ""}, [] { return 0.25; });
  // Registered out of order: families come out sorted by name.
  for (std::shared_ptr<const Collector> c :
       std::initializer_list<std::shared_ptr<const Collector>>{ratio, latency, hits, inFlight}) {
    ASSERT_FALSE(r.Register(c));
  }

  // Help text escapes backslash and newline but leaves quotes alone; label values escape quotes
  // too. Labels are sorted by name, so method comes before path although the vector was made with
  // path first. An empty help still gets its line, ending in a blank.
  EXPECT_EQ(Exposition(r),
            "# HELP app_hits_total Hits by \"path\"\\\\and\\nline.\n"
            "# TYPE app_hits_total counter\n"
            "app_hits_total{method=\"GET\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"
            "app_hits_total{method=\"POST\",path=\"/\"} 0\n"
            "# HELP app_in_flight In flight.\n"
            "# TYPE app_in_flight gauge\n"
            "app_in_flight 1e+06\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{le=\"0.005\"} 0\n"
            "app_latency_seconds_bucket{le=\"0.5\"} 1\n"
            "app_latency_seconds_bucket{le=\"2.5\"} 1\n"
            "app_latency_seconds_bucket{le=\"10\"} 2\n"
            "app_latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "app_latency_seconds_sum 27.25\n"
            "app_latency_seconds_count 3\n"
            "# HELP app_ratio \n"
            "# TYPE app_ratio gauge\n"
            "app_ratio 0.25\n");
}

TEST(Gzip, RoundTrips) {
  std::string big;
  for (int i = 0; i < 20000; ++i) {
    // Adds up to 208,890 bytes, so gunzip needs at least 51 rounds of its 4096-byte buffer.
    big += "line " + std::to_string(i) + "\n";
  }
  for (const std::string& s : {std::string(), std::string("# HELP x y\n"), big}) {
    std::string z = Gzip(s);
    ASSERT_GE(z.size(), 2u);
    // Gzip's two magic bytes open even the stream for an empty string. The cast matters where char
    // is signed: 0x8b would read as -117 and not match.
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
    EXPECT_EQ(gunzip(z), s);
  }
}

TEST(AcceptsGzip, ReadsTheAcceptEncodingHeader) {
  const std::pair<std::string_view, bool> cases[] = {
      {"gzip", true},
      {"", false},
      {"deflate, gzip;q=1.0", true},
      {"GZip", true},
      {" gzip ", true},
      {"br,gzip", true},
      {"gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0, deflate", false},
      {"x-gzip", false},
      {"gzipx", false},
      {"identity", false},
      {"*", false},
  };
  // The token must match whole, in upper or lower case, with blanks around it ignored. A q of
  // zero, written 0 or 0.000, refuses it, and a bare * is not taken as gzip.
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(AcceptsGzip(header), want) << header;
  }
}

TEST(Scrape, AnswersTextOrGzip) {
  Registry r;
  ASSERT_FALSE(r.Register(std::make_shared<GaugeFunc>(Opts{"app_x", "X."}, [] { return 2.0; })));
  const std::string text = "# HELP app_x X.\n# TYPE app_x gauge\napp_x 2\n";

  ScrapeResult plain = Scrape(r, "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.contentEncoding, "");
  EXPECT_EQ(plain.body, text);

  ScrapeResult zipped = Scrape(r, "gzip, deflate");
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(zipped.contentEncoding, "gzip");
  EXPECT_EQ(gunzip(zipped.body), text);
}

TEST(Scrape, FailingCollectorGives500InPlainText) {
  Registry r;
  // The return type is spelled out because a lambda that just throws would deduce void. The error
  // goes out uncompressed although gzip was accepted.
  ASSERT_FALSE(r.Register(std::make_shared<GaugeFunc>(
      Opts{"app_x", "X."}, []() -> double { throw std::runtime_error("cannot read x"); })));
  ScrapeResult res = Scrape(r, "gzip");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(res.contentEncoding, "");
  EXPECT_EQ(res.body, "An error has occurred while serving metrics:\n\ncannot read x\n");
}

// The handler counts each scrape by code after answering, and sees itself
// in flight while it gathers.
TEST(Scrape, CountsItselfInTheDefaultRegistry) {
  RegisterHandlerMetrics();
  RegisterHandlerMetrics();  // a second call is harmless
  std::string first = Scrape("").body;
  EXPECT_THAT(first, HasSubstr("# HELP promhttp_metric_handler_requests_total Total number of scrapes by "
                               "HTTP status code.\n# TYPE promhttp_metric_handler_requests_total counter\n"));
  // These codes are exported at 0 before they occur. A failed scrape of another Registry, as in
  // the test above, must not count here.
  EXPECT_THAT(first, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                               "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(first, HasSubstr("# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes "
                               "being served.\n# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
                               "promhttp_metric_handler_requests_in_flight 1\n"));

  auto okCount = [](const std::string& body) {
    const std::string key = "promhttp_metric_handler_requests_total{code=\"200\"} ";
    size_t at = body.find(key);
    EXPECT_NE(at, std::string::npos);
    return std::stod(body.substr(at + key.size()));
  };
  double before = okCount(first);
  std::string second = gunzip(Scrape("gzip").body);
  // The first body was written before its own scrape was counted, so if it says 4, the second says
  // 5.
  EXPECT_EQ(okCount(second), before + 1);
  // Exposition called directly is no scrape, and both scrapes are over, so nothing is in flight.
  EXPECT_THAT(Exposition(DefaultRegistry()), HasSubstr("promhttp_metric_handler_requests_in_flight 0\n"));
}

// promtool is the Prometheus server's own checker: it parses the
// exposition and lints names, types and help texts.
TEST(Scrape, PassesPromtoolCheck) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  RegisterHandlerMetrics();
  instrumentElapsed(200, true, std::chrono::milliseconds(30));
  instrumentElapsed(502, false, std::chrono::seconds(7));
  std::string path = ::testing::TempDir() + "metrics_promtool.txt";
  {
    // The block closes the file, which flushes it before promtool reads it.
    std::ofstream f(path, std::ios::binary);
    f << Scrape("").body;
  }
  std::string cmd = "promtool check metrics < " + path + " > " + path + ".out 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(path + ".out");
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report;
  std::remove(path.c_str());
  std::remove((path + ".out").c_str());
}

}  // namespace
}  // namespace kestro::metrics
