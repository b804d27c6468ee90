// Request and response heads: Host and body framing, the rules that decide
// how many bytes belong to a message.
#include <gtest/gtest.h>

#include "platform/http/h1_parse.h"

namespace kestro::http::h1 {
namespace {

struct RequestCase {
  const char* name;
  std::string fields;  // header lines, each ending in CRLF
  std::string version = "HTTP/1.1";
  int status = 0;      // 0: accepted
  std::string reason = {};
  std::string host = {};
  int64_t content_length = 0;
  bool chunked = false;
};

TEST(RequestHead, HostAndFraming) {
  const RequestCase cases[] = {
      {"plain", "Host: a.test\r\n", "HTTP/1.1", 0, "", "a.test", 0},
      {"no Host in HTTP/1.1", "", "HTTP/1.1", 400, "missing required Host header"},
      {"no Host in HTTP/1.0", "", "HTTP/1.0", 0, "", "", 0},
      {"two Host fields", "Host: a.test\r\nhost: b.test\r\n", "HTTP/1.1", 400, "too many Host headers"},
      {"malformed Host", "Host: a test\r\n", "HTTP/1.1", 400, "malformed Host header"},
      {"Content-Length", "Host: a\r\nContent-Length: 12\r\n", "HTTP/1.1", 0, "", "a", 12},
      {"same Content-Length twice", "Host: a\r\nContent-Length: 7\r\ncontent-length: 7\r\n", "HTTP/1.1", 0, "",
       "a", 7},
      {"differing Content-Length", "Host: a\r\nContent-Length: 7\r\nContent-Length: 8\r\n", "HTTP/1.1", 400,
       "multiple differing Content-Length values"},
      {"bad Content-Length", "Host: a\r\nContent-Length: -1\r\n", "HTTP/1.1", 400, "bad Content-Length"},
      {"chunked", "Host: a\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1", 0, "", "a", -1, true},
      {"chunked in any case", "Host: a\r\ntransfer-encoding: Chunked \r\n", "HTTP/1.1", 0, "", "a", -1, true},
      {"chunked and Content-Length", "Host: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1", 400, "both Transfer-Encoding and Content-Length"},
      {"two Transfer-Encoding fields", "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1", 400, "too many transfer encodings"},
      {"other coding", "Host: a\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1", 501,
       "unsupported transfer encoding"},
      {"chunked in HTTP/1.0", "Host: a\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.0", 400,
       "chunked transfer encoding in HTTP/1.0"},
      // Faulty field lines; a CR inside a line is named before any other
      // fault of that line.
      {"folded line", "Host: a\r\n x\r\n", "HTTP/1.1", 400, "folded header line"},
      {"line without a colon", "Host: a\r\nnocolon\r\n", "HTTP/1.1", 400, "malformed header line"},
      {"blank in a name", "Host: a\r\nX A: b\r\n", "HTTP/1.1", 400, "invalid header name"},
      {"control byte in a value", "Host: a\r\nX-A: a\x01b\r\n", "HTTP/1.1", 400, "invalid header value"},
      {"CR in a value", "Host: a\r\nX-A: a\rb\r\n", "HTTP/1.1", 400, "invalid header line"},
      {"CR in a name", "Host: a\r\nX\rA: b\r\n", "HTTP/1.1", 400, "invalid header line"},
      {"CR in a folded line", "Host: a\r\n \rx\r\n", "HTTP/1.1", 400, "invalid header line"},
      {"CR in a line without a colon", "Host: a\r\nab\rc\r\n", "HTTP/1.1", 400, "invalid header line"},
      {"CR in the request line", "Host: a\r\n", "HTTP/1.1\rx", 400, "malformed request line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    auto err = ParseRequestHead("POST /x " + c.version + "\r\n" + c.fields + "\r\n", r);
    if (c.status != 0) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->status, c.status);
      EXPECT_EQ(err->reason, c.reason);
      continue;
    }
    ASSERT_FALSE(err.has_value()) << err->reason;
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.chunked, c.chunked);
    // Host and a chunked Transfer-Encoding are taken out of the fields.
    EXPECT_FALSE(r.header.Has("Host"));
    if (c.chunked) {
      EXPECT_FALSE(r.header.Has("Transfer-Encoding"));
    }
  }
}

TEST(RequestTarget, PathForms) {
  // `uri`: the form sent on (the raw path when it is a valid escaped form,
  // else the path escaped anew).
  struct Case {
    const char* target;
    const char* path;
    const char* raw_path;
    const char* raw_query;
    const char* uri;
  };
  const Case cases[] = {
      {"/a/b-c_d.e~f;g,h:i@j&k=l+m$", "/a/b-c_d.e~f;g,h:i@j&k=l+m$", "", "", "/a/b-c_d.e~f;g,h:i@j&k=l+m$"},
      {"/a/b?x=1&y", "/a/b", "", "x=1&y", "/a/b?x=1&y"},
      {"/a%20b", "/a b", "", "", "/a%20b"},              // the default encoding of the path
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "/a%2Fb"},        // kept: it differs from the default one
      {"/a%41", "/aA", "/a%41", "", "/a%41"},
      {"/!x", "/!x", "/!x", "", "/!x"},                  // a byte the default encoding escapes
      {"/a[b]", "/a[b]", "/a[b]", "", "/a[b]"},
      {"/cafÃ©", "/cafÃ©", "/cafÃ©", "", "/caf%C3%83%C2%A9"},  // not valid as it came
      {"/a|b\\c", "/a|b\\c", "/a|b\\c", "", "/a%7Cb%5Cc"},
      {"/x%7C|", "/x||", "/x%7C|", "", "/x%7C%7C"},
      {"*", "*", "", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = ParseRequestTarget("GET", c.target);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->RequestURI(), c.uri);
  }
  EXPECT_FALSE(ParseRequestTarget("GET", "/a%zz").ok());
}

TEST(ResponseHead, Framing) {
  auto ok = ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\nX-A: b\r\n\r\n", "GET");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok.value().content_length, 5);
  EXPECT_EQ(ok.value().header.Get("x-a"), "b");

  auto chunked = ParseResponseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked.value().chunked);

  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "GET"));
  auto cr = ParseResponseHead("HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", "GET");
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().message(), "malformed MIME header: invalid header line");
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 200\rOK\r\n\r\n", "GET"));
  EXPECT_FALSE(
      ParseResponseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n", "GET"));
}

// Field names are stored in canonical form; a name with a byte outside the
// token characters refuses the head.
TEST(RequestHead, FieldNames) {
  const struct {
    const char* line;
    const char* stored;  // nullptr: the head is refused
  } cases[] = {
      {"x-forwarded-for: v", "X-Forwarded-For"},
      {"X-FORWARDED-FOR: v", "X-Forwarded-For"},
      {"Content-Type: v", "Content-Type"},
      {"x--y: v", "X--Y"},
      {"a-: v", "A-"},
      {"-a: v", "-A"},
      {"x_y.z9~: v", "X_y.z9~"},
      {"1x-2y: v", "1x-2y"},
      {"x y: v", nullptr},
      {"x\x7f: v", nullptr},
      {"\xc3\xa4x: v", nullptr},
      {"x(y): v", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Request r;
    auto err = ParseRequestHead(std::string("GET / HTTP/1.1\r\nHost: a\r\n") + c.line + "\r\n\r\n", r);
    if (c.stored == nullptr) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->status, 400);
      EXPECT_EQ(err->reason, "invalid header name");
      continue;
    }
    ASSERT_FALSE(err.has_value()) << err->reason;
    ASSERT_EQ(r.header.size(), 1u);
    EXPECT_EQ(r.header.fields()[0].name, c.stored);
    EXPECT_EQ(r.header.fields()[0].value, "v");
  }
}

TEST(FieldNames, CanonicalKeyLeavesNonTokenNamesAlone) {
  EXPECT_EQ(CanonicalKey("referrer-policy"), "Referrer-Policy");
  EXPECT_EQ(CanonicalKey("STRICT-TRANSPORT-SECURITY"), "Strict-Transport-Security");
  EXPECT_EQ(CanonicalKey("x-Content-tYpe-options"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalKey(""), "");
  EXPECT_EQ(CanonicalKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalKey("a-long-name-that-is-not\xff-a-token"), "a-long-name-that-is-not\xff-a-token");

  // The lower-case form (HTTP/2's) refuses the same names.
  const std::pair<std::string_view, const char*> lower[] = {
      {"X-Content-TYPE-Options", "x-content-type-options"},
      {"~!#$%&'*+-.^_`|09", "~!#$%&'*+-.^_`|09"},
      {"bad name", nullptr},
      {"x:y", nullptr},
      {"caf\xc3\xa9", nullptr},
  };
  for (const auto& [in, want] : lower) {
    std::string s(in);
    EXPECT_EQ(LowerToken(s.data(), s.size()), want != nullptr) << in;
    if (want) {
      EXPECT_EQ(s, want);
    }
  }
}

// Control bytes other than a tab are refused wherever they stand: in the
// first or a later block of eight bytes, or in the tail after the last one.
TEST(FieldValue, ControlBytesAnywhere) {
  const std::string base = "text/html; charset=utf-8; q=0.9";  // 31 bytes
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_TRUE(ValidHeaderValue(base));
  EXPECT_TRUE(ValidHeaderValue("a\tb\t\t~ !\x80\xff\xc3\xa4\x7e" + base));
  // Values shorter than a word, of whole words, and with a tail.
  for (size_t len : {1, 5, 7, 8, 9, 16, 31}) {
    ASSERT_LE(len, base.size());
    const std::string part = base.substr(0, len);
    EXPECT_TRUE(ValidHeaderValue(part)) << "len " << len;
    for (size_t at = 0; at < len; ++at) {
      for (char bad : {'\0', '\x01', '\x1f', '\x7f', '\r', '\n'}) {
        std::string v = part;
        v[at] = bad;
        EXPECT_FALSE(ValidHeaderValue(v)) << "byte " << int(bad) << " at " << at << " of " << len;
      }
      std::string tab = part;
      tab[at] = '\t';
      EXPECT_TRUE(ValidHeaderValue(tab)) << "tab at " << at << " of " << len;
    }
  }
}

// A CR or LF in a value would end the field early and let the rest pass as
// a field or a body of its own: each is written as a blank.
TEST(FieldLine, LineEndsInValuesBecomeBlanks) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  AppendFieldLine(out, "X-A", "plain value");
  AppendFieldLine(out, "X-B", "one\r\nSet-Cookie: two\rthree\nfour");
  AppendFieldLine(out, "X-C", "");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nX-A: plain value\r\nX-B: one  Set-Cookie: two three four\r\nX-C: \r\n");
}

TEST(FieldLine, LineEndsAreFoundAtEveryPosition) {
  // Values are looked at eight bytes at a time: a CR or LF in any place of
  // a word or of the tail, beside a tab or bytes above 0x7f, is found.
  const std::string full = "abcdefgh\xc3\xa9jklmnop\tqrstuvwxyz";  // 28 bytes
  for (size_t len : {1, 7, 8, 9, 16, 17, 23, 28}) {
    ASSERT_LE(len, full.size());
    const std::string base = full.substr(0, len);
    std::string out;
    AppendFieldLine(out, "X", base);
    EXPECT_EQ(out, "X: " + base + "\r\n") << "len " << len;
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'\r', '\n'}) {
        std::string v = base;
        v[at] = c;
        out.clear();
        AppendFieldLine(out, "X", v);
        std::string want = v;
        want[at] = ' ';
        EXPECT_EQ(out, "X: " + want + "\r\n") << "len " << len << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kestro::http::h1
