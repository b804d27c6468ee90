// Host statistics: memory, load, disk, CPU count and host name.
#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/text.h"
#include "system/stats/stats.h"

namespace kestro::stats {

namespace {

// Lines are read with a 64 KiB buffer: a line (without its "\n") of that
// size or more ends the reading with an error, as in the line readers that
// peers of this system use for the same files.
constexpr size_t kMaxLine = 64 * 1024;
constexpr char kTooLong[] = "bufio.Scanner: token too long";

// /proc/meminfo is a few KiB; anything above this is not that file.
constexpr size_t kMaxMeminfo = 1024 * 1024;
// Enough of /proc/loadavg to decide its first line: either a "\n" turns up
// within kMaxLine bytes, or the line is too long.
constexpr size_t kMaxLoadavg = kMaxLine + 1;

// Splits text into lines: "\n" ends a line, a final "\r" is dropped, and a
// last line without "\n" counts when it is not empty.
class lineScanner {
 public:
  explicit lineScanner(std::string_view text) : text_(text) {}

  // The next line, or false at the end or after a line that was too long.
  bool next(std::string_view& line) {
    if (tooLong_ || pos_ >= text_.size()) {
      return false;
    }
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    if (end - pos_ >= kMaxLine) {
      tooLong_ = true;
      return false;
    }
    line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return true;
  }

  bool tooLong() const { return tooLong_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool tooLong_ = false;
};

// The length of the Unicode white-space character that text starts with
// (atEnd false) or ends with (atEnd true), in UTF-8; 0 if there is none.
size_t spaceLen(std::string_view s, bool atEnd) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xc2\x85", "\xc2\xa0",                                  // U+0085, U+00A0
      "\xe1\x9a\x80",                                          // U+1680
      "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
      "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a",                                          // U+2000..U+200A
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",          // U+2028, U+2029, U+202F
      "\xe2\x81\x9f", "\xe3\x80\x80",                          // U+205F, U+3000
  };
  for (std::string_view sp : kSpaces) {
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) {
      return sp.size();
    }
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLen(s, false)) {
    s.remove_prefix(n);
  }
  while (size_t n = spaceLen(s, true)) {
    s.remove_suffix(n);
  }
  return s;
}

// Reads at most limit bytes of a file; nothing if it cannot be opened or
// read, or when it holds more than limit bytes and exact is set.
std::optional<std::string> readFile(const std::string& path, size_t limit, bool exact) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  bool ok = true;
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) {
    return std::nullopt;
  }
  if (data.size() > limit) {
    if (exact) {
      return std::nullopt;
    }
    data.resize(limit);
  }
  return data;
}

int64_t countCPUs() {
  constexpr int kMaxCPUs = 64 * 1024;
  cpu_set_t* set = CPU_ALLOC(kMaxCPUs);
  if (set == nullptr) {
    return 0;
  }
  size_t size = CPU_ALLOC_SIZE(kMaxCPUs);
  CPU_ZERO_S(size, set);
  int64_t n = 0;
  if (::sched_getaffinity(0, size, set) == 0) {
    n = CPU_COUNT_S(size, set);
  }
  CPU_FREE(set);
  return n;
}

// Counted when the process starts, so that later changes of the affinity
// do not show.
const int64_t kCPUCount = countCPUs();

std::string hostname() {
  struct utsname u;
  if (::uname(&u) != 0) {
    return {};
  }
  return u.nodename;
}

}  // namespace

Result<std::pair<int64_t, int64_t>> parseMeminfo(std::string_view text) {
  int64_t total = 0;
  int64_t available = 0;
  lineScanner lines(text);
  std::string_view line;
  while (lines.next(line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (value.ends_with(" kB")) {
      value.remove_suffix(3);
    }
    auto n = text::ParseInt64(value);
    if (!n) {
      continue;
    }
    int64_t mb = *n / 1024;
    if (name == "MemTotal") {
      total = mb;
    } else if (name == "MemAvailable") {
      available = mb;
    }
  }
  if (lines.tooLong()) {
    return Error(kTooLong);
  }
  if (total == 0) {
    return Error("no MemTotal in meminfo");
  }
  return std::pair<int64_t, int64_t>(total, available);
}

Result<double> parseLoadavg(std::string_view text) {
  lineScanner lines(text);
  std::string_view line;
  if (!lines.next(line)) {
    return Error("empty loadavg");
  }
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return Error("cannot parse loadavg " + text::Quote(line));
  }
  return text::ParseFloat(line.substr(0, blank));
}

diskFigures diskMB(uint64_t blockSize, uint64_t blocks, uint64_t available) {
  // Unsigned arithmetic throughout, wrapping like the kernel's own figures
  // would; the results are then taken as signed.
  uint64_t used = blocks - available;
  diskFigures d;
  if (blockSize < (uint64_t{1} << 20)) {
    d.TotalMB = static_cast<int64_t>((blockSize * blocks) >> 20);
    d.UsedMB = static_cast<int64_t>((blockSize * used) >> 20);
  } else {
    uint64_t mb = blockSize >> 20;
    d.TotalMB = static_cast<int64_t>(mb * blocks);
    d.UsedMB = static_cast<int64_t>(mb * used);
  }
  return d;
}

int64_t cpuCount() { return kCPUCount; }

api::Stats Measure(const std::string& dataDir) { return Measure(dataDir, hostFiles{}); }

api::Stats Measure(const std::string& dataDir, const hostFiles& files) {
  api::Stats s;
  s.CPUCount = kCPUCount;
  s.Hostname = hostname();

  if (auto text = readFile(files.Meminfo, kMaxMeminfo, true)) {
    if (auto mem = parseMeminfo(*text)) {
      s.MemoryTotalMB = mem->first;
      s.MemoryUsedMB = mem->first - mem->second;
    }
  }

  if (auto text = readFile(files.Loadavg, kMaxLoadavg, false)) {
    if (auto load = parseLoadavg(*text)) {
      s.Load1 = *load;
    }
  }

  struct statfs st;
  if (::statfs(dataDir.c_str(), &st) == 0) {
    diskFigures d = diskMB(static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_blocks),
                           static_cast<uint64_t>(st.f_bavail));
    s.DiskTotalMB = d.TotalMB;
    s.DiskUsedMB = d.UsedMB;
  }
  return s;
}

}  // namespace kestro::stats
