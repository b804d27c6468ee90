/*
 * Checks which of a host's addresses are reported for given listen addresses, and how the
 * interface list behind that choice is read. The selection tests pass made-up hosts to
 * hostAddresses, and single addresses to listensOn, so their results do not depend on the machine.
 * The fixture tests call hostInterfaces, which lists the real interfaces but looks for device
 * entries under a root directory given by the test. The Device flag joins the two halves: it is
 * set from that directory, and addresses on interfaces without it are left out of the report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "system/stats/stats.h"

namespace kestro::stats {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

IPNet net(const char* ip) {
  auto parsed = ParseIP(ip);
  EXPECT_TRUE(parsed) << ip;
  IP addr = parsed.value_or(IP());
  // Interfaces list IPv4 addresses in their 4-byte form.
  if (auto v4 = addr.To4()) {
    return IPNet{IP::FromBytes(v4->data(), 4), IP::V4(255, 255, 255, 0)};
  }
  return IPNet{addr, IP()};
}

// A host with a device-backed uplink carrying public, private, link-local and
// loopback-looking addresses, a second device repeating one of them, and the
// usual virtual interfaces.
std::vector<hostInterface> sampleHost() {
  // veth1 and wg0 carry addresses outside the private ranges, so only their false Device flag can
  // exclude them. The empty IPNet on eth1 must be passed over without a result.
  return {
      {"lo", false, {net("127.0.0.1"), net("::1")}},
      {"eth0",
       true,
       {net("192.0.2.10"), net("169.254.1.1"), net("fe80::1"), net("10.1.2.3"), net("2001:db8::10"),
        net("127.0.0.1")}},
      {"docker0", false, {net("172.17.0.1"), net("fd00::17")}},
      {"eth1", true, {net("fe80::2"), net("fd00::5"), net("192.0.2.10"), IPNet{}}},
      {"veth1", false, {net("198.51.100.7")}},
      {"wg0", false, {net("203.0.113.9")}},
  };
}

TEST(HostAddressesTest, SelectsByListenAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> listens;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"192.0.2.10", "10.1.2.3", "2001:db8::10", "fd00::5"};
  const Case cases[] = {
      {"empty hosts", {":443", ":80"}, all},
      {"IPv6 wildcard", {"[::]:443"}, all},
      {"IPv4 wildcard", {"0.0.0.0:443", "0.0.0.0:80"}, {"192.0.2.10", "10.1.2.3"}},
      {"one address, then everything", {"192.0.2.10:443", ":80"}, all},
      {"one address in both", {"192.0.2.10:443", "192.0.2.10:80"}, {"192.0.2.10"}},
      {"address not on a device", {"172.17.0.1:443", "198.51.100.7:80"}, {}},
      {"IPv4-mapped listen address", {"[::ffff:192.0.2.10]:443"}, {"192.0.2.10"}},
      {"IPv6 in upper case", {"[2001:DB8::10]:443"}, {"2001:db8::10"}},
      {"IPv4 wildcard and one IPv6", {"0.0.0.0:443", "[fd00::5]:80"},
       {"192.0.2.10", "10.1.2.3", "fd00::5"}},
      {"host names match nothing", {"example.com:443", "localhost:80"}, {}},
      {"entries without a port are skipped", {"192.0.2.10", "", "[2001:db8::10]:443"},
       {"2001:db8::10"}},
      {"other spellings of unspecified are no wildcard", {"[0:0::0]:443", "[::ffff:0.0.0.0]:80"}, {}},
      {"no listen addresses", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAddresses(sampleHost(), c.listens), c.want) << c.name;
  }
}

TEST(HostAddressesTest, VirtualOnlyHostReportsNothing) {
  // With no device-backed interface the result is empty even under a wildcard, just as for a host
  // with no interfaces.
  std::vector<hostInterface> host = {
      {"lo", false, {net("127.0.0.1")}},
      {"eth0", false, {net("10.0.0.5"), net("fd00::5")}},  // a container's virtual pair
  };
  EXPECT_THAT(hostAddresses(host, {":443", ":80"}), IsEmpty());
  EXPECT_THAT(hostAddresses({}, {":443", ":80"}), IsEmpty());
}

TEST(HostAddressesTest, SameAddressInBothFormsReportedOnce) {
  auto mapped = ParseIP("::ffff:192.0.2.10");
  ASSERT_TRUE(mapped);
  std::vector<hostInterface> host = {
      {"eth0", true, {IPNet{*mapped, IP()}}},
      {"eth1", true, {net("192.0.2.10"), net("192.0.2.11")}},
  };
  EXPECT_THAT(hostAddresses(host, {"0.0.0.0:443"}), ElementsAre("192.0.2.10", "192.0.2.11"));
}

TEST(ListensOnTest, Wildcards) {
  IP v4 = IP::V4(192, 0, 2, 10);
  IP mapped = *ParseIP("::ffff:192.0.2.10");
  IP v6 = *ParseIP("2001:db8::10");

  EXPECT_TRUE(listensOn({"0.0.0.0:443"}, v4));
  EXPECT_TRUE(listensOn({"0.0.0.0:443"}, mapped));
  EXPECT_FALSE(listensOn({"0.0.0.0:443"}, v6));
  // An IPv6 address passes over the IPv4 wildcard to the next entry.
  EXPECT_TRUE(listensOn({"0.0.0.0:443", "[2001:db8::10]:80"}, v6));
  EXPECT_TRUE(listensOn({"[::]:443"}, v4));
  // The port plays no part in the match, so even port 0 counts as a wildcard when the host is
  // empty.
  EXPECT_TRUE(listensOn({":0"}, v6));
  EXPECT_TRUE(listensOn({"192.0.2.10:443"}, mapped));
  // A host with a zone is not a plain IP address, so it does not match even the same address
  // without the zone.
  EXPECT_FALSE(listensOn({"[fe80::1%eth0]:443"}, *ParseIP("fe80::1")));
  EXPECT_FALSE(listensOn({}, v4));
}

class HostInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() /
            ("stats_sysfs_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(HostInterfacesTest, ListsInterfacesInSystemOrder) {
  auto got = hostInterfaces(root_.string());
  ASSERT_TRUE(got) << got.error().message();

  std::vector<std::string> want;
  if (struct if_nameindex* idx = ::if_nameindex()) {
    // The array ends with an entry whose index is 0, not with a count.
    for (auto* p = idx; p->if_index != 0; ++p) {
      want.emplace_back(p->if_name);
    }
    ::if_freenameindex(idx);
  }
  std::vector<std::string> names;
  for (const auto& ifc : *got) {
    names.push_back(ifc.Name);
    EXPECT_FALSE(ifc.Device) << ifc.Name << ": nothing under the fake sysfs root";
  }
  EXPECT_EQ(names, want);

  // Every namespace has a loopback interface carrying 127.0.0.1/8.
  bool sawLoopback = false;
  for (const auto& ifc : *got) {
    for (const auto& a : ifc.Addrs) {
      if (a.Addr.Equal(IP::V4(127, 0, 0, 1))) {
        sawLoopback = true;
        EXPECT_EQ(ifc.Name, "lo");
        EXPECT_TRUE(a.Mask.Equal(IP::V4(255, 0, 0, 0)));
        // Addresses read from the system come in the 4-byte form, unlike those from ParseIP, which
        // have 16 bytes.
        EXPECT_EQ(a.Addr.size(), 4u);
      }
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST_F(HostInterfacesTest, DeviceEntryOfAnyKindFollowingLinks) {
  auto first = hostInterfaces(root_.string());
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  // Any real interface will do, since its device entry is faked under root_.
  const std::string name = first->front().Name;

  auto deviceOf = [&](const std::string& n) {
    // Reads the list anew on each call, so every change made under root_ shows in the next check.
    auto got = hostInterfaces(root_.string());
    EXPECT_TRUE(got);
    for (const auto& ifc : *got) {
      if (ifc.Name == n) {
        return ifc.Device;
      }
    }
    ADD_FAILURE() << n << " not listed";
    return false;
  };

  auto dir = root_ / name;
  std::filesystem::create_directories(dir);
  // A directory for the interface is not enough; it needs a device entry inside.
  EXPECT_FALSE(deviceOf(name));

  // A dangling link is no device.
  std::filesystem::create_symlink(root_ / "missing", dir / "device");
  EXPECT_FALSE(deviceOf(name));

  // A link to a directory, as sysfs has it.
  std::filesystem::create_directories(root_ / "pci0");
  // The dangling link has to go first, because creating a link over an existing name fails.
  std::filesystem::remove(dir / "device");
  std::filesystem::create_directory_symlink(root_ / "pci0", dir / "device");
  EXPECT_TRUE(deviceOf(name));

  // A plain file counts as well.
  std::filesystem::remove(dir / "device");
  // The remove above took away only the link, not pci0. Were the link still there, this would try
  // to open a directory for writing and create no file.
  std::ofstream(dir / "device") << "x";
  EXPECT_TRUE(deviceOf(name));
}

}  // namespace
}  // namespace kestro::stats
