/*
 * Checks how log lines are built and where they go. The fixture pins the three things a line
 * depends on besides its arguments: the clock, the time zone and the sink. Lines logged through
 * Info, Warn, Err and Plain then reach the test as strings that can be compared byte for byte.
 * FormatLine is called directly where only quoting matters. The last test drops the sink and
 * captures file descriptor 2 in a temporary file instead, while several threads log.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestro::log {
namespace {

// 2026-12-15 16:50:04 UTC.
constexpr std::time_t kFixedTime = 1797353404;

// The clock, the sink and TZ all live outside the fixture object, so whatever SetUp installs has
// to be undone in TearDown or it would carry over into the next test.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // nullopt records that TZ was unset, which differs from TZ set to an empty string; TearDown
    // uses the difference to choose between unsetenv and setenv.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    SetZone("UTC0");
    SetClock([] { return std::chrono::system_clock::from_time_t(kFixedTime); });
    // The sink captures this, so it must be removed before the fixture is destroyed. Each view is
    // copied into a string, so lines_ doesn't depend on how long the logger keeps its buffer.
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }

  void TearDown() override {
    SetSink(nullptr);
    SetClock(nullptr);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Without tzset the C library may go on using the zone it loaded earlier, since localtime_r need
  // not reread TZ.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  std::optional<std::string> saved_tz_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormat) {
  Info("Routing table updated", {{"seq", int64_t{8}}, {"routes", 3}});
  Warn("Link lost", {{"control", "wss://ctl.example:443"}, {"retry", true}});
  Err("Cannot serve", {{"error", Error("listen tcp :443: address already in use")}});
  Info("Connected to control");
  Info("Counts", {{"n", size_t{0}}, {"d", -1}});
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[0], "2026/12/15 16:50:04 INFO Routing table updated seq=8 routes=3\n");
  EXPECT_EQ(lines_[1], "2026/12/15 16:50:04 WARN Link lost control=wss://ctl.example:443 retry=true\n");
  EXPECT_EQ(lines_[2],
            "2026/12/15 16:50:04 ERROR Cannot serve error=\"listen tcp :443: address already in "
            "use\"\n");
  EXPECT_EQ(lines_[3], "2026/12/15 16:50:04 INFO Connected to control\n");
  EXPECT_EQ(lines_[4], "2026/12/15 16:50:04 INFO Counts n=0 d=-1\n");
}

TEST_F(LogTest, StampIsLocalTime) {
  // POSIX zone strings count hours west of UTC, so the sign looks reversed: XST-9 gives 16:50 + 9
  // h = 01:50 the next day, and XST5 gives 16:50 - 5 h = 11:50.
  SetZone("XST-9");  // nine hours ahead of UTC: the date rolls over
  Info("Started");
  SetZone("XST5");
  Plain("later");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "2026/12/16 01:50:04 INFO Started\n");
  EXPECT_EQ(lines_[1], "2026/12/15 11:50:04 later\n");
}

TEST_F(LogTest, ValueQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a\"b", R"("a\"b")"},
      {"a\tb", R"("a\tb")"},
      {"line\n", R"("line\n")"},
      {"a\\b", R"(a\b)"},  // a backslash alone stays bare
      {"x\x7f", "x\x7f"},
      {"ünï€😀", "ünï€😀"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"a\xe2\x80\xa8", R"("a\u2028")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is quoted
      {"\xff", R"("\xff")"},
      {"/api/v1?x=1", R"("/api/v1?x=1")"},
      {"10.0.0.1:443", "10.0.0.1:443"},
  };
  for (const auto& [value, want] : cases) {
    // FormatLine returns the line without a newline, while the lines that reach the sink end in
    // one.
    EXPECT_EQ(FormatLine(Level::Info, "M", {{"k", value}}), "2026/12/15 16:50:04 INFO M k=" + want)
        << testing::PrintToString(value);
  }
}

TEST_F(LogTest, MessageAndKeys) {
  // The message is written as it stands; keys follow the values' rule.
  EXPECT_EQ(FormatLine(Level::Info, "a \"b\"=c", {{"my key", "v"}}),
            "2026/12/15 16:50:04 INFO a \"b\"=c \"my key\"=v");
}

TEST_F(LogTest, PlainLines) {
  Plain("http: proxy error: dial tcp 127.0.0.1:9: connection refused");
  // This input already ends in a newline and must not get a second one; the other two have theirs
  // added.
  Plain("http: TLS handshake error from 10.0.0.2:5555: EOF\n");
  Plain("");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "2026/12/15 16:50:04 http: proxy error: dial tcp 127.0.0.1:9: connection refused\n");
  EXPECT_EQ(lines_[1], "2026/12/15 16:50:04 http: TLS handshake error from 10.0.0.2:5555: EOF\n");
  EXPECT_EQ(lines_[2], "2026/12/15 16:50:04 \n");
}

// Without a sink, lines go to file descriptor 2 whole, even when many
// threads log at once.
TEST_F(LogTest, ConcurrentLinesToStderrStayWhole) {
  // The fixed clock stays in place, so each line carries the same stamp and one pattern can match
  // them all.
  SetSink(nullptr);
  char path[] = "/tmp/kestro_log_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file alive, so nothing is left in /tmp even if an assertion ends
  // the test early.
  unlink(path);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Padding makes each line more than 300 bytes long, so a line written in pieces would be likely
  // to show another thread's bytes in between.
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) {
        Info("Tick", {{"thread", t}, {"i", i}, {"pad", filler}});
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // All threads are joined by now, so no line can still be on its way to the temporary file when
  // descriptor 2 is put back.
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::string out;
  char buf[65536];
  ssize_t n;
  // Descriptors made by dup2 share one file offset, so after the logging fd stands at the end of
  // the data and a read would return nothing.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  const std::regex line_re("2026/12/15 16:50:04 INFO Tick thread=[0-3] i=[0-9]+ pad=x{300}");
  std::istringstream in(out);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // regex_match must cover the whole line, so a torn or interleaved line fails here. The count
    // of 4 * 300 = 1200 catches lost or extra lines.
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kestro::log
