// The HTTP/2 server on one connection, fed the input as everything the
// client sends, over an in-memory stream. The handler answers by the path:
// plainly after reading the body, without reading it, streamed with
// flushes and trailers, with an interim answer, with an abort, with fewer
// bytes than it announced, with an echo of the body, with a body larger
// than the client's windows, or with a bodiless answer sent before it reads
// the body. The limits are small, so that the stream limit, the header list
// bound and the windows are reached. The run is bounded in loop steps.
//
// Input: the largest read in bytes (0: everything at once), then the
// client's bytes (the connection preface first).
//
// Properties: no crash, no leak, no undefined behaviour; the connection's
// coroutine finishes once the input has ended.

#include "answers.h"
#include "fuzz.h"
#include "memstream.h"
#include "platform/http/h2_server.h"

namespace {

using namespace kestro;
using namespace kestro::http;

class FuzzHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    error_code ec;
    std::string_view path = r.url.path;
    std::string echo;
    if (path == "/early") {
      w.WriteHeader(204);
      co_await w.Flush(ec);
    }
    size_t total = 0;
    if (path != "/skip" && path != "/large") total = co_await fuzz::ReadBody(r, path == "/echo" ? &echo : nullptr);
    w.header().Set("Content-Type", "text/plain");
    if (co_await fuzz::CommonAnswer(w, path, total)) co_return;
    if (path == "/interim") {
      w.header().Set("Link", "</a>; rel=preload");
      w.WriteHeader(103);
      w.WriteHeader(200);
      (void)w.TryWrite(asio::buffer(std::string_view("early")), ec);
      co_return;
    }
    if (path == "/early") {
      w.WriteHeader(204);
      co_return;
    }
    if (path == "/short") {
      w.header().Set("Content-Length", "10");
      co_await w.Write(std::string_view("ok"), ec);
      co_return;
    }
    if (path == "/echo") {
      co_await w.Write(echo, ec);
      co_return;
    }
    if (path == "/large") {
      // More than the client's windows allow at first: the handler waits
      // for WINDOW_UPDATE frames, or for the end of the connection.
      std::string piece(16 * 1024, 'x');
      for (int i = 0; i < 24 && !ec; ++i) co_await w.Write(piece, ec);
      co_return;
    }
    w.header().Set("Content-Length", "2");
    w.WriteHeader(200);
    co_await w.Write(std::string_view("ok"), ec);
  }
};

constexpr size_t kLinger = 256;  // loop turns between the input's end and the close

}  // namespace

KESTRO_FUZZ_TARGET(h2_server) {
  if (size < 1) return 0;
  size_t max_chunk = data[0];
  std::string_view client = fuzz::AsText(data + 1, size - 1);

  asio::io_context io;
  auto counters = std::make_shared<fuzz::MemStream::Counters>();
  FuzzHandler handler;
  H2Options opts;
  opts.max_concurrent_streams = 4;
  opts.initial_window_size = 65535;
  opts.connection_window_size = 128 * 1024;
  opts.max_header_bytes = 4096;
  opts.stream_write_buffer = 16 * 1024;
  // The client waits a while after its last byte, so that handlers run
  // and answer before the connection ends.
  fuzz::ServeToEnd(io, [&] {
    return ServeH2(std::make_unique<fuzz::MemStream>(io.get_executor(), client, max_chunk, counters, kLinger), handler,
                   opts);
  });
  return 0;
}
