// The routing table in force: replacement by sequence number and the
// "routes.json" cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "proxy/api/codec.h"
#include "proxy/proxy.h"
#include "support/support.h"

namespace kestro::proxy {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The control address is only a placeholder for these tests, which call the proxy directly and
// send no requests. The directory need not exist yet.
config::Config Conf(const std::string& dir) {
  config::Config c;
  c.ProxyID = "local";
  c.ControlURL = "http://127.0.0.1:1";
  c.CacheDir = dir;
  c.Listens = {":443", ":80"};
  return c;
}

// A table of public routes given as host and target.
std::shared_ptr<const api::Table> Table(int64_t seq, std::vector<std::pair<std::string, std::string>> routes) {
  auto t = std::make_shared<api::Table>();
  t->Seq = seq;
  // Makes the list present but empty, which is different from a table whose routes were never set:
  // one is encoded as [] and the other as null.
  t->Routes.emplace();
  for (auto& [host, target] : routes) {
    api::Route r;
    r.Host = std::move(host);
    r.Target = std::move(target);
    t->Routes->push_back(std::move(r));
  }
  return t;
}

// A file that cannot be opened gives an empty string, so a missing cache shows up as a mismatch in
// the caller's comparison.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask removes the file type and keeps the permission bits: 0100600 becomes 0600. For a
  // missing path the zeroed struct gives 0.
  return st.st_mode & 07777;
}

TEST(RoutingTable, FreshDirectoryStartsEmptyAndIgnoresSeqZero) {
  TempDir tmp;
  LogCapture logs;
  auto p = Proxy::New(Conf(tmp / "data"));
  EXPECT_EQ(p->Seq(), 0);
  EXPECT_FALSE(p->Routes()->Routes.has_value());
  EXPECT_EQ(api::EncodeTable(*p->Routes()), R"({"seq":0,"routes":null})");
  // False means there was no error, not that the table was installed. A table with sequence 0 is
  // not newer than the starting state and is dropped without a log line, and a null table is
  // accepted the same way.
  EXPECT_FALSE(p->ApplyRoutes(Table(0, {{"a", "b"}})));
  EXPECT_EQ(p->Routes()->RouteCount(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_FALSE(p->ApplyRoutes(nullptr));
}

TEST(RoutingTable, NewerTableIsInstalledAndWrittenByteForByte) {
  TempDir tmp;
  LogCapture logs;
  std::string dir = tmp / "a/b/data";
  auto p = Proxy::New(Conf(dir));
  api::Route r1{"app.example.com", "127.0.0.1:3000", "app1", true, {"alice"}};
  api::Route r2{"b<&>.example.com", "127.0.0.1:3001", "", false, {}};
  auto t = std::make_shared<api::Table>();
  t->GrantPublicKey = "k";
  t->Admins = {"root"};
  t->Seq = 8;
  t->Routes = std::vector<api::Route>{r1, r2};
  EXPECT_FALSE(p->ApplyRoutes(t));
  EXPECT_EQ(p->Seq(), 8);
  EXPECT_EQ(Slurp(dir + "/routes.json"),
            R"({"grant_public_key":"k","admins":["root"],"seq":8,"routes":[{"host":"app.example.com",)"
            R"("target":"127.0.0.1:3000","app":"app1","private":true,"access":["alice"]},)"
            R"({"host":"b\u003c\u0026\u003e.example.com","target":"127.0.0.1:3001"}]})");
  // Only the owner may read the table, and the directories created on the way to it, including the
  // topmost one, are closed to others as well.
  EXPECT_EQ(Mode(dir + "/routes.json"), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(tmp / "a"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/routes.json.tmp"));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO Routing table updated seq=8 routes=2\n"), std::string::npos) << lines[0];
}

TEST(RoutingTable, OlderAndEqualSeqAreIgnored) {
  TempDir tmp;
  auto p = Proxy::New(Conf(tmp.path()));
  ASSERT_FALSE(p->ApplyRoutes(Table(7, {{"a", "1"}})));
  std::string before = Slurp(tmp / "routes.json");
  // Capturing starts after the first table, so the line about its installation is not counted. Of
  // the two calls below only the older table is warned about; an equal number is ignored silently.
  LogCapture logs;
  EXPECT_FALSE(p->ApplyRoutes(Table(5, {{"b", "2"}})));
  EXPECT_FALSE(p->ApplyRoutes(Table(7, {{"c", "3"}})));
  EXPECT_EQ((*p->Routes()->Routes)[0].Host, "a");
  EXPECT_EQ(Slurp(tmp / "routes.json"), before);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN Ignoring an older routing table seq=5 serving=7\n"), std::string::npos);
  // A negative seq compares as signed.
  EXPECT_FALSE(p->ApplyRoutes(Table(-1, {})));
  // Read as unsigned, -1 would be larger than 7 and the table would have been installed.
  EXPECT_EQ(p->Seq(), 7);
}

TEST(RoutingTable, CachedTableIsLoadedAndSetsTheBar) {
  TempDir tmp;
  {
    auto p = Proxy::New(Conf(tmp.path()));
    ASSERT_FALSE(p->ApplyRoutes(Table(8, {{"a", "1"}})));
  }
  // The first proxy is gone by now, so the number 8 can only come from the file. A restart must
  // not let an older table, such as 3, back in.
  auto p = Proxy::New(Conf(tmp.path()));
  EXPECT_EQ(p->Seq(), 8);
  EXPECT_FALSE(p->ApplyRoutes(Table(3, {{"b", "2"}})));
  EXPECT_EQ(p->Seq(), 8);
  EXPECT_FALSE(p->ApplyRoutes(Table(9, {{"b", "2"}})));
  EXPECT_EQ(p->Seq(), 9);
}

TEST(RoutingTable, BadCacheFiles) {
  struct Case {
    const char* content;
    int64_t seq;
    bool has_routes;
  } cases[] = {
      {"not json", 0, false},
      {"null", 0, false},
      {R"({"seq":4,"routes":[]})", 4, true},
      {R"({"SEQ":5,"routes":null,"extra":{"x":[1]}})", 5, false},
      {R"({"seq":"4"})", 0, false},
  };
  // A file that cannot be decoded leaves the proxy at sequence 0 rather than stopping it. Keys
  // match in any case, unknown ones are skipped, and a sequence given as a string spoils the whole
  // file.
  for (const auto& c : cases) {
    TempDir tmp;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the proxy reads it.
    std::ofstream(tmp / "routes.json") << c.content;
    auto p = Proxy::New(Conf(tmp.path()));
    EXPECT_EQ(p->Seq(), c.seq) << c.content;
    EXPECT_EQ(p->Routes()->Routes.has_value(), c.has_routes) << c.content;
  }
}

TEST(RoutingTable, UnwritableDataDirectoryStillApplies) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating the data directory fails
  // whatever the user's rights. The table must still take effect in memory, and the caller sees no
  // error.
  std::ofstream(tmp / "file") << "x";
  LogCapture logs;
  auto p = Proxy::New(Conf(tmp / "file/data"));
  EXPECT_FALSE(p->ApplyRoutes(Table(2, {{"a", "1"}})));
  EXPECT_EQ(p->Seq(), 2);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Routing table updated"), std::string::npos);
}

TEST(RoutingTable, ConcurrentAppliesKeepTheHighestSeq) {
  TempDir tmp;
  auto p = Proxy::New(Conf(tmp.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The numbers i * 4 + t are distinct across threads and run from 4 to 203, the last being 50
      // * 4 + 3.
      for (int i = 1; i <= 50; ++i) (void)p->ApplyRoutes(Table(i * 4 + t, {{"h", std::to_string(i * 4 + t)}}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p->Seq(), 203);
  // The file has to end at the same number as memory. If installing and writing were not done in
  // the same order, a slower thread could leave an older table on disk.
  auto cached = api::DecodeTable(Slurp(tmp / "routes.json"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Seq, 203);
}

TEST(ControlURL, ParsesLikeAStandardURLParser) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1:8080"},
      {"https://control.example.com/base/path?q=1", "https", "control.example.com"},
      {"HTTP://user:pw@h:1", "http", "h:1"},
      {"http://[::1]:9000/", "http", "[::1]:9000"},
      {"127.0.0.1:8080", "http", "127.0.0.1"},  // does not parse: the fallback
      {"http://h:port", "http", "127.0.0.1"},   // invalid port: the fallback
      {"http://bad\x01", "http", "127.0.0.1"},
      {"localhost:8080", "localhost", ""},  // a scheme with an opaque part
  };
  // A URL that does not parse gives http and 127.0.0.1. In one that does, the scheme is lowered,
  // user and password are left out of the host, and IPv6 brackets stay.
  for (const auto& c : cases) {
    auto t = ParseControlURL(c.url);
    EXPECT_EQ(t.scheme, c.scheme) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
  }
}

}  // namespace
}  // namespace kestro::proxy
