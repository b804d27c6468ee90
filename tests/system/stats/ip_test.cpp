/*
 * Pins down how IP values are parsed, printed, compared and classified. An address may be held in
 * 4 or 16 bytes, and the tests require IPv4 to behave the same in both forms. A
 * default-constructed IP is a third state, empty, which equals no address tested here and belongs
 * to no class checked.
 */
#include <gtest/gtest.h>

#include "system/stats/stats.h"

namespace kestro::stats {
namespace {

TEST(IPTest, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "::ffff:c000:201" the last two groups are the bytes c0 00 02 01, hence 192.0.2.1. In the
  // last case "::" stands for one group only, and a single zero group is written out as 0.
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::10", "2001:db8::10"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"fd00::", "fd00::"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},      // the longest run of zeros
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},    // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"}, // a single zero group stays
      {"::ffff:192.0.2.1", "192.0.2.1"},      // IPv4-mapped prints as IPv4
      {"::ffff:c000:201", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},          // IPv4-compatible is plain IPv6
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    // Dotted IPv4 text also yields the 16-byte form.
    EXPECT_EQ(ip->size(), 16u) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(IP::V4(10, 1, 2, 3).String(), "10.1.2.3");
  EXPECT_EQ(IP().String(), "<nil>");
}

TEST(IPTest, RejectsMalformedText) {
  const char* bad[] = {
      "",           "example.com", "192.0.2",      "192.0.2.1.5", "192.0.2.256", "01.2.3.4",
      "1..2.3",     ".1.2.3",      "1.2.3.",       "1.2.3.4 ",    "fe80::1%eth0", "1::2::3",
      "12345::",    ":1",          "1:",           "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
      "1:2:3:4:5:6:7", "::ffff:1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", "%eth0",
      "[::1]",
  };
  for (const char* s : bad) {
    EXPECT_FALSE(ParseIP(s)) << s;
  }
}

TEST(IPTest, EqualityAcrossForms) {
  auto mapped = ParseIP("::ffff:192.0.2.10");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(IP::V4(192, 0, 2, 10).Equal(*mapped));
  EXPECT_TRUE(mapped->Equal(IP::V4(192, 0, 2, 10)));
  EXPECT_FALSE(IP::V4(192, 0, 2, 11).Equal(*mapped));
  EXPECT_FALSE(IP::V4(0, 0, 0, 0).Equal(*ParseIP("::")));
  EXPECT_FALSE(IP().Equal(IP::V4(0, 0, 0, 0)));
}

TEST(IPTest, Classification) {
  struct Case {
    const char* ip;
    bool global;
    bool linkLocal;
  };
  const Case cases[] = {
      {"192.0.2.10", true, false},   {"10.1.2.3", true, false},     {"172.17.0.1", true, false},
      {"2001:db8::1", true, false},  {"fd00::1", true, false},      {"::ffff:10.0.0.1", true, false},
      {"0.0.0.0", false, false},     {"::", false, false},          {"127.0.0.1", false, false},
      {"127.255.0.9", false, false}, {"::1", false, false},         {"::ffff:127.0.0.1", false, false},
      {"224.0.0.1", false, false},   {"239.1.1.1", false, false},   {"ff02::1", false, false},
      {"169.254.1.1", false, true},  {"fe80::1", false, true},      {"febf::1", false, true},
      {"fec0::1", true, false},      {"255.255.255.255", false, false},
      {"255.255.255.254", true, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    // The 4-byte form of an IPv4 address classifies the same.
    if (auto v4 = ip->To4()) {
      IP short4 = IP::FromBytes(v4->data(), 4);
      EXPECT_EQ(short4.IsGlobalUnicast(), c.global) << c.ip;
      EXPECT_EQ(short4.String(), ip->String());
    }
  }
  EXPECT_FALSE(IP().IsGlobalUnicast());
}

}  // namespace
}  // namespace kestro::stats
