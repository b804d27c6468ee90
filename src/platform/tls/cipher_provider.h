// The record ciphers (AES-GCM, ChaCha20-Poly1305) as the provider that
// OpenSSL fetches them from implements them, and a thin provider of this
// process's own in front of them.
//
// OpenSSL 3.0 asks a cipher context for its nonce length on every
// initialisation, and TLS initialises its context for every record with
// the record's nonce; the provider answers by walking its whole list of
// parameters, about a sixth of what decrypting a small record costs. The
// provider here forwards every call to the real implementation and
// answers that question (and the key length) from what it has seen; and
// it makes the real context only when it is first used, so that the write
// context of a connection whose stream seals its records (see
// record_sealer.h) holds no key schedule. TLS contexts made with
// `RecordCipherQuery()` use it.
#pragma once

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace kestro::tls {

// One AEAD's functions in the provider that serves it (not this process's
// own): the record sealer calls them directly.
struct AeadImpl {
  EVP_CIPHER* cipher = nullptr;  // keeps the provider loaded
  void* provctx = nullptr;
  const char* names = nullptr;  // the provider's names for it
  size_t keylen = 0;
  size_t ivlen = 0;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_dupctx_fn* dupctx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_cipher_fn* cipher_fn = nullptr;
  OSSL_FUNC_cipher_get_params_fn* get_params = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
  OSSL_FUNC_cipher_gettable_params_fn* gettable_params = nullptr;
  OSSL_FUNC_cipher_gettable_ctx_params_fn* gettable_ctx_params = nullptr;
  OSSL_FUNC_cipher_settable_ctx_params_fn* settable_ctx_params = nullptr;

  // Whether it has every function a cipher context is used through.
  bool complete() const;
};

enum class Aead : uint8_t { kNone, kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// The implementation of `aead`, found once; null for kNone and when its
// provider does not list it completely.
const AeadImpl* FindAeadImpl(Aead aead);

// The client's application traffic secret of a TLS 1.3 connection, and the
// key and nonce OpenSSL derives from it for the server's reading.
struct TrafficKeys {
  unsigned char secret[48];
  unsigned char key[32];
  unsigned char iv[12];
  uint8_t secret_len = 0;
  uint8_t key_len = 0;
  uint8_t iv_len = 0;
};

// Where a TLS 1.3 handshake run on this thread leaves what it derives of
// TrafficKeys, as this process's provider derives it for OpenSSL (the
// provider also offers TLS 1.3's key derivation, forwarded to the real
// one); a server's stream points it at its own around each step of its
// handshake. Null: it goes nowhere.
inline thread_local TrafficKeys* tl_client_traffic_keys = nullptr;

// The property query that makes an SSL_CTX (SSL_CTX_new_ex) prefer this
// process's provider for the record ciphers and TLS 1.3's key derivation;
// null, and the contexts should be made as usual, when it could not be
// loaded.
const char* RecordCipherQuery();

// The name of this process's provider. Short: every fetch made for a TLS
// context hashes the context's query (tens of them in a handshake).
inline constexpr char kRecordProviderName[] = "kestro";

}  // namespace kestro::tls
