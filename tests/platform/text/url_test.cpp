/*
 * Checks percent-escaping for URL paths and query strings in both directions. Paths go through
 * PathUnescape, EscapePath and IsPlainPath, and the last is held to agree with the other two.
 * Queries go through ParseQuery and EncodeQuery, with QueryNeedsRewrite telling which raw strings
 * hold something the parser would drop. One test chains parsing and encoding to show what
 * survives.
 */
#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace kestro::text {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decoding is a single pass: "%25zz" becomes "%zz", and the new percent sign is not read as
// another escape. "%2F" becomes an ordinary slash, so the result no longer shows which slashes
// were escaped.
TEST(PathUnescapeTest, Decodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},  // "+" is not a blank in a path
      {"/a%2Fb", "/a/b"},
      {"%e4%BD%a0", "\xe4\xbd\xa0"},
      {"%00", std::string(1, '\0')},
      {"%25zz", "%zz"},
  };
  for (const auto& [in, want] : cases) {
    auto got = PathUnescape(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

// The message quotes at most three bytes from the offending percent sign, so "/a%zzzz" reports
// "%zz" and "/%%41" reports "%%4". Good escapes before it don't matter.
TEST(PathUnescapeTest, MalformedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/%zz", R"(invalid URL escape "%zz")"},
      {"/a%zzzz", R"(invalid URL escape "%zz")"},
      {"/x%4", R"(invalid URL escape "%4")"},
      {"%", R"(invalid URL escape "%")"},
      {"/%%41", R"(invalid URL escape "%%4")"},
      {"/ok%41/%g1", R"(invalid URL escape "%g1")"},
      {"/%\xff\xfe", R"(invalid URL escape "%\xff\xfe")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = PathUnescape(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message(), want) << in;
  }
}

// The string is cut at "&" and at the first "=" before anything is unescaped, so "a%26b" stays one
// key and "a=1=2" has the value "1=2". Order and repeated keys are kept, and empty pieces between
// "&" are skipped without an error.
TEST(ParseQueryTest, Table) {
  struct Case {
    std::string raw;
    Pairs values;
    bool had_error;
  };
  const Case cases[] = {
      {"", {}, false},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, false},
      {"b=2&a=1&b=1", {{"b", "2"}, {"a", "1"}, {"b", "1"}}, false},
      {"q=a+b%20c", {{"q", "a b c"}}, false},
      {"k", {{"k", ""}}, false},
      {"k=", {{"k", ""}}, false},
      {"=v", {{"", "v"}}, false},
      {"a=1=2", {{"a", "1=2"}}, false},
      {"&&a=1&", {{"a", "1"}}, false},
      {"a%26b=c%3Dd", {{"a&b", "c=d"}}, false},
      // Pairs holding ";" and pairs with a bad escape are dropped.
      {"a=1;b=2", {}, true},
      {"a=1&b=2;c=3&d=4", {{"a", "1"}, {"d", "4"}}, true},
      {";", {}, true},
      {"x=%zz&y=1", {{"y", "1"}}, true},
      {"%zz=1&y=2", {{"y", "2"}}, true},
      {"x=%4", {}, true},
  };
  for (const auto& c : cases) {
    auto got = ParseQuery(c.raw);
    // A bad pair sets the flag but does not discard its neighbours, so both results are checked on
    // every row.
    EXPECT_EQ(got.values, c.values) << c.raw;
    EXPECT_EQ(got.had_error, c.had_error) << c.raw;
  }
}

// The sort is by key only and keeps the order of equal keys: b=2 came before b=1 and still does,
// although its value is larger.
TEST(EncodeQueryTest, SortsByKeyAndEscapes) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "1"}, {"b", "1"}}), "a=1&b=2&b=1");
  EXPECT_EQ(EncodeQuery({{"k", ""}}), "k=");
  EXPECT_EQ(EncodeQuery({{"a b", "x&y=z+w"}}), "a+b=x%26y%3Dz%2Bw");
  EXPECT_EQ(EncodeQuery({{"é", "/?#;"}}), "%C3%A9=%2F%3F%23%3B");
  EXPECT_EQ(EncodeQuery({{"-_.~", "AZaz09"}}), "-_.~=AZaz09");
  // Sorting is by bytes: upper case before lower case, "" first.
  EXPECT_EQ(EncodeQuery({{"b", "1"}, {"B", "2"}, {"", "3"}}), "=3&B=2&b=1");
}

// The pieces "a=2;b=3" and "m=%zz" are dropped. That leaves z=1 and c="x y", which are sorted by
// key and written with "+" for the blank.
TEST(EncodeQueryTest, RewritesWhatParseQueryKept) {
  EXPECT_EQ(EncodeQuery(ParseQuery("z=1&a=2;b=3&m=%zz&c=x+y").values), "c=x+y&z=1");
}

// Only a ";" or a percent sign without two hex digits after it calls for a rewrite. Unsorted keys
// would not count, so false does not mean that EncodeQuery would give the same string.
TEST(QueryNeedsRewriteTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},      {"a=1&b=2", false}, {"a=%41", false}, {"a=%41%42", false},
      {"a=b+c", false}, {"a=1;b=2", true},  {";", true},      {"a=%zz", true},
      {"a=%4", true},   {"a=%", true},      {"%%41", true},   {"a=%41%", true},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(QueryNeedsRewrite(raw), want) << raw;
  }
}

// Escapes use upper-case hex digits, one per byte, so "é" becomes two. A path that is just "*" is
// left alone, but the same character inside a longer path is escaped.
TEST(EscapePathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/b.c", "/a/b.c"},
      {"/~user/-_.", "/~user/-_."},
      {"/a;b,c:d@e&f=g+h$", "/a;b,c:d@e&f=g+h$"},
      {"/a b", "/a%20b"},
      {"/a?b", "/a%3Fb"},
      {"/a#b", "/a%23b"},
      {"/100%", "/100%25"},
      {"/é", "/%C3%A9"},
      {"/!'()*", "/%21%27%28%29%2A"},
      {"*", "*"},
      {"/*", "/%2A"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapePath(in), want) << in;
  }
}

TEST(EscapePathTest, PlainPathsAreTheirOwnEscapedAndUnescapedForm) {
  // Every byte in a path: plain exactly when unescaping and escaping both
  // leave the path as it is.
  for (int c = 0; c < 256; ++c) {
    std::string path = "/a" + std::string(1, static_cast<char>(c)) + "b";
    auto unescaped = PathUnescape(path);
    // The ok() test must come first, as a failed result has no value to compare. For "%" the path
    // "/a%b" fails to unescape; for "*" it unescapes to itself but is escaped to "%2A", so neither
    // is plain.
    bool same = unescaped.ok() && *unescaped == path && EscapePath(path) == path;
    EXPECT_EQ(IsPlainPath(path), same) << c;
  }
  EXPECT_TRUE(IsPlainPath(""));
  EXPECT_FALSE(IsPlainPath("/a%41"));  // unescapes to another path
}

// Only this direction restores the input. Starting from an escaped path may not: "/a%2Fb"
// unescapes to "/a/b", which EscapePath leaves as it is.
TEST(EscapePathTest, UnescapesBack) {
  const std::string path = "/a b/%/é?x#y";
  auto back = PathUnescape(EscapePath(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, path);
}

}  // namespace
}  // namespace kestro::text
