// One request proxied with Forward through a Transport whose one upstream
// connection is an in-memory stream yielding the input as everything the
// upstream answers; the client's side is a writer that records what it is
// given. When the first answer leaves the connection pooled, a second GET
// goes on it and reads what the upstream sent past the first answer. The
// run is bounded in loop steps.
//
// Input: a selector byte (low three bits: the request, 0 GET, 1 HEAD,
// 2 POST with a small body, 3 the same with "Expect: 100-continue", 4 GET
// asking for trailers, 5 PUT with a chunked body, 6 OPTIONS, 7 DELETE;
// bit 3: a second GET after the first answer; bit 4: the transport asks
// for gzip and decodes it), the largest read in bytes
// (0: everything at once), then the upstream's bytes.
//
// Properties: no crash, no leak, no undefined behaviour; the exchanges end
// within bounded loop steps; each writer got one final status (or an
// abort), at most five interim answers before it and none after, no
// hop-by-hop field, consistent Content-Length fields, a body no longer
// than the Content-Length it announced (as long, unless aborted, when the
// answer carries a body), and an answer without a body (HEAD, 204, 304)
// neither carries bytes nor is aborted.

#include <charconv>
#include <string>

#include "fuzz.h"
#include "memstream.h"
#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "platform/log/log.h"

namespace {

using namespace kestro;
using namespace kestro::http;

// Records what the proxy gives the client's side.
class RecordingWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }

  void WriteHeader(int code) override {
    if (status != 0) {
      ++late_headers;
      return;
    }
    FUZZ_CHECK(code >= 100 && code <= 999);
    if (code >= 100 && code < 200 && code != 101) {
      ++interim;
      return;
    }
    status = code;
    final_header = header_;
  }

  awaitable<void> Write(asio::const_buffer data, error_code& ec) override {
    ec = {};
    if (status == 0) WriteHeader(200);
    body_bytes += data.size();
    co_return;
  }

  awaitable<void> Flush(error_code& ec) override {
    ec = {};
    if (status == 0) WriteHeader(200);
    co_return;
  }

  void SetTrailer(std::string_view name, std::string_view value) override {
    FUZZ_CHECK(status != 0);
    ++trailers;
  }

  void Abort() override { aborted = true; }
  bool HeaderWritten() const override { return status != 0; }

  Header header_;
  Header final_header;
  int status = 0;
  int interim = 0;
  int late_headers = 0;
  size_t body_bytes = 0;
  size_t trailers = 0;
  bool aborted = false;
};

// The value of every Content-Length field of h when they all give one
// number; -1 when there is none; -2 when they disagree or one is not a
// number.
int64_t AnnouncedLength(const Header& h) {
  int64_t length = -1;
  for (std::string_view v : h.Values("Content-Length")) {
    int64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) return -2;
    if (length >= 0 && n != length) return -2;
    length = n;
  }
  return length;
}

void CheckAnswer(const RecordingWriter& w, std::string_view method) {
  FUZZ_CHECK(w.late_headers == 0);
  FUZZ_CHECK(w.interim <= 5);
  FUZZ_CHECK(w.status != 0 || w.aborted);
  if (w.status == 0) return;
  for (std::string_view hop : {"Connection", "Transfer-Encoding", "Keep-Alive", "Upgrade"}) {
    FUZZ_CHECK(!w.final_header.Has(hop));
  }
  int64_t length = AnnouncedLength(w.final_header);
  FUZZ_CHECK(length != -2);
  bool bodiless = method == "HEAD" || w.status == 204 || w.status == 304;
  // Nothing of a bodiless answer can fail once its head came.
  if (bodiless) FUZZ_CHECK(w.body_bytes == 0 && !w.aborted);
  if (length >= 0) {
    FUZZ_CHECK(w.body_bytes <= static_cast<size_t>(length));
    if (!w.aborted && !bodiless) FUZZ_CHECK(w.body_bytes == static_cast<size_t>(length));
  }
}

struct Exchange {
  std::string method;
  bool body = false;
  bool chunked = false;
  bool expect = false;
  bool te_trailers = false;
};

Exchange ExchangeFor(uint8_t sel) {
  switch (sel & 7) {
    case 0: return {"GET"};
    case 1: return {"HEAD"};
    case 2: return {"POST", true};
    case 3: return {"POST", true, false, true};
    case 4: return {"GET", false, false, false, true};
    case 5: return {"PUT", true, true};
    case 6: return {"OPTIONS"};
    default: return {"DELETE"};
  }
}

// One request through `transport` to the in-memory upstream; its answer
// recorded in `w`.
awaitable<void> Proxy(Transport& transport, const Exchange& x, RecordingWriter& w) {
  Request in;
  in.method = x.method;
  in.request_uri = "/app/item?q=1";
  in.url.path = "/app/item";
  in.url.raw_query = "q=1";
  in.host = "app.example.com";
  in.remote_addr = "198.51.100.7:51000";
  in.header.Add("Accept", "*/*");
  in.header.Add("User-Agent", "fuzz");
  if (x.te_trailers) in.header.Add("Te", "trailers");
  if (x.expect) in.header.Add("Expect", "100-continue");
  StringBody body("name=value&more=1");
  if (x.body) {
    in.body = &body;
    if (x.chunked) {
      in.content_length = -1;
      in.chunked = true;
    } else {
      in.content_length = 17;
    }
  }
  RewriteFunc rewrite = [](ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = "127.0.0.1:8080";
  };
  co_await Forward(transport, w, in, rewrite, DefaultProxyError);
}

}  // namespace

KESTRO_FUZZ_TARGET(upstream_answer) {
  if (size < 2) return 0;
  uint8_t sel = data[0];
  size_t max_chunk = data[1];
  std::string_view upstream = fuzz::AsText(data + 2, size - 2);

  // The proxy's error lines are expected here and not wanted in the output.
  log::SetSink([](std::string_view) {});
  {
    asio::io_context io;
    auto counters = std::make_shared<fuzz::MemStream::Counters>();
    bool dialled = false;
    TransportOptions opts;
    opts.proxy_from_environment = false;
    opts.max_response_header_bytes = 8192;
    opts.request_gzip = (sel & 16) != 0;
    // Never reached: the in-memory upstream answers or ends at once.
    opts.expect_continue_timeout = std::chrono::hours(1);
    opts.dial = [&](const std::string&, const std::string&) -> awaitable<Result<StreamPtr>> {
      // One connection: a second dial finds the upstream gone.
      if (dialled) co_return Error("dial tcp 127.0.0.1:8080: connect: connection refused");
      dialled = true;
      co_return StreamPtr(std::make_unique<fuzz::MemStream>(io.get_executor(), upstream, max_chunk, counters));
    };
    Transport transport(opts);
    // Named out here, not made in the coroutine: a temporary in a co_await
    // expression is not safely destroyed by every compiler.
    const Exchange first = ExchangeFor(sel);
    const Exchange then{"GET"};
    RecordingWriter w1, w2;
    bool second = (sel & 8) != 0;
    fuzz::ServeToEnd(io, [&]() -> awaitable<void> {
      co_await Proxy(transport, first, w1);
      if (second) co_await Proxy(transport, then, w2);
    });
    CheckAnswer(w1, first.method);
    if (second) CheckAnswer(w2, "GET");
  }
  log::SetSink(nullptr);
  return 0;
}
