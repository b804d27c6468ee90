// The process's provider for the record ciphers: it must give what the
// real implementation gives, also for contexts that were given a nonce
// length of their own, for contexts set up and copied before their first
// use, and when decrypting.
#include "platform/tls/cipher_provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <memory>
#include <string>
#include <vector>

namespace kestro::tls {
namespace {

using Bytes = std::vector<unsigned char>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One AEAD encryption on a keyed context: ciphertext and tag, and the
// nonce length the context reports.
struct Sealed {
  Bytes out;
  int ivlen = -1;
  bool operator==(const Sealed&) const = default;
};

Sealed SealOn(EVP_CIPHER_CTX* ctx, const Bytes& nonce, const Bytes& aad, const Bytes& in) {
  Sealed s;
  s.out.resize(in.size() + 16);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, s.out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, s.out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, s.out.data() + in.size()) != 1)
    s.out.clear();
  s.ivlen = EVP_CIPHER_CTX_get_iv_length(ctx);
  return s;
}

// Decrypts `sealed` (ciphertext and tag) on a keyed context.
bool OpenOn(EVP_CIPHER_CTX* ctx, const Bytes& nonce, const Bytes& aad, const Bytes& sealed, Bytes& out) {
  if (sealed.size() < 16) return false;
  const size_t n = sealed.size() - 16;
  out.resize(n);
  int len = 0, fin = 0;
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(sealed.data() + n)) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
}

Bytes Fill(size_t n, unsigned char salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + salt);
  return b;
}

TEST(RecordCipherProvider, GivesWhatTheImplementationGivesUnderEveryNonceLength) {
  const char* query = RecordCipherQuery();
  ASSERT_NE(query, nullptr);
  const Bytes key = Fill(32, 1), aad = Fill(5, 2), data = Fill(300, 3);
  struct Case {
    const char* name;
    int other_ivlen;  // a nonce length it also takes; 0: only its own
  };
  for (const Case& c : {Case{"AES-128-GCM", 8}, Case{"AES-256-GCM", 16}, Case{"ChaCha20-Poly1305", 0}}) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    EVP_CIPHER* ours = EVP_CIPHER_fetch(nullptr, name, query);
    EVP_CIPHER* real = EVP_CIPHER_fetch(nullptr, name, (std::string("provider!=") + kRecordProviderName).c_str());
    ASSERT_TRUE(ours && real);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(ours)), kRecordProviderName);
    EXPECT_STRNE(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(real)), kRecordProviderName);
    Ctx o(EVP_CIPHER_CTX_new()), r(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex(o.get(), ours, nullptr, key.data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(r.get(), real, nullptr, key.data(), nullptr), 1);
    // The default length, then the contexts told another: a stale answer
    // would make the context read a nonce of the wrong length.
    Sealed first = SealOn(o.get(), Fill(12, 4), aad, data);
    EXPECT_FALSE(first.out.empty());
    EXPECT_EQ(first.ivlen, 12);
    EXPECT_EQ(first, SealOn(r.get(), Fill(12, 4), aad, data));
    const int n = c.other_ivlen ? c.other_ivlen : 12;
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(o.get(), EVP_CTRL_AEAD_SET_IVLEN, n, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(r.get(), EVP_CTRL_AEAD_SET_IVLEN, n, nullptr), 1);
    Sealed odd = SealOn(o.get(), Fill(n, 5), aad, data);
    EXPECT_EQ(odd.ivlen, n);
    EXPECT_EQ(odd, SealOn(r.get(), Fill(n, 5), aad, data));
    // A copy keeps the length it was given.
    Ctx oc(EVP_CIPHER_CTX_new()), rc(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_CIPHER_CTX_copy(oc.get(), o.get()), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_copy(rc.get(), r.get()), 1);
    EXPECT_EQ(SealOn(oc.get(), Fill(n, 6), aad, data), SealOn(rc.get(), Fill(n, 6), aad, data));
    // A new context at the same address starts from the default again.
    o.reset(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex(o.get(), ours, nullptr, key.data(), nullptr), 1);
    EXPECT_EQ(SealOn(o.get(), Fill(12, 4), aad, data), first);

    // Contexts set up as TLS sets up its own (cipher, nonce length, then
    // key) and copied before their first use; the nonce length either the
    // cipher's or another.
    for (int ivlen : {12, c.other_ivlen}) {
      if (!ivlen) continue;
      SCOPED_TRACE(ivlen);
      auto setup = [&](EVP_CIPHER* cipher, int enc) {
        Ctx ctx(EVP_CIPHER_CTX_new());
        EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, ivlen, nullptr), 1);
        EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, -1), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(ctx.get()), EVP_CIPHER_get_key_length(real));
        return ctx;
      };
      Ctx told = setup(ours, 1), real_ctx = setup(real, 1);
      Ctx copy(EVP_CIPHER_CTX_new());
      ASSERT_EQ(EVP_CIPHER_CTX_copy(copy.get(), told.get()), 1);
      const Bytes nonce = Fill(ivlen, 7);
      Sealed expected = SealOn(real_ctx.get(), nonce, aad, data);
      EXPECT_EQ(SealOn(told.get(), nonce, aad, data), expected);
      EXPECT_EQ(SealOn(copy.get(), nonce, aad, data), expected);
      Ctx opener = setup(ours, 0);
      Bytes plain;
      EXPECT_TRUE(OpenOn(opener.get(), nonce, aad, expected.out, plain));
      EXPECT_EQ(plain, data);
      expected.out[0] ^= 1;
      Ctx refuser = setup(ours, 0);
      EXPECT_FALSE(OpenOn(refuser.get(), nonce, aad, expected.out, plain));
    }
    EVP_CIPHER_free(ours);
    EVP_CIPHER_free(real);
  }
}

}  // namespace
}  // namespace kestro::tls
