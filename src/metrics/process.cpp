// The process collector (from /proc/self and the resource limits) and the
// run-time collector (build information and heap use).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

// Reads at most `limit` bytes of a file; /proc files have no size to ask.
std::optional<std::string> readBounded(const char* path, std::size_t limit) {
  // Returns nullopt if the file can't be opened or a read fails. A file longer than `limit` is cut
  // there without any sign to the caller, so the limit must exceed the part that gets parsed.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // The request shrinks near the limit: with a limit of 5000 and 4096 bytes already held, it
    // asks for at most 904.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    // A signal can interrupt the read before any data arrives; that is no failure, so the same
    // read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Succeeds only if the number fills the whole of `s`. from_chars skips no blanks and stops at the
// first foreign character, so "12x" parses as 12 but fails the end check; an empty `s` fails too.
// `out` may have been overwritten even when this returns false.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// On 64-bit Linux RLIM_INFINITY is 2^64-1, which a double can't hold exactly, so it comes out as
// 2^64.
double limitValue(rlim_t v) {
  // An unlimited value reads as the largest 64-bit number, as /proc/self/limits
  // readers report it.
  return static_cast<double>(static_cast<uint64_t>(v));
}

Metric single(double v) {
  Metric m;
  m.value = v;
  return m;
}

// Plain literals, so that a collector made during another file's static
// initialisation never reads a string not yet constructed.
struct Family {
  // Views are enough here because they point at string literals; desc() and emit() copy them into
  // strings of their own.
  std::string_view name;
  std::string_view help;
  MetricType type;
};

// Describe() and Collect() share these constants. The registry checks names only from Describe(),
// so a family emitted under another name would escape its duplicate check.
constexpr Family kCPU{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter};
constexpr Family kOpenFDs{"process_open_fds", "Number of open file descriptors.", MetricType::Gauge};
constexpr Family kMaxFDs{"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge};
constexpr Family kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge};
constexpr Family kVirtualMax{"process_virtual_memory_max_bytes",
                             "Maximum amount of virtual memory available in bytes.", MetricType::Gauge};
constexpr Family kResident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge};
constexpr Family kStart{"process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", MetricType::Gauge};
constexpr Family kThreads{"process_threads", "Number of OS threads in the process.", MetricType::Gauge};

Desc desc(const Family& f, std::vector<std::string> labels = {}) {
  return Desc{std::string(f.name), std::string(f.help), f.type, std::move(labels)};
}

// Appends a family holding one series without labels; what earlier collectors put in `out` stays
// untouched.
void emit(std::vector<MetricFamily>& out, const Family& f, double v) {
  out.push_back(MetricFamily{std::string(f.name), std::string(f.help), f.type, {single(v)}});
}

// The function-local static makes the first caller do the read while concurrent callers wait for
// it; later calls return the stored result.
std::optional<uint64_t> bootTime() {
  // Boot time does not change: read it once. /proc/stat grows with the
  // number of CPUs and interrupts; 1 MiB holds it on any real machine.
  static const std::optional<uint64_t> btime = []() -> std::optional<uint64_t> {
    auto text = readBounded("/proc/stat", 1 << 20);
    if (!text) {
      return std::nullopt;
    }
    auto r = ParseBootTime(*text);
    return r ? std::optional<uint64_t>(*r) : std::nullopt;
  }();
  return btime;
}

class ProcessCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {desc(kCPU),        desc(kOpenFDs),  desc(kMaxFDs), desc(kVirtual),
            desc(kVirtualMax), desc(kResident), desc(kStart),  desc(kThreads)};
  }

  // The sources are independent: if one can't be read or parsed, its families are left out and the
  // others are still emitted.
  void Collect(std::vector<MetricFamily>& out) const override {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (auto text = readBounded("/proc/self/stat", 4096)) {
      // sysconf gives -1 on failure, so the test on `ticks` keeps the divisions below from using a
      // zero or negative rate.
      if (auto st = ParseProcStat(*text); st.ok() && ticks > 0) {
        // The kernel counts CPU time in clock ticks: 250 user and 50 system ticks at 100 per
        // second give 3 seconds.
        emit(out, kCPU, static_cast<double>(st->utimeTicks + st->stimeTicks) / ticks);
        emit(out, kVirtual, static_cast<double>(st->vsizeBytes));
        // The resident size is counted in pages, unlike the virtual size, which is already in
        // bytes: 1000 pages of 4096 bytes give 4096000.
        emit(out, kResident,
             static_cast<double>(st->rssPages) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
        emit(out, kThreads, static_cast<double>(st->numThreads));
        if (auto bt = bootTime()) {
          // The start is given in ticks since boot, so it needs the boot time to become a Unix
          // time: boot at 1700000000 plus 12345 ticks at 100 per second gives 1700000123.45.
          emit(out, kStart, static_cast<double>(*bt) + static_cast<double>(st->startTicks) / ticks);
        }
      }
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      double n = 0;
      while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        // The directory has one entry per open descriptor, besides the two that any directory
        // lists for itself and its parent.
        if (name != "." && name != "..") {
          n += 1;
        }
      }
      ::closedir(dir);
      emit(out, kOpenFDs, n);
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // rlim_cur is the soft limit, the one the kernel enforces; the hard limit only caps how far
      // it may be raised.
      emit(out, kMaxFDs, limitValue(lim.rlim_cur));
    }
    if (::getrlimit(RLIMIT_AS, &lim) == 0) {
      emit(out, kVirtualMax, limitValue(lim.rlim_cur));
    }
  }
};

constexpr Family kInfo{"cxx_info", "Information about the C++ build environment.", MetricType::Gauge};
constexpr Family kHeap{"cxx_heap_alloc_bytes", "Number of heap bytes allocated and still in use.",
                       MetricType::Gauge};

// Two steps are needed because # does not expand its argument. KESTRO_STR expands the macro first,
// so __GNUC__ becomes "12" rather than "__GNUC__"; the adjacent literals then join into a text
// like "12.2.0".
#define KESTRO_STR2(x) #x
#define KESTRO_STR(x) KESTRO_STR2(x)
#if defined(__clang__)
// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
constexpr std::string_view kCompiler = "clang";
constexpr std::string_view kCompilerVersion =
    KESTRO_STR(__clang_major__) "." KESTRO_STR(__clang_minor__) "." KESTRO_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc";
constexpr std::string_view kCompilerVersion =
    KESTRO_STR(__GNUC__) "." KESTRO_STR(__GNUC_MINOR__) "." KESTRO_STR(__GNUC_PATCHLEVEL__);
#else
constexpr std::string_view kCompiler = "unknown";
constexpr std::string_view kCompilerVersion = "unknown";
#endif

class RuntimeCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {desc(kInfo, {"compiler", "version"}), desc(kHeap)}; }

  void Collect(std::vector<MetricFamily>& out) const override {
    // The value is a constant 1; the information is in the labels. They are written in name order,
    // the order CounterVec::Collect sorts its own labels into.
    Metric info = single(1);
    info.labels = {{"compiler", std::string(kCompiler)}, {"version", std::string(kCompilerVersion)}};
    out.push_back(
        MetricFamily{std::string(kInfo.name), std::string(kInfo.help), kInfo.type, {std::move(info)}});
    struct mallinfo2 mi = ::mallinfo2();
    // glibc leaves blocks obtained directly through mmap out of uordblks and counts them in
    // hblkhd, so the sum covers both small and large allocations.
    emit(out, kHeap, static_cast<double>(mi.uordblks + mi.hblkhd));
  }
};

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the command may hold blanks and ")", so the
  // fields start after the last ")".
  std::size_t close = text.rfind(')');
  // For "7 (a) b) S 1" the last ")" is the one before " S 1", so the state is still the first
  // field split off.
  if (close == std::string_view::npos) {
    return Error("malformed process stat: no command field");
  }
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  // Stops after 22 fields, as nothing later is used. Skipping leading separators first means that
  // runs of blanks yield no empty fields.
  while (!rest.empty() && f.size() < 22) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (f.size() < 22) {
    return Error("malformed process stat: too few fields");
  }
  ProcStat st;
  // f[i] is field i + 3 of the stat line, so f[11] is field 14 and f[21] is field 24. One bad
  // number rejects the whole result, so callers don't see a partly filled ProcStat.
  if (!parseNumber(f[11], st.utimeTicks) || !parseNumber(f[12], st.stimeTicks) ||
      !parseNumber(f[17], st.numThreads) || !parseNumber(f[19], st.startTicks) ||
      !parseNumber(f[20], st.vsizeBytes) || !parseNumber(f[21], st.rssPages)) {
    return Error("malformed process stat: bad number");
  }
  return st;
}

Result<uint64_t> ParseBootTime(std::string_view procStat) {
  // The key must begin a line, so the search includes the newline before it; only a match at the
  // very start of the text has none.
  std::size_t pos = procStat.starts_with("btime ") ? 0 : procStat.find("\nbtime ");
  if (pos == std::string_view::npos) {
    return Error("no btime line in /proc/stat");
  }
  // Skips 7 characters when the match includes the newline and 6 when it doesn't. In "cpu 1\nbtime
  // 17\n" the match is at 5, so the number starts at 12.
  std::string_view line = procStat.substr(procStat[pos] == '\n' ? pos + 7 : pos + 6);
  // If no newline follows, find gives npos and the rest of the text is kept as the line.
  line = line.substr(0, line.find('\n'));
  uint64_t v = 0;
  if (!parseNumber(line, v)) {
    return Error("malformed btime line in /proc/stat");
  }
  return v;
}

// The collectors hold no state of their own and read fresh values on each Collect().
std::shared_ptr<const Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<const Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace kestro::metrics
