// Test helper: an Ed25519 key pair made with OpenSSL, and grant tokens
// signed with it as control signs them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/base64url.h"

namespace kestro::grant::testing {

class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* raw = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("ed25519 key generation failed");
    key_.reset(raw);
  }

  // The public key as the routing table carries it: unpadded base64url.
  std::string publicKeyText() const {
    unsigned char buf[32];
    size_t len = sizeof buf;
    EVP_PKEY_get_raw_public_key(key_.get(), buf, &len);
    return crypto::EncodeBase64URL(std::string_view(reinterpret_cast<char*>(buf), len));
  }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("ed25519 signing failed");
    sig.resize(len);
    return sig;
  }

  // "app|user|expiry|signature", the signature over everything before the
  // last "|".
  std::string token(std::string_view app, std::string_view user, std::string_view expiry) const {
    std::string body = std::string(app) + "|" + std::string(user) + "|" + std::string(expiry);
    return body + "|" + crypto::EncodeBase64URL(sign(body));
  }
  std::string token(std::string_view app, std::string_view user, int64_t expiry) const {
    return token(app, user, std::to_string(expiry));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace kestro::grant::testing
