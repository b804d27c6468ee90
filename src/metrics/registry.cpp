// The registry and the instruments.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

// For mistakes in the program's own metric setup, where callers have no error to return. It does
// not come back, so code after a call can rely on the checked condition.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "metrics: %s\n", message.c_str());
  std::abort();
}

// Accepts ASCII letters, "_" and ":", plus digits after the first character: "http_2xx" passes,
// "2xx" and the empty name don't. The explicit ranges keep the result independent of the locale.
bool validMetricName(std::string_view n) {
  if (n.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Stricter than metric names: ":" is refused, and so is a leading "__", which Prometheus reserves
// for internal labels.
bool validLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) {
    return false;
  }
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Escapes quotes and backslashes, so that a rejected name containing them still reads clearly in
// the error message.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// Orders series by their label values, pair by pair.
bool seriesLess(const Metric& a, const Metric& b) {
  // Only values are compared, so the series of one family must list their labels in the same
  // order. The comparison is by text: "10" sorts before "9".
  return std::lexicographical_compare(
      a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
      [](const LabelPair& x, const LabelPair& y) { return x.value < y.value; });
}

}  // namespace

namespace detail {
std::size_t ShardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  // Each thread draws a number on its first call and keeps it. Numbers wrap at kShards, so threads
  // can share a shard and the cells must still be atomic. Relaxed order is enough, as only the
  // number itself matters.
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}
}  // namespace detail

// ---------------------------------------------------------------------------

uint64_t Counter::Value() const {
  // The cells are read one after another, not as one instant: an increment landing during the loop
  // may or may not be included.
  uint64_t total = 0;
  for (const Cell& c : cells_) {
    total += c.v.load(std::memory_order_relaxed);
  }
  return total;
}

CounterVec::CounterVec(Opts opts, std::vector<std::string> labelNames)
    : opts_(std::move(opts)), labelNames_(std::move(labelNames)) {}

CounterVec::Series& CounterVec::series(std::span<const std::string_view> values) {
  // Values are matched to label names by position, so a wrong count is a programming error and
  // ends the process.
  if (values.size() != labelNames_.size()) {
    fatal(opts_.name + ": " + std::to_string(values.size()) + " label values given for " +
          std::to_string(labelNames_.size()) + " label names");
  }
  // The key owns copies of the values, so the caller's views need not outlive the call. It is
  // built before the lock is taken to keep that work outside it.
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mu_);
  // A new key creates an empty slot, filled below. The Series lives behind a pointer, so the
  // returned reference stays good when other series are added.
  auto& slot = series_[std::move(key)];
  if (!slot) {
    slot = std::make_unique<Series>();
  }
  return *slot;
}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  Series& s = series(values);
  // Asking for a series this way makes it visible even at zero, including one that was reserved
  // earlier.
  s.shown.store(true, std::memory_order_relaxed);
  return s.counter;
}

Counter& CounterVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
}

// Creates the series without marking it as shown, so Collect() leaves it out until its count is
// above zero.
Counter& CounterVec::Reserve(std::initializer_list<std::string_view> values) {
  return series(std::span<const std::string_view>(values.begin(), values.size())).counter;
}

std::vector<Desc> CounterVec::Describe() const {
  return {Desc{opts_.name, opts_.help, MetricType::Counter, labelNames_}};
}

void CounterVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f{opts_.name, opts_.help, MetricType::Counter, {}};
  // The lock keeps the set of series fixed during the loop; the counters themselves can still
  // advance.
  std::lock_guard lock(mu_);
  for (const auto& [values, s] : series_) {
    // Read once, so that the value tested against zero is also the value reported.
    uint64_t v = s->counter.Value();
    // A reserved series appears once counted, as if created then.
    if (!s->shown.load(std::memory_order_relaxed) && v == 0) {
      continue;
    }
    Metric m;
    for (std::size_t i = 0; i < values.size(); ++i) {
      m.labels.push_back({labelNames_[i], values[i]});
    }
    // Names may have been declared in any order. With names method, code and values GET, 200, the
    // series comes out as code=200, method=GET.
    std::sort(m.labels.begin(), m.labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    m.value = static_cast<double>(v);
    f.metrics.push_back(std::move(m));
  }
  // Pushed even when no series was shown; Registry::Gather() drops families without series.
  out.push_back(std::move(f));
}

// ---------------------------------------------------------------------------

Histogram::Histogram(Opts opts, std::vector<double> upperBounds)
    : opts_(std::move(opts)), bounds_(std::move(upperBounds)) {
  // A closing +Inf bound is removed because that bucket is implied: {1, 5, +Inf} and {1, 5} give
  // the same histogram.
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) {
    bounds_.pop_back();
  }
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Equal neighbours are refused too. The NaN test matters for the first bound, which has no
    // predecessor to be compared with.
    if (std::isnan(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i]))) {
      fatal(opts_.name + ": histogram buckets must be in increasing order");
    }
  }
  std::size_t cells = bounds_.size() + 2;  // the +Inf bucket and the sum
  // Rounds up to whole lines of 8 cells, so no two shards share a line. Bounds {1, 5} need 4 cells
  // and take one line; 10 bounds need 12 cells and take two.
  linesPerShard_ = (cells + 7) / 8;
  lines_ = std::make_unique<Line[]>(linesPerShard_ * kShards);
}

void Histogram::Observe(double v) {
  std::size_t i = 0;
  // Finds the first bound not below `v`: with {1, 5}, 5 goes to bucket 1 and 7 to bucket 2, the
  // +Inf one. The negated test also sends NaN there, as it compares false with each bound.
  while (i < bounds_.size() && !(v <= bounds_[i])) {
    ++i;
  }
  std::size_t shard = detail::ShardOfThisThread();
  cell(shard, i).fetch_add(1, std::memory_order_relaxed);
  std::atomic<uint64_t>& sum = cell(shard, bounds_.size() + 1);
  uint64_t old = sum.load(std::memory_order_relaxed);
  // The sum is a double stored as its bit pattern, so it is added to by compare-and-swap. A failed
  // attempt reloads `old`, and the addition is redone on the fresh value.
  while (!sum.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                    std::memory_order_relaxed)) {
  }
}

Metric Histogram::Snapshot() const {
  Metric m;
  // Carried over from bucket to bucket, since the reported counts are cumulative: cells of 2, 3
  // and 1 give buckets 2 and 5 and a count of 6.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    for (std::size_t s = 0; s < kShards; ++s) {
      cumulative += cell(s, i).load(std::memory_order_relaxed);
    }
    if (i < bounds_.size()) {
      m.buckets.push_back({bounds_[i], cumulative});
    }
  }
  // The count is the sum of the buckets read, so that it always equals the
  // +Inf bucket even while observations land.
  m.count = cumulative;
  for (std::size_t s = 0; s < kShards; ++s) {
    // Bucket and sum are updated separately in Observe(), so a snapshot taken in between can hold
    // an observation in one and not yet in the other.
    m.sum += std::bit_cast<double>(cell(s, bounds_.size() + 1).load(std::memory_order_relaxed));
  }
  return m;
}

std::vector<Desc> Histogram::Describe() const {
  return {Desc{opts_.name, opts_.help, MetricType::Histogram, {}}};
}

void Histogram::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(MetricFamily{opts_.name, opts_.help, MetricType::Histogram, {Snapshot()}});
}

// ---------------------------------------------------------------------------

std::vector<Desc> Gauge::Describe() const { return {Desc{opts_.name, opts_.help, MetricType::Gauge, {}}}; }

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  m.value = Value();
  out.push_back(MetricFamily{opts_.name, opts_.help, MetricType::Gauge, {std::move(m)}});
}

std::vector<Desc> GaugeFunc::Describe() const {
  return {Desc{opts_.name, opts_.help, MetricType::Gauge, {}}};
}

void GaugeFunc::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  // The callback runs on the gathering thread at each collection. Gather() has released the
  // registry's lock by then, so a slow callback doesn't hold up Register().
  m.value = value_();
  out.push_back(MetricFamily{opts_.name, opts_.help, MetricType::Gauge, {std::move(m)}});
}

// ---------------------------------------------------------------------------

Error Registry::Register(std::shared_ptr<const Collector> collector) {
  // The collector must not be null. Describe() runs before the lock is taken.
  std::vector<Desc> descs = collector->Describe();
  std::lock_guard lock(mu_);
  std::vector<std::string_view> seen;
  for (const Desc& d : descs) {
    if (!validMetricName(d.name)) {
      return Error(quoted(d.name) + " is not a valid metric name");
    }
    for (const std::string& l : d.labelNames) {
      if (!validLabelName(l)) {
        return Error(quoted(l) + " is not a valid label name");
      }
    }
    // `seen` catches a name repeated within this collector, which names_ can't show yet. Its views
    // point into `descs`, which outlives them.
    if (names_.contains(d.name) || std::find(seen.begin(), seen.end(), d.name) != seen.end()) {
      return Error("metric " + quoted(d.name) + " is already registered");
    }
    seen.push_back(d.name);
  }
  // Names are added only after all of them have passed, so a refused collector leaves the registry
  // unchanged.
  for (const Desc& d : descs) {
    names_.insert(d.name);
  }
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers lets collection run without the lock, and keeps the collectors alive
    // meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> all;
  for (const auto& c : collectors) {
    c->Collect(all);
  }
  std::vector<MetricFamily> out;
  for (MetricFamily& f : all) {
    if (f.metrics.empty()) {
      continue;
    }
    std::stable_sort(f.metrics.begin(), f.metrics.end(), seriesLess);
    out.push_back(std::move(f));
  }
  // Sorting families by name makes the output order independent of the order of registration.
  std::sort(out.begin(), out.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: instruments may be updated by threads still running
  // while the process exits.
  static Registry* registry = [] {
    auto* r = new Registry;
    // The loop variable is a copy because initializer-list elements are const; the copy is then
    // moved into the registry. A failure here means the built-in collectors clash, so it is fatal.
    for (auto c : {NewProcessCollector(), NewRuntimeCollector()}) {
      if (Error e = r->Register(std::move(c))) {
        fatal(e.message());
      }
    }
    return r;
  }();
  return *registry;
}

}  // namespace kestro::metrics
