/*
 * Checks the parsers for the kernel's process and boot-time text on fixed strings, then runs the
 * process and runtime collectors against the test process itself. Live values cannot be known
 * ahead, so those checks are mostly bounds and relations between metrics.
 */
#include <gtest/gtest.h>

#include <map>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

TEST(ProcStat, ParsesFieldsAfterTheCommand) {
  // The command name may hold blanks and ")".
  const std::string line =
      "4242 (kestro) (x y) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 75 0 0 20 0 7 0 123456 "
      "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  // The last ")" ends the command, so S is the state and the numbers are counted from there.
  Result<ProcStat> st = ParseProcStat(line);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->utimeTicks, 250u);
  EXPECT_EQ(st->stimeTicks, 75u);
  EXPECT_EQ(st->numThreads, 7);
  EXPECT_EQ(st->startTicks, 123456u);
  EXPECT_EQ(st->vsizeBytes, 104857600u);
  EXPECT_EQ(st->rssPages, 2560);

  // Missing parentheses or a line cut off early must give an error, not fields read as zero.
  for (std::string_view bad :
       {"", "4242 kestro S 1", "1 (a) S 1 2 3", "1 (a) S 1 2 3 4 5 6 7 8 x 75 0 0 20 0 7 0 1 2 3"}) {
    EXPECT_FALSE(ParseProcStat(bad).ok()) << bad;
  }
}

TEST(ProcStat, FindsBootTime) {
  EXPECT_EQ(*ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(*ParseBootTime("btime 5"), 5u);
  // btime counts at the start of a line, so xbtime is no match.
  EXPECT_FALSE(ParseBootTime("cpu 1\nxbtime 5\n").ok());
  EXPECT_FALSE(ParseBootTime("btime x\n").ok());
}

TEST(ProcessCollector, ReadsThisProcess) {
  Registry r;
  ASSERT_FALSE(r.Register(NewProcessCollector()));
  ASSERT_FALSE(r.Register(NewRuntimeCollector()));
  std::map<std::string, Metric> got;
  for (const MetricFamily& f : r.Gather()) {
    // Keeps the first metric of a family; at(0) throws for a family without one.
    got[f.name] = f.metrics.at(0);
  }
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "process_threads", "cxx_info", "cxx_heap_alloc_bytes"}) {
    ASSERT_TRUE(got.contains(name)) << name;
  }
  EXPECT_GE(got["process_threads"].value, 1);
  // Standard input, output and error are normally open.
  EXPECT_GE(got["process_open_fds"].value, 3);
  EXPECT_GE(got["process_max_fds"].value, got["process_open_fds"].value);
  EXPECT_GT(got["process_resident_memory_bytes"].value, 0);
  EXPECT_GT(got["process_virtual_memory_bytes"].value, got["process_resident_memory_bytes"].value);
  // 1e9 seconds after 1970 falls in 2001, so a start time counted from boot would fail.
  EXPECT_GT(got["process_start_time_seconds"].value, 1e9);
  EXPECT_EQ(got["cxx_info"].value, 1);
  ASSERT_EQ(got["cxx_info"].labels.size(), 2u);
  EXPECT_EQ(got["cxx_info"].labels[0].name, "compiler");
}

TEST(DefaultRegistry, CarriesTheStandardCollectors) {
  std::string text = Exposition(DefaultRegistry());
  EXPECT_NE(text.find("# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
                      "# TYPE process_cpu_seconds_total counter\n"),
            std::string::npos);
  EXPECT_NE(text.find("\ncxx_info{compiler="), std::string::npos);
}

}  // namespace
}  // namespace kestro::metrics
