// The answers both HTTP servers' fuzz targets give by the request's path.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace kestro::fuzz {

// Reads the request body, at most 1 MiB of it, keeping up to 64 KiB in
// *echo when given; gives the bytes read. The end of the body (or its
// failure) is not the answer's error: a failed connection fails the
// writes too.
inline awaitable<size_t> ReadBody(http::Request& r, std::string* echo = nullptr) {
  error_code ec;
  size_t total = 0;
  char buf[4096];
  while (total < 1024 * 1024) {
    size_t n = co_await r.body->Read(asio::buffer(buf), ec);
    total += n;
    if (echo && echo->size() < 64 * 1024) echo->append(buf, std::min<size_t>(n, 64 * 1024 - echo->size()));
    if (ec) break;
  }
  if (r.body->Trailer()) (void)r.body->Trailer()->size();
  co_return total;
}

// "/abort" (a part, then an abort), "/stream" (pieces with flushes, then a
// trailer counting the body) and "/nobody" (a 204); gives false for any
// other path, with nothing written.
inline awaitable<bool> CommonAnswer(http::ResponseWriter& w, std::string_view path, size_t body_bytes) {
  error_code ec;
  if (path == "/abort") {
    co_await w.Write(std::string_view("partial"), ec);
    w.Abort();
    co_return true;
  }
  if (path == "/stream") {
    w.header().Set("Trailer", "X-Count");
    for (int i = 0; i < 3 && !ec; ++i) {
      co_await w.Write(std::string_view("piece\n"), ec);
      co_await w.Flush(ec);
    }
    w.SetTrailer("X-Count", std::to_string(body_bytes));
    co_return true;
  }
  if (path == "/nobody") {
    w.WriteHeader(204);
    co_return true;
  }
  co_return false;
}

}  // namespace kestro::fuzz
