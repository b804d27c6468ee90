// The HTTP/1.1 server on one connection, fed the input as everything the
// client sends, over an in-memory stream. The handler reads the body and
// answers by the path: plainly, streamed with flushes, with trailers, with
// an abort, by hijacking the connection, or after a long body. The run is
// bounded in loop steps.
//
// Input: the largest read in bytes (0: everything at once), then the
// client's bytes.
//
// Properties: no crash, no leak, no undefined behaviour; the connection's
// coroutine finishes once the input has ended.

#include "answers.h"
#include "fuzz.h"
#include "memstream.h"
#include "platform/http/server.h"

namespace {

using namespace kestro;
using namespace kestro::http;

class FuzzHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    error_code ec;
    std::string_view path = r.url.path;
    if (path == "/hijack" && w.CanHijack()) {
      Result<Hijacked> h = w.Hijack();
      if (h.ok()) {
        co_await h->conn->Write(asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n")), ec);
        h->conn->Close();
      }
      co_return;
    }
    // Read the body unless the path asks to leave it for the server.
    size_t total = 0;
    if (path != "/skip") total = co_await fuzz::ReadBody(r);
    w.header().Set("Content-Type", "text/plain");
    if (co_await fuzz::CommonAnswer(w, path, total)) co_return;
    w.header().Set("Content-Length", "2");
    w.WriteHeader(200);
    co_await w.Write(std::string_view("ok"), ec);
  }
};

}  // namespace

KESTRO_FUZZ_TARGET(h1_server) {
  if (size < 1) return 0;
  size_t max_chunk = data[0];
  std::string_view client = fuzz::AsText(data + 1, size - 1);

  asio::io_context io;
  auto counters = std::make_shared<fuzz::MemStream::Counters>();
  FuzzHandler handler;
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  Server server(handler, opts);
  fuzz::ServeToEnd(io, [&] {
    return server.ServeConn(std::make_unique<fuzz::MemStream>(io.get_executor(), client, max_chunk, counters));
  });
  return 0;
}
