// TLS over any Stream with OpenSSL. OpenSSL reads and writes the socket
// through a BIO of our own: ciphertext goes straight between the socket and
// OpenSSL's record buffers (no copy in between), the handshake can be
// driven by bytes that were read ahead (a ClientHello inspected before the
// certificate was chosen), and idle connections hold no buffers. Once a
// TLS 1.3 handshake is done the stream seals the application data it sends
// itself (RecordSealer), and a server opens the records it receives
// (RecordOpener): OpenSSL keeps the handshake, tickets, key updates and
// close_notify.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio/stream.h"
#include "platform/base/block.h"
#include "platform/base/error.h"
#include "platform/tls/record_sealer.h"

namespace kestro::tls {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// The last OpenSSL error as text ("tls: ..." style), clearing the queue.
std::string LastError(std::string_view fallback);

// A TLS stream over `inner`; the SSL object is owned by it.
class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, SSL* ssl);
  ~TlsStream() override;

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override;
  // Decrypts what has arrived without waiting. Would-block whenever only
  // ReadSome can tell (nothing yet, or ciphertext waits to be sent).
  size_t TryReadSome(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) override;
  awaitable<void> ShutdownWrite(error_code& ec) override;
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool CanWaitReadable() const override { return inner_->CanWaitReadable(); }
  // Returns at once while decrypted or received bytes wait to be read.
  awaitable<void> WaitReadable(error_code& ec) override;
  // Only with nothing received, decrypted or to send: the socket's wait.
  bool WaitReadableThen(std::unique_ptr<ReadableCallback>& cb) override;
  void CancelWait() override { inner_->CancelWait(); }
  bool IsTLS() const override { return true; }

  // Feeds bytes already read from the peer (they come first).
  void Prefeed(std::string bytes);
  // Runs the handshake (client or server, as the SSL object is set up).
  awaitable<Error> Handshake();
  SSL* ssl() { return ssl_; }
  Stream& inner() { return *inner_; }
  // The protocol the peer chose by ALPN, or empty.
  std::string AlpnSelected() const;
  // Whether the stream seals the records it sends (TLS 1.3 after the
  // handshake, up to a key update), rather than OpenSSL.
  bool SealsRecords() const { return seal_.active(); }
  // Whether the stream opens the records it receives, rather than OpenSSL.
  bool OpensRecords() const { return open_.active(); }

 private:
  friend struct BioGlue;
  int BioRead(BIO* b, char* out, int len);
  int BioWrite(const char* data, int len);
  // Seals plaintext as records of `type` (16 KiB at most each) and sends or
  // queues them.
  void SealOut(uint8_t type, std::span<const unsigned char> plain);
  // Whether application data is sealed here without going through
  // OpenSSL's writer: the stream holds the write keys, the handshake is
  // done, and OpenSSL has nothing to send first (the answer to a peer's key
  // update) nor has sent its close_notify. Skipping SSL_write_ex saves
  // about 40 % of a small record's cost; the records are the ones OpenSSL
  // would have handed the BIO.
  bool SealsDirect() const;
  // SSL_write_ex's contract for one slice of plaintext, sealed here when
  // SealsDirect.
  int WriteSlice(const char* p, size_t n, size_t* put);
  // Sends ciphertext now as far as the socket takes it, queueing the rest.
  void PutOut(const char* data, size_t n);
  void QueueOut(const char* data, size_t len);
  void ConsumeOut(size_t n);
  // Whether a read has something without the socket: decrypted or received
  // bytes, or an error to report.
  bool InputWaiting() const {
    return SSL_has_pending(ssl_) || in_ || read_err_ || rx_.plain_left > 0 || open_state_ != OpenState::kOpen ||
           RecordWaiting();
  }
  // Once the handshake is done: the stream opens the records it receives
  // when it can (a server, TLS 1.3, the client's traffic secret caught as
  // this process's provider derived it, nothing left in OpenSSL's
  // buffers); OpenSSL reads whole socket buffers otherwise. The secret
  // stays in the stream and is wiped with it.
  void AfterHandshake();
  // What OpenSome gave besides bytes.
  enum class Opened : uint8_t { kBytes, kWouldBlock, kEof, kFailed };
  // Plaintext of the records received, opened here, without waiting.
  size_t OpenSome(asio::mutable_buffer buf, Opened& how);
  // Whether a whole record waits in rx_, or a header that is refused.
  bool RecordWaiting() const;
  // Reads until rx_ holds a whole record (false: not yet, or the stream
  // failed); `body` is its length after the header.
  bool FillRecord(size_t& body);
  // The client's KeyUpdate: its new keys, and ours when it asks (one for
  // any number of asks between two writes of ours). False when either
  // cannot be made.
  bool OnKeyUpdate(bool requested);
  // A record that cannot be taken: a fatal alert, as OpenSSL answers (none
  // for 0: the peer's own alert), then nothing more either way.
  void FailOpen(uint8_t alert);
  void FreeRx();
  size_t InLeft() const { return in_ ? in_->bytes.size() - in_->at : 0; }
  // Keeps received ciphertext for OpenSSL's next reads.
  void TakeIn(const char* p, size_t n);
  // Whether a writer must go through FlushOut: bytes wait, or an earlier
  // send failed and the writer is to hear of it.
  bool FlushDue() const { return !out_.empty() || write_err_; }
  // Whether a writer sends now: a gathering writer waits until a few
  // blocks are queued (and its caller sends the rest at the end).
  bool FlushWanted(bool gather) const;
  // Encrypts as much of the n bytes as goes without waiting, up to where a
  // send is wanted; gives the count encrypted. WriteOne goes on from there.
  size_t EncryptNow(const char* p, size_t n, bool gather);
  awaitable<void> FlushOut(error_code& ec);
  awaitable<void> ReadIn(error_code& ec);
  // Keeps a read failure for the reads after it, unless the read was
  // given up by its caller.
  void KeepReadError(const error_code& ec);
  // Encrypts and sends `n` bytes. With `gather`, records wait in out_ until
  // a few blocks are full and go out in one send.
  awaitable<void> WriteOne(const char* p, size_t n, bool gather, error_code& ec);
  awaitable<void> WaitWriteTurn();
  void UnlockWrite();

  StreamPtr inner_;
  SSL* ssl_;
  // Ciphertext received and not yet taken by OpenSSL: bytes read ahead of
  // the handshake, or read from a stream that cannot be polled.
  // (Held apart: most connections never have any, and an idle connection
  // keeps the stream's size.) Never empty while there.
  struct InBytes {
    std::string bytes;
    size_t at = 0;
  };
  std::unique_ptr<InBytes> in_;
  // Ciphertext that the socket did not take at once, oldest first: the
  // first block is sent from out_head_, the last is filled up to out_tail_.
  std::vector<Block> out_;
  uint32_t out_head_ = 0;  // blocks are at most Block::kLarge
  uint32_t out_tail_ = 0;
  bool writing_ = false;
  // The type of the next record OpenSSL writes, while the stream seals.
  uint8_t seal_type_ = RecordSealer::kApplicationData;
  // Writers of more than one record in progress: while any is, OpenSSL's
  // records are queued rather than sent one by one.
  int gathering_ = 0;
  std::unique_ptr<struct WriteWaiters> waiters_;  // made on first contention
  error_code read_err_;
  error_code write_err_;  // sticky: the first failed send
  // Seals the records once OpenSSL hands over its write keys.
  RecordSealer seal_;
  // Records received, while the stream opens them: ciphertext from `at` to
  // `end` in a buffer of one record's size (held only while bytes wait), and
  // the opened plaintext not yet read at `plain_at`.
  struct Rx {
    unsigned char* p = nullptr;
    uint32_t at = 0;
    uint32_t end = 0;
    uint32_t plain_at = 0;
    uint32_t plain_left = 0;
  };
  Rx rx_;
  RecordOpener open_;
  enum class OpenState : uint8_t { kOpen, kEof, kFailed };
  OpenState open_state_ = OpenState::kOpen;  // kEof after close_notify
  QuietRecords quiet_;
  // Our KeyUpdate went out and no application data after it: the peer's
  // further requests for one are answered by it.
  bool update_answered_ = false;
  // Until the handshake is done OpenSSL reads a record at a time (from a
  // burst read of the socket), so that it takes nothing past the handshake.
  bool whole_reads_ = false;
};

// A client context that verifies servers against the system's trust store.
SSL_CTX* DefaultClientContext();

// Connects TLS over `raw`, verifying the certificate for `verify_name`
// (also sent as the server name). The handshake is bounded by `timeout`.
awaitable<Result<StreamPtr>> ClientHandshake(StreamPtr raw, SSL_CTX* ctx, const std::string& verify_name,
                                             std::chrono::steady_clock::duration timeout,
                                             bool check_name = true);

}  // namespace kestro::tls
