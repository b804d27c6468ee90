// The yamux session's state machine, fed the input as everything the peer
// sends. The session runs over an in-memory stream on a loop on this
// thread; on our side one coroutine accepts the peer's streams and echoes
// what they carry, and, as the flags ask, one opens a stream of ours and
// one pings. The run is bounded in loop steps; then the session is closed.
//
// Input: the largest read in bytes (0: everything at once), a flag byte,
// then the peer's bytes.
//
// Properties: no crash, no leak, no undefined behaviour; once closed, the
// session and every coroutine waiting on it finish (nothing hangs).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fuzz.h"
#include "memstream.h"
#include "platform/yamux/session.h"

namespace {

using namespace kestro;

awaitable<void> Echo(StreamPtr s) {
  char buf[4096];
  size_t total = 0;
  error_code ec;
  while (total < 64 * 1024) {
    size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
    co_await s->Write(asio::buffer(buf, n), ec);
    if (ec) break;
  }
  co_await s->ShutdownWrite(ec);
  s->Close();
}

awaitable<void> AcceptLoop(yamux::Session* session) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 64; ++i) {
    Result<StreamPtr> st = co_await session->Accept();
    if (!st.ok()) co_return;
    asio::co_spawn(ex, Echo(std::move(*st)), asio::detached);
  }
}

awaitable<void> OpenOne(yamux::Session* session) {
  Result<StreamPtr> st = co_await session->Open();
  if (!st.ok()) co_return;
  StreamPtr s = std::move(*st);
  error_code ec;
  co_await s->Write(asio::buffer(std::string_view("hello")), ec);
  char buf[1024];
  while (!ec) co_await s->ReadSome(asio::buffer(buf), ec);
  s->Close();
}

awaitable<void> PingOnce(yamux::Session* session) { (void)co_await session->Ping(); }

}  // namespace

KESTRO_FUZZ_TARGET(yamux_session) {
  if (size < 2) return 0;
  size_t max_chunk = data[0];
  uint8_t flags = data[1];
  std::string_view peer = fuzz::AsText(data + 2, size - 2);

  asio::io_context io;
  auto counters = std::make_shared<fuzz::MemStream::Counters>();
  yamux::Config cfg;
  cfg.keep_alive = false;
  cfg.accept_backlog = (flags & 4) ? 2 : 256;
  cfg.diagnostics = [](std::string_view) {};
  {
    yamux::Session session(std::make_unique<fuzz::MemStream>(io.get_executor(), peer, max_chunk, counters),
                           cfg);
    asio::co_spawn(io, AcceptLoop(&session), asio::detached);
    if (flags & 1) asio::co_spawn(io, OpenOne(&session), asio::detached);
    if (flags & 2) asio::co_spawn(io, PingOnce(&session), asio::detached);
    fuzz::RunBounded(io, 200000, std::chrono::milliseconds(20));
    session.Close();
    FUZZ_CHECK(fuzz::RunBounded(io, 200000));
    FUZZ_CHECK(session.IsClosed());
  }
  FUZZ_CHECK(fuzz::RunBounded(io, 1000));
  return 0;
}
