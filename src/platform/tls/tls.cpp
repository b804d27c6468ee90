#include "platform/tls/tls.h"

#include "platform/tls/cipher_provider.h"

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
// The largest plaintext of one TLS record.
constexpr size_t kMaxRecordPayload = 16 * 1024;
// Queued blocks sent by one gathered write.
constexpr size_t kBlocksPerSend = 3;
// Plaintext handed to OpenSSL at a time (up to four records), so that what
// waits for the socket stays small.
constexpr size_t kWriteSlice = 64 * 1024;

// Room for one received record: the largest a peer may send.
constexpr size_t kRxCap = 5 + RecordOpener::kMaxBody;

// SSL_get_error needs an empty error queue before each call; it nearly
// always is, and looking costs far less than clearing.
inline void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

// The BIO between OpenSSL and the stream. OpenSSL's writes are sent at once
// when nothing is queued before them and no writer gathers records (the
// record goes from OpenSSL's buffer to the socket); otherwise, and for what
// the socket does not take, they are queued for FlushOut, and the write
// always succeeds, so OpenSSL never has to retry one. Reads take
// read-ahead bytes first, then read the socket without waiting; "retry"
// sends the caller to ReadIn, which waits for readability.
//
// Once the handshake is done OpenSSL hands its write keys to the BIO, as it
// does to kernel TLS (the SSL object has SSL_OP_ENABLE_KTLS): from then on
// each write is one record's plaintext, of application data unless a
// control named the type first, and the BIO seals it (RecordSealer).
struct BioGlue {
  // OpenSSL's BIO controls for a BIO that seals records itself (its own
  // internal names: BIO_CTRL_SET_KTLS, BIO_CTRL_SET_KTLS_TX_SEND_CTRL_MSG,
  // BIO_CTRL_CLEAR_KTLS_TX_CTRL_MSG).
  static constexpr int kCtrlSetKeys = 72;
  static constexpr int kCtrlNextRecordType = 74;
  static constexpr int kCtrlClearRecordType = 75;

  static TlsStream* Of(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    return Of(b)->BioWrite(data, len);
  }
  static int Read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    return Of(b)->BioRead(b, out, len);
  }
  static long Ctrl(BIO* b, int cmd, long num, void* ptr) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case kCtrlSetKeys:
        // Only the write side is taken (num names the direction).
        return num != 0 && Of(b)->seal_.Start(ptr) ? 1 : 0;
      case BIO_CTRL_GET_KTLS_SEND:
        return Of(b)->seal_.active() ? 1 : 0;
      case kCtrlNextRecordType:
        Of(b)->seal_type_ = static_cast<uint8_t>(num);
        return 0;
      case kCtrlClearRecordType:
        Of(b)->seal_type_ = RecordSealer::kApplicationData;
        return 0;
      case BIO_CTRL_PENDING: {
        TlsStream* t = Of(b);
        return static_cast<long>(t->InLeft());
      }
      case BIO_CTRL_WPENDING:
        return Of(b)->out_.empty() ? 0 : 1;
      default:
        return 0;
    }
  }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestro stream");
      BIO_meth_set_write(bm, Write);
      BIO_meth_set_read(bm, Read);
      BIO_meth_set_ctrl(bm, Ctrl);
      BIO_meth_set_create(bm, Create);
      return bm;
    }();
    return m;
  }
};

TlsStream::TlsStream(StreamPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
  BIO* bio = BIO_new(BioGlue::Method());
  if (bio) BIO_set_data(bio, this);
  // One BIO both ways: SSL_set_bio takes a single reference for the two.
  SSL_set_bio(ssl_, bio, bio);
  // Record by record until the handshake is done (see BioRead), then whole
  // socket buffers, not a record header and then its body: one read per
  // burst of records instead of two per record.
  SSL_set_read_ahead(ssl_, 0);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_ENABLE_PARTIAL_WRITE);
  // TLS 1.3 records are sealed by the BIO (see BioGlue). OpenSSL asks for
  // it by itself once the handshake's keys are done, and keeps sealing
  // anything the BIO declines (TLS 1.2, other ciphers).
  SSL_set_options(ssl_, SSL_OP_ENABLE_KTLS);
}

TlsStream::~TlsStream() {
  FreeRx();
  SSL_free(ssl_);
}

void TlsStream::AfterHandshake() {
  if (whole_reads_) return;
  whole_reads_ = true;
  if (open_.has_keys() && SSL_is_server(ssl_) && SSL_version(ssl_) == TLS1_3_VERSION && seal_.active() &&
      !SSL_has_pending(ssl_)) {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    if (c && open_.Start(seal_.kind(), SSL_CIPHER_get_handshake_digest(c))) return;
  }
  open_.Stop();
  SSL_set_read_ahead(ssl_, 1);
}

void TlsStream::FreeRx() {
  if (rx_.p) OPENSSL_free(rx_.p);
  rx_ = Rx{};
}

bool TlsStream::RecordWaiting() const {
  if (!rx_.p || rx_.end - rx_.at < 5) return false;
  size_t body = 0;
  // A header that is refused waits too: the next read fails the stream.
  if (CheckRecordHeader(std::span<const unsigned char, 5>(rx_.p + rx_.at, 5), body) != 0) return true;
  return rx_.end - rx_.at >= 5 + body;
}

bool TlsStream::FillRecord(size_t& body) {
  while (true) {
    size_t have = rx_.p ? rx_.end - rx_.at : 0;
    if (have >= 5) {
      if (uint8_t alert = CheckRecordHeader(std::span<const unsigned char, 5>(rx_.p + rx_.at, 5), body)) {
        FailOpen(alert);
        return false;
      }
      if (have >= 5 + body) return true;
    }
    if (!rx_.p) {
      rx_.p = static_cast<unsigned char*>(OPENSSL_malloc(kRxCap));
      if (!rx_.p) {
        FailOpen(kAlertInternalError);
        return false;
      }
    } else if (rx_.at > 0) {
      std::memmove(rx_.p, rx_.p + rx_.at, have);
      rx_.end = static_cast<uint32_t>(have);
      rx_.at = 0;
    }
    const size_t room = kRxCap - rx_.end;
    // Bytes read ahead first, then the socket.
    if (in_) {
      size_t n = std::min(InLeft(), room);
      std::memcpy(rx_.p + rx_.end, in_->bytes.data() + in_->at, n);
      in_->at += n;
      if (InLeft() == 0) in_.reset();
      rx_.end += static_cast<uint32_t>(n);
      continue;
    }
    size_t n = 0;
    if (!read_err_ && inner_->CanWaitReadable()) {
      error_code ec;
      n = inner_->TryReadSome(asio::buffer(rx_.p + rx_.end, room), ec);
      if (ec && ec != asio::error::would_block) read_err_ = ec;
    }
    if (n == 0) {
      if (rx_.at == rx_.end) FreeRx();
      return false;
    }
    rx_.end += static_cast<uint32_t>(n);
  }
}

void TlsStream::FailOpen(uint8_t alert) {
  if (open_state_ == OpenState::kFailed) return;
  open_state_ = OpenState::kFailed;
  if (alert != 0 && SealsDirect() && !write_err_) {
    const unsigned char a[2] = {2, alert};  // fatal
    SealOut(RecordOpener::kAlert, a);
  }
  // Nothing more is read or written: OpenSSL's writer refuses from here on.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

bool TlsStream::OnKeyUpdate(bool requested) {
  if (!open_.Update()) return false;
  // Nothing is sent after our close_notify; one KeyUpdate of ours answers
  // every request until we write again.
  if (requested && !update_answered_ && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0 &&
      SSL_get_key_update_type(ssl_) == SSL_KEY_UPDATE_NONE) {
    update_answered_ = true;
    // The peer asks for ours: OpenSSL sends it now (sealed under the old
    // keys by the BIO) and seals with its new keys from then on.
    ClearErrors();
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
      ClearErrors();
      return false;
    }
    SSL_do_handshake(ssl_);
    ClearErrors();
  }
  return true;
}

size_t TlsStream::OpenSome(asio::mutable_buffer buf, Opened& how) {
  while (true) {
    if (rx_.plain_left > 0) {
      size_t n = std::min<size_t>(rx_.plain_left, buf.size());
      std::memcpy(buf.data(), rx_.p + rx_.plain_at, n);
      rx_.plain_at += static_cast<uint32_t>(n);
      rx_.plain_left -= static_cast<uint32_t>(n);
      if (rx_.plain_left == 0 && rx_.at == rx_.end) FreeRx();
      how = Opened::kBytes;
      return n;
    }
    if (open_state_ == OpenState::kEof) {
      how = Opened::kEof;
      return 0;
    }
    size_t body = 0;
    if (open_state_ == OpenState::kFailed || !FillRecord(body)) {
      how = open_state_ == OpenState::kFailed ? Opened::kFailed : Opened::kWouldBlock;
      return 0;
    }
    unsigned char* rec = rx_.p + rx_.at;
    rx_.at += static_cast<uint32_t>(5 + body);
    uint8_t type = 0;
    size_t plain = 0;
    if (!open_.Open(rec, body, type, plain)) {
      FailOpen(kAlertBadRecordMac);
      continue;
    }
    unsigned char* m = rec + 5;
    const InnerRecord inner = ClassifyRecord(type, std::span(m, plain));
    if (uint8_t alert = quiet_.Count(inner, plain)) {
      FailOpen(alert);
      continue;
    }
    switch (inner.kind) {
      case InnerRecord::kData:
        rx_.plain_at = static_cast<uint32_t>(m - rx_.p);
        rx_.plain_left = static_cast<uint32_t>(plain);
        if (plain == 0 && rx_.at == rx_.end) FreeRx();
        break;
      case InnerRecord::kEnd:
        open_state_ = OpenState::kEof;
        SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
        FreeRx();
        break;
      case InnerRecord::kIgnore:
        break;
      case InnerRecord::kKeyUpdate:
        if (!OnKeyUpdate(inner.update_requested)) FailOpen(kAlertInternalError);
        break;
      case InnerRecord::kFail:
        FailOpen(inner.alert);
        break;
    }
  }
}

void TlsStream::Prefeed(std::string bytes) {
  if (bytes.empty()) return;
  if (!in_) {
    in_ = std::make_unique<InBytes>(InBytes{std::move(bytes), 0});
  } else {
    TakeIn(bytes.data(), bytes.size());
  }
}

void TlsStream::TakeIn(const char* p, size_t n) {
  if (!in_) in_ = std::make_unique<InBytes>();
  in_->bytes.append(p, n);
}

std::string TlsStream::AlpnSelected() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

int TlsStream::BioRead(BIO* b, char* out, int len) {
  if (len <= 0) return 0;
  if (in_) {
    size_t n = std::min(InLeft(), static_cast<size_t>(len));
    std::memcpy(out, in_->bytes.data() + in_->at, n);
    in_->at += n;
    if (InLeft() == 0) in_.reset();
    return static_cast<int>(n);
  }
  if (!read_err_ && inner_->CanWaitReadable()) {
    error_code ec;
    if (!whole_reads_) {
      // OpenSSL asks for a header, then a body: the socket is read a burst
      // at a time all the same, and the rest kept for the next asks.
      thread_local char burst[16 * 1024];
      size_t n = inner_->TryReadSome(asio::buffer(burst), ec);
      if (n > 0) {
        size_t take = std::min(n, static_cast<size_t>(len));
        std::memcpy(out, burst, take);
        if (take < n) TakeIn(burst + take, n - take);
        return static_cast<int>(take);
      }
      if (ec && ec != asio::error::would_block) read_err_ = ec;
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = inner_->TryReadSome(asio::buffer(out, static_cast<size_t>(len)), ec);
    if (n > 0) return static_cast<int>(n);
    // End of stream and errors are kept for ReadIn to report; to OpenSSL
    // they look like "no bytes yet", so that a peer that closes without
    // close_notify is seen as the end of the stream, not a TLS failure.
    if (ec && ec != asio::error::would_block) read_err_ = ec;
  }
  BIO_set_retry_read(b);
  return -1;
}

int TlsStream::BioWrite(const char* data, int len) {
  const uint8_t type = seal_type_;
  seal_type_ = RecordSealer::kApplicationData;
  if (len <= 0) return 0;
  // After a failed send nothing more can reach the peer; writers are told
  // by FlushOut.
  if (write_err_) return len;
  if (!seal_.active()) {
    PutOut(data, static_cast<size_t>(len));
    return len;
  }
  auto plain = std::span(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(len));
  SealOut(type, plain);
  // A KeyUpdate goes out under the old keys; OpenSSL then derives the new
  // ones, and seals everything after it itself.
  if (type == RecordSealer::kHandshake && seal_.HoldsKeyUpdate(plain)) seal_.Stop();
  return len;
}

void TlsStream::SealOut(uint8_t type, std::span<const unsigned char> plain) {
  thread_local unsigned char record[RecordSealer::kMaxPlain + RecordSealer::kOverhead];
  for (size_t at = 0; at < plain.size(); at += RecordSealer::kMaxPlain) {
    auto part = plain.subspan(at, std::min(plain.size() - at, RecordSealer::kMaxPlain));
    if (!seal_.Seal(type, part, record)) {
      write_err_ = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
      return;
    }
    PutOut(reinterpret_cast<const char*>(record), part.size() + RecordSealer::kOverhead);
  }
}

bool TlsStream::SealsDirect() const {
  return seal_.active() && SSL_get_key_update_type(ssl_) == SSL_KEY_UPDATE_NONE &&
         (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0 && SSL_is_init_finished(ssl_);
}

int TlsStream::WriteSlice(const char* p, size_t n, size_t* put) {
  update_answered_ = false;
  if (!SealsDirect()) {
    ClearErrors();
    return SSL_write_ex(ssl_, p, n, put);
  }
  // As the BIO would: after a failed send the bytes count as taken, and
  // FlushOut tells the writer.
  if (!write_err_) SealOut(RecordSealer::kApplicationData, std::span(reinterpret_cast<const unsigned char*>(p), n));
  *put = n;
  return 1;
}

void TlsStream::PutOut(const char* data, size_t n) {
  size_t sent = 0;
  if (out_.empty() && gathering_ == 0) {
    error_code ec;
    sent = inner_->TryWriteSome(asio::buffer(data, n), ec);
    // Whatever the error, the rest is queued: FlushOut's write sees the
    // socket's error, or waits until the socket takes the bytes.
  }
  if (sent < n) QueueOut(data + sent, n - sent);
}

void TlsStream::QueueOut(const char* data, size_t len) {
  while (len > 0) {
    if (out_.empty() || out_tail_ == out_.back().size()) {
      out_.emplace_back(Block::kLarge);
      out_tail_ = 0;
    }
    size_t n = std::min(len, out_.back().size() - out_tail_);
    std::memcpy(out_.back().data() + out_tail_, data, n);
    out_tail_ += static_cast<uint32_t>(n);
    data += n;
    len -= n;
  }
}

void TlsStream::ConsumeOut(size_t n) {
  while (n > 0 && !out_.empty()) {
    size_t end = out_.size() == 1 ? out_tail_ : out_.front().size();
    size_t take = std::min(n, end - out_head_);
    out_head_ += static_cast<uint32_t>(take);
    n -= take;
    if (out_head_ == end) {
      out_.erase(out_.begin());
      out_head_ = 0;
    }
  }
  if (out_.empty()) {
    // Give the vector's storage back too: idle connections hold nothing.
    std::vector<Block>().swap(out_);
    out_head_ = out_tail_ = 0;
  }
}

awaitable<void> TlsStream::WaitWriteTurn() {
  if (!waiters_) waiters_ = std::make_unique<WriteWaiters>();
  while (writing_) {
    auto t = std::make_shared<asio::steady_timer>(inner_->get_executor(), asio::steady_timer::time_point::max());
    waiters_->q.push_back(t);
    error_code ignored;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void TlsStream::UnlockWrite() {
  writing_ = false;
  if (waiters_ && !waiters_->q.empty()) {
    waiters_->q.front()->cancel();
    waiters_->q.pop_front();
  }
}

// Sends the queued ciphertext: up to kBlocksPerSend blocks in one gathered
// write.
// Writers that come while it waits for the socket append behind it and are
// sent by the same loop.
awaitable<void> TlsStream::FlushOut(error_code& ec) {
  ec = {};
  if (writing_) co_await WaitWriteTurn();
  writing_ = true;
  while (!out_.empty() && !write_err_) {
    asio::const_buffer bufs[kBlocksPerSend];
    size_t n = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < out_.size() && n < kBlocksPerSend; ++i) {
      size_t from = i == 0 ? out_head_ : 0;
      size_t to = i + 1 == out_.size() ? out_tail_ : out_[i].size();
      bufs[n++] = asio::buffer(out_[i].data() + from, to - from);
      bytes += to - from;
    }
    co_await inner_->Write(std::span<const asio::const_buffer>(bufs, n), ec);
    if (ec) {
      // The connection is broken: what is queued can never be sent, and
      // every writer from now on (those queued behind this one too) gets
      // the error.
      write_err_ = ec;
      ConsumeOut(SIZE_MAX);
      break;
    }
    ConsumeOut(bytes);
  }
  if (write_err_) ec = write_err_;
  UnlockWrite();
}

// A read its caller gave up (cancelled) took nothing from the stream: the
// next read goes on as if it had not been. Any other failure stays.
void TlsStream::KeepReadError(const error_code& ec) {
  if (ec != asio::error::operation_aborted) read_err_ = ec;
}

awaitable<void> TlsStream::ReadIn(error_code& ec) {
  ec = {};
  if (read_err_) {
    ec = read_err_;
    co_return;
  }
  if (inner_->CanWaitReadable()) {
    // Wait without a buffer, so that an idle connection holds none; the
    // BIO reads once the socket is readable.
    co_await inner_->WaitReadable(ec);
    co_return;
  }
  Block buf(Block::kSmall);
  size_t n = co_await inner_->ReadSome(asio::buffer(buf.data(), buf.size()), ec);
  if (n > 0) TakeIn(buf.data(), n);
  if (ec && n > 0) ec = {};  // reported by the next read
  if (ec) KeepReadError(ec);
}

// Not a coroutine: the socket's wait is handed back as it is.
awaitable<void> TlsStream::WaitReadable(error_code& ec) {
  ec = {};
  if (InputWaiting()) return Ready();
  return inner_->WaitReadable(ec);
}

bool TlsStream::WaitReadableThen(std::unique_ptr<ReadableCallback>& cb) {
  if (InputWaiting() || !out_.empty() || writing_) return false;
  return inner_->WaitReadableThen(cb);
}

awaitable<Error> TlsStream::Handshake() {
  while (true) {
    ClearErrors();
    // A server catches its client's traffic secret, key and nonce as
    // OpenSSL derives them.
    const bool catching = SSL_is_server(ssl_);
    if (catching) tl_client_traffic_keys = open_.keys();
    int r = SSL_do_handshake(ssl_);
    if (catching) tl_client_traffic_keys = nullptr;
    error_code ec;
    if (FlushDue()) {
      co_await FlushOut(ec);
      if (ec) co_return Error::from(ec);
    }
    if (r == 1) {
      AfterHandshake();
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

size_t TlsStream::TryReadSome(asio::mutable_buffer buf, error_code& ec) {
  ec = asio::error::would_block;
  if (buf.size() == 0 || !out_.empty() || writing_) return 0;
  if (open_.active()) {
    Opened how;
    size_t n = OpenSome(buf, how);
    if (how == Opened::kBytes) ec = {};
    return n;
  }
  ClearErrors();
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf.data(), buf.size(), &got) != 1) {
    // Whatever stopped it (no bytes yet, the end, an error, an answer to
    // send) is met again by ReadSome, which waits and sends as needed.
    ClearErrors();
    return 0;
  }
  // Should reading have made OpenSSL answer (a key update) and the socket
  // not taken it at once, the answer is sent ahead of the next write.
  ec = {};
  return got;
}

awaitable<size_t> TlsStream::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (buf.size() == 0) co_return 0;
  while (open_.active()) {
    Opened how;
    size_t n = OpenSome(buf, how);
    if (!out_.empty() && !writing_) {
      // An alert, or the answer to a key update.
      error_code wec;
      co_await FlushOut(wec);
    }
    if (how == Opened::kBytes) co_return n;
    if (how == Opened::kEof) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (how == Opened::kFailed) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    co_await ReadIn(ec);
    if (ec) {
      KeepReadError(ec);
      co_return 0;
    }
  }
  while (true) {
    ClearErrors();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (!out_.empty() && !writing_) {
      // Reading can make OpenSSL answer (a key update, an alert). When a
      // writer is already sending, its loop sends this too: waiting for it
      // here would stall reading behind a peer that is not reading either.
      error_code wec;
      co_await FlushOut(wec);
    }
    if (r == 1) co_return got;
    if (err == SSL_ERROR_WANT_READ) {
      co_await ReadIn(ec);
      if (ec) {
        // The peer closed without close_notify: reported as end of stream,
        // as common clients and servers do.
        KeepReadError(ec);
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
  static_assert(Block::kSmall >= kMaxRecordPayload, "a joined record fits a small block");
  if (bufs.size() > 1 && total <= kMaxRecordPayload) {
    Block joined(Block::kSmall);
    size_t at = 0;
    for (const auto& b : bufs) {
      std::memcpy(joined.data() + at, b.data(), b.size());
      at += b.size();
    }
    size_t done = EncryptNow(joined.data(), total, false);
    if (done < total || FlushWanted(false)) co_await WriteOne(joined.data() + done, total - done, false, ec);
    co_return;
  }
  // More than one record: each record is copied out of OpenSSL's buffer and
  // they are sent a few blocks at a time, so a large body costs a send per
  // 64 KiB or more instead of one per 16 KiB record.
  bool gather = total > kMaxRecordPayload;
  if (gather) ++gathering_;
  for (const auto& b : bufs) {
    // Encrypted (and most often sent, by the BIO) without waiting; the
    // writer's loop takes over only where it would wait.
    const char* p = static_cast<const char*>(b.data());
    size_t done = EncryptNow(p, b.size(), gather);
    if (done < b.size() || FlushWanted(gather)) co_await WriteOne(p + done, b.size() - done, gather, ec);
    if (ec) break;
  }
  if (gather) --gathering_;
  if (!ec && FlushDue()) co_await FlushOut(ec);
}

bool TlsStream::FlushWanted(bool gather) const {
  return FlushDue() && (!gather || write_err_ || out_.size() >= kBlocksPerSend);
}

size_t TlsStream::EncryptNow(const char* p, size_t n, bool gather) {
  size_t done = 0;
  while (done < n && !FlushWanted(gather)) {
    size_t put = 0;
    if (WriteSlice(p + done, std::min<size_t>(n - done, kWriteSlice), &put) != 1) break;
    done += put;
  }
  return done;
}

awaitable<void> TlsStream::WriteOne(const char* p, size_t left, bool gather, error_code& ec) {
  // What EncryptNow left: a send it stopped for, then the rest.
  if (FlushWanted(gather)) {
    co_await FlushOut(ec);
    if (ec) co_return;
  }
  while (left > 0) {
    size_t put = 0;
    size_t slice = std::min<size_t>(left, kWriteSlice);
    int r = WriteSlice(p, slice, &put);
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
    // A gathering writer sends once as many blocks are queued as one
    // gathered send takes (and its caller sends the rest at the end).
    if (FlushWanted(gather)) {
      co_await FlushOut(ec);
      if (ec) co_return;
    }
  }
}

awaitable<void> TlsStream::ShutdownWrite(error_code& ec) {
  ec = {};
  // Once: a second SSL_shutdown would read the peer's records for its
  // close_notify, past the stream's own reading.
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) SSL_shutdown(ssl_);
  if (FlushDue()) co_await FlushOut(ec);
  if (!ec) co_await inner_->ShutdownWrite(ec);
}

SSL_CTX* DefaultClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new_ex(nullptr, RecordCipherQuery(), TLS_client_method());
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
  // An IP address is checked as one and sent without a server name.
  error_code not_ip;
  static_cast<void>(asio::ip::make_address(verify_name, not_ip));
  const bool is_ip = !not_ip;
  if (!is_ip) SSL_set_tlsext_host_name(ssl, verify_name.c_str());
  if (check_name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip) {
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
