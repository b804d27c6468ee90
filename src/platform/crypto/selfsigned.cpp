/*
 * Builds an X509 object in memory field by field, signs it, and returns a copy parsed back from
 * its own DER bytes. The small helpers each write one part into the same certificate and answer
 * with a bool, which MakeSelfSigned turns into an error text. Signing comes after every field is
 * set, because the signature covers them all. Certificate and key sit in owning pointers, while
 * the helpers free their temporary OpenSSL objects by hand before returning.
 */
#include "platform/crypto/selfsigned.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

namespace kestro::crypto {

namespace {

// OpenSSL keeps its errors in a per-thread queue. Emptying it on every way out of a function keeps
// a failure here from being taken for the failure of a later TLS call on this thread.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// Characters a PrintableString may hold (with "*", which certificates
// commonly carry in it); other names are written as UTF8String.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    // The two punctuation ranges cover ' ( ) and + , - . / in ASCII order. So "*.example.com"
    // passes, while "a_b.example.com" fails on the underscore and is written as UTF8String.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c >= '\'' && c <= ')') || (c >= '+' && c <= '/') || c == ' ' || c == ':' || c == '=' || c == '?' ||
              c == '*';
    if (!ok) return false;
  }
  return true;
}

Error failure(std::string_view what) { return Error("x509: " + std::string(what)); }

bool setSerial(X509* cert) {
  unsigned char buf[16];  // 128 bits: uniform over [0, 2^128)
  if (RAND_bytes(buf, sizeof buf) != 1) return false;
  // The bytes are read as an unsigned big-endian number, so the serial is never negative, even
  // when the first byte is 0x80 or more.
  BIGNUM* bn = BN_bin2bn(buf, sizeof buf, nullptr);
  if (!bn) return false;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial) return false;
  // The certificate takes a copy, so the local serial is freed whether or not the call succeeded.
  const bool ok = X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok;
}

bool setName(X509* cert, std::string_view cn) {
  X509_NAME* name = X509_NAME_new();
  if (!name) return false;
  const int type = printable(cn) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // Subject and issuer get the same name, as a self-signed certificate needs. The explicit string
  // type makes OpenSSL store the bytes unconverted, which is why the type is chosen beforehand.
  bool ok = X509_NAME_add_entry_by_NID(name, NID_commonName, type, reinterpret_cast<const unsigned char*>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) == 1 &&
            X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1;
  X509_NAME_free(name);
  return ok;
}

// The extensions, in this order: key usage (critical), extended key usage,
// basic constraints (critical), subject alternative names.
bool addExtensions(X509* cert, std::string_view dnsName) {
  bool ok = true;

  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  // Bit 0 is the most significant bit of the first byte, so bits 0 and 2 give 0x80 | 0x20 = 0xA0.
  ok = usage && ASN1_BIT_STRING_set_bit(usage, 0, 1) == 1 &&  // digitalSignature
       ASN1_BIT_STRING_set_bit(usage, 2, 1) == 1 &&           // keyEncipherment
       X509_add1_ext_i2d(cert, NID_key_usage, usage, 1, X509V3_ADD_DEFAULT) == 1;
  // The extension holds its own encoding of the value. The free functions accept null, so a failed
  // allocation takes this path too.
  ASN1_BIT_STRING_free(usage);
  if (!ok) return false;

  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  ok = eku && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0 &&
       X509_add1_ext_i2d(cert, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
  sk_ASN1_OBJECT_free(eku);  // the objects are static
  if (!ok) return false;

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  // A new BASIC_CONSTRAINTS has its CA flag unset and no path length, so it is added as it is.
  ok = bc && X509_add1_ext_i2d(cert, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1;
  BASIC_CONSTRAINTS_free(bc);
  if (!ok) return false;

  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ok = names && dns && ia5 && ASN1_STRING_set(ia5, dnsName.data(), static_cast<int>(dnsName.size())) == 1;
  if (ok) {
    // Ownership moves inwards: dns takes ia5, then names takes dns. Each pointer is nulled once
    // handed over, so the three frees below release every object exactly once, also when the push
    // fails and dns still owns ia5.
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(names, dns) > 0;
    if (ok) dns = nullptr;
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  return ok;
}

}  // namespace

Result<std::shared_ptr<const KeyPair>> MakeSelfSigned(std::string_view name,
                                                      std::chrono::system_clock::time_point now) {
  ClearErrors clear;
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failure("cannot generate an ECDSA P-256 key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure("cannot make a certificate");
  if (!setSerial(cert.get())) return failure("cannot generate a serial number");
  if (!setName(cert.get(), name)) return failure("cannot set the certificate's name");

  // Floor rounds towards the past even before 1970: 1.7 s becomes 1, and -0.5 s becomes -1 rather
  // than 0.
  const time_t t = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  // With the start an hour back, a peer whose clock runs up to an hour slow still finds the
  // certificate valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), t - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), t + 24 * 3600)) {
    return failure("cannot set the certificate's validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return failure("cannot set the certificate's key");
  if (!addExtensions(cert.get(), name)) return failure("cannot add the certificate's extensions");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure("cannot sign the certificate");

  // Serve what a peer will parse: the leaf is read back from its encoding.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return failure("cannot encode the certificate");
  // d2i_X509 advances the pointer it is given, so a second one is used and der keeps the start of
  // the buffer for OPENSSL_free.
  const unsigned char* p = der;
  X509Ptr parsed(d2i_X509(nullptr, &p, n));
  OPENSSL_free(der);
  if (!parsed) return failure("malformed certificate");

  auto kp = std::make_shared<KeyPair>();
  // Must be read before the next line moves the certificate out of parsed.
  kp->not_after = NotAfter(parsed.get());
  kp->chain.push_back(std::move(parsed));
  kp->key = std::move(key);
  return std::shared_ptr<const KeyPair>(std::move(kp));
}

}  // namespace kestro::crypto
