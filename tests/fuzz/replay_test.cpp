// Replays every fuzz target's seed corpus and saved regressions through the
// target, built as a plain function: a crash, a sanitizer report or a
// failed property check (an abort) fails the test. The inputs are in
// fuzz/corpus/<target>/ and fuzz/regressions/<target>/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

namespace kestro::fuzz {

namespace {

std::map<std::string, Entry>& Registry() {
  static std::map<std::string, Entry> r;
  return r;
}

std::vector<std::filesystem::path> Inputs(const std::string& target, const char* kind) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path dir = std::filesystem::path(KESTRO_FUZZ_DIR) / kind / target;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool Register(const char* name, Entry entry) {
  Registry()[name] = entry;
  return true;
}

namespace {

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, CorpusAndRegressions) {
  auto it = Registry().find(GetParam());
  ASSERT_NE(it, Registry().end()) << "no fuzz target " << GetParam();
  std::vector<std::filesystem::path> corpus = Inputs(GetParam(), "corpus");
  EXPECT_FALSE(corpus.empty()) << "no seed corpus for " << GetParam();
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& p : Inputs(GetParam(), kind)) {
      SCOPED_TRACE(p.string());
      std::string data = ReadAll(p);
      it->second(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
  }
  // The empty input too.
  it->second(nullptr, 0);
}

const std::vector<std::string> kTargets = {"api_json",  "config_yaml",   "grant_cookie", "tls_hello",
                                           "yamux_frame", "yamux_session", "h1_parse",    "h1_server",
                                           "h2_server",   "pem",           "stats",       "tls_records",
                                           "upstream_answer"};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return info.param; });

TEST(FuzzReplayList, NamesEveryTarget) {
  for (const auto& [name, entry] : Registry()) {
    EXPECT_NE(std::find(kTargets.begin(), kTargets.end(), name), kTargets.end()) << name;
  }
}

}  // namespace

}  // namespace kestro::fuzz
