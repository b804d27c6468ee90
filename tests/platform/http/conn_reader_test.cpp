// The connection reader's buffer: heads larger than one block, bytes kept
// across compaction and growth, prefetched bytes, hand-over.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>

#include "platform/http/conn_reader.h"
#include "platform/http/h1_parse.h"
#include "support/support.h"

namespace kestro::http {
namespace {

// Two messages back to back, each a head of `head_size` bytes and a body:
// every byte must come out once, in order, whatever the piece size.
TEST(ConnReader, MessagesSurvivePiecesCompactionAndGrowth) {
  for (size_t head_size : {100u, 20000u, 200000u}) {
    for (size_t chunk : {1u, 7u, 4096u, 16384u, 70000u}) {
      if (chunk == 1 && head_size > 20000) continue;  // slow, adds nothing
      std::string head = "GET / HTTP/1.1\r\nX: " + std::string(head_size, 'h') + "\r\n\r\n";
      std::string body(30000, 'b');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      std::string all = head + body + head + body;
      // The first 10 bytes arrive before the reader exists (prefetched).
      asio::io_context io;
      testing::PieceStream s(io.get_executor(), all.substr(10), chunk);
      auto run = [&]() -> awaitable<std::string> {
        ConnReader rd(s, std::string_view(all).substr(0, 10));
        std::string out;
        error_code ec;
        for (int m = 0; m < 2; ++m) {
          size_t end;
          while ((end = h1::FindHeadEnd(rd.buffered())) == std::string_view::npos) {
            if (m == 1) {
              co_await rd.WaitIdle(ec);
              if (ec) co_return "wait: " + ec.message();
            }
            co_await rd.Fill(ec);
            if (ec) co_return "fill: " + ec.message();
          }
          out.append(rd.buffered().substr(0, end));
          rd.consume(end);
          std::string got(body.size(), '\0');
          size_t have = 0;
          while (have < got.size()) {
            size_t n = co_await rd.ReadSome(asio::buffer(got.data() + have, got.size() - have), ec);
            if (ec) co_return "read: " + ec.message();
            have += n;
          }
          out += got;
        }
        co_return out;
      };
      auto f = asio::co_spawn(io, run(), asio::use_future);
      io.run();
      EXPECT_TRUE(f.get() == all) << "head " << head_size << ", pieces of " << chunk;
    }
  }
}

TEST(ConnReader, TakeHandsOverWhatIsBuffered) {
  asio::io_context io;
  testing::PieceStream s(io.get_executor(), "rest", 100);
  ConnReader rd(s, "abcdef");
  rd.consume(2);
  EXPECT_EQ(rd.take(), "cdef");
  EXPECT_TRUE(rd.buffered().empty());
  rd.Shrink();
  EXPECT_TRUE(rd.buffered().empty());
}

}  // namespace
}  // namespace kestro::http
