#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace kestro::crypto {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A fresh key pair made with OpenSSL, signing with pure Ed25519.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(kctx, &raw), 1);
    EVP_PKEY_CTX_free(kctx);
    key_.reset(raw);
  }

  std::string publicKey() const {
    std::string out(32, '\0');
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
  }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

TEST(Ed25519, KnownVectors) {
  // RFC 8032 section 7.1, tests 1 and 2.
  EXPECT_TRUE(VerifyEd25519(
      fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
      fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
              "701cf9b46bd25bf5f0595bbe24655141438e7a100b")));
  EXPECT_TRUE(VerifyEd25519(
      fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), "\x72",
      fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
              "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")));
}

TEST(Ed25519, RefusesWhatTheKeyDidNotSign) {
  Signer signer;
  const std::string pub = signer.publicKey();
  const std::string msg = "app|alice|1700000000";
  const std::string sig = signer.sign(msg);
  ASSERT_EQ(pub.size(), kEd25519PublicKeySize);
  ASSERT_EQ(sig.size(), kEd25519SignatureSize);
  EXPECT_TRUE(VerifyEd25519(pub, msg, sig));

  EXPECT_FALSE(VerifyEd25519(pub, "app|alice|1700000001", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(pub, msg, flipped));
  EXPECT_FALSE(VerifyEd25519(Signer().publicKey(), msg, sig));
  // Lengths other than 64 and 32 bytes fail without reaching OpenSSL.
  EXPECT_FALSE(VerifyEd25519(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(pub, msg, sig + "x"));
  EXPECT_FALSE(VerifyEd25519(pub, msg, ""));
  EXPECT_FALSE(VerifyEd25519(pub.substr(0, 31), msg, sig));
  EXPECT_FALSE(VerifyEd25519(pub + "x", msg, sig));
  // An S that is not below the group order is refused.
  std::string bigS = sig;
  bigS[63] = static_cast<char>(0xff);
  EXPECT_FALSE(VerifyEd25519(pub, msg, bigS));
  // A failure leaves nothing on the OpenSSL error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace kestro::crypto
