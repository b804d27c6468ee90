/*
 * Runs the Cookie header functions of the grant module on literal header lines: ReadCookies parses
 * the pairs, grantCookie picks one token out of a request, and stripGrantCookie takes the grant
 * cookies out of a request in place. The parsing tests flatten the cookies to one string, so that
 * a whole result is compared, and printed on failure, as text. The strip tests look at the header
 * that is left, with its order and its other fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/header.h"
#include "platform/http/message.h"
#include "proxy/grant/grant.h"

namespace kestro::grant {
namespace {

// Each string becomes a Cookie field of its own, so two strings stand for two header lines and not
// for one joined line.
http::Header cookieLines(std::initializer_list<std::string> lines) {
  http::Header h;
  for (const std::string& line : lines) h.Add("Cookie", line);
  return h;
}

// The brackets show blanks kept in a value, and q marks a value that came in quotes: a="x y" gives
// [a=x y q]. No cookies give the empty string, which is how the tables say that every pair was
// rejected.
std::string show(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const Cookie& c : cookies) {
    if (!out.empty()) out += " ";
    out += "[" + c.name + "=" + c.value + (c.quoted ? " q" : "") + "]";
  }
  return out;
}

TEST(ReadCookies, ParsesAsStandardHTTPLibraries) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"a=1", "[a=1]"},
      {"a=1; b=2;c=3", "[a=1] [b=2] [c=3]"},
      {"  a=1 ;\tb=2 ; ", "[a=1] [b=2]"},
      {";;a=1;;", "[a=1]"},
      {"", ""},
      // Blanks around the name go; the value is kept as it stands after the "=".
      {"a =1", "[a=1]"},
      {"a= 1", "[a= 1]"},
      {"a=1 2", "[a=1 2]"},
      {"a=", "[a=]"},
      {"a", "[a=]"},
      {"a==b", "[a==b]"},
      // One pair of quotes is taken off, and remembered.
      {"a=\"x y\"", "[a=x y q]"},
      {"a=\"\"", "[a= q]"},
      {"a=\"", ""},
      {"a=\"\"\"", ""},
      {"a=\"x", ""},
      {"a=x\"", ""},
      // Rejected pairs are skipped, the rest stay.
      {"a=b\\c; d=e", "[d=e]"},
      {"a=b,c; d=\x7f; e=\xc3\xa9; f=1", "[a=b,c] [f=1]"},
      {"=1; b=2", "[b=2]"},
      {"a b=1; c@=2; d=3", "[d=3]"},
      {"na\xc3\xafve=1; ok=2", "[ok=2]"},
      {"$Version=1; __Host-x=y", "[$Version=1] [__Host-x=y]"},
  };
  for (const Case& c : cases) {
    // The empty name asks for cookies of every name. PrintToString escapes bytes such as the tab
    // and 0x7f in the failure message.
    EXPECT_EQ(show(ReadCookies(cookieLines({c.line}), "")), c.want) << testing::PrintToString(c.line);
  }
}

TEST(ReadCookies, ReadsEveryLineInOrderAndFilters) {
  http::Header h = cookieLines({"a=1; b=2", "a=3"});
  h.Add("X-Other", "a=9");
  EXPECT_EQ(show(ReadCookies(h, "")), "[a=1] [b=2] [a=3]");
  // A repeated name is not collapsed: both cookies called a come back, in the order of their
  // lines. The a=9 under X-Other is not among them.
  EXPECT_EQ(show(ReadCookies(h, "a")), "[a=1] [a=3]");
  // Names are compared with case, so A does not find a.
  EXPECT_EQ(show(ReadCookies(h, "A")), "");
  EXPECT_EQ(show(ReadCookies(http::Header(), "")), "");
}

http::Request requestWith(bool tls, std::initializer_list<std::string> lines) {
  http::Request r;
  r.tls = tls;
  r.url.path = "/";
  r.header = cookieLines(lines);
  return r;
}

// Over TLS only the __Host- name counts. Without TLS it is still looked up first, and kestro_app
// is the fallback: a lone kestro_app=T2 gives nothing over TLS and T2 without it.
TEST(GrantCookie, NamesConsultedDependOnTLS) {
  struct Case {
    std::vector<std::string> lines;
    std::string overTLS;
    std::string plain;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"__Host-kestro_app=T1"}, "T1", "T1"},
      {{"kestro_app=T2"}, "", "T2"},
      {{"kestro_app=T2; __Host-kestro_app=T1"}, "T1", "T1"},
      // Only the first cookie of a name counts, valid token or not.
      {{"__Host-kestro_app=first; __Host-kestro_app=second"}, "first", "first"},
      {{"__Host-kestro_app=first", "__Host-kestro_app=second"}, "first", "first"},
      // An empty first value gives no token of that name; without TLS the
      // other name is consulted next.
      {{"__Host-kestro_app=; __Host-kestro_app=second; kestro_app=T2"}, "", "T2"},
      {{"__Host-kestro_app=\"\"; kestro_app=T2"}, "", "T2"},
      // A pair the parser rejects is not a cookie: the next one of the name is.
      {{"__Host-kestro_app=bad\\value; __Host-kestro_app=T1"}, "T1", "T1"},
      {{"__Host-kestro_app=\"T1\""}, "T1", "T1"},
      {{"__host-kestro_app=T1; KESTRO_APP=T2"}, "", ""},
  };
  for (const Case& c : cases) {
    for (bool tls : {true, false}) {
      http::Request r;
      r.tls = tls;
      // The lines are added one by one because a vector does not convert to the initializer_list
      // that requestWith takes.
      for (const std::string& line : c.lines) r.header.Add("Cookie", line);
      EXPECT_EQ(grantCookie(r), tls ? c.overTLS : c.plain)
          << testing::PrintToString(c.lines) << " tls=" << tls;
    }
  }
}

std::vector<std::string> cookieValues(const http::Request& r) {
  std::vector<std::string> out;
  for (std::string_view v : r.header.Values("Cookie")) out.emplace_back(v);
  return out;
}

TEST(StripGrantCookie, WritesTheOthersBackOnOneLine) {
  http::Request r = requestWith(true, {"a=1; __Host-kestro_app=T; b=2"});
  r.header.Add("Accept", "*/*");
  stripGrantCookie(r);
  // Comparing with a vector of one element checks the number of Cookie lines as well as the text.
  EXPECT_EQ(cookieValues(r), std::vector<std::string>{"a=1; b=2"});
  EXPECT_EQ(r.header.Get("Accept"), "*/*");

  // Several lines become one, in the place of the first; both names go
  // whatever the transport; rejected pairs are not carried over.
  r = requestWith(false, {" a=1 ;x y=2", "kestro_app=T;b=\"q\"; c=\"\"; d=e f"});
  // The fields now stand as Cookie, Accept, Cookie. Two fields afterwards, Cookie first, show that
  // the second line was merged into the first and removed.
  r.header.fields().insert(r.header.fields().begin() + 1, {"Accept", "*/*"});
  stripGrantCookie(r);
  ASSERT_EQ(r.header.size(), 2u);
  EXPECT_EQ(r.header.fields()[0].name, "Cookie");
  // The pair x y=2 is dropped for the blank in its name. b keeps the quotes it came with, c=""
  // comes out as a bare c=, and d gains quotes because its value holds a blank.
  EXPECT_EQ(r.header.fields()[0].value, "a=1; b=\"q\"; c=; d=\"e f\"");
  EXPECT_EQ(r.header.fields()[1].name, "Accept");

  r = requestWith(true, {"a=1,2; __Host-kestro_app=T1; kestro_app=T2"});
  stripGrantCookie(r);
  // A comma calls for quotes just as a blank does, though the value came without them.
  EXPECT_EQ(cookieValues(r), std::vector<std::string>{"a=\"1,2\""});
}

TEST(StripGrantCookie, OnlyGrantCookiesLeaveNoCookieHeader) {
  // The pair after kestro_app has a backslash in its name and is rejected, so nothing is left to
  // write back, and the field itself must go instead of staying with an empty value.
  http::Request r = requestWith(true, {"__Host-kestro_app=T1", "kestro_app=T2; bad\\=x"});
  r.header.Add("Accept", "*/*");
  stripGrantCookie(r);
  EXPECT_FALSE(r.header.Has("Cookie"));
  EXPECT_EQ(r.header.size(), 1u);
}

TEST(StripGrantCookie, WithoutGrantCookieLinesStayByteForByte) {
  // Each line but c=3 would change or vanish in a rewrite: outer blanks, a double semicolon,
  // rejected pairs, an empty line. The last name only begins like a grant cookie's and must not
  // count as one.
  const std::vector<std::string> lines = {"  a=1 ;;b=\"2\"  ", "c=3", "x y=4; d=\\", "", "__Host-kestro_app_x=5"};
  http::Request r;
  for (const std::string& line : lines) r.header.Add("Cookie", line);
  r.header.Add("Accept", "*/*");
  // A copy, since the strip changes the request in place.
  const std::vector<http::Header::Field> before = r.header.fields();
  stripGrantCookie(r);
  ASSERT_EQ(r.header.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(r.header.fields()[i].name, before[i].name);
    EXPECT_EQ(r.header.fields()[i].value, before[i].value);
  }
}

}  // namespace
}  // namespace kestro::grant
