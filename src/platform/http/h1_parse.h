// HTTP/1.1 message heads and chunked framing as plain functions over bytes,
// so that the server, the client and fuzz targets share one parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace kestro::http::h1 {

// Where the head ends: the offset just past the empty line ("\r\n\r\n" or a
// bare "\n\n"), or npos when more bytes are needed.
size_t FindHeadEnd(std::string_view buf, size_t scan_from = 0);

// A head that cannot be served: the status to answer (400, 431, 501, 505)
// and a short reason for the answer's body.
struct HeadError {
  int status = 400;
  std::string reason;
};

// Parses a request head (request line, header fields, the empty line) into
// r: method, target, URL, version, Host, header fields, body framing
// (content_length / chunked), close and expect_continue. Refuses framing that
// could be read two ways: Content-Length with Transfer-Encoding, differing
// Content-Length values, folded lines, bare CR, transfer codings other than
// chunked.
std::optional<HeadError> ParseRequestHead(std::string_view head, Request& r);

struct ResponseHead {
  int proto_minor = 1;
  int status = 0;
  std::string reason;
  Header header;
  int64_t content_length = -1;  // -1: unknown
  bool chunked = false;
  bool close = false;
};

// Parses a response head. The body framing depends on the request method:
// HEAD answers and 1xx, 204 and 304 carry no body.
Result<ResponseHead> ParseResponseHead(std::string_view head, std::string_view request_method);

// Incremental decoder of chunked framing. Feed it bytes; it hands out body
// bytes and collects trailers; bounded: a chunk-size line is at most 4 KiB
// and the trailer section at most `max_trailer_bytes`.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t max_trailer_bytes = 64 * 1024) : max_trailer_(max_trailer_bytes) {}

  struct Step {
    size_t consumed = 0;         // input bytes used
    std::string_view data;       // body bytes found (a view into the input)
  };
  // Decodes from `in`; returns the bytes used and at most one piece of body
  // data. Sets error() on malformed input.
  Step Feed(std::string_view in);
  bool done() const { return state_ == State::Done; }
  const std::string& error() const { return error_; }
  const Header& trailer() const { return trailer_; }

 private:
  enum class State { Size, Data, DataCR, DataLF, Trailer, Done, Failed };
  State state_ = State::Size;
  uint64_t remaining_ = 0;
  std::string line_;
  size_t trailer_bytes_ = 0;
  size_t max_trailer_;
  Header trailer_;
  std::string error_;

  void Fail(std::string msg);
  bool TakeSizeLine();
  bool TakeTrailerLine();
};

// Header field syntax checks shared by both directions.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// Writing heads, shared by the server's answers and the client's requests:
// a decimal number, and one "Name: value" line with its CRLF. A CR or LF in
// the value would split the field, so each goes out as a blank.
void AppendInt(std::string& out, int64_t v);
void AppendFieldLine(std::string& out, std::string_view name, std::string_view value);

// Splits a comma-separated header value into trimmed, non-empty elements.
template <class F>
void ForEachToken(std::string_view v, F&& f) {
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view t = v.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) f(t);
    i = j + 1;
  }
}

// Parses a request target into a URL (origin form, absolute form,
// authority form or "*").
Result<URL> ParseRequestTarget(std::string_view method, std::string_view target);
// The same into `u` (the request's own URL: no copy of one in between);
// gives the error, `u` then partly set.
std::optional<Error> ParseRequestTargetInto(std::string_view method, std::string_view target, URL& u);

}  // namespace kestro::http::h1
