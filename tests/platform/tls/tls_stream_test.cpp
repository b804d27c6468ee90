// The TLS stream over real sockets and over a stream that cannot be polled:
// bulk both ways (more than the socket buffers hold, so that ciphertext has
// to wait in the stream's queue), concurrent writers, a connection that
// breaks under queued writers, bytes read ahead of the handshake, and a peer
// that goes away without close_notify. The whole file runs with OpenSSL's
// record buffers taken from the per-thread cache, as the daemon runs.
#include <array>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/socket_stream.h"
#include "platform/crypto/selfsigned.h"
#include "platform/tls/buffer_cache.h"
#include "platform/tls/cipher_provider.h"
#include "platform/tls/record_sealer.h"
#include "platform/tls/tls.h"
#include "support/support.h"

namespace kestro::tls {
namespace {

// Passes everything to a socket stream but cannot be polled: TLS then reads
// through its own buffer instead of the socket's readiness.
class Unpolled final : public Stream {
 public:
  explicit Unpolled(StreamPtr s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_->get_executor(); }
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override { return s_->ReadSome(b, ec); }
  awaitable<void> Write(std::span<const asio::const_buffer> b, error_code& ec) override { return s_->Write(b, ec); }
  awaitable<void> ShutdownWrite(error_code& ec) override { return s_->ShutdownWrite(ec); }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
};

struct Pair {
  std::unique_ptr<TlsStream> server;
  std::unique_ptr<TlsStream> client;
};

class TlsStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto kp = crypto::MakeSelfSigned("tls.test", std::chrono::system_clock::now());
    ASSERT_TRUE(kp);
    kp_ = kp.value();
    // As the proxy makes its contexts: the record ciphers come from the
    // process's own provider.
    sctx_ = SSL_CTX_new_ex(nullptr, RecordCipherQuery(), TLS_server_method());
    cctx_ = SSL_CTX_new_ex(nullptr, RecordCipherQuery(), TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate(sctx_, kp_->leaf()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx_, kp_->key.get()), 1);
  }
  void TearDown() override {
    SSL_CTX_free(sctx_);
    SSL_CTX_free(cctx_);
  }

  // A handshaken pair over a socket pair; the server's side cannot be
  // polled when the test's parameter says so. `ahead` bytes of the
  // client's first flight are read raw and handed over with Prefeed.
  Pair Connect(size_t ahead = 0) {
    asio::local::stream_protocol::socket a(loop_.ctx()), b(loop_.ctx());
    asio::local::connect_pair(a, b);
    StreamPtr sraw = MakeUnixStream(std::move(a));
    if (GetParam()) sraw = std::make_unique<Unpolled>(std::move(sraw));
    SSL* s = SSL_new(sctx_);
    SSL_set_accept_state(s);
    SSL* c = SSL_new(cctx_);
    SSL_set_connect_state(c);
    Pair p;
    p.client = std::make_unique<TlsStream>(MakeUnixStream(std::move(b)), c);
    auto client_done = asio::co_spawn(loop_.ctx(), p.client->Handshake(), asio::use_future);
    auto server = [&]() -> awaitable<std::unique_ptr<TlsStream>> {
      std::string first(ahead, '\0');
      size_t got = 0;
      while (got < ahead) {
        error_code ec;
        got += co_await sraw->ReadSome(asio::buffer(first.data() + got, ahead - got), ec);
        if (ec) co_return nullptr;
      }
      auto t = std::make_unique<TlsStream>(std::move(sraw), s);
      t->Prefeed(std::move(first));
      Error e = co_await t->Handshake();
      if (e) co_return nullptr;
      co_return t;
    };
    p.server = loop_.Run(server());
    EXPECT_FALSE(client_done.get());
    EXPECT_TRUE(p.server);
    return p;
  }

  static std::string Pattern(size_t n, char salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt) & 0xff);
    return s;
  }

  // Writes `data` on `s`, running the loop until it is written.
  error_code WriteAll(Stream& s, std::string_view data) {
    error_code ec;
    loop_.Run([&]() -> awaitable<void> { co_await s.Write(asio::buffer(data), ec); }());
    return ec;
  }

  // Reads exactly n bytes (or up to the end of the stream).
  static awaitable<std::string> ReadAll(Stream& s, size_t n, error_code& ec) {
    std::string out;
    char buf[20000];
    while (out.size() < n) {
      size_t k = co_await s.ReadSome(asio::buffer(buf, sizeof buf), ec);
      out.append(buf, k);
      if (ec) break;
    }
    co_return out;
  }

  testing::Loop loop_;
  std::shared_ptr<const crypto::KeyPair> kp_;
  SSL_CTX* sctx_ = nullptr;
  SSL_CTX* cctx_ = nullptr;
};

TEST_P(TlsStreamTest, BulkBothWaysArrivesWhole) {
  for (size_t ahead : {size_t{0}, size_t{7}}) {
    Pair p = Connect(ahead);
    ASSERT_TRUE(p.server && p.client);
    const std::string up = Pattern(3 << 20, 1), down = Pattern(5 << 20, 2);
    // Both directions at once, each far larger than a socket buffer.
    auto writer = [](Stream& s, const std::string& data) -> awaitable<error_code> {
      error_code ec;
      for (size_t at = 0; at < data.size() && !ec; at += 100000) {
        co_await s.Write(asio::buffer(data.data() + at, std::min<size_t>(100000, data.size() - at)), ec);
      }
      co_return ec;
    };
    auto up_done = asio::co_spawn(loop_.ctx(), writer(*p.client, up), asio::use_future);
    auto down_done = asio::co_spawn(loop_.ctx(), writer(*p.server, down), asio::use_future);
    error_code ec1, ec2;
    auto got_up = asio::co_spawn(loop_.ctx(), ReadAll(*p.server, up.size(), ec1), asio::use_future);
    auto got_down = asio::co_spawn(loop_.ctx(), ReadAll(*p.client, down.size(), ec2), asio::use_future);
    EXPECT_TRUE(got_up.get() == up) << "ahead " << ahead;
    EXPECT_TRUE(got_down.get() == down) << "ahead " << ahead;
    EXPECT_FALSE(up_done.get());
    EXPECT_FALSE(down_done.get());
    EXPECT_FALSE(ec1);
    EXPECT_FALSE(ec2);
  }
}

TEST_P(TlsStreamTest, ConcurrentWritersKeepEachWriteWhole) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  // Writers on one connection; the reader is slow to start, so records
  // queue behind other writers' while they wait. One writer's writes span
  // several records (they are gathered before they are sent), the others'
  // are a head and a body in one record, as the HTTP layer writes them.
  // Nothing follows the last writes: whatever a writer queued must go out
  // before its write returns.
  struct Writer {
    char tag;
    size_t size, count;
  };
  const Writer writers[] = {{'a', 3000, 400}, {'b', 50000, 24}, {'c', 700, 600}};
  auto writer = [&](Writer w) -> awaitable<error_code> {
    error_code ec;
    std::string msg(w.size, w.tag);
    for (size_t i = 0; i < w.count && !ec; ++i) {
      asio::const_buffer bufs[2] = {asio::buffer(msg.data(), 100), asio::buffer(msg.data() + 100, w.size - 100)};
      co_await p.server->Write(std::span<const asio::const_buffer>(bufs, 2), ec);
    }
    co_return ec;
  };
  std::vector<std::future<error_code>> done;
  size_t total = 0;
  for (const Writer& w : writers) {
    done.push_back(asio::co_spawn(loop_.ctx(), writer(w), asio::use_future));
    total += w.size * w.count;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  error_code ec;
  auto read = asio::co_spawn(loop_.ctx(), ReadAll(*p.client, total, ec), asio::use_future);
  for (auto& d : done) EXPECT_FALSE(d.get());
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    loop_.Run([&]() -> awaitable<void> {
      p.client->Close();
      co_return;
    }());
    read.wait();
    FAIL() << "the writes returned with bytes still queued";
  }
  std::string got = read.get();
  ASSERT_EQ(got.size(), total);
  // Every run of one writer's bytes is a whole number of its writes.
  for (size_t at = 0; at < got.size();) {
    size_t end = std::min(got.find_first_not_of(got[at], at), got.size());
    size_t size = 0;
    for (const Writer& w : writers) {
      if (w.tag == got[at]) size = w.size;
    }
    ASSERT_NE(size, 0u) << "stray byte at " << at;
    ASSERT_EQ((end - at) % size, 0u) << "a write of '" << got[at] << "' was split at " << at;
    at = end;
  }
}

TEST_P(TlsStreamTest, EveryWriterHearsOfABrokenConnection) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  // Each writer writes one buffer far larger than the socket holds; the
  // client never reads and then goes away. The second writer's bytes wait
  // behind the first's: both writes must fail, neither may report success.
  auto writer = [&]() -> awaitable<error_code> {
    error_code ec;
    std::string big(4 << 20, 'x');
    Stream& s = *p.server;
    co_await s.Write(asio::buffer(big), ec);
    co_return ec;
  };
  auto a = asio::co_spawn(loop_.ctx(), writer(), asio::use_future);
  auto b = asio::co_spawn(loop_.ctx(), writer(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop_.Run([&]() -> awaitable<void> {
    p.client->Close();
    co_return;
  }());
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_P(TlsStreamTest, PeerGoneWithoutCloseNotifyIsTheEndOfTheStream) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  error_code ec;
  Stream& client = *p.client;
  ASSERT_FALSE(WriteAll(client, "last words"));
  // A FIN with no close_notify before it (closing outright could send a
  // reset, as the client has the server's ticket unread).
  loop_.Run([&]() -> awaitable<void> { co_await p.client->inner().ShutdownWrite(ec); }());
  ASSERT_FALSE(ec);
  std::string got = loop_.Run(ReadAll(*p.server, 100, ec));
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(ec, asio::error::eof);
  // Later reads give the same end, not a TLS failure.
  got = loop_.Run(ReadAll(*p.server, 1, ec));
  EXPECT_EQ(got, "");
  EXPECT_EQ(ec, asio::error::eof);
}

// Records the server opens itself: close_notify ends the stream after the
// data before it; a record that does not authenticate, one that is not
// protected, and one longer than TLS allows end the connection with an
// alert the client's OpenSSL reads as a failure, and every later read on
// the server fails too.
TEST_P(TlsStreamTest, ReceivedRecordsThatCannotBeTakenEndTheConnection) {
  {
    Pair p = Connect();
    ASSERT_TRUE(p.server && p.client);
    ASSERT_TRUE(p.server->OpensRecords());
    error_code ec;
    Stream& client = *p.client;
    loop_.Run([&]() -> awaitable<void> {
      co_await client.Write(asio::buffer("bye", 3), ec);
      if (!ec) co_await client.ShutdownWrite(ec);
    }());
    ASSERT_FALSE(ec);
    EXPECT_EQ(loop_.Run(ReadAll(*p.server, 100, ec)), "bye");
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(loop_.Run(ReadAll(*p.server, 1, ec)), "");
    EXPECT_EQ(ec, asio::error::eof);
    // The server can still answer (a half-closed connection).
    Stream& server = *p.server;
    ASSERT_FALSE(WriteAll(server, "ok"));
    EXPECT_EQ(loop_.Run(ReadAll(*p.client, 2, ec)), "ok");
  }
  struct Case {
    const char* what;
    std::string raw;  // written on the client's socket under its TLS
  };
  const Case cases[] = {
      {"forged", std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')},
      {"unprotected alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
      {"too long", std::string("\x17\x03\x03\x41\x05", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = Connect();
    ASSERT_TRUE(p.server && p.client);
    error_code ec;
    Stream& client = *p.client;
    // A good record first: what came before the bad one is read.
    ASSERT_FALSE(WriteAll(client, "fine"));
    loop_.Run([&]() -> awaitable<void> {
      co_await p.client->inner().Write(std::array{asio::const_buffer(c.raw.data(), c.raw.size())}, ec);
    }());
    ASSERT_FALSE(ec);
    EXPECT_EQ(loop_.Run(ReadAll(*p.server, 100, ec)), "fine");
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_EQ(loop_.Run(ReadAll(*p.server, 1, ec)), "");
    EXPECT_EQ(ec, asio::error::connection_reset);
    // The client hears of it (the alert), rather than waiting on.
    EXPECT_EQ(loop_.Run(ReadAll(*p.client, 1, ec)), "");
    EXPECT_TRUE(ec);
    // And the server writes no more.
    Stream& server = *p.server;
    EXPECT_TRUE(WriteAll(server, "late"));
  }
}

// The client's KeyUpdates: however many ask for ours between two writes
// of the server, one answers them; a run of more than 32 without data ends
// the connection, as OpenSSL's reader ends it.
TEST_P(TlsStreamTest, KeyUpdatesAreAnsweredOnceAndBounded) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  ASSERT_TRUE(p.server->OpensRecords());
  int updates_seen = 0;
  SSL_set_msg_callback(p.client->ssl(), [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == 24) {
      ++*static_cast<int*>(arg);
    }
  });
  SSL_set_msg_callback_arg(p.client->ssl(), &updates_seen);
  auto send_updates = [&](int n, int type) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(SSL_key_update(p.client->ssl(), type), 1);
      ASSERT_EQ(SSL_do_handshake(p.client->ssl()), 1);
    }
  };
  Stream& server = *p.server;
  Stream& client = *p.client;
  error_code ec;
  // The client asks `asks` times and writes a byte; the server reads it
  // and writes one back.
  auto ask_then_talk = [&](int asks, const char* up, const char* down) {
    send_updates(asks, SSL_KEY_UPDATE_REQUESTED);
    ASSERT_FALSE(WriteAll(client, up));
    EXPECT_EQ(loop_.Run(ReadAll(server, 1, ec)), up);
    ASSERT_FALSE(WriteAll(server, down));
    EXPECT_EQ(loop_.Run(ReadAll(client, 1, ec)), down);
  };
  ask_then_talk(3, "a", "b");
  EXPECT_EQ(updates_seen, 1);
  // After the server wrote, a new request gets a new answer.
  ask_then_talk(1, "c", "d");
  EXPECT_EQ(updates_seen, 2);
  // 32 in a row are taken; data ends the run.
  send_updates(32, SSL_KEY_UPDATE_NOT_REQUESTED);
  ASSERT_FALSE(WriteAll(client, "e"));
  EXPECT_EQ(loop_.Run(ReadAll(server, 1, ec)), "e");
  EXPECT_FALSE(ec);
  send_updates(33, SSL_KEY_UPDATE_NOT_REQUESTED);
  ASSERT_FALSE(WriteAll(client, "f"));
  EXPECT_EQ(loop_.Run(ReadAll(server, 1, ec)), "");
  EXPECT_EQ(ec, asio::error::connection_reset);
}

// A read given up by its caller (a short wait that won a race) leaves the
// stream as it was: the next read gets the bytes that come later.
TEST_P(TlsStreamTest, AReadGivenUpLeavesTheStreamReadable) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  Stream& server = *p.server;
  Stream& client = *p.client;
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    char buf[64];
    error_code rec, tec;
    auto raced = loop_.Run([&]() -> awaitable<size_t> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      auto r = co_await (server.ReadSome(asio::buffer(buf), rec) ||
                         t.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
      co_return r.index();
    }());
    EXPECT_EQ(raced, 1u);  // nothing was sent: the wait wins
    error_code ec;
    ASSERT_FALSE(WriteAll(client, "later"));
    std::string got = loop_.Run(ReadAll(server, 5, ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "later");
  }
}

// Records sealed by the stream instead of OpenSSL: each TLS 1.3 cipher
// suite both ways (OpenSSL's own record reader on the other side checks
// every record), a peer's key update with a request for ours (after it
// OpenSSL seals with the new keys), TLS 1.2 (OpenSSL seals throughout), and
// connections that share a thread's cipher context.
TEST_P(TlsStreamTest, SealedRecordsReachThePeerUnderEveryCipherAndKeyUpdate) {
  struct Case {
    const char* suite;  // TLS 1.3 suite, or nullptr for TLS 1.2
    bool sealed;
  };
  const Case cases[] = {{"TLS_AES_128_GCM_SHA256", true},
                        {"TLS_AES_256_GCM_SHA384", true},
                        {"TLS_CHACHA20_POLY1305_SHA256", true},
                        {nullptr, false}};
  auto exchange = [&](Pair& p, size_t n, char salt) {
    const std::string down = Pattern(n, salt), up = Pattern(n / 2 + 1, salt + 1);
    error_code wec, rec;
    Stream& server = *p.server;
    Stream& client = *p.client;
    auto wrote = asio::co_spawn(
        loop_.ctx(), [&]() -> awaitable<void> { co_await server.Write(asio::buffer(down), wec); }, asio::use_future);
    EXPECT_TRUE(loop_.Run(ReadAll(*p.client, down.size(), rec)) == down);
    wrote.get();
    EXPECT_FALSE(wec);
    EXPECT_FALSE(rec);
    loop_.Run([&]() -> awaitable<void> { co_await client.Write(asio::buffer(up), wec); }());
    EXPECT_TRUE(loop_.Run(ReadAll(*p.server, up.size(), rec)) == up);
    EXPECT_FALSE(wec);
    EXPECT_FALSE(rec);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite ? c.suite : "TLS 1.2");
    if (c.suite) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(cctx_, c.suite), 1);
      SSL_CTX_set_max_proto_version(cctx_, TLS1_3_VERSION);
    } else {
      SSL_CTX_set_max_proto_version(cctx_, TLS1_2_VERSION);
    }
    Pair p = Connect();
    ASSERT_TRUE(p.server && p.client);
    EXPECT_EQ(p.server->SealsRecords(), c.sealed);
    EXPECT_EQ(p.client->SealsRecords(), c.sealed);
    // The server opens what it receives, under TLS 1.3; a client leaves it
    // to OpenSSL.
    EXPECT_EQ(p.server->OpensRecords(), c.sealed);
    EXPECT_FALSE(p.client->OpensRecords());
    // Small writes, and one of several full records.
    exchange(p, 100, 3);
    exchange(p, 100000, 4);
    if (!c.suite) continue;
    // The client updates its keys and asks for the server's update: the
    // server answers (sealed under the old keys) when it next writes, and
    // OpenSSL seals from then on.
    ASSERT_EQ(SSL_key_update(p.client->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    exchange(p, 100, 5);
    exchange(p, 100, 6);
    EXPECT_FALSE(p.server->SealsRecords());
    EXPECT_FALSE(p.client->SealsRecords());
    EXPECT_TRUE(p.server->OpensRecords());
    exchange(p, 70000, 7);
    // And a key update the server is not asked to answer.
    ASSERT_EQ(SSL_key_update(p.client->ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    exchange(p, 100, 8);
    exchange(p, 70000, 9);
  }
  SSL_CTX_set_max_proto_version(cctx_, 0);
  SSL_CTX_set_ciphersuites(cctx_, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
  // More connections than a thread has cipher contexts: connections far
  // enough apart share one, and each write re-keys it for its connection.
  std::vector<Pair> pairs;
  for (int i = 0; i < 70; ++i) {
    pairs.push_back(Connect());
    ASSERT_TRUE(pairs.back().server && pairs.back().client);
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < pairs.size(); i += 7) exchange(pairs[i], 300, static_cast<char>(round + i));
  }
}

INSTANTIATE_TEST_SUITE_P(Inner, TlsStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unpolled" : "Socket"; });

// What a server makes of a received record's header and of its opened
// plaintext, case by case (the stream tests above show the answers on the
// wire).
TEST(ReceivedRecords, HeadersAndInnerRecordsAreJudgedOneByOne) {
  struct HeaderCase {
    std::array<unsigned char, 5> h;
    uint8_t alert;
    size_t body;
  };
  const HeaderCase headers[] = {
      {{23, 3, 3, 0, 17}, 0, 17},
      {{23, 3, 3, 0x41, 0x00}, 0, RecordOpener::kMaxBody},
      {{23, 3, 3, 0x41, 0x01}, kAlertRecordOverflow, 0},
      {{21, 3, 3, 0, 2}, kAlertUnexpectedMessage, 0},  // an alert in the clear
      {{22, 3, 3, 0, 5}, kAlertUnexpectedMessage, 0},
      {{23, 3, 1, 0, 17}, kAlertDecodeError, 0},
      {{23, 2, 3, 0, 17}, kAlertProtocolVersion, 0},
      {{21, 2, 3, 0, 17}, kAlertProtocolVersion, 0},  // the major version first
  };
  for (const auto& c : headers) {
    size_t body = 0;
    EXPECT_EQ(CheckRecordHeader(c.h, body), c.alert) << int(c.h[0]) << " " << int(c.h[2]) << " " << int(c.h[3]);
    if (c.alert == 0) {
      EXPECT_EQ(body, c.body);
    }
  }

  using K = InnerRecord::Kind;
  struct InnerCase {
    uint8_t type;
    std::vector<unsigned char> plain;
    K kind;
    uint8_t alert;
    bool update_requested;
  };
  const InnerCase inner[] = {
      {23, {'h', 'i'}, K::kData, 0, false},
      {23, {}, K::kData, 0, false},
      {21, {1, 0}, K::kEnd, 0, false},     // close_notify
      {21, {1, 90}, K::kIgnore, 0, false},  // user_canceled
      {21, {2, 40}, K::kFail, 0, false},    // the peer's fatal alert: nothing answered
      {21, {1}, K::kFail, kAlertUnexpectedMessage, false},
      {21, {1, 0, 0}, K::kFail, kAlertUnexpectedMessage, false},
      {21, {}, K::kFail, kAlertUnexpectedMessage, false},
      {22, {24, 0, 0, 1, 0}, K::kKeyUpdate, 0, false},
      {22, {24, 0, 0, 1, 1}, K::kKeyUpdate, 0, true},
      {22, {24, 0, 0, 1, 2}, K::kFail, kAlertIllegalParameter, false},
      {22, {24, 0, 0, 2, 0, 0}, K::kFail, kAlertDecodeError, false},
      {22, {24, 0, 0, 1}, K::kFail, kAlertUnexpectedMessage, false},  // split over records
      {22, {24, 0}, K::kFail, kAlertUnexpectedMessage, false},
      {22, {}, K::kFail, kAlertUnexpectedMessage, false},
      {22, {24, 0, 0, 1, 0, 24, 0, 0, 1, 0}, K::kFail, kAlertUnexpectedMessage, false},
      {22, {4, 0, 0, 1, 0}, K::kFail, kAlertUnexpectedMessage, false},  // a ticket from a client
      {20, {1}, K::kFail, kAlertUnexpectedMessage, false},
      {0, {}, K::kFail, kAlertUnexpectedMessage, false},
  };
  for (const auto& c : inner) {
    InnerRecord r = ClassifyRecord(c.type, c.plain);
    EXPECT_EQ(r.kind, c.kind) << int(c.type) << " of " << c.plain.size();
    EXPECT_EQ(r.alert, c.alert) << int(c.type) << " of " << c.plain.size();
    EXPECT_EQ(r.update_requested, c.update_requested) << int(c.type) << " of " << c.plain.size();
  }
  std::vector<unsigned char> too_long(RecordSealer::kMaxPlain + 1, 'x');
  EXPECT_EQ(ClassifyRecord(23, too_long).alert, kAlertRecordOverflow);

  // Runs of records that carry nothing: each kind to its limit, then one
  // more; data with bytes ends every run, and other records end a run of
  // empty ones.
  const InnerRecord data{K::kData}, ignore{K::kIgnore}, update{K::kKeyUpdate};
  struct Run {
    InnerRecord r;
    size_t plain;
    int taken;
    uint8_t alert;
  };
  const Run runs[] = {{data, 0, QuietRecords::kMaxEmpty, kAlertUnexpectedMessage},
                      {ignore, 2, QuietRecords::kMaxWarnings, kAlertUnexpectedMessage},
                      {update, 5, QuietRecords::kMaxKeyUpdates, kAlertIllegalParameter}};
  for (const Run& run : runs) {
    SCOPED_TRACE(int(run.r.kind));
    QuietRecords q;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < run.taken; ++i) ASSERT_EQ(q.Count(run.r, run.plain), 0) << i;
      EXPECT_EQ(q.Count(data, 1), 0);
    }
    for (int i = 0; i < run.taken; ++i) ASSERT_EQ(q.Count(run.r, run.plain), 0) << i;
    EXPECT_EQ(q.Count(run.r, run.plain), run.alert);
  }
  QuietRecords q;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < QuietRecords::kMaxEmpty; ++i) ASSERT_EQ(q.Count(data, 0), 0);
    EXPECT_EQ(q.Count(update, 5), 0);
  }
}

// The records OpenSSL hands over for sealing, one after another: a
// KeyUpdate is found where a message starts, never in the rest of a
// message that went on from the record before.
TEST(SealedRecords, AKeyUpdateIsFoundWhereAMessageStarts) {
  using Bytes = std::vector<unsigned char>;
  RecordSealer seal;
  EXPECT_FALSE(seal.HoldsKeyUpdate(Bytes{4, 0, 0, 10, 1, 2, 3, 4, 5, 6}));  // a ticket, 4 bytes to come
  EXPECT_FALSE(seal.HoldsKeyUpdate(Bytes{24, 0, 0, 1}));                    // ...which look like one
  EXPECT_TRUE(seal.HoldsKeyUpdate(Bytes{24, 0, 0, 1, 0}));
  EXPECT_TRUE(seal.HoldsKeyUpdate(Bytes{4, 0, 0, 1, 9, 24, 0, 0, 1, 1}));  // after a whole message
  EXPECT_FALSE(seal.HoldsKeyUpdate(Bytes{4, 0, 0, 1, 9}));
}

// Whether any page of [p, p+n) is resident.// Whether any page of [p, p+n) is resident.
bool AnyResident(void* p, size_t n) {
  long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> v((n + page - 1) / page);
  if (::mincore(p, n, v.data()) != 0) return true;
  for (unsigned char c : v)
    if (c & 1) return true;
  return false;
}

TEST(BufferCache, RecordSizedBlocksAreReusedAndOthersAreNot) {
  size_t hits = BufferCacheHits();
  void* a = OPENSSL_malloc(16584);
  ASSERT_NE(a, nullptr);
  OPENSSL_free(a);
  // Any size in the range gets the kept slot, and all of it is usable.
  void* b = OPENSSL_malloc(16712);
  EXPECT_EQ(b, a);
  EXPECT_EQ(BufferCacheHits(), hits + 1);
  std::memset(b, 0x5a, 16712);
  OPENSSL_free(b);
  void* c = OPENSSL_malloc(kBufferSlot);
  EXPECT_EQ(c, a);
  std::memset(c, 0x5a, kBufferSlot);
  OPENSSL_free(c);

  // Sizes outside the range are plain allocations.
  for (size_t n : {size_t{100}, kBufferMin - 1, kBufferSlot + 1, size_t{64 * 1024}}) {
    void* p = OPENSSL_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    std::memset(p, 1, n);
    OPENSSL_free(p);
  }
  EXPECT_EQ(BufferCacheHits(), hits + 2);

  // OpenSSL's own answers for the edge cases, and reallocations into,
  // within and out of a slot keep the bytes.
  EXPECT_EQ(OPENSSL_malloc(0), nullptr);
  void* r = OPENSSL_realloc(nullptr, 10);
  ASSERT_NE(r, nullptr);
  std::memcpy(r, "0123456789", 10);
  r = OPENSSL_realloc(r, 16600);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(r), 10), "0123456789");
  void* s = OPENSSL_malloc(16600);
  std::memcpy(s, "abcdefghij", 10);
  EXPECT_EQ(OPENSSL_realloc(s, kBufferSlot), s);
  s = OPENSSL_realloc(s, 100000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(s), 10), "abcdefghij");
  OPENSSL_free(s);
  EXPECT_EQ(OPENSSL_realloc(r, 0), nullptr);
}

TEST(BufferCache, SlotsBeyondTheKeptOnesGiveTheirPagesBack) {
  // After a burst, a thread keeps a few slots; the pages of the others are
  // no longer the process's.
  std::vector<void*> burst;
  for (int i = 0; i < 2 * kBuffersKept; ++i) {
    burst.push_back(OPENSSL_malloc(16712));
    ASSERT_NE(burst.back(), nullptr);
    std::memset(burst.back(), 0x77, 16712);
    EXPECT_TRUE(AnyResident(burst.back(), kBufferSlot));
  }
  for (void* p : burst) OPENSSL_free(p);
  EXPECT_FALSE(AnyResident(burst.back(), kBufferSlot));
  // A slot handed out again reads as zeroes where it was given back.
  void* again = nullptr;
  std::vector<void*> taken;
  for (int i = 0; i < 2 * kBuffersKept; ++i) taken.push_back(OPENSSL_malloc(16712));
  for (void* p : taken)
    if (p == burst.back()) again = p;
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(again)[100], 0);
  for (void* p : taken) OPENSSL_free(p);

  // A thread that ends gives its kept slots back with their pages.
  std::vector<void*> kept(kBuffersKept);
  std::thread t([&] {
    for (void*& p : kept) {
      p = OPENSSL_malloc(16600);
      std::memset(p, 1, 16600);
    }
    for (void* p : kept) OPENSSL_free(p);
  });
  t.join();
  for (void* p : kept) EXPECT_FALSE(AnyResident(p, kBufferSlot));
}

}  // namespace
}  // namespace kestro::tls

int main(int argc, char** argv) {
  // First, before anything allocates through OpenSSL, as the daemon does.
  bool installed = kestro::tls::InstallBufferCache();
  ::testing::InitGoogleTest(&argc, argv);
  if (!installed) {
    std::fprintf(stderr, "the record-buffer cache could not be installed\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
