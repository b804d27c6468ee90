#include "platform/tls/record_sealer.h"

#include <linux/tls.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <cstring>

namespace kestro::tls {
namespace {

// A thread's cipher contexts. A connection's slot is fixed by its id, so
// connections started one after another use different slots until there
// are more of them than slots.
// Enough for a sealing and an opening key of each of 64 busy connections.
constexpr size_t kSlots = 128;

struct Slot {
  void* ctx = nullptr;  // the provider's context for `kind`
  uint64_t owner = 0;   // the id whose key the context holds
  Aead kind = Aead::kNone;
};

void Drop(Slot& s) {
  if (s.ctx) FindAeadImpl(s.kind)->freectx(s.ctx);
  s.ctx = nullptr;
  s.owner = 0;
  s.kind = Aead::kNone;
}

struct Slots {
  std::array<Slot, kSlots> slot;
};

// Plain thread-locals, so that a stream destroyed while its thread ends
// (after the reaper) finds no slots rather than destroyed ones.
thread_local Slots* tl_slots = nullptr;
thread_local bool tl_gone = false;

struct Reaper {
  ~Reaper() {
    if (tl_slots) {
      for (Slot& s : tl_slots->slot) Drop(s);
      delete tl_slots;
      tl_slots = nullptr;
    }
    tl_gone = true;
  }
};

// The thread's slot for `id`; made on first use when `make` (null once the
// thread is ending).
Slot* SlotFor(uint64_t id, bool make) {
  if (!tl_slots) {
    if (!make || tl_gone) return nullptr;
    thread_local Reaper reaper;
    static_cast<void>(reaper);
    tl_slots = new Slots();
  }
  return &tl_slots->slot[id % kSlots];
}

std::atomic<uint64_t> next_id{1};

// Forgets `id`'s key schedule if the thread's slot still holds it.
void DropKey(uint64_t id) {
  Slot* s = SlotFor(id, false);
  if (s && s->owner == id) Drop(*s);
}

// The thread's slot for `id`, holding its key (for sealing or opening);
// re-keyed when another key used it last. Null if the cipher fails.
Slot* KeyedSlot(uint64_t id, Aead kind, const AeadImpl& aead, const unsigned char* key, bool seal) {
  Slot* slot = SlotFor(id, true);
  if (!slot) return nullptr;
  Slot& s = *slot;
  if (s.owner == id) return slot;
  if (s.kind != kind) Drop(s);
  if (!s.ctx && !(s.ctx = aead.newctx(aead.provctx))) return nullptr;
  s.kind = kind;
  s.owner = 0;
  int ok = seal ? aead.einit(s.ctx, key, aead.keylen, nullptr, 0, nullptr)
                : aead.dinit(s.ctx, key, aead.keylen, nullptr, 0, nullptr);
  if (ok != 1) return nullptr;
  s.owner = id;
  return slot;
}

// The record's nonce: the fixed part with the sequence number folded in.
void Nonce(const unsigned char (&iv)[12], uint64_t seq, unsigned char (&nonce)[12]) {
  std::memcpy(nonce, iv, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<unsigned char>(seq >> (56 - 8 * i));
}

// Handshake messages: the type of a KeyUpdate, and the length a message's
// 4-byte header gives for what follows it.
constexpr unsigned char kKeyUpdate = 24;
size_t HandshakeLength(const unsigned char* h) { return size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3]; }

uint64_t LoadBE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Copies the keys out of OpenSSL's blob, whose layout is `Info` (the
// kernel's struct for the cipher).
template <class Info>
void TakeKeys(const void* blob, unsigned char (&key)[32], unsigned char* iv, uint64_t& seq) {
  Info c;
  std::memcpy(&c, blob, sizeof c);
  // The nonce's fixed part is the salt followed by the "iv" (for
  // ChaCha20-Poly1305 the salt is empty and the iv all twelve bytes).
  static_assert(sizeof c.salt + sizeof c.iv == 12);
  std::memcpy(iv, c.salt, sizeof c.salt);
  std::memcpy(iv + sizeof c.salt, c.iv, sizeof c.iv);
  static_assert(sizeof c.key <= sizeof key);
  std::memcpy(key, c.key, sizeof c.key);
  seq = LoadBE64(c.rec_seq);
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace

bool RecordSealer::Start(const void* blob) {
  Stop();
  if (!blob) return false;
  tls_crypto_info info;
  std::memcpy(&info, blob, sizeof info);
  if (info.version != TLS_1_3_VERSION) return false;
  switch (info.cipher_type) {
    case TLS_CIPHER_AES_GCM_128:
      TakeKeys<tls12_crypto_info_aes_gcm_128>(blob, key_, iv_, seq_);
      kind_ = Aead::kAes128Gcm;
      break;
    case TLS_CIPHER_AES_GCM_256:
      TakeKeys<tls12_crypto_info_aes_gcm_256>(blob, key_, iv_, seq_);
      kind_ = Aead::kAes256Gcm;
      break;
    case TLS_CIPHER_CHACHA20_POLY1305:
      TakeKeys<tls12_crypto_info_chacha20_poly1305>(blob, key_, iv_, seq_);
      kind_ = Aead::kChaCha20Poly1305;
      break;
    default:
      return false;
  }
  const AeadImpl* aead = FindAeadImpl(kind_);
  if (!aead || aead->keylen > sizeof key_) {
    Stop();
    return false;
  }
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RecordSealer::Stop() {
  if (kind_ == Aead::kNone) return;
  // The context's key schedule goes with the connection.
  DropKey(id_);
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  kind_ = Aead::kNone;
}

bool RecordSealer::Seal(uint8_t type, std::span<const unsigned char> in, unsigned char* out) {
  if (kind_ == Aead::kNone || in.size() > kMaxPlain) return false;
  // A sequence number is never used twice; 2^64 records never come.
  if (seq_ == UINT64_MAX) return false;
  const AeadImpl& aead = *FindAeadImpl(kind_);
  Slot* slot = KeyedSlot(id_, kind_, aead, key_, true);
  if (!slot) return false;
  Slot& s = *slot;
  unsigned char nonce[sizeof iv_];
  Nonce(iv_, seq_, nonce);
  const size_t n = in.size();
  const size_t body = n + kOverhead - 5;
  // The outer header says application data in TLS 1.3's legacy version;
  // it is the additional data of the AEAD.
  out[0] = kApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>(body >> 8);
  out[4] = static_cast<unsigned char>(body);
  std::memcpy(out + 5, in.data(), n);
  out[5 + n] = type;
  // The AEAD's implementation is called directly: through EVP, setting a
  // record's nonce also asks the provider for the nonce's length, and
  // taking the tag builds a parameter list for it, each time walking the
  // provider's whole list of parameters (about a quarter of a small
  // record's cost).
  size_t aad = 0;
  size_t len = 0;
  size_t fin = 0;
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + 6 + n, 16),
                       OSSL_PARAM_construct_end()};
  bool ok = aead.einit(s.ctx, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
            aead.update(s.ctx, nullptr, &aad, 5, out, 5) == 1 &&
            aead.update(s.ctx, out + 5, &len, n + 1, out + 5, n + 1) == 1 && len == n + 1 &&
            aead.final(s.ctx, out + 6 + n, &fin, 16) == 1 && fin == 0 && aead.get_ctx_params(s.ctx, tag) == 1;
  if (!ok) {
    s.owner = 0;
    return false;
  }
  ++seq_;
  return true;
}

bool RecordSealer::HoldsKeyUpdate(std::span<const unsigned char> hs) {
  size_t at = std::min<size_t>(hs_rest_, hs.size());
  hs_rest_ -= static_cast<uint32_t>(at);
  bool found = false;
  while (at < hs.size()) {
    if (hs.size() - at < 4) {
      // A header split over records: OpenSSL writes none, and a KeyUpdate
      // is never split. Nothing after it is taken for a message's start:
      // a KeyUpdate missed breaks the connection (the peer cannot open what
      // follows), one taken that is not there would reuse nonces.
      hs_rest_ = UINT32_MAX;
      break;
    }
    if (hs[at] == kKeyUpdate) found = true;
    const size_t len = HandshakeLength(&hs[at]);
    if (len > hs.size() - at - 4) {
      hs_rest_ = static_cast<uint32_t>(len - (hs.size() - at - 4));
      break;
    }
    at += 4 + len;
  }
  return found;
}

InnerRecord ClassifyRecord(uint8_t type, std::span<const unsigned char> plain) {
  constexpr uint8_t kCloseNotify = 0;
  constexpr uint8_t kUserCanceled = 90;
  InnerRecord r;
  if (plain.size() > RecordSealer::kMaxPlain) {
    r.alert = kAlertRecordOverflow;
    return r;
  }
  switch (type) {
    case RecordSealer::kApplicationData:
      r.kind = InnerRecord::kData;
      return r;
    case RecordOpener::kAlert:
      if (plain.size() != 2) {
        r.alert = kAlertUnexpectedMessage;
      } else if (plain[1] == kCloseNotify) {
        r.kind = InnerRecord::kEnd;
      } else if (plain[1] == kUserCanceled) {
        r.kind = InnerRecord::kIgnore;
      }
      // Any other alert is the peer's fatal one: nothing is answered.
      return r;
    case RecordSealer::kHandshake: {
      // A client may send only a KeyUpdate once the handshake is done; it
      // must end its record, and one record holds no more than one (nor a
      // part of one).
      r.alert = kAlertUnexpectedMessage;
      if (plain.size() < 4 || plain[0] != kKeyUpdate) return r;
      const size_t len = HandshakeLength(plain.data());
      if (len > plain.size() - 4) return r;
      if (len != 1) {
        r.alert = kAlertDecodeError;
      } else if (plain.size() != 5) {
        // Another message after it in the same record.
      } else if (plain[4] > 1) {
        r.alert = kAlertIllegalParameter;
      } else {
        r.kind = InnerRecord::kKeyUpdate;
        r.alert = 0;
        r.update_requested = plain[4] == 1;
      }
      return r;
    }
    default:
      r.alert = kAlertUnexpectedMessage;
      return r;
  }
}

uint8_t CheckRecordHeader(std::span<const unsigned char, 5> h, size_t& body) {
  body = size_t{h[3]} << 8 | h[4];
  // After the handshake every TLS 1.3 record says application data, in
  // TLS 1.2's version.
  if (h[1] != 3) return kAlertProtocolVersion;
  if (h[0] != RecordSealer::kApplicationData) return kAlertUnexpectedMessage;
  if (h[2] != 3) return kAlertDecodeError;
  if (body > RecordOpener::kMaxBody) return kAlertRecordOverflow;
  return 0;
}

uint8_t QuietRecords::Count(const InnerRecord& r, size_t plain) {
  if (r.kind == InnerRecord::kData) {
    if (plain > 0) {
      empty = warnings = key_updates = 0;
      return 0;
    }
    return ++empty > kMaxEmpty ? kAlertUnexpectedMessage : 0;
  }
  // Every other record has bytes.
  empty = 0;
  if (r.kind == InnerRecord::kIgnore) return ++warnings > kMaxWarnings ? kAlertUnexpectedMessage : 0;
  warnings = 0;
  if (r.kind == InnerRecord::kKeyUpdate) return ++key_updates > kMaxKeyUpdates ? kAlertIllegalParameter : 0;
  return 0;
}

bool ExpandLabel(const EVP_MD* md, std::span<const unsigned char> secret, std::string_view label,
                 std::span<unsigned char> out) {
  const size_t hash = static_cast<size_t>(EVP_MD_get_size(md));
  constexpr std::string_view kPrefix = "tls13 ";
  if (out.size() > hash || kPrefix.size() + label.size() > 255) return false;
  // HkdfLabel (length, "tls13 " label, empty context), then the counter of
  // HKDF-Expand's first and only block.
  unsigned char info[2 + 1 + 255 + 1 + 1];
  size_t n = 0;
  info[n++] = static_cast<unsigned char>(out.size() >> 8);
  info[n++] = static_cast<unsigned char>(out.size());
  info[n++] = static_cast<unsigned char>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  info[n++] = 1;
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), info, n, block, &len) || len != hash) return false;
  std::memcpy(out.data(), block, out.size());
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

void RecordOpener::NewKey() {
  // A new key is a new name in the slots: no slot holds it yet.
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  seq_ = 0;
}

bool RecordOpener::Derive() {
  const AeadImpl* aead = FindAeadImpl(kind_);
  if (!aead || aead->keylen > sizeof k_.key || aead->ivlen != sizeof k_.iv) return false;
  auto secret = std::span<const unsigned char>(k_.secret, k_.secret_len);
  if (!ExpandLabel(md_, secret, "key", std::span(k_.key, aead->keylen)) || !ExpandLabel(md_, secret, "iv", k_.iv)) {
    return false;
  }
  k_.key_len = static_cast<uint8_t>(aead->keylen);
  k_.iv_len = sizeof k_.iv;
  NewKey();
  return true;
}

bool RecordOpener::Start(Aead kind, const EVP_MD* md) {
  const AeadImpl* aead = FindAeadImpl(kind);
  if (kind_ != Aead::kNone || !aead || !md || EVP_MD_get_size(md) != k_.secret_len) {
    Stop();
    return false;
  }
  kind_ = kind;
  md_ = md;
  // OpenSSL derived the same key and nonce for its own reading; taken as
  // they were seen, or derived again.
  if (k_.key_len == aead->keylen && k_.iv_len == sizeof k_.iv) {
    NewKey();
    return true;
  }
  if (!Derive()) {
    Stop();
    return false;
  }
  return true;
}

void RecordOpener::Stop() {
  if (kind_ != Aead::kNone) {
    DropKey(id_);
  }
  OPENSSL_cleanse(&k_, sizeof k_);
  k_ = TrafficKeys{};
  kind_ = Aead::kNone;
  md_ = nullptr;
}

bool RecordOpener::Update() {
  if (kind_ == Aead::kNone) return false;
  unsigned char next[sizeof k_.secret];
  auto cur = std::span<const unsigned char>(k_.secret, k_.secret_len);
  if (!ExpandLabel(md_, cur, "traffic upd", std::span(next, k_.secret_len))) return false;
  DropKey(id_);
  std::memcpy(k_.secret, next, k_.secret_len);
  OPENSSL_cleanse(next, sizeof next);
  return Derive();
}

bool RecordOpener::Open(unsigned char* rec, size_t body, uint8_t& type, size_t& plain) {
  constexpr size_t kTag = 16;
  if (kind_ == Aead::kNone || body < kTag || body > kMaxBody || seq_ == UINT64_MAX) return false;
  const AeadImpl& aead = *FindAeadImpl(kind_);
  Slot* slot = KeyedSlot(id_, kind_, aead, k_.key, false);
  if (!slot) return false;
  Slot& s = *slot;
  unsigned char nonce[sizeof k_.iv];
  Nonce(k_.iv, seq_, nonce);
  const size_t n = body - kTag;
  unsigned char* data = rec + 5;
  size_t aad = 0;
  size_t len = 0;
  size_t fin = 0;
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, data + n, kTag),
                       OSSL_PARAM_construct_end()};
  bool ok = aead.dinit(s.ctx, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
            aead.update(s.ctx, nullptr, &aad, 5, rec, 5) == 1 &&
            (n == 0 || (aead.update(s.ctx, data, &len, n, data, n) == 1 && len == n)) &&
            aead.set_ctx_params(s.ctx, tag) == 1;
  if (!ok) {
    s.owner = 0;
    return false;
  }
  // The tag decides: a record that does not authenticate is not taken,
  // and its (already decrypted) bytes are wiped.
  if (aead.final(s.ctx, data + n, &fin, 0) != 1 || fin != 0) {
    OPENSSL_cleanse(data, n);
    return false;
  }
  ++seq_;
  // The content type is the last byte that is not padding; a record of
  // padding alone has none (type 0, which no reader takes).
  size_t end = n;
  while (end > 0 && data[end - 1] == 0) --end;
  type = end == 0 ? 0 : data[end - 1];
  plain = end == 0 ? 0 : end - 1;
  return true;
}

}  // namespace kestro::tls
