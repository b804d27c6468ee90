// Prometheus metrics: a registry of collectors, the instruments the daemon
// updates (counters, histograms, gauges), the process and run-time
// collectors, the data plane's own metrics and the scrape handler's answer
// in the text exposition format (version 0.0.4).
//
// Updates are lock-free: a counter or histogram keeps one set of atomic
// cells per shard and each thread adds to the shard it was given, so that
// request threads do not fight over one cache line. A scrape adds the
// shards up. The registry's lock is taken only to register and to copy the
// list of collectors at scrape time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace kestro::metrics {

// ---------------------------------------------------------------------------
// Snapshots: what collectors hand to the exposition.

enum class MetricType { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;  // observations <= upperBound
};

// One series. Counters and gauges use `value`; histograms use `buckets`
// (finite bounds only; the +Inf bucket is `count`), `sum` and `count`.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  std::vector<Bucket> buckets;
  double sum = 0;
  uint64_t count = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Metric> metrics;
};

// The name, help text and label names of one family a collector produces.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<std::string> labelNames;
};

// Anything that produces metric families at scrape time. Collect may run
// on any thread, concurrently with updates; it must not throw except for
// memory exhaustion.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// ---------------------------------------------------------------------------
// Instruments.

inline constexpr std::size_t kShards = 16;

namespace detail {
// The shard of the calling thread: threads are dealt out round-robin.
std::size_t ShardOfThisThread();
}  // namespace detail

// A monotonically increasing count, sharded by thread.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { Add(1); }
  void Add(uint64_t n) { cells_[detail::ShardOfThisThread()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  Cell cells_[kShards];
};

struct Opts {
  std::string name;
  std::string help;
};

// A counter family with fixed label names. Series are looked up by their
// label values given in the order of the label names.
class CounterVec final : public Collector {
 public:
  CounterVec(Opts opts, std::vector<std::string> labelNames);

  // The series with these label values, created if needed; it is exported
  // from now on, with 0 until counted. Aborts when the number of values
  // differs from the number of label names (a programming error).
  Counter& WithLabelValues(std::initializer_list<std::string_view> values);
  Counter& WithLabelValues(std::span<const std::string_view> values);

  // Like WithLabelValues, but the series stays out of the exposition until
  // it is first counted, as if it were created on first use. Lets a hot
  // path keep a pointer to the series instead of looking it up.
  Counter& Reserve(std::initializer_list<std::string_view> values);

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  struct Series {
    Counter counter;
    std::atomic<bool> shown{false};
  };
  Series& series(std::span<const std::string_view> values);

  Opts opts_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;  // guards the map; series never move once made
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

// A classic histogram without labels: fixed upper bounds (strictly
// increasing, finite; +Inf is implicit), a sum and a count.
class Histogram final : public Collector {
 public:
  // Aborts on bounds that are not strictly increasing (a programming error).
  // A trailing +Inf bound is dropped.
  Histogram(Opts opts, std::vector<double> upperBounds);

  void Observe(double v);

  // The current state: cumulative bucket counts, sum and count.
  Metric Snapshot() const;

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> cell[8];
  };
  // Cell i of a shard: the count of bucket i (the +Inf bucket last), then
  // the bits of the sum. Each shard starts on a line of its own.
  std::atomic<uint64_t>& cell(std::size_t shard, std::size_t i) const {
    return lines_[shard * linesPerShard_ + i / 8].cell[i % 8];
  }

  Opts opts_;
  std::vector<double> bounds_;
  std::size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;
};

// A gauge set and moved by the program.
class Gauge final : public Collector {
 public:
  explicit Gauge(Opts opts) : opts_(std::move(opts)) {}

  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::atomic<double> v_{0};
};

// A gauge whose value a function computes at each scrape. The function runs
// on the scraping thread and must be safe to call from there.
class GaugeFunc final : public Collector {
 public:
  GaugeFunc(Opts opts, std::function<double()> value) : opts_(std::move(opts)), value_(std::move(value)) {}

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::function<double()> value_;
};

// ---------------------------------------------------------------------------
// The registry.

class Registry {
 public:
  // Adds a collector. Fails, registering nothing, when a name is not a valid
  // metric name, a label name is not valid, or a family of that name is
  // already registered: registering a name twice is a programming error.
  Error Register(std::shared_ptr<const Collector> collector);

  // Every family with at least one series, sorted by name; the series of a
  // family sorted by their label values, label pairs sorted by name.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::set<std::string, std::less<>> names_;
};

// The process-wide registry. It holds the process and run-time collectors
// from its creation; the data-plane metrics are added at program start.
Registry& DefaultRegistry();

// The process collector, from /proc/self and getrlimit:
//   process_cpu_seconds_total, process_open_fds, process_max_fds,
//   process_virtual_memory_bytes, process_virtual_memory_max_bytes,
//   process_resident_memory_bytes, process_start_time_seconds,
//   process_threads.
// A value that cannot be read is left out of the scrape.
std::shared_ptr<const Collector> NewProcessCollector();

// The run-time collector: cxx_info (1, labelled with the compiler and its
// version) and cxx_heap_alloc_bytes (heap bytes in use, from the allocator).
std::shared_ptr<const Collector> NewRuntimeCollector();

// Fields of /proc/<pid>/stat that the process collector uses. Plain parser,
// callable by tests and fuzz targets.
struct ProcStat {
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  int64_t numThreads = 0;
  uint64_t startTicks = 0;  // since boot
  uint64_t vsizeBytes = 0;
  int64_t rssPages = 0;
};
Result<ProcStat> ParseProcStat(std::string_view text);

// The "btime" line of /proc/stat: boot time in Unix seconds.
Result<uint64_t> ParseBootTime(std::string_view procStat);

// ---------------------------------------------------------------------------
// Exposition.

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A float as the text format writes it: shortest form that reads back,
// in %e style when the exponent is below -4 or at least 6 ("1e+06",
// "1.5e-07"), otherwise plain ("0.005", "10"); "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

// The families in the text format, in the order given.
std::string Encode(std::span<const MetricFamily> families);

// Gathers the registry and encodes it.
std::string Exposition(const Registry& registry);

// Gzip-compresses a body (default level).
std::string Gzip(std::string_view data);

// True when an Accept-Encoding header value accepts gzip: one of its
// comma-separated codings is "gzip" (any case) without "q=0".
bool AcceptsGzip(std::string_view acceptEncodingHeader);

struct ScrapeResult {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip", or empty for none
  std::string body;
};

// The scrape handler's own metrics in the default registry: a counter of
// scrapes by status code (series "200", "500" and "503" exported from the
// start) and a gauge of scrapes in progress. Registers once; later calls do
// nothing.
void RegisterHandlerMetrics();

// Answers one scrape of the default registry: the text format, gzipped when
// acceptEncoding accepts it, counted in the handler's metrics (registered on
// first use if the listener did not do so). A collector that fails gives a
// 500 answer in plain text. Reads /proc: call it off the I/O threads.
ScrapeResult Scrape(std::string_view acceptEncoding);

// The same for any registry, without the handler's own counting.
ScrapeResult Scrape(const Registry& registry, std::string_view acceptEncoding);

// ---------------------------------------------------------------------------
// The data plane's metrics.

struct DataPlaneMetrics {
  std::shared_ptr<CounterVec> requests;  // kestro_proxy_requests_total
  std::shared_ptr<Histogram> duration;   // kestro_proxy_request_duration_seconds
};

// Registers the request counter and the duration histogram in the default
// registry once (this also happens when the program starts); gives them.
const DataPlaneMetrics& RegisterDataPlane();

// The `status` label of a response code: code/100 in decimal, then "xx".
std::string statusClass(int status);

// A duration in seconds: whole seconds plus the remaining nanoseconds / 1e9.
double durationSeconds(std::chrono::nanoseconds elapsed);

// Counts one served request and observes its duration since `start` on the
// monotonic clock.
void instrument(int status, bool routed, std::chrono::steady_clock::time_point start);

// The same with the elapsed time given.
void instrumentElapsed(int status, bool routed, std::chrono::nanoseconds elapsed);

// Registers "kestro_proxy_routes", whose value the function computes at
// each scrape. A second registration fails.
Error registerRoutesGauge(std::function<double()> value);
Error registerRoutesGauge(Registry& registry, std::function<double()> value);

}  // namespace kestro::metrics
