// The HTTP/1.1 parsing functions the server and the client share: finding
// the end of a head, request heads, response heads, request targets, and
// chunked framing. The first byte picks the parser (its low three bits,
// modulo 5: request head, response head, chunked body, request target, head
// end) and a parameter (the rest: the size of the pieces, the method); the
// rest is the input.
//
// Properties: finding the head's end while bytes arrive in pieces (resuming
// from where the last search stopped, as the server does) gives the same
// offset as one search of the whole; a parsed request or response has a
// consistent body framing; chunked framing decodes to the same body,
// trailer, end and error whether it arrives whole or in pieces.
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/http/h1_parse.h"

namespace {

using namespace kestro;
using namespace kestro::http;

void CheckHeadEnd(std::string_view in, size_t piece) {
  size_t whole = h1::FindHeadEnd(in);
  FUZZ_CHECK(whole == std::string_view::npos || (whole >= 2 && whole <= in.size()));
  size_t scanned = 0;
  size_t found = std::string_view::npos;
  for (size_t have = std::min(piece, in.size());; have = std::min(have + piece, in.size())) {
    found = h1::FindHeadEnd(in.substr(0, have), scanned);
    if (found != std::string_view::npos || have == in.size()) break;
    scanned = have;
  }
  FUZZ_CHECK(found == whole);
}

void CheckRequest(std::string_view in) {
  size_t end = h1::FindHeadEnd(in);
  std::string_view head = end == std::string_view::npos ? in : in.substr(0, end);
  Request r;
  std::optional<h1::HeadError> err = h1::ParseRequestHead(head, r);
  if (err) {
    FUZZ_CHECK(err->status >= 400 && err->status < 600);
    return;
  }
  FUZZ_CHECK(!r.method.empty());
  FUZZ_CHECK(r.proto_major == 1);
  FUZZ_CHECK(!r.header.Has("Host"));
  if (r.chunked) {
    FUZZ_CHECK(r.content_length == -1);
    FUZZ_CHECK(!r.header.Has("Transfer-Encoding"));
  } else {
    FUZZ_CHECK(r.content_length >= 0);
  }
  if (r.expect_continue) FUZZ_CHECK(r.content_length != 0);
}

void CheckResponse(std::string_view in, std::string_view method) {
  size_t end = h1::FindHeadEnd(in);
  std::string_view head = end == std::string_view::npos ? in : in.substr(0, end);
  Result<h1::ResponseHead> res = h1::ParseResponseHead(head, method);
  if (!res.ok()) {
    FUZZ_CHECK(!res.error().message().empty());
    return;
  }
  FUZZ_CHECK(res->status >= 100 && res->status <= 999);
  if (res->chunked) FUZZ_CHECK(res->content_length == -1);
  FUZZ_CHECK(res->content_length >= -1);
}

struct Decoded {
  std::string body;
  bool done = false;
  std::string error;
  size_t consumed = 0;
  std::vector<Header::Field> trailer;
};

// Feeds the input the way a reader does: new bytes go after the ones the
// decoder has not used yet, at most `piece` at a time (0: all at once).
Decoded Dechunk(std::string_view in, size_t piece, size_t max_trailer) {
  h1::ChunkedDecoder d(max_trailer);
  Decoded out;
  std::string buffered;
  size_t pos = 0;
  while (true) {
    h1::ChunkedDecoder::Step st = d.Feed(buffered);
    FUZZ_CHECK(st.consumed <= buffered.size());
    FUZZ_CHECK(st.data.size() <= st.consumed);
    out.body.append(st.data);
    buffered.erase(0, st.consumed);
    out.consumed += st.consumed;
    if (!d.error().empty() || d.done()) break;
    if (st.consumed > 0) continue;
    if (pos == in.size()) break;
    size_t n = piece == 0 ? in.size() - pos : std::min(piece, in.size() - pos);
    buffered.append(in.substr(pos, n));
    pos += n;
  }
  out.done = d.done();
  out.error = d.error();
  FUZZ_CHECK(!(out.done && !out.error.empty()));
  out.trailer = d.trailer().fields();
  return out;
}

void CheckChunked(std::string_view in, size_t piece) {
  // A small trailer limit, so that the limit is reached too.
  const size_t max_trailer = 256;
  Decoded whole = Dechunk(in, 0, max_trailer);
  Decoded split = Dechunk(in, piece, max_trailer);
  FUZZ_CHECK(whole.body == split.body);
  FUZZ_CHECK(whole.done == split.done);
  FUZZ_CHECK(whole.error == split.error);
  if (whole.done) FUZZ_CHECK(whole.consumed == split.consumed);
  FUZZ_CHECK(whole.trailer.size() == split.trailer.size());
  for (size_t i = 0; i < whole.trailer.size() && i < split.trailer.size(); ++i) {
    FUZZ_CHECK(whole.trailer[i].name == split.trailer[i].name);
    FUZZ_CHECK(whole.trailer[i].value == split.trailer[i].value);
  }
}

void CheckTarget(std::string_view in, uint8_t sel) {
  static const std::string_view kMethods[] = {"GET", "CONNECT", "OPTIONS", "POST"};
  std::string_view method = kMethods[sel % 4];
  Result<URL> u = h1::ParseRequestTarget(method, in);
  if (!u.ok()) return;
  (void)u->RequestURI();
  (void)u->EscapedPath();
}

}  // namespace

KESTRO_FUZZ_TARGET(h1_parse) {
  if (size == 0) return 0;
  uint8_t sel = data[0];
  std::string_view in = fuzz::AsText(data + 1, size - 1);
  size_t piece = 1 + (sel >> 3);
  switch ((sel & 7) % 5) {
    case 0:
      CheckHeadEnd(in, piece);
      CheckRequest(in);
      break;
    case 1:
      CheckResponse(in, (sel & 8) ? "HEAD" : "GET");
      break;
    case 2:
      CheckChunked(in, piece);
      break;
    case 3:
      CheckTarget(in, sel >> 3);
      break;
    case 4:
      CheckHeadEnd(in, piece);
      break;
  }
  return 0;
}
