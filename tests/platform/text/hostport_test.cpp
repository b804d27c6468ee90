/*
 * Checks that an address is split into host and port, and joined again, with brackets around hosts
 * that contain colons. One table drives SplitHostPort through accepted and refused inputs, and the
 * refused ones pin the exact error text. JoinHostPort is checked on its own and then fed back into
 * the splitter.
 */
#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace kestro::text {
namespace {

// When error is set, the loop never looks at host and port, so those rows leave them empty.
struct SplitCase {
  std::string in;
  std::string host;
  std::string port;
  std::string error;  // empty when the split succeeds
};

// The port is not checked for being a number, and either part may be empty. Brackets are removed
// from the host, and a zone such as %eth0 stays in it. The error text repeats the input, except
// that an empty input has no "address" prefix.
TEST(SplitHostPortTest, Table) {
  const SplitCase cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"h:", "h", "", ""},
      {":80", "", "80", ""},
      {":", "", "", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::1]:", "::1", "", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"h:port", "h", "port", ""},
      {"", "", "", "missing port in address"},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[a]b:80", "", "", "address [a]b:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"[[a]:80", "", "", "address [[a]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"[a]:80]", "", "", "address [a]:80]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

// Only a host with a colon gets brackets: "::1" and "80" joined bare would read "::1:80", which
// has too many colons to split.
TEST(JoinHostPortTest, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("h", ""), "h:");

  // Joining and splitting give the parts back.
  auto r = SplitHostPort(JoinHostPort("fe80::1", "8080"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "fe80::1");
  EXPECT_EQ(r->second, "8080");
}

}  // namespace
}  // namespace kestro::text
