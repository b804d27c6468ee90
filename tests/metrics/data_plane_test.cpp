/*
 * Sends sample requests through instrumentElapsed and reads the outcome back from counters,
 * histogram snapshots and the exposition text, then checks the routes gauge. RegisterDataPlane
 * hands out metrics of the default registry, which lives as long as the process, so tests that
 * count take a reading first and compare the difference. The gauge test that needs exact text uses
 * a Registry of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(DataPlane, CountsByStatusClassAndRouted) {
  const DataPlaneMetrics& dp = RegisterDataPlane();
  struct Case {
    int status;
    bool routed;
    std::string_view cls;
  };
  // The class is the first digit alone, even past the usual range: 600 counts as 6xx and 999 as
  // 9xx.
  const Case cases[] = {
      {101, true, "1xx"},  {200, true, "2xx"},  {204, false, "2xx"}, {302, true, "3xx"},  {404, true, "4xx"},
      {499, false, "4xx"}, {502, false, "5xx"}, {599, true, "5xx"},  {600, false, "6xx"}, {999, true, "9xx"},
  };
  for (const Case& c : cases) {
    std::string_view routed = c.routed ? "yes" : "no";
    Counter& series = dp.requests->Reserve({c.cls, routed});
    // The twin series with the other routed value must not move. Reserve alone does not make a
    // series show up in the exposition, and the next test relies on that: the 302 case reserves
    // no/3xx here, and it is expected to be absent there.
    Counter& other = dp.requests->Reserve({c.cls, c.routed ? "no" : "yes"});
    // Cases feed each other's series: by the 204 case, its twin yes/2xx already holds the 200.
    uint64_t before = series.Value();
    uint64_t otherBefore = other.Value();
    instrumentElapsed(c.status, c.routed, 1ms);
    EXPECT_EQ(series.Value(), before + 1) << c.status;
    EXPECT_EQ(other.Value(), otherBefore) << c.status;
  }
  EXPECT_EQ(statusClass(404), "4xx");
}

TEST(DataPlane, ExportsItsMetricsAsNamed) {
  RegisterDataPlane();
  instrumentElapsed(404, true, 2ms);
  std::string text = Exposition(DefaultRegistry());
  EXPECT_THAT(text, HasSubstr("# HELP kestro_proxy_requests_total Requests served by the data plane, by "
                              "status class and whether the host matched a route.\n"
                              "# TYPE kestro_proxy_requests_total counter\n"));
  // Ends before the number, since other tests count here too. Labels come out by name, routed
  // before status, though Reserve takes the class first.
  EXPECT_THAT(text, HasSubstr("kestro_proxy_requests_total{routed=\"yes\",status=\"4xx\"} "));
  // Series nobody counted are not exported.
  EXPECT_THAT(text, Not(HasSubstr("routed=\"no\",status=\"3xx\"")));
  EXPECT_THAT(text, HasSubstr("# HELP kestro_proxy_request_duration_seconds Data-plane request duration.\n"
                              "# TYPE kestro_proxy_request_duration_seconds histogram\n"
                              "kestro_proxy_request_duration_seconds_bucket{le=\"0.005\"} "));
}

TEST(DataPlane, DurationHasTheDefaultBuckets) {
  Metric m = RegisterDataPlane().duration->Snapshot();
  std::vector<double> bounds;
  for (const Bucket& b : m.buckets) {
    bounds.push_back(b.upperBound);
  }
  EXPECT_EQ(bounds, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
}

TEST(DataPlane, SevenSecondsFallOnlyInTenAndInf) {
  Histogram& h = *RegisterDataPlane().duration;
  Metric before = h.Snapshot();
  instrumentElapsed(101, true, 7s);
  Metric after = h.Snapshot();
  // Bucket counts are cumulative: 7 lies above 5 and not above 10, so of the finite bounds only 10
  // gains one. Snapshot lists no +Inf bucket; the count checked below stands for it.
  for (size_t i = 0; i < after.buckets.size(); ++i) {
    uint64_t added = after.buckets[i].cumulativeCount - before.buckets[i].cumulativeCount;
    EXPECT_EQ(added, after.buckets[i].upperBound >= 10 ? 1u : 0u) << after.buckets[i].upperBound;
  }
  EXPECT_EQ(after.count - before.count, 1u);
  EXPECT_DOUBLE_EQ(after.sum - before.sum, 7.0);
}

TEST(DataPlane, DurationInSeconds) {
  EXPECT_EQ(durationSeconds(7s), 7.0);
  EXPECT_EQ(durationSeconds(1500ms), 1.5);
  EXPECT_EQ(durationSeconds(1ns), 1e-9);
  EXPECT_EQ(durationSeconds(-1500ms), -1.5);
  // Whole seconds and the rest are converted apart, which keeps the
  // nanoseconds of long durations.
  EXPECT_EQ(durationSeconds(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())),
            9223372036.0 + 0.854775807);
}

TEST(RoutesGauge, ReadsItsFunctionAtEachScrape) {
  Registry r;
  double routes = 0;
  ASSERT_FALSE(registerRoutesGauge(r, [&] { return routes; }));
  const std::string head =
      "# HELP kestro_proxy_routes App routes this proxy is currently serving.\n"
      "# TYPE kestro_proxy_routes gauge\n";
  EXPECT_EQ(Exposition(r), head + "kestro_proxy_routes 0\n");
  routes = 3;
  EXPECT_EQ(Exposition(r), head + "kestro_proxy_routes 3\n");
}

TEST(RoutesGauge, SecondRegistrationIsRefused) {
  // This gauge stays in the default registry after the test, so one process can do this once.
  ASSERT_FALSE(registerRoutesGauge([] { return 1.0; }));
  Error e = registerRoutesGauge([] { return 2.0; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "metric \"kestro_proxy_routes\" is already registered");
  // The value 1 shows that the refused function did not replace the first.
  EXPECT_THAT(Exposition(DefaultRegistry()), HasSubstr("\nkestro_proxy_routes 1\n"));
}

}  // namespace
}  // namespace kestro::metrics
