#include "platform/tls/record_sealer.h"

#include <linux/tls.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <cstring>

namespace kestro::tls {
namespace {

// A thread's cipher contexts. A connection's slot is fixed by its id, so
// connections started one after another use different slots until there
// are more of them than slots.
constexpr size_t kSlots = 64;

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
  Slot* s = SlotFor(id_, false);
  // The context's key schedule goes with the connection.
  if (s && s->owner == id_) Drop(*s);
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  kind_ = Aead::kNone;
}

bool RecordSealer::Seal(uint8_t type, std::span<const unsigned char> in, unsigned char* out) {
  if (kind_ == Aead::kNone || in.size() > kMaxPlain) return false;
  // A sequence number is never used twice; 2^64 records never come.
  if (seq_ == UINT64_MAX) return false;
  Slot* slot = SlotFor(id_, true);
  if (!slot) return false;
  Slot& s = *slot;
  const AeadImpl& aead = *FindAeadImpl(kind_);
  if (s.owner != id_) {
    if (s.kind != kind_) Drop(s);
    if (!s.ctx && !(s.ctx = aead.newctx(aead.provctx))) return false;
    s.kind = kind_;
    s.owner = 0;
    if (aead.einit(s.ctx, key_, aead.keylen, nullptr, 0, nullptr) != 1) return false;
    s.owner = id_;
  }
  unsigned char nonce[sizeof iv_];
  std::memcpy(nonce, iv_, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<unsigned char>(seq_ >> (56 - 8 * i));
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
  constexpr unsigned char kKeyUpdate = 24;
  size_t at = 0;
  while (hs.size() - at >= 4) {
    if (hs[at] == kKeyUpdate) return true;
    size_t len = size_t{hs[at + 1]} << 16 | size_t{hs[at + 2]} << 8 | hs[at + 3];
    if (len > hs.size() - at - 4) break;
    at += 4 + len;
  }
  return false;
}

}  // namespace kestro::tls
