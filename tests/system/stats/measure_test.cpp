/*
 * Checks the host figures: memory, load, disk, processors and host name. The parsers parseMeminfo
 * and parseLoadavg and the block arithmetic in diskMB are tested on literal input first. The
 * fixture then runs Measure on files written to a temporary directory, where each source may fail
 * alone and leaves only its own fields at zero. The last test reads the real host, so it can check
 * only bounds.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "system/stats/stats.h"

namespace kestro::stats {
namespace {

// MemTotal gives 16318412 / 1024 = 15935 MB and MemAvailable 8000000 / 1024 = 7812 MB, both
// truncated. The other lines must be ignored.
constexpr char kMeminfo[] =
    "MemTotal:       16318412 kB\n"
    "MemFree:         1048576 kB\n"
    "MemAvailable:    8000000 kB\n"
    "Buffers:          262144 kB\n"
    "HugePages_Total:       0\n";

TEST(ParseMeminfoTest, Figures) {
  struct Case {
    const char* name;
    std::string text;
    int64_t total;
    int64_t available;
  };
  // Division truncates toward zero: 3071 / 1024 gives 2 and -1500 / 1024 gives -1. "4096kB"
  // without a blank does not parse, so the available figure stays 0. The Unicode case splits its
  // literal after \xa0, since the digits of 2048 would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {"each figure divided before use", kMeminfo, 15935, 7812},
      {"no MemAvailable", "MemTotal: 16318412 kB\nMemFree: 1 kB\n", 15935, 0},
      {"no kB and no final line break", "MemAvailable: 4096\nMemTotal: 2048", 2, 4},
      {"a later line replaces an earlier", "MemTotal: 2048 kB\nMemTotal: 4096 kB\n", 4, 0},
      {"an unparsable later line is skipped", "MemTotal: 4096 kB\nMemTotal: lots kB\n", 4, 0},
      {"signs accepted, truncated toward zero", "MemTotal: +3071 kB\nMemAvailable: -1500 kB\n", 2, -1},
      {"lines without a colon skipped", "garbage\nMemTotal: 2048 kB\n", 2, 0},
      {"CRLF and tabs", "MemTotal:\t2048 kB\r\nMemAvailable:\t1024 kB\r\n", 2, 1},
      {"Unicode blanks trimmed", "MemTotal:\xc2\xa0" "2048 kB\xe3\x80\x80\n", 2, 0},
      {"\"kB\" only after a blank", "MemTotal: 2048 kB\nMemAvailable: 4096kB\n", 2, 0},
      {"name compared exactly", "MemTotal: 2048 kB\nMemAvailable : 4096 kB\nmemavailable: 4096 kB\n",
       2, 0},
      {"line of 64 KiB less one", std::string(64 * 1024 - 1, 'x') + "\nMemTotal: 2048 kB", 2, 0},
  };
  for (const auto& c : cases) {
    auto got = parseMeminfo(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first, c.total) << c.name;
    EXPECT_EQ(got->second, c.available) << c.name;
  }
}

TEST(ParseMeminfoTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // 1023 kB truncates to 0 MB, which is treated like a missing MemTotal. A line of 65536 bytes
  // fails the whole parse although a valid MemTotal came before it; the table above shows that
  // 65535 bytes still pass.
  const Case cases[] = {
      {"empty", "", "no MemTotal in meminfo"},
      {"no MemTotal", "MemFree: 2048 kB\nMemAvailable: 2048 kB\n", "no MemTotal in meminfo"},
      {"MemTotal below 1024 kB", "MemTotal: 1023 kB\nMemAvailable: 512 kB\n", "no MemTotal in meminfo"},
      {"MemTotal unparsable", "MemTotal: 1 GB\n", "no MemTotal in meminfo"},
      {"line of 64 KiB", "MemTotal: 2048 kB\n" + std::string(64 * 1024, 'x') + "\n",
       "bufio.Scanner: token too long"},
      {"last line of 64 KiB", "MemTotal: 2048 kB\n" + std::string(64 * 1024, 'x'),
       "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto got = parseMeminfo(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(ParseLoadavgTest, FirstField) {
  auto got = parseLoadavg("0.52 0.58 0.59 1/389 12345\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0.52);

  // A load of zero is a valid result, not a sign of missing data.
  got = parseLoadavg("0 0 0 1/1 1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0);
}

TEST(ParseLoadavgTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The first field ends at the first space. Text without a space is rejected as a whole and
  // quoted in the message with a tab escaped, while a leading space leaves an empty field that
  // fails as a number. An overlong first line is reported as if the file were empty.
  const Case cases[] = {
      {"empty", "", "empty loadavg"},
      {"first line too long", std::string(64 * 1024, '1') + " 2\n", "empty loadavg"},
      {"one field", "0.52\n", "cannot parse loadavg \"0.52\""},
      {"empty first line", "\n0.52 0.58\n", "cannot parse loadavg \"\""},
      {"tab is no blank", "0.52\t0.58\n", "cannot parse loadavg \"0.52\\t0.58\""},
      {"not a number", "high 0.58\n", "strconv.ParseFloat: parsing \"high\": invalid syntax"},
      {"leading blank", " 0.52 0.58\n", "strconv.ParseFloat: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parseLoadavg(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(DiskMBTest, BlockSizesBelowAndAboveOneMB) {
  struct Case {
    uint64_t blockSize, blocks, available;
    int64_t total, used;
  };
  // With 4096-byte blocks, 256 make one MB: 1000000 / 256 = 3906 and (1000000 - 250000) / 256 =
  // 2929. Used space must come from the block difference, as subtracting rounded figures would
  // give 3906 - 976 = 2930. Three blocks of 1048575 bytes fall just short of 3 MB, so they count
  // as 2.
  const Case cases[] = {
      {4096, 1'000'000, 250'000, 3906, 2929},
      {4'194'304, 10, 3, 40, 28},
      {1'572'864, 2048, 0, 2048, 2048},  // the block size counts as 1 MB
      {1'572'864, 2048, 2048, 2048, 0},
      {1'048'575, 3, 0, 2, 2},
      {4096, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    diskFigures d = diskMB(c.blockSize, c.blocks, c.available);
    EXPECT_EQ(d.TotalMB, c.total) << c.blockSize << " x " << c.blocks;
    EXPECT_EQ(d.UsedMB, c.used) << c.blockSize << " x " << c.blocks;
  }
}

class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("stats_measure_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Starts from an empty directory even if an earlier run left one of the same name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only the paths are set here. Until a test writes the files, reading them fails, which
    // FailedReadsLeaveZero relies on.
    files_.Meminfo = (dir_ / "meminfo").string();
    files_.Loadavg = (dir_ / "loadavg").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // Measure reads it. An existing file is replaced.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path dir_;
  hostFiles files_;
};

TEST_F(MeasureTest, FillsEveryField) {
  write(files_.Meminfo, kMeminfo);
  write(files_.Loadavg, "0.52 0.58 0.59 1/389 12345\n");

  api::Stats s = Measure(dir_.string(), files_);
  EXPECT_EQ(s.MemoryTotalMB, 15935);
  // Total less available, each already in MB: 15935 - 7812 = 8123.
  EXPECT_EQ(s.MemoryUsedMB, 8123);
  EXPECT_EQ(s.Load1, 0.52);
  // Disk figures come from the real filesystem holding dir_, so their exact values are unknown.
  EXPECT_GT(s.DiskTotalMB, 0);
  EXPECT_GE(s.DiskUsedMB, 0);
  EXPECT_LE(s.DiskUsedMB, s.DiskTotalMB);
  EXPECT_GE(s.CPUCount, 1);
  EXPECT_EQ(s.CPUCount, cpuCount());

  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(s.Hostname, u.nodename);
}

TEST_F(MeasureTest, MissingDataDirLeavesDiskZero) {
  write(files_.Meminfo, kMeminfo);
  write(files_.Loadavg, "0.52 0.58 0.59 1/389 12345\n");

  // The missing directory affects only the disk fields; memory and load still come from the files.
  api::Stats s = Measure((dir_ / "missing").string(), files_);
  EXPECT_EQ(s.DiskTotalMB, 0);
  EXPECT_EQ(s.DiskUsedMB, 0);
  EXPECT_EQ(s.MemoryTotalMB, 15935);
  EXPECT_EQ(s.MemoryUsedMB, 8123);
  EXPECT_EQ(s.Load1, 0.52);
  EXPECT_GE(s.CPUCount, 1);
}

TEST_F(MeasureTest, FailedReadsLeaveZero) {
  // No files at all.
  api::Stats s = Measure(dir_.string(), files_);
  EXPECT_EQ(s.MemoryTotalMB, 0);
  EXPECT_EQ(s.MemoryUsedMB, 0);
  EXPECT_EQ(s.Load1, 0);
  // The directory itself exists, so the disk is measured although both files are missing.
  EXPECT_GT(s.DiskTotalMB, 0);

  // Files that do not parse.
  write(files_.Meminfo, "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
  // This has no space after the first field, and the 1000 kB above truncate to 0 MB, so both
  // parsers report an error.
  write(files_.Loadavg, "0.52\n");
  s = Measure(dir_.string(), files_);
  EXPECT_EQ(s.MemoryTotalMB, 0);
  EXPECT_EQ(s.MemoryUsedMB, 0);
  EXPECT_EQ(s.Load1, 0);
}

TEST_F(MeasureTest, NoMemAvailableCountsAllAsUsed) {
  // Available stays 0, so used is 15935 - 0. The load file is not written, which must not disturb
  // the memory figures.
  write(files_.Meminfo, "MemTotal: 16318412 kB\n");
  api::Stats s = Measure(dir_.string(), files_);
  EXPECT_EQ(s.MemoryTotalMB, 15935);
  EXPECT_EQ(s.MemoryUsedMB, 15935);
}

TEST(MeasureHostTest, ReadsThisHost) {
  // Without a second argument Measure uses its default file paths.
  api::Stats s = Measure("/");
  EXPECT_GT(s.MemoryTotalMB, 0);
  EXPECT_GT(s.MemoryUsedMB, 0);
  EXPECT_LE(s.MemoryUsedMB, s.MemoryTotalMB);
  EXPECT_GE(s.Load1, 0);
  EXPECT_GT(s.DiskTotalMB, 0);
}

}  // namespace
}  // namespace kestro::stats
