// The data plane's metrics: the request counter, the request-duration
// histogram and the routes gauge.
#include <cstdio>
#include <cstdlib>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

struct DataPlane {
  DataPlaneMetrics metrics;
  // The series for classes 1xx to 5xx, not routed and routed, reserved
  // up front so that counting a request takes no lock and no lookup. They
  // are exported from their first request on.
  Counter* byClass[5][2];
};

const DataPlane& dataPlane() {
  static const DataPlane dp = [] {
    DataPlane d;
    d.metrics.requests = std::make_shared<CounterVec>(
        Opts{"kestro_proxy_requests_total",
             "Requests served by the data plane, by status class and whether the host matched a route."},
        std::vector<std::string>{"status", "routed"});
    d.metrics.duration = std::make_shared<Histogram>(
        Opts{"kestro_proxy_request_duration_seconds", "Data-plane request duration."},
        std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    for (int c = 0; c < 5; ++c) {
      std::string cls = std::to_string(c + 1) + "xx";
      d.byClass[c][0] = &d.metrics.requests->Reserve({cls, "no"});
      d.byClass[c][1] = &d.metrics.requests->Reserve({cls, "yes"});
    }
    for (std::shared_ptr<const Collector> c : {std::shared_ptr<const Collector>(d.metrics.requests),
                                               std::shared_ptr<const Collector>(d.metrics.duration)}) {
      if (Error e = DefaultRegistry().Register(std::move(c))) {
        std::fprintf(stderr, "metrics: %s\n", e.message().c_str());
        std::abort();
      }
    }
    return d;
  }();
  return dp;
}

// Registered when the program starts, whatever the command.
[[maybe_unused]] const bool registeredAtStart = (RegisterDataPlane(), true);

}  // namespace

const DataPlaneMetrics& RegisterDataPlane() { return dataPlane().metrics; }

std::string statusClass(int status) { return std::to_string(status / 100) + "xx"; }

double durationSeconds(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void instrumentElapsed(int status, bool routed, std::chrono::nanoseconds elapsed) {
  const DataPlane& dp = dataPlane();
  const int cls = status / 100;
  if (cls >= 1 && cls <= 5) {
    dp.byClass[cls - 1][routed ? 1 : 0]->Inc();
  } else {
    // Codes 600 to 999 are legal but rare: look the series up.
    std::string label = statusClass(status);
    dp.metrics.requests->WithLabelValues({label, routed ? "yes" : "no"}).Inc();
  }
  dp.metrics.duration->Observe(durationSeconds(elapsed));
}

void instrument(int status, bool routed, std::chrono::steady_clock::time_point start) {
  instrumentElapsed(status, routed, std::chrono::steady_clock::now() - start);
}

Error registerRoutesGauge(Registry& registry, std::function<double()> value) {
  return registry.Register(std::make_shared<GaugeFunc>(
      Opts{"kestro_proxy_routes", "App routes this proxy is currently serving."}, std::move(value)));
}

Error registerRoutesGauge(std::function<double()> value) {
  return registerRoutesGauge(DefaultRegistry(), std::move(value));
}

}  // namespace kestro::metrics
