/*
 * Checks who may reach a private app through the proxy on the strength of a signed grant cookie.
 * Each test adjusts a table and a route, signs a token with a test key whose public half is in the
 * table, and passes the request to mayServePrivately at a fixed time. Admission changes the
 * request, because the grant cookies are removed before the app sees it, while a refused request
 * must stay as it was. Log lines are collected through a sink, since most refusals have to be
 * silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/crypto/base64url.h"
#include "platform/log/log.h"
#include "proxy/grant/grant.h"
#include "proxy/grant/signer.h"

namespace kestro::grant {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr int64_t kExpiry = 1'800'000'000;
// One hour before the tokens expire, so those signed with kExpiry are still valid and the result
// does not depend on the real clock.
const Clock::time_point kNow{seconds(kExpiry - 3600)};

// Every test starts from the same state: a private route for "blog" that alice and bob may use,
// with root as admin. Tests change table and route in place before calling admit.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.GrantPublicKey = signer.publicKeyText();
    table.Admins = {"root"};
    table.Seq = 3;
    route.Host = "blog.example.com";
    route.Target = "127.0.0.1:8080";
    route.App = "blog";
    route.Private = true;
    route.Access = {"alice", "bob"};
    log::SetSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture and has to be removed before logLines is destroyed,
  // or a later log call would write into a dead object.
  void TearDown() override { log::SetSink(nullptr); }

  // All cookies go into one Cookie header, and with an empty line no header is added at all.
  http::Request request(std::string_view cookieLine, bool tls = true, std::string path = "/") {
    http::Request r;
    r.method = "GET";
    r.tls = tls;
    r.url.path = std::move(path);
    r.host = route.Host;
    if (!cookieLine.empty()) r.header.Add("Cookie", cookieLine);
    return r;
  }
  std::string hostCookie(std::string_view token) { return "__Host-kestro_app=" + std::string(token); }
  std::string token(std::string_view user, std::string_view app = "blog") {
    return signer.token(app, user, kExpiry);
  }
  // Takes the request by reference because admission edits its cookies. A request that is checked
  // twice is therefore not the same the second time.
  bool admit(http::Request& r) { return mayServePrivately(r, table, route, kNow); }

  testing::Signer signer;
  api::Table table;
  api::Route route;
  std::vector<std::string> logLines;
};

TEST_F(AdmissionTest, AdmitsAUserOnTheAccessListAndStripsGrantCookies) {
  // Both grant cookie names are removed, wherever they stand in the line, and the remaining
  // cookies are joined again in their old order.
  http::Request r = request("a=1; " + hostCookie(token("alice")) + "; kestro_app=old; b=2");
  r.header.Add("Accept", "text/html");
  EXPECT_TRUE(admit(r));
  EXPECT_EQ(r.header.Values("Cookie"), std::vector<std::string_view>{"a=1; b=2"});
  EXPECT_EQ(r.header.Get("Accept"), "text/html");
  EXPECT_TRUE(logLines.empty());

  r = request(hostCookie(token("bob")));
  EXPECT_TRUE(admit(r));
  // With no other cookie left, the header disappears rather than staying with an empty value.
  EXPECT_FALSE(r.header.Has("Cookie"));
}

TEST_F(AdmissionTest, AccessRule) {
  struct Case {
    std::string user;
    std::vector<std::string> access;
    std::vector<std::string> admins;
    bool want;
  };
  const Case cases[] = {
      {"alice", {"alice"}, {}, true},
      {"root", {"alice"}, {"root"}, true},
      {"eve", {"alice"}, {"root"}, false},
      {"Alice", {"alice"}, {"ALICE"}, false},
      {"__kestro_preview__", {}, {}, true},
      {"__kestro_preview__x", {}, {}, false},
      {"alice", {}, {}, false},
  };
  for (const Case& c : cases) {
    route.Access = c.access;
    table.Admins = c.admins;
    // The preview user is the exception: allowed refuses it, yet a token in its name is admitted
    // below. The name has to match exactly, as the variant with a trailing x shows.
    EXPECT_EQ(allowed(c.user, route, table), c.want && c.user != "__kestro_preview__") << c.user;
    http::Request r = request(hostCookie(token(c.user)));
    EXPECT_EQ(admit(r), c.want) << c.user;
    // The grant cookie is the only one sent, so the header is gone exactly when the request was
    // admitted.
    EXPECT_EQ(r.header.Has("Cookie"), !c.want) << c.user;
  }
}

TEST_F(AdmissionTest, TokenMustNameThisAppAndAUser) {
  struct Case {
    std::string app;
    std::string user;
    std::string routeApp;
    bool want;
  };
  const Case cases[] = {
      {"blog", "alice", "blog", true},
      {"shop", "alice", "blog", false},
      {"Blog", "alice", "blog", false},
      {"blog", "", "blog", false},
      {"", "alice", "", true},
      {"blog", "alice", "", false},
      {"", "__kestro_preview__", "blog", false},
  };
  // The app in the token must equal the route's app, including case. This also holds for the
  // preview user, who passes the access list but not a mismatched app.
  for (const Case& c : cases) {
    route.App = c.routeApp;
    http::Request r = request(hostCookie(token(c.user, c.app)));
    EXPECT_EQ(admit(r), c.want) << c.app << "|" << c.user << " on " << c.routeApp;
  }
  table.Admins = {""};
  route.App = "blog";
  http::Request r = request(hostCookie(token("", "blog")));
  EXPECT_FALSE(admit(r));
}

TEST_F(AdmissionTest, RefusedRequestsAreLeftUntouched) {
  const std::string line = "a=1; " + hostCookie(token("alice")) + "; kestro_app=x";
  struct Case {
    std::string name;
    http::Request r;
  };
  std::vector<Case> cases;
  {
    http::Request r = request(line);
    r.header.Add("Authorization", "Bearer abc");
    cases.push_back({"authorization", std::move(r)});
  }
  for (const char* path : {"/kestro/auth", "/kestro/granted", "/kestro/logout"}) {
    http::Request r = request(line, true, path);
    r.url.raw_query = "next=%2F";
    cases.push_back({path, std::move(r)});
  }
  // kExpiry - 7200 lies one hour before kNow, so this token has run out.
  cases.push_back({"expired", request("a=1; " + hostCookie(signer.token("blog", "alice", kExpiry - 7200)))});
  cases.push_back({"no cookie", request("a=1")});
  cases.push_back({"empty cookie", request("__Host-kestro_app=; a=1")});
  // Signed by a different Signer from the one whose public key is in the table; user, app and
  // expiry are all fine.
  cases.push_back({"forged", request(hostCookie(testing::Signer().token("blog", "alice", kExpiry)))});
  // Over TLS the plain name is not consulted, and reaches control unchanged.
  cases.push_back({"plain name over tls", request("kestro_app=" + token("alice") + "; a=1")});

  for (Case& c : cases) {
    // Copied first, since admit works on the request itself. The loop then compares the values one
    // by one, in order.
    const std::vector<http::Header::Field> before = c.r.header.fields();
    EXPECT_FALSE(admit(c.r)) << c.name;
    ASSERT_EQ(c.r.header.size(), before.size()) << c.name;
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(c.r.header.fields()[i].value, before[i].value) << c.name;
    }
  }
  EXPECT_TRUE(logLines.empty());
}

TEST_F(AdmissionTest, AuthorizationCountsByItsFirstValue) {
  http::Request r = request(hostCookie(token("alice")));
  r.header.Add("Authorization", "");
  r.header.Add("Authorization", "Bearer abc");
  // The same Bearer value refuses a request when it comes first, as in the "authorization" case
  // above; in second place it does not count.
  EXPECT_TRUE(admit(r));
  // The header itself is left for the app.
  EXPECT_EQ(r.header.Values("Authorization").size(), 2u);
}

TEST_F(AdmissionTest, GrantPathsMatchExactly) {
  // Only the three exact grant paths are kept from the app. A trailing slash, a longer name, a
  // deeper path or other capitals make it an ordinary path.
  for (const char* path : {"/kestro/auth/", "/kestro/authx", "/kestro/logout/now", "/Kestro/auth", "/"}) {
    http::Request r = request(hostCookie(token("alice")), true, path);
    EXPECT_TRUE(admit(r)) << path;
  }
}

TEST_F(AdmissionTest, PlainRequestsMayUseEitherName) {
  // Without TLS the plain cookie name is accepted; the same cookie over TLS is refused in the test
  // above.
  http::Request r = request("kestro_app=" + token("alice") + "; a=1", false);
  EXPECT_TRUE(admit(r));
  EXPECT_EQ(r.header.Values("Cookie"), std::vector<std::string_view>{"a=1"});

  // Only the first cookie of a name counts, even when a later one is valid.
  const std::string twice = hostCookie("blog|alice|1800000000|AAAA") + "; " + hostCookie(token("alice"));
  r = request(twice, true);
  EXPECT_FALSE(admit(r));
  // The rule also holds without TLS: the broken first cookie decides, and there is no second try
  // with the valid one.
  r = request(twice, false);
  EXPECT_FALSE(admit(r));
}

TEST_F(AdmissionTest, EmptyKeyRefusesSilently) {
  table.GrantPublicKey.clear();
  http::Request r = request(hostCookie(token("alice")));
  EXPECT_FALSE(admit(r));
  EXPECT_TRUE(logLines.empty());
}

TEST_F(AdmissionTest, UnusableKeyIsLoggedForRequestsWithAGrantCookie) {
  // Valid base64 that decodes to one byte less than the required 32, so the length check fails and
  // not the decoding.
  table.GrantPublicKey = crypto::EncodeBase64URL(std::string(31, 'k'));
  http::Request r = request(hostCookie(token("alice")));
  EXPECT_FALSE(admit(r));
  ASSERT_EQ(logLines.size(), 1u);
  const std::string want =
      " WARN Cannot use the grant key control pushed error=\"grant public key is 31 bytes, want 32\"\n";
  // Stops the test on a short line, where the subtraction below would wrap around. Only the end of
  // the line is compared, as something precedes the level.
  ASSERT_GE(logLines[0].size(), want.size());
  EXPECT_EQ(logLines[0].substr(logLines[0].size() - want.size()), want);
  EXPECT_TRUE(r.header.Has("Cookie"));

  // No grant cookie: the key is never looked at.
  r = request("a=1");
  EXPECT_FALSE(admit(r));
  EXPECT_EQ(logLines.size(), 1u);

  // The space after "not" is at index 3 and is the first character outside the alphabet, hence
  // "input byte 3". The count rises to 2, so the problem is logged again for this request.
  table.GrantPublicKey = "not base64!";
  r = request(hostCookie(token("alice")));
  EXPECT_FALSE(admit(r));
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_NE(logLines[1].find(
                "error=\"cannot decode the grant public key: illegal base64 data at input byte 3\""),
            std::string::npos)
      << logLines[1];
}

}  // namespace
}  // namespace kestro::grant
