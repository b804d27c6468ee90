// The process's provider for the record ciphers: it must give what the
// real implementation gives, also for contexts that were given a nonce
// length of their own and for copies of them.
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
    EVP_CIPHER_free(ours);
    EVP_CIPHER_free(real);
  }
}

}  // namespace
}  // namespace kestro::tls
