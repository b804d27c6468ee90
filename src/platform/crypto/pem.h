// PEM key pairs: a certificate chain with its private key, parsed and
// checked the way TLS servers of this system's peers load theirs. The
// parser is a plain function over bytes (no files, no password prompts), so
// fuzz targets and tests call it directly.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace kestro::crypto {

struct X509Deleter {
  void operator()(X509* x) const;
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A TLS server certificate: the chain (leaf first), the private key that
// matches the leaf, and the leaf's not-after instant. Immutable once made;
// share it as std::shared_ptr<const KeyPair>.
struct KeyPair {
  std::vector<X509Ptr> chain;  // never empty in a KeyPair that was returned
  PKeyPtr key;
  std::chrono::system_clock::time_point not_after;

  // The parsed leaf certificate, or nullptr for an empty chain.
  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// The largest PEM text ParseKeyPair accepts for each of its inputs.
inline constexpr size_t kMaxPEMInput = size_t{1} << 20;

// One PEM block as a standard PEM decoder finds it.
struct PEMBlock {
  std::string type;                                          // "CERTIFICATE", "EC PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // "Proc-Type: 4,ENCRYPTED", in order
  std::string bytes;                                         // the decoded DER
};

// Finds the next PEM block in `data` and advances `data` past it (and past
// the rest of its END line). Text before, between and after blocks is
// skipped. A candidate runs from the last BEGIN line before the first END
// line; one whose END type differs, whose END line carries more than
// blanks, or whose base64 body is malformed is passed over, and the search
// goes on after its END line. Returns false (leaving `data` unchanged)
// when no further block exists. Linear in the size of `data`.
bool DecodePEM(std::string_view& data, PEMBlock& block);

// Parses a certificate chain and its private key from PEM texts: every
// "CERTIFICATE" block of certPEM, in order, forms the chain; the first block
// of keyPEM whose type is "PRIVATE KEY" or ends in " PRIVATE KEY" holds the
// key (PKCS #1 RSA, PKCS #8, or SEC 1 EC, tried in that order). The key must
// match the leaf's public key. Encrypted keys are refused, never decrypted.
// Error texts are those TLS peers of this system report, such as
// "tls: failed to find any PEM data in certificate input" or
// "tls: private key does not match public key". Every certificate of the
// chain must parse ("x509: malformed certificate"), since the chain is
// handed to the TLS library as parsed certificates. An input longer than
// kMaxPEMInput is refused ("tls: certificate input is larger than N bytes",
// "tls: key input is larger than N bytes").
Result<KeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM);

// Encodes DER bytes as one PEM block: BEGIN line, base64 in lines of 64
// characters, END line, each line ending in "\n".
std::string EncodePEM(std::string_view type, std::string_view der);

// Encodes a certificate or a key as PEM text (for tests and tools).
std::string CertToPEM(X509* cert);
std::string KeyToPEM(EVP_PKEY* key);  // unencrypted PKCS #8 "PRIVATE KEY"

// The not-after instant of a certificate. Instants beyond what the clock's
// time_point can hold (after the year 2262, before 1677) are clamped to its
// largest and smallest values.
std::chrono::system_clock::time_point NotAfter(const X509* cert);

}  // namespace kestro::crypto
