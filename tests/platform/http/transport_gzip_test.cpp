// A transport that asks for gzip decodes the answers that carry a gzip
// body, and leaves answers without a body (204, 304, a length of 0) as
// they are: there is nothing to decode, whatever Content-Encoding says.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>

#include "platform/http/client.h"
#include "support/support.h"

namespace kestro::http {
namespace {

// "hello", gzip-compressed.
const std::string kHelloGz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36"
                           "\x05\x00\x00\x00",
                           25);

// Each case sends one request through a real Transport whose connection replays a canned answer,
// then checks the status, the Content-Encoding that is left and the body as the caller reads it.
TEST(TransportGzip, DecodesBodiesAndLeavesBodilessAnswersAlone) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    const char* content_encoding;  // left on the answer
  };
  // The first Content-Length counts compressed bytes, the 25 of kHelloGz, while the body expected
  // back is the 5 bytes of "hello".
  const Case cases[] = {
      {"gzip body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n" + kHelloGz, 200,
       "hello", ""},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\nETag: \"v1\"\r\n\r\n", 304, "",
       "gzip"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", 204, "", "gzip"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 200, "", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TransportOptions opts;
    opts.request_gzip = true;
    // Proxy variables on the machine running the test must not change the request.
    opts.proxy_from_environment = false;
    // Ignores both arguments, so the URL's host is never contacted.
    opts.dial = [&](const std::string&, const std::string&) -> awaitable<Result<StreamPtr>> {
      co_return StreamPtr(std::make_unique<testing::PieceStream>(io.get_executor(), c.answer));
    };
    Transport transport(opts);
    // The coroutine reads its captures through this lambda object, so the lambda must stay alive
    // until io.run() returns.
    auto run = [&]() -> awaitable<void> {
      Request req;
      req.method = "GET";
      req.url.scheme = "http";
      req.url.host = "127.0.0.1:8080";
      req.url.path = "/";
      auto res = co_await transport.RoundTrip(req);
      // ASSERT_TRUE would not compile here: it uses a plain return, which a coroutine may not
      // contain.
      EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
      if (!res.ok()) co_return;
      EXPECT_EQ((*res)->status, c.status);
      EXPECT_EQ((*res)->header.Get("Content-Encoding"), c.content_encoding);
      auto body = co_await ReadAll(*(*res)->body, 1 << 20);
      EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error().message());
      if (body.ok()) EXPECT_EQ(*body, c.body);
    };
    // co_spawn only queues the work. io.run() carries it out on this thread, so get() before it
    // would block forever; get() also rethrows an exception that escaped run.
    auto done = asio::co_spawn(io, run(), asio::use_future);
    io.run();
    done.get();
  }
}

}  // namespace
}  // namespace kestro::http
