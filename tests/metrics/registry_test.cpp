#include <gtest/gtest.h>

#include <thread>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

TEST(Registry, RefusesSecondRegistrationOfAName) {
  Registry r;
  ASSERT_FALSE(r.Register(std::make_shared<Gauge>(Opts{"app_things", "Things."})));
  Error e = r.Register(std::make_shared<GaugeFunc>(Opts{"app_things", "Other."}, [] { return 1.0; }));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "metric \"app_things\" is already registered");
  // The refused collector left nothing behind.
  EXPECT_EQ(Exposition(r), "# HELP app_things Things.\n# TYPE app_things gauge\napp_things 0\n");
}

TEST(Registry, RefusesInvalidNames) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ok_name:sub", {"a", "_b9"}, ""},
      {"9starts_with_digit", {}, "\"9starts_with_digit\" is not a valid metric name"},
      {"has-dash", {}, "\"has-dash\" is not a valid metric name"},
      {"", {}, "\"\" is not a valid metric name"},
      {"fine", {"__reserved"}, "\"__reserved\" is not a valid label name"},
      {"fine", {"no:colon"}, "\"no:colon\" is not a valid label name"},
  };
  for (const Case& c : cases) {
    Registry r;
    Error e = r.Register(std::make_shared<CounterVec>(Opts{c.name, "h"}, c.labels));
    EXPECT_EQ(e.message(), c.error) << c.name;
  }
}

TEST(CounterVec, ReservedSeriesAppearOnlyOnceCounted) {
  Registry r;
  auto v = std::make_shared<CounterVec>(Opts{"app_total", "T."}, std::vector<std::string>{"k"});
  ASSERT_FALSE(r.Register(v));
  Counter& hidden = v->Reserve({"b"});
  // A family without series is left out altogether.
  EXPECT_EQ(Exposition(r), "");
  v->WithLabelValues({"a"});
  EXPECT_EQ(Exposition(r), "# HELP app_total T.\n# TYPE app_total counter\napp_total{k=\"a\"} 0\n");
  hidden.Inc();
  EXPECT_EQ(&hidden, &v->WithLabelValues({"b"}));
  EXPECT_EQ(Exposition(r),
            "# HELP app_total T.\n# TYPE app_total counter\napp_total{k=\"a\"} 0\napp_total{k=\"b\"} 1\n");
}

TEST(Instruments, ConcurrentUpdatesAreAllCounted) {
  Counter c;
  Histogram h(Opts{"h", "h"}, {1, 2});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        h.Observe(t % 2 == 0 ? 0.5 : 3);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(c.Value(), uint64_t{kThreads * kEach});
  Metric m = h.Snapshot();
  EXPECT_EQ(m.count, uint64_t{kThreads * kEach});
  EXPECT_EQ(m.buckets[0].cumulativeCount, uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(m.buckets[1].cumulativeCount, uint64_t{kThreads / 2 * kEach});
  EXPECT_DOUBLE_EQ(m.sum, kThreads / 2 * kEach * 0.5 + kThreads / 2 * kEach * 3.0);
}

TEST(Histogram, UpperBoundsAreInclusive) {
  Histogram h(Opts{"h", "h"}, {0.005, 0.01});
  h.Observe(0.005);
  h.Observe(0.0050000001);
  h.Observe(std::numeric_limits<double>::quiet_NaN());
  Metric m = h.Snapshot();
  EXPECT_EQ(m.buckets[0].cumulativeCount, 1u);
  EXPECT_EQ(m.buckets[1].cumulativeCount, 2u);
  EXPECT_EQ(m.count, 3u);  // NaN lands in +Inf only
}

TEST(HistogramDeathTest, UnorderedBoundsAbort) {
  EXPECT_DEATH(Histogram(Opts{"h", "h"}, {1, 1}), "increasing order");
}

}  // namespace
}  // namespace kestro::metrics
