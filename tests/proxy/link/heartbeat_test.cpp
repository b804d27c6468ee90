// The proxy's heartbeat: version, route count, host statistics measured
// for the data directory, and the addresses it listens on.
#include <gtest/gtest.h>

#include "proxy/proxy.h"
#include "support/support.h"
#include "system/stats/stats.h"

namespace kestro::proxy {
namespace {

std::shared_ptr<Proxy> MakeProxy(const std::string& dataDir, std::vector<std::string> listens) {
  config::Config conf;
  conf.ProxyID = "edge-1";
  conf.ControlURL = "http://127.0.0.1:9";
  conf.ClusterURL = "unix:/nonexistent.sock";
  conf.CacheDir = dataDir;
  conf.Listens = std::move(listens);
  return Proxy::New(conf);
}

TEST(Heartbeat, ReportsVersionRoutesAndTheDataDirectorysFileSystem) {
  testing::TempDir tmp;
  auto p = MakeProxy(tmp.path(), {":443", ":80"});
  api::Table t;
  t.Seq = 3;
  t.Routes = std::vector<api::Route>{{"a.example", "127.0.0.1:1"}, {"b.example", "127.0.0.1:2"}};
  ASSERT_FALSE(p->ApplyRoutes(std::make_shared<const api::Table>(t)));

  api::Heartbeat hb = p->Heartbeat();
  EXPECT_EQ(hb.Version, Version());
  EXPECT_EQ(hb.Routes, 2);
  EXPECT_GT(hb.Stats.CPUCount, 0);
  EXPECT_GT(hb.Stats.DiskTotalMB, 0);
  EXPECT_EQ(hb.Stats.DiskTotalMB, stats::Measure(tmp.path()).DiskTotalMB);
  // Empty hosts listen everywhere: every address found is reported.
  auto interfaces = stats::hostInterfaces();
  ASSERT_TRUE(interfaces.ok());
  EXPECT_EQ(hb.Addresses, stats::hostAddresses(*interfaces, {":443", ":80"}));
}

TEST(Heartbeat, MissingDataDirectoryLeavesOnlyTheDiskFiguresZero) {
  testing::TempDir tmp;
  auto p = MakeProxy(tmp / "missing", {"localhost:443", "no-port"});
  api::Heartbeat hb = p->Heartbeat();
  EXPECT_EQ(hb.Stats.DiskTotalMB, 0);
  EXPECT_EQ(hb.Stats.DiskUsedMB, 0);
  EXPECT_GT(hb.Stats.CPUCount, 0);
  EXPECT_GT(hb.Stats.MemoryTotalMB, 0);
  EXPECT_EQ(hb.Routes, 0);
  // A host name matches no address; an entry without a port is skipped.
  EXPECT_TRUE(hb.Addresses.empty());
}

}  // namespace
}  // namespace kestro::proxy
