#include "platform/crypto/pem.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/selfsigned.h"

namespace kestro::crypto {
namespace {

using namespace std::chrono;

PKeyPtr genKey(const char* type, const char* param = nullptr) {
  if (std::string_view(type) == "EC") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param));
  if (std::string_view(type) == "RSA") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// RSA key generation is slow: share one pair of keys across the tests.
EVP_PKEY* rsaKey(int which) {
  static PKeyPtr keys[2] = {genKey("RSA"), genKey("RSA")};
  return keys[which].get();
}

// A certificate for `subject`'s public key signed by `issuer` (itself when
// null), valid until `notAfter` (Unix seconds).
X509Ptr makeCert(EVP_PKEY* subject, EVP_PKEY* issuer, const std::string& cn, time_t notAfter,
                 X509* issuerCert = nullptr) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
  X509_NAME_free(name);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), 0);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter);
  X509_set_pubkey(x.get(), subject);
  EVP_PKEY* signer = issuer ? issuer : subject;
  const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256();
  EXPECT_GT(X509_sign(x.get(), signer, md), 0);
  return x;
}

// PEM encodings of a key: "type-specific" (PKCS #1 or SEC 1) or
// "PrivateKeyInfo" (PKCS #8), optionally encrypted with a passphrase.
std::string encodeKey(EVP_PKEY* key, const char* structure, bool encrypt = false) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (encrypt) {
    EXPECT_EQ(OSSL_ENCODER_CTX_set_cipher(ctx, "AES-128-CBC", nullptr), 1);
    EXPECT_EQ(OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char*>("secret"), 6), 1);
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string der(X509* x) {
  unsigned char* d = nullptr;
  int n = i2d_X509(x, &d);
  std::string out(reinterpret_cast<char*>(d), static_cast<size_t>(n));
  OPENSSL_free(d);
  return out;
}

const time_t kFarFuture = 4102444800;  // 2100-01-01

// ---- DecodePEM ----

struct DecodeCase {
  const char* name;
  std::string input;
  bool found;
  std::string type;
  std::string bytes;
  std::string rest;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

TEST(DecodePEM, Cases) {
  const std::vector<DecodeCase> cases = {
      {"plain", "-----BEGIN A-----\nYWJj\n-----END A-----\n", true, "A", "abc", ""},
      {"text around", "hello\n-----BEGIN A-----\nYWJj\n-----END A-----\nafter\n", true, "A", "abc", "after\n"},
      {"no final line end", "-----BEGIN A-----\nYWJj\n-----END A-----", true, "A", "abc", ""},
      {"crlf", "-----BEGIN A-----\r\nYWJj\r\nZGVm\r\n-----END A-----\r\nz", true, "A", "abcdef", "z"},
      {"blanks and tabs in body", "-----BEGIN A-----\nYW Jj\tZG\n Vm \n-----END A-----\n", true, "A", "abcdef", ""},
      {"blanks after lines", "-----BEGIN A-----  \nYWJj\n-----END A-----\t \nz", true, "A", "abc", "z"},
      {"padding one", "-----BEGIN A-----\nYQ==\n-----END A-----\n", true, "A", "a", ""},
      {"padding two", "-----BEGIN A-----\nYWI=\n-----END A-----\n", true, "A", "ab", ""},
      {"padding split by line end", "-----BEGIN A-----\nYQ=\n=\n-----END A-----\n", true, "A", "a", ""},
      {"empty body", "-----BEGIN A-----\n-----END A-----\nz", true, "A", "", "z"},
      {"type with blanks", "-----BEGIN RSA PRIVATE KEY-----\nYWJj\n-----END RSA PRIVATE KEY-----\n", true,
       "RSA PRIVATE KEY", "abc", ""},
      {"headers",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info :  AES-128-CBC,00 \nProc-Type: again\n\nYWJj\n"
       "-----END A-----\n",
       true, "A", "abc", "", {{"Proc-Type", "again"}, {"DEK-Info", "AES-128-CBC,00"}}},
      {"first END, last BEGIN before it",
       "-----BEGIN A-----\n-----BEGIN B-----\nYWJj\n-----END B-----\n", true, "B", "abc", ""},
      {"END type differs: next block",
       "-----BEGIN A-----\nYWJj\n-----END B-----\n-----BEGIN C-----\nZGVm\n-----END C-----\n", true, "C", "def",
       ""},
      {"bad base64: next block",
       "-----BEGIN A-----\nYW!j\n-----END A-----\n-----BEGIN C-----\nZGVm\n-----END C-----\n", true, "C", "def", ""},
      {"junk after END line: next block",
       "-----BEGIN A-----\nYWJj\n-----END A-----x\n-----BEGIN C-----\nZGVm\n-----END C-----\n", true, "C", "def",
       ""},
      {"no END", "-----BEGIN A-----\nYWJj\n", false, "", "", ""},
      {"nothing", "just text", false, "", "", ""},
      {"empty", "", false, "", "", ""},
      {"BEGIN not at line start", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", false, "", "", ""},
      {"type line without dashes", "-----BEGIN A\nYWJj\n-----END A-----\n", false, "", "", ""},
      {"missing padding", "-----BEGIN A-----\nYQ\n-----END A-----\n", false, "", "", ""},
      {"short padding", "-----BEGIN A-----\nYQ=\n-----END A-----\n", false, "", "", ""},
      {"padding inside", "-----BEGIN A-----\nYQ==YWJj\n-----END A-----\n", false, "", "", ""},
      {"three pads", "-----BEGIN A-----\nY===\n-----END A-----\n", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view data = c.input;
    PEMBlock block;
    ASSERT_EQ(DecodePEM(data, block), c.found);
    if (!c.found) {
      EXPECT_EQ(data, c.input);  // left unchanged
      continue;
    }
    EXPECT_EQ(block.type, c.type);
    EXPECT_EQ(block.bytes, c.bytes);
    EXPECT_EQ(data, c.rest);
    EXPECT_EQ(block.headers, c.headers);
  }
}

TEST(DecodePEM, ReadsBlocksInTurn) {
  std::string input = EncodePEM("ONE", "first") + "between\n" + EncodePEM("TWO", "second") + "tail";
  std::string_view data = input;
  PEMBlock block;
  ASSERT_TRUE(DecodePEM(data, block));
  EXPECT_EQ(block.type, "ONE");
  EXPECT_EQ(block.bytes, "first");
  ASSERT_TRUE(DecodePEM(data, block));
  EXPECT_EQ(block.type, "TWO");
  EXPECT_EQ(block.bytes, "second");
  EXPECT_EQ(data, "tail");
  EXPECT_FALSE(DecodePEM(data, block));
  EXPECT_EQ(data, "tail");
}

TEST(DecodePEM, EncodeRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(i * 37));
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{47}, size_t{48}, size_t{49}, size_t{200}}) {
    std::string pem = EncodePEM("DATA", std::string_view(bytes).substr(0, n));
    std::string_view data = pem;
    PEMBlock block;
    ASSERT_TRUE(DecodePEM(data, block)) << n;
    EXPECT_EQ(block.bytes, bytes.substr(0, n));
    EXPECT_TRUE(data.empty());
  }
  // Lines of 64 characters, as every PEM writer makes them.
  std::string pem = EncodePEM("DATA", bytes);
  const size_t first = pem.find('\n');
  EXPECT_EQ(pem.find('\n', first + 1) - first - 1, 64u);
}

// Thousands of BEGIN lines without an END, or with END lines of another
// type: the decoder passes over them and finds nothing.
TEST(DecodePEM, ManyUnmatchedBeginLines) {
  std::string input;
  while (input.size() < kMaxPEMInput - 64) input += "-----BEGIN A-----\n";
  std::string_view data = input;
  PEMBlock block;
  EXPECT_FALSE(DecodePEM(data, block));
  input += "-----END B-----\n";
  data = input;
  EXPECT_FALSE(DecodePEM(data, block));
}

// ---- ParseKeyPair ----

struct KeyForm {
  const char* name;
  std::function<PKeyPtr()> gen;
  const char* structure;
  const char* pemType;
};

TEST(ParseKeyPair, EveryKeyForm) {
  const std::vector<KeyForm> forms = {
      {"RSA PKCS#1", [] { return PKeyPtr(EVP_PKEY_dup(rsaKey(0))); }, "type-specific", "RSA PRIVATE KEY"},
      {"RSA PKCS#8", [] { return PKeyPtr(EVP_PKEY_dup(rsaKey(0))); }, "PrivateKeyInfo", "PRIVATE KEY"},
      {"P-256 SEC 1", [] { return genKey("EC", "P-256"); }, "type-specific", "EC PRIVATE KEY"},
      {"P-256 PKCS#8", [] { return genKey("EC", "P-256"); }, "PrivateKeyInfo", "PRIVATE KEY"},
      {"P-384 SEC 1", [] { return genKey("EC", "P-384"); }, "type-specific", "EC PRIVATE KEY"},
      {"P-521 PKCS#8", [] { return genKey("EC", "P-521"); }, "PrivateKeyInfo", "PRIVATE KEY"},
      {"Ed25519 PKCS#8", [] { return genKey("ED25519"); }, "PrivateKeyInfo", "PRIVATE KEY"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    PKeyPtr key = f.gen();
    ASSERT_TRUE(key);
    X509Ptr cert = makeCert(key.get(), nullptr, "example.com", kFarFuture);
    std::string keyPEM = encodeKey(key.get(), f.structure);
    ASSERT_NE(keyPEM.find(std::string("-----BEGIN ") + f.pemType + "-----"), std::string::npos) << keyPEM;
    auto kp = ParseKeyPair(CertToPEM(cert.get()), keyPEM);
    ASSERT_TRUE(kp.ok()) << kp.error().message();
    ASSERT_EQ(kp->chain.size(), 1u);
    EXPECT_EQ(X509_cmp(kp->leaf(), cert.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(kp->leaf()), kp->key.get()), 1);
    EXPECT_EQ(kp->not_after, system_clock::from_time_t(kFarFuture));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(ParseKeyPair, ChainInOrderOtherBlocksSkipped) {
  PKeyPtr caKey = genKey("EC", "P-256");
  PKeyPtr leafKey = genKey("EC", "P-256");
  X509Ptr ca = makeCert(caKey.get(), nullptr, "ca", kFarFuture);
  X509Ptr leaf = makeCert(leafKey.get(), caKey.get(), "leaf.example", kFarFuture, ca.get());
  std::string certPEM = "comment\n" + CertToPEM(leaf.get()) + EncodePEM("OTHER", "x") + CertToPEM(ca.get());
  // The key input may carry other blocks first; the first key block counts.
  std::string keyPEM = CertToPEM(leaf.get()) + KeyToPEM(leafKey.get()) + KeyToPEM(caKey.get());
  auto kp = ParseKeyPair(certPEM, keyPEM);
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  ASSERT_EQ(kp->chain.size(), 2u);
  EXPECT_EQ(der(kp->chain[0].get()), der(leaf.get()));
  EXPECT_EQ(der(kp->chain[1].get()), der(ca.get()));
  EXPECT_EQ(EVP_PKEY_eq(kp->key.get(), leafKey.get()), 1);
  // The same bytes can hold both: certificate and key are read in separate passes.
  std::string both = CertToPEM(leaf.get()) + KeyToPEM(leafKey.get());
  EXPECT_TRUE(ParseKeyPair(both, both).ok());
}

TEST(ParseKeyPair, Errors) {
  PKeyPtr ec = genKey("EC", "P-256");
  PKeyPtr otherEc = genKey("EC", "P-256");
  PKeyPtr x25519 = genKey("X25519");
  X509Ptr ecCert = makeCert(ec.get(), nullptr, "ec", kFarFuture);
  X509Ptr rsaCert = makeCert(rsaKey(0), nullptr, "rsa", kFarFuture);
  const std::string ecPEM = CertToPEM(ecCert.get());
  const std::string rsaPEM = CertToPEM(rsaCert.get());
  const std::string ecKey = KeyToPEM(ec.get());
  const std::string tooLong(kMaxPEMInput + 1, 'x');

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty certificate input", "", ecKey, "tls: failed to find any PEM data in certificate input"},
      {"garbage certificate input", "not pem at all", ecKey, "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", ecKey, ecPEM,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"other blocks only", EncodePEM("FOO", "a") + EncodePEM("BAR BAZ", "b"), ecKey,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [FOO BAR BAZ]"},
      {"empty key input", ecPEM, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", ecPEM, ecPEM, "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key block", ecPEM, EncodePEM("FOO", "a") + ecPEM,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
       "the following types: [FOO CERTIFICATE]"},
      {"garbage key", ecPEM, EncodePEM("PRIVATE KEY", "garbage"), "tls: failed to parse private key"},
      {"encrypted PKCS#8", ecPEM, encodeKey(ec.get(), "PrivateKeyInfo", true), "tls: failed to parse private key"},
      {"encrypted SEC 1", ecPEM, encodeKey(ec.get(), "type-specific", true), "tls: failed to parse private key"},
      {"encrypted PKCS#1", rsaPEM, encodeKey(rsaKey(0), "type-specific", true), "tls: failed to parse private key"},
      {"X25519 key", ecPEM, KeyToPEM(x25519.get()), "tls: found unknown private key type in PKCS#8 wrapping"},
      {"mismatched EC key", ecPEM, KeyToPEM(otherEc.get()), "tls: private key does not match public key"},
      {"mismatched RSA key", rsaPEM, encodeKey(rsaKey(1), "type-specific"),
       "tls: private key does not match public key"},
      {"RSA certificate, EC key", rsaPEM, ecKey, "tls: private key type does not match public key type"},
      {"EC certificate, RSA key", ecPEM, KeyToPEM(rsaKey(0)), "tls: private key type does not match public key type"},
      {"malformed leaf", EncodePEM("CERTIFICATE", "not DER"), ecKey, "x509: malformed certificate"},
      {"trailing data after leaf", EncodePEM("CERTIFICATE", der(ecCert.get()) + "x"), ecKey, "x509: trailing data"},
      {"malformed chain certificate", ecPEM + EncodePEM("CERTIFICATE", "not DER"), ecKey,
       "x509: malformed certificate"},
      {"certificate input too long", tooLong, ecKey, "tls: certificate input is larger than 1048576 bytes"},
      {"key input too long", ecPEM, tooLong, "tls: key input is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kp = ParseKeyPair(c.cert, c.key);
    ASSERT_FALSE(kp.ok());
    EXPECT_EQ(kp.error().message(), c.error);
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
  }
}

// The encrypted forms really are encrypted: with the passphrase they open.
TEST(ParseKeyPair, EncryptedFixturesAreEncrypted) {
  PKeyPtr ec = genKey("EC", "P-256");
  std::string traditional = encodeKey(ec.get(), "type-specific", true);
  EXPECT_NE(traditional.find("Proc-Type: 4,ENCRYPTED"), std::string::npos) << traditional;
  std::string pkcs8 = encodeKey(ec.get(), "PrivateKeyInfo", true);
  EXPECT_NE(pkcs8.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos) << pkcs8;
}

// A leaf and key whose EC public point does not belong to the private
// scalar (a key file edited to carry the certificate's point) is refused.
TEST(ParseKeyPair, ECKeyWithForeignPublicPoint) {
  PKeyPtr a = genKey("EC", "P-256");
  PKeyPtr b = genKey("EC", "P-256");
  X509Ptr cert = makeCert(a.get(), nullptr, "a", kFarFuture);
  // b's scalar with a's public point.
  BIGNUM* priv = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(b.get(), "priv", &priv), 1);
  unsigned char pub[133];
  size_t publen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(a.get(), "pub", pub, sizeof pub, &publen), 1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, "group", "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, "priv", priv);
  OSSL_PARAM_BLD_push_octet_string(bld, "pub", pub, publen);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* forged = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &forged, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  PKeyPtr forgedKey(forged);
  auto kp = ParseKeyPair(CertToPEM(cert.get()), encodeKey(forgedKey.get(), "type-specific"));
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().message(), "tls: private key does not match public key");
}

TEST(NotAfter, ExactAndClamped) {
  PKeyPtr key = genKey("EC", "P-256");
  X509Ptr cert = makeCert(key.get(), nullptr, "a", 1767225600);  // 2026-01-01
  EXPECT_EQ(NotAfter(cert.get()), system_clock::from_time_t(1767225600));
  // 9999-12-31T23:59:59Z lies beyond the clock's range.
  X509Ptr forever = makeCert(key.get(), nullptr, "a", 253402300799);
  EXPECT_EQ(NotAfter(forever.get()), system_clock::time_point::max());
}

// ---- MakeSelfSigned ----

int64_t asn1Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

TEST(MakeSelfSigned, Fields) {
  const auto now = system_clock::from_time_t(1767225600) + milliseconds(750);
  auto made = MakeSelfSigned("app.example.com", now);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const KeyPair& kp = **made;
  ASSERT_EQ(kp.chain.size(), 1u);
  X509* x = kp.leaf();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // Subject: exactly one attribute, the common name; issuer is the subject.
  X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  ASN1_STRING* cnValue = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnValue)), ASN1_STRING_length(cnValue)),
            "app.example.com");
  EXPECT_EQ(ASN1_STRING_type(cnValue), V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  // Subject alternative names: exactly the one DNS name.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            "app.example.com");
  GENERAL_NAMES_free(sans);

  // Validity: one hour before to 24 hours after, in whole seconds.
  EXPECT_EQ(asn1Seconds(X509_get0_notBefore(x)), 1767225600 - 3600);
  EXPECT_EQ(asn1Seconds(X509_get0_notAfter(x)), 1767225600 + 24 * 3600);
  EXPECT_EQ(kp.not_after, system_clock::from_time_t(1767225600 + 24 * 3600));

  // Key usage 5 in the bit order of the standard (digital signature, key
  // encipherment), critical; server authentication only; not a CA.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr));
  ASSERT_NE(ku, nullptr);
  ASSERT_EQ(ASN1_STRING_length(ku), 1);
  EXPECT_EQ(ASN1_STRING_get0_data(ku)[0], 0xA0);  // bits 0 and 2
  ASN1_BIT_STRING_free(ku);
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_BCONS);
  EXPECT_FALSE(X509_get_extension_flags(x) & EXFLAG_CA);
  EXPECT_EQ(X509_get_ext_count(x), 4);
  for (auto [nid, critical] : {std::pair{NID_key_usage, 1}, std::pair{NID_basic_constraints, 1},
                               std::pair{NID_ext_key_usage, 0}, std::pair{NID_subject_alt_name, 0}}) {
    int at = X509_get_ext_by_NID(x, nid, -1);
    ASSERT_GE(at, 0) << nid;
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, at)), critical) << nid;
  }

  // A P-256 key, self-signed with ECDSA-SHA256.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[32];
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_EQ(std::string(group, glen), "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x, pub), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub, kp.key.get()), 1);

  // The PEM forms load back as a key pair.
  EXPECT_TRUE(ParseKeyPair(CertToPEM(x), KeyToPEM(kp.key.get())).ok());
}

// Server names run to 253 bytes, beyond the 64 characters that common
// names are usually held to; the name is written whole in both places.
TEST(MakeSelfSigned, LongName) {
  const std::string label(63, 'a');
  const std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');
  auto made = MakeSelfSigned(name, system_clock::now());
  ASSERT_TRUE(made.ok()) << made.error().message();
  X509* x = (*made)->leaf();
  char cn[300] = {};
  EXPECT_EQ(X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn), 253);
  EXPECT_EQ(cn, name);
  EXPECT_EQ(X509_check_host(x, name.data(), name.size(), 0, nullptr), 1);
}

TEST(MakeSelfSigned, FreshKeyAndSerialEachTime) {
  const auto now = system_clock::now();
  auto a = MakeSelfSigned("a.example", now);
  auto b = MakeSelfSigned("a.example", now);
  ASSERT_TRUE(a.ok() && b.ok());
  const ASN1_INTEGER* sa = X509_get0_serialNumber((*a)->leaf());
  const ASN1_INTEGER* sb = X509_get0_serialNumber((*b)->leaf());
  EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);
  BIGNUM* bn = ASN1_INTEGER_to_BN(sa, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_LE(BN_num_bits(bn), 128);
  BN_free(bn);
  EXPECT_NE(EVP_PKEY_eq((*a)->key.get(), (*b)->key.get()), 1);
}

}  // namespace
}  // namespace kestro::crypto
