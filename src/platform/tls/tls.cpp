#include "platform/tls/tls.h"

#include "platform/base/block.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <vector>

namespace kestro::tls {

struct WriteWaiters {
  std::deque<std::shared_ptr<asio::steady_timer>> q;
};

std::string LastError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e == 0) {
    out = std::string(fallback);
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    out = reason ? reason : buf;
  }
  ERR_clear_error();
  return out;
}

namespace {
// SSL_get_error needs an empty error queue before each call; it nearly
// always is, and looking costs far less than clearing.
inline void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

TlsStream::TlsStream(StreamPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_ENABLE_PARTIAL_WRITE);
  waiters_ = std::make_unique<WriteWaiters>();
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::Prefeed(std::string_view bytes) {
  if (!bytes.empty()) BIO_write(rbio_, bytes.data(), static_cast<int>(bytes.size()));
}

std::string TlsStream::AlpnSelected() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

awaitable<void> TlsStream::LockWrite() {
  while (writing_) {
    auto t = std::make_shared<asio::steady_timer>(inner_->get_executor(), asio::steady_timer::time_point::max());
    waiters_->q.push_back(t);
    error_code ignored;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  writing_ = true;
}

void TlsStream::UnlockWrite() {
  writing_ = false;
  if (!waiters_->q.empty()) {
    waiters_->q.front()->cancel();
    waiters_->q.pop_front();
  }
}

// Sends everything OpenSSL has queued for the peer: up to three blocks in
// one gathered write, so that a 32 KiB body slice and its record headers
// go out in one send rather than two.
awaitable<void> TlsStream::FlushOut(error_code& ec) {
  ec = {};
  co_await LockWrite();
  while (BIO_ctrl_pending(wbio_) > 0) {
    Block blocks[3];
    asio::const_buffer bufs[3];
    size_t n = 0;
    while (n < 3 && BIO_ctrl_pending(wbio_) > 0) {
      blocks[n] = Block(Block::kLarge);
      int got = BIO_read(wbio_, blocks[n].data(), static_cast<int>(blocks[n].size()));
      if (got <= 0) break;
      bufs[n] = asio::buffer(blocks[n].data(), static_cast<size_t>(got));
      ++n;
    }
    if (n == 0) break;
    co_await inner_->Write(std::span<const asio::const_buffer>(bufs, n), ec);
    if (ec) break;
  }
  UnlockWrite();
}

namespace {
// Ciphertext passes through this buffer on its way from the socket into
// OpenSSL. Filled and emptied with no suspension in between, so one per
// thread serves every connection of the thread's loop.
char* ReadScratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kTlsReadChunk]);
  return buf.get();
}
}  // namespace

awaitable<void> TlsStream::ReadIn(error_code& ec) {
  if (inner_->CanWaitReadable()) {
    // Read what is there; wait without a buffer only when nothing is, so
    // that an idle connection holds no read buffer of its own. Reading
    // first spares the wait (a system call) when bytes are already there.
    while (true) {
      char* buf = ReadScratch();
      size_t n = inner_->TryReadSome(asio::buffer(buf, kTlsReadChunk), ec);
      if (ec == asio::error::would_block) {
        co_await inner_->WaitReadable(ec);
        if (ec) co_return;
        continue;
      }
      if (n > 0) BIO_write(rbio_, buf, static_cast<int>(n));
      co_return;
    }
  }
  Block buf(Block::kSmall);
  size_t n = co_await inner_->ReadSome(asio::buffer(buf.data(), buf.size()), ec);
  if (n > 0) BIO_write(rbio_, buf.data(), static_cast<int>(n));
}

awaitable<void> TlsStream::WaitReadable(error_code& ec) {
  ec = {};
  if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0 || read_err_) co_return;
  co_await inner_->WaitReadable(ec);
}

void TlsStream::ReleaseBuffers() {
  // Memory BIOs keep the largest size they ever held (the handshake's
  // flights); fresh ones keep an idle connection small.
  if (BIO_ctrl_pending(rbio_) > 0 || BIO_ctrl_pending(wbio_) > 0) return;
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (!r || !w) {
    BIO_free(r);
    BIO_free(w);
    return;
  }
  BIO_set_mem_eof_return(r, -1);
  SSL_set_bio(ssl_, r, w);
  rbio_ = r;
  wbio_ = w;
}

awaitable<Error> TlsStream::Handshake() {
  while (true) {
    ClearErrors();
    int r = SSL_do_handshake(ssl_);
    error_code ec;
    if (BIO_ctrl_pending(wbio_) > 0) {
      co_await FlushOut(ec);
      if (ec) co_return Error::from(ec);
    }
    if (r == 1) {
      ReleaseBuffers();
      co_return Error();
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      co_await ReadIn(ec);
      if (ec == asio::error::eof) co_return Error("EOF", ec);
      if (ec) co_return Error::from(ec);
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    if (err == SSL_ERROR_WANT_X509_LOOKUP || err == SSL_ERROR_WANT_CLIENT_HELLO_CB) continue;
    co_return Error(LastError("tls: handshake failure"));
  }
}

awaitable<size_t> TlsStream::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (buf.size() == 0) co_return 0;
  while (true) {
    ClearErrors();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
    if (r == 1) co_return got;
    int err = SSL_get_error(ssl_, r);
    if (BIO_ctrl_pending(wbio_) > 0) {
      error_code wec;
      co_await FlushOut(wec);
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (read_err_) {
        ec = read_err_;
        co_return 0;
      }
      co_await ReadIn(ec);
      if (ec) {
        // The peer closed without close_notify: reported as end of stream,
        // as common clients and servers do.
        read_err_ = ec;
        co_return 0;
      }
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    ERR_clear_error();
    ec = asio::error::connection_reset;
    co_return 0;
  }
}

awaitable<void> TlsStream::Write(std::span<const asio::const_buffer> bufs, error_code& ec) {
  ec = {};
  // Small gathered writes (a head and a short body) go out as one record
  // and one send.
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  if (bufs.size() > 1 && total <= Block::kSmall) {
    Block joined(Block::kSmall);
    size_t at = 0;
    for (const auto& b : bufs) {
      std::memcpy(joined.data() + at, b.data(), b.size());
      at += b.size();
    }
    co_await WriteOne(joined.data(), total, ec);
    co_return;
  }
  for (const auto& b : bufs) {
    co_await WriteOne(static_cast<const char*>(b.data()), b.size(), ec);
    if (ec) co_return;
  }
}

awaitable<void> TlsStream::WriteOne(const char* p, size_t left, error_code& ec) {
  while (left > 0) {
    ClearErrors();
    size_t put = 0;
    // Records of at most 16 KiB: encrypt in slices so the queue stays
    // small, then send.
    size_t slice = std::min<size_t>(left, 64 * 1024);
    int r = SSL_write_ex(ssl_, p, slice, &put);
    if (r != 1) {
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        co_await FlushOut(ec);
        if (ec) co_return;
        if (err == SSL_ERROR_WANT_READ) {
          co_await ReadIn(ec);
          if (ec) co_return;
        }
        continue;
      }
      ERR_clear_error();
      ec = asio::error::broken_pipe;
      co_return;
    }
    p += put;
    left -= put;
    co_await FlushOut(ec);
    if (ec) co_return;
  }
}

awaitable<void> TlsStream::ShutdownWrite(error_code& ec) {
  SSL_shutdown(ssl_);
  co_await FlushOut(ec);
  if (!ec) co_await inner_->ShutdownWrite(ec);
}

SSL_CTX* DefaultClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  return ctx;
}

awaitable<Result<StreamPtr>> ClientHandshake(StreamPtr raw, SSL_CTX* ctx, const std::string& verify_name,
                                             std::chrono::steady_clock::duration timeout, bool check_name) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) co_return Error(LastError("tls: cannot make a connection"));
  SSL_set_connect_state(ssl);
  error_code ec;
  auto ip = asio::ip::make_address(verify_name, ec);
  if (ec) SSL_set_tlsext_host_name(ssl, verify_name.c_str());
  if (check_name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, verify_name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, verify_name.c_str(), verify_name.size());
    }
  }
  auto t = std::make_unique<TlsStream>(std::move(raw), ssl);
  auto ex = co_await asio::this_coro::executor;
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, timeout);
  Stream* inner = &t->inner();
  auto alive = std::make_shared<bool>(true);
  timer.async_wait([fired, inner, alive](error_code e) {
    if (!e && *alive) {
      *fired = true;
      inner->Close();
    }
  });
  Error err = co_await t->Handshake();
  timer.cancel();
  *alive = false;
  if (*fired) co_return Error("net/http: TLS handshake timeout");
  if (err) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      co_return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
    }
    co_return err;
  }
  co_return StreamPtr(std::move(t));
}

}  // namespace kestro::tls
