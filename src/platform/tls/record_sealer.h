// TLS 1.3 record protection for the records of one connection, with the
// write keys that OpenSSL hands over once the handshake is done.
//
// OpenSSL can leave the encryption of a connection's records to the layer
// below it (the interface it has for kernel TLS): it passes the keys and
// the record sequence number to its BIO, then writes each record's
// plaintext, naming the record type of anything that is not application
// data. Sealing those records here costs about half of what OpenSSL's own
// record writer costs per record, and needs no per-write buffer of its own.
//
// The cipher contexts are not kept per connection (about 1.2 KiB each,
// most of an idle connection's budget): each thread has a few, and a
// connection re-keys one when another connection used it last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/tls/cipher_provider.h"

typedef struct evp_md_st EVP_MD;

namespace kestro::tls {

class RecordSealer {
 public:
  // Bytes a sealed record adds to its plaintext: the header, the inner
  // content type and the tag.
  static constexpr size_t kOverhead = 5 + 1 + 16;
  // The largest plaintext of one record.
  static constexpr size_t kMaxPlain = 16 * 1024;
  // Record content types.
  static constexpr uint8_t kHandshake = 22;
  static constexpr uint8_t kApplicationData = 23;

  RecordSealer() = default;
  RecordSealer(const RecordSealer&) = delete;
  RecordSealer& operator=(const RecordSealer&) = delete;
  ~RecordSealer() { Stop(); }

  // Takes the write keys from OpenSSL's key blob (Linux's tls12_crypto_info
  // layout). False, and nothing taken, unless it is TLS 1.3 with AES-GCM or
  // ChaCha20-Poly1305: OpenSSL then goes on sealing its records itself.
  bool Start(const void* blob);
  // Forgets the keys; OpenSSL seals from here on.
  void Stop();
  bool active() const { return kind_ != Aead::kNone; }
  Aead kind() const { return kind_; }

  // Seals `in` (at most kMaxPlain bytes) as one record of content type
  // `type` into `out`, which has room for in.size() + kOverhead bytes.
  // False on a failure of the cipher: nothing more may be sent then.
  bool Seal(uint8_t type, std::span<const unsigned char> in, unsigned char* out);

  // Whether a handshake record's plaintext, the next of this connection's,
  // starts a KeyUpdate: after it OpenSSL changes its write keys, and seals
  // itself again. A message that goes on past its record is followed into
  // the next, so that its bytes are never taken for a message's start.
  bool HoldsKeyUpdate(std::span<const unsigned char> handshake);

 private:
  uint64_t id_ = 0;  // names the connection in the threads' context slots
  uint64_t seq_ = 0;
  uint32_t hs_rest_ = 0;  // bytes of a handshake message still to come
  unsigned char key_[32] = {};
  unsigned char iv_[12] = {};
  Aead kind_ = Aead::kNone;  // kNone while not sealing
};

// TLS 1.3 record protection for the records a connection receives, once
// the handshake is done: the peer's application traffic secret (caught as
// this process's provider derives it for OpenSSL, cipher_provider.h) gives
// the key and nonce, and each record is opened in place. Opening small
// records here costs about half of what OpenSSL's record reader does.
// Cipher contexts are shared the same way as the sealer's.
class RecordOpener {
 public:
  // The largest record body: a full record's plaintext, its content type
  // and the most padding and expansion TLS 1.3 allows.
  static constexpr size_t kMaxBody = 16 * 1024 + 256;
  static constexpr uint8_t kAlert = 21;

  RecordOpener() = default;
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;
  ~RecordOpener() { Stop(); }

  // Where the handshake leaves the client's secret, key and nonce until
  // Start.
  TrafficKeys* keys() { return &k_; }
  // Starts opening with the key and nonce of the handshake for `kind`, or
  // derives them from the secret with the suite's hash. False, and nothing
  // kept, without a secret of the hash's length.
  bool Start(Aead kind, const EVP_MD* md);
  void Stop();
  bool active() const { return kind_ != Aead::kNone; }
  bool has_keys() const { return k_.secret_len != 0; }

  // Opens the record at `rec` (its 5-byte header, then `body` bytes) in
  // place. On success the plaintext is at rec + 5, `plain` bytes, and
  // `type` is its inner content type (0 when it has none). False when the
  // record does not authenticate (or the cipher fails): the connection
  // cannot go on.
  bool Open(unsigned char* rec, size_t body, uint8_t& type, size_t& plain);

  // The peer's KeyUpdate: the next traffic secret, and a new key.
  bool Update();

 private:
  // Derives the key and nonce from the secret; a new name in the slots.
  bool Derive();
  void NewKey();

  uint64_t id_ = 0;  // names the connection's key in the threads' context slots
  uint64_t seq_ = 0;
  const EVP_MD* md_ = nullptr;
  TrafficKeys k_;
  Aead kind_ = Aead::kNone;
};

// What the plaintext of a received TLS 1.3 record is to its reader, after
// the handshake (a plain function: network input).
struct InnerRecord {
  enum Kind : uint8_t {
    kData,       // application data (possibly none)
    kEnd,        // close_notify
    kIgnore,     // a warning that ends nothing (user_canceled)
    kKeyUpdate,  // the peer's new keys from the next record on
    kFail,       // the connection ends
  };
  Kind kind = kFail;
  // kFail: the alert to answer with, or 0 for none (the peer's own alert).
  uint8_t alert = 0;
  bool update_requested = false;  // kKeyUpdate: the peer asks for ours
};
InnerRecord ClassifyRecord(uint8_t type, std::span<const unsigned char> plain);

// Runs of received records that give the reader nothing, bounded as
// OpenSSL bounds them, so that a peer cannot keep a reader busy (and make
// it answer key updates) without end: empty application data, warnings
// that end nothing, KeyUpdates. Application data with bytes ends every run.
struct QuietRecords {
  static constexpr uint8_t kMaxEmpty = 32;
  static constexpr uint8_t kMaxWarnings = 4;
  static constexpr uint8_t kMaxKeyUpdates = 32;
  uint8_t empty = 0;
  uint8_t warnings = 0;
  uint8_t key_updates = 0;
  // Counts the record opened to `r` (`plain` bytes): 0, or the alert that
  // ends the connection.
  uint8_t Count(const InnerRecord& r, size_t plain);
};

// The 5-byte header of a TLS 1.3 record received after the handshake: 0,
// with `body` set to the length that follows, or the alert that refuses it,
// OpenSSL's for each fault (a plain function: network input).
uint8_t CheckRecordHeader(std::span<const unsigned char, 5> h, size_t& body);

// TLS alert descriptions the reader answers with.
inline constexpr uint8_t kAlertUnexpectedMessage = 10;
inline constexpr uint8_t kAlertBadRecordMac = 20;
inline constexpr uint8_t kAlertRecordOverflow = 22;
inline constexpr uint8_t kAlertIllegalParameter = 47;
inline constexpr uint8_t kAlertDecodeError = 50;
inline constexpr uint8_t kAlertProtocolVersion = 70;
inline constexpr uint8_t kAlertInternalError = 80;

// The HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs of at
// most the hash's length. False if the hash fails.
bool ExpandLabel(const EVP_MD* md, std::span<const unsigned char> secret, std::string_view label,
                 std::span<unsigned char> out);

}  // namespace kestro::tls
