// Faults that fuzzing found, each pinned by the smallest case that shows
// it. The inputs that found them are replayed from fuzz/regressions too.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/h1_parse.h"

namespace kestro::http::h1 {
namespace {

// A Content-Length beyond 2^63-1 overflowed while it was parsed; the
// wrapped value made a request with a huge body look like one without.
TEST(FuzzRegressions, ContentLengthBeyondInt64IsRefused) {
  const struct {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"9999999999999999999", false, 0},
      {"0000000000000000001", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Request r;
    std::string head = std::string("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ") + c.value + "\r\n\r\n";
    auto err = ParseRequestHead(head, r);
    if (c.ok) {
      ASSERT_FALSE(err) << err->reason;
      EXPECT_EQ(r.content_length, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->status, 400);
      EXPECT_EQ(err->reason, "bad Content-Length");
    }
    auto res = ParseResponseHead(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n", "GET");
    EXPECT_EQ(res.ok(), c.ok);
    if (!res.ok()) {
      EXPECT_EQ(res.error().message(), "bad Content-Length");
    }
  }
}

// The trailer limit counted a line end for every piece a trailer line
// arrived in, so that a trailer within the limit failed when it came in
// small reads.
TEST(FuzzRegressions, TrailerLimitDoesNotDependOnHowBytesArrive) {
  const std::string body = "0\r\nX-Long: " + std::string(80, 'v') + "\r\n\r\n";
  for (size_t piece : {body.size(), size_t{7}, size_t{1}}) {
    SCOPED_TRACE(piece);
    ChunkedDecoder d(100);
    std::string buffered;
    size_t pos = 0;
    while (!d.done() && d.error().empty()) {
      auto st = d.Feed(buffered);
      buffered.erase(0, st.consumed);
      if (st.consumed > 0) continue;
      ASSERT_LT(pos, body.size()) << "decoder wants more than the body";
      buffered += body.substr(pos, piece);
      pos += std::min(piece, body.size() - pos);
    }
    EXPECT_EQ(d.error(), "");
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.trailer().Get("X-Long"), std::string(80, 'v'));
  }
}

}  // namespace
}  // namespace kestro::http::h1
