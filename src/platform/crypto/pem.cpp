#include "platform/crypto/pem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <utility>

namespace kestro::crypto {

void X509Deleter::operator()(X509* x) const { X509_free(x); }
void PKeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";  // at the start of a line
constexpr std::string_view kEndMarker = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// Failed OpenSSL calls leave entries on this thread's error queue, and TLS
// code on the same thread reads that queue: leave it empty on every path.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

struct Line {
  std::string_view text;  // without the line end and trailing blanks and tabs
  size_t consumed;        // bytes up to and including the "\n"
};

// The first line of `data`, ended by "\n" or "\r\n" or the end of the data.
Line getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, j};
}

// Unicode white space as UTF-8: the ASCII controls \t \n \v \f \r and the
// blank, then U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Gives the length of the space that `s` begins
// (front) or ends (back) with, or 0.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto u = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;
  if (c == 0xE2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && spaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding, as PEM bodies are written: blanks,
// tabs, "\r" and "\n" are skipped anywhere; the characters left must form
// whole groups of four; "=" may only end the last group ("xx==" or
// "xxx="). Unused low bits of a padded group are not checked.
bool decodeBody(std::string_view in, std::string& out) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return false;
  out.clear();
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int data = 4;
    if (last && s[i + 3] == '=') {
      data = s[i + 2] == '=' ? 2 : 3;
    }
    for (int k = 0; k < 4; ++k) {
      if (k >= data) {
        if (s[i + k] != '=') return false;
        v[k] = 0;
        continue;
      }
      v[k] = base64Value(static_cast<unsigned char>(s[i + k]));
      if (v[k] < 0) return false;
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (data >= 3) out.push_back(static_cast<char>(w >> 8 & 0xff));
    if (data == 4) out.push_back(static_cast<char>(w & 0xff));
  }
  return true;
}

}  // namespace

// Block by block as the standard PEM decoder of this system's peers reads
// them: find the first END marker, take the last BEGIN line before it, read
// the type line, then "Key: Value" header lines, then the base64 body up to
// the END line, whose type must repeat the BEGIN type and which may end with
// blanks only. A candidate that fails any check is passed over, and the
// search goes on after its END marker. Every byte is looked at a bounded
// number of times, so the work is linear in the input.
bool DecodePEM(std::string_view& data, PEMBlock& block) {
  std::string_view rest = data;
  ptrdiff_t endTrailerIndex = 0;
  for (;;) {
    // Skip past the END marker that the previous candidate ended at.
    if (endTrailerIndex < 0 || endTrailerIndex > static_cast<ptrdiff_t>(rest.size())) return false;
    rest.remove_prefix(static_cast<size_t>(endTrailerIndex));

    const size_t e = rest.find(kEndMarker);
    if (e == std::string_view::npos) return false;
    ptrdiff_t endIndex = static_cast<ptrdiff_t>(e);
    endTrailerIndex = endIndex + static_cast<ptrdiff_t>(kEndMarker.size());
    const size_t b = rest.substr(0, e).rfind(kBeginLine);
    if (b == std::string_view::npos || (b > 0 && rest[b - 1] != '\n')) continue;
    const ptrdiff_t skip = static_cast<ptrdiff_t>(b + kBeginLine.size());
    rest.remove_prefix(static_cast<size_t>(skip));
    endIndex -= skip;
    endTrailerIndex -= skip;

    Line typeLine = getLine(rest);
    rest.remove_prefix(typeLine.consumed);
    endIndex -= static_cast<ptrdiff_t>(typeLine.consumed);
    endTrailerIndex -= static_cast<ptrdiff_t>(typeLine.consumed);
    if (!typeLine.text.ends_with(kDashes)) continue;
    std::string_view type = typeLine.text.substr(0, typeLine.text.size() - kDashes.size());

    PEMBlock p;
    p.type = std::string(type);
    for (;;) {
      if (rest.empty()) return false;
      Line line = getLine(rest);
      const size_t colon = line.text.find(':');
      if (colon == std::string_view::npos) break;
      std::string key(trimSpace(line.text.substr(0, colon)));
      std::string val(trimSpace(line.text.substr(colon + 1)));
      bool replaced = false;
      for (auto& [k, v] : p.headers) {
        if (k == key) {
          v = val;  // a key given twice keeps its later value
          replaced = true;
          break;
        }
      }
      if (!replaced) p.headers.emplace_back(std::move(key), std::move(val));
      rest.remove_prefix(line.consumed);
      endIndex -= static_cast<ptrdiff_t>(line.consumed);
      endTrailerIndex -= static_cast<ptrdiff_t>(line.consumed);
    }
    // With headers, a line end must separate them from the END line.
    if (!p.headers.empty() && endIndex < 0) continue;

    // The END line repeats the type, then five dashes, then only blanks.
    std::string_view endTrailer = rest.substr(static_cast<size_t>(endTrailerIndex));
    const size_t endTrailerLen = type.size() + kDashes.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(type) || !endTrailer.ends_with(kDashes)) continue;
    if (!getLine(restOfEndLine).text.empty()) continue;

    if (endIndex > 0 && !decodeBody(rest.substr(0, static_cast<size_t>(endIndex)), p.bytes)) continue;

    // endIndex is -1 when the body is empty and the type line's "\n" was
    // the one that opens the END marker; the END line is skipped either way.
    std::string_view endLine = rest.substr(static_cast<size_t>(endIndex + static_cast<ptrdiff_t>(kEndMarker.size()) - 1));
    data = endLine.substr(getLine(endLine).consumed);
    block = std::move(p);
    return true;
  }
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(der[i])) << 16 | uint32_t(uint8_t(der[i + 1])) << 8 | uint32_t(uint8_t(der[i + 2]));
    b64.push_back(kAlphabet[v >> 18 & 63]);
    b64.push_back(kAlphabet[v >> 12 & 63]);
    b64.push_back(kAlphabet[v >> 6 & 63]);
    b64.push_back(kAlphabet[v & 63]);
  }
  if (size_t left = der.size() - i) {
    uint32_t v = uint32_t(uint8_t(der[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(der[i + 1])) << 8;
    b64.push_back(kAlphabet[v >> 18 & 63]);
    b64.push_back(kAlphabet[v >> 12 & 63]);
    b64.push_back(left == 2 ? kAlphabet[v >> 6 & 63] : '=');
    b64.push_back('=');
  }
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += "-----BEGIN ";
  out += type;
  out += "-----\n";
  for (size_t j = 0; j < b64.size(); j += 64) {
    out.append(b64, j, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

std::string CertToPEM(X509* cert) {
  ErrorQueueGuard guard;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out = EncodePEM("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string KeyToPEM(EVP_PKEY* key) {
  ErrorQueueGuard guard;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return {};
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return {};
  std::string out = EncodePEM("PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_cleanse(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::chrono::system_clock::time_point NotAfter(const X509* cert) {
  using namespace std::chrono;
  struct tm tm {};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    ERR_clear_error();
    return system_clock::time_point{};
  }
  const int64_t secs = static_cast<int64_t>(timegm(&tm));
  constexpr int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count();
  if (secs >= kLimit) return system_clock::time_point::max();
  if (secs <= -kLimit) return system_clock::time_point::min();
  return system_clock::time_point{seconds(secs)};
}

namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Parses one DER certificate; the whole input must be the certificate.
X509Ptr parseCertificate(const std::string& der, Error& err) {
  const unsigned char* p = bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    err = Error("x509: malformed certificate");
    return {};
  }
  if (p != bytes(der) + der.size()) {
    err = Error("x509: trailing data");
    return {};
  }
  return cert;
}

bool namedCurveSupported(EVP_PKEY* key) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  std::string_view n(name, len);
  return n == "prime256v1" || n == "secp384r1" || n == "secp521r1" || n == "secp224r1";
}

// Decoding never asks for a passphrase: an encrypted key is a parse failure.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

// Decodes a DER private key of one structure ("type-specific" for PKCS #1
// and SEC 1, "PrivateKeyInfo" for PKCS #8); the whole input must be the key.
PKeyPtr decodeKey(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return {};
  OSSL_DECODER_CTX_set_passphrase_cb(ctx, refusePassphrase, nullptr);
  const unsigned char* p = bytes(der);
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  PKeyPtr key(raw);
  if (ok != 1 || !key || left != 0) return {};
  return key;
}

enum class KeyKind { RSA, ECDSA, Ed25519, Other };

KeyKind kindOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::RSA;
  if (EVP_PKEY_is_a(key, "EC")) return KeyKind::ECDSA;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::Ed25519;
  return KeyKind::Other;
}

// PKCS #1 RSA, then PKCS #8 (RSA, ECDSA on the NIST curves, Ed25519), then
// SEC 1 EC, the first that parses wins.
Result<PKeyPtr> parsePrivateKey(const PEMBlock& block) {
  const Error failed("tls: failed to parse private key");
  // Encrypted PEM keys (RFC 1423 headers, or PKCS #8 EncryptedPrivateKeyInfo)
  // hold ciphertext; none of the forms below would parse it.
  for (const auto& [k, v] : block.headers) {
    if (k == "Proc-Type" && v.find("ENCRYPTED") != std::string::npos) return failed;
  }
  if (block.type == "ENCRYPTED PRIVATE KEY") return failed;

  if (PKeyPtr key = decodeKey(block.bytes, "type-specific", "RSA")) return key;
  if (PKeyPtr key = decodeKey(block.bytes, "PrivateKeyInfo", nullptr)) {
    switch (kindOf(key.get())) {
      case KeyKind::RSA:
      case KeyKind::Ed25519:
        return key;
      case KeyKind::ECDSA:
        if (namedCurveSupported(key.get())) return key;
        break;  // an unknown curve fails PKCS #8 parsing; SEC 1 is tried next
      case KeyKind::Other:
        if (EVP_PKEY_is_a(key.get(), "X25519")) {
          return Error("tls: found unknown private key type in PKCS#8 wrapping");
        }
        break;  // an algorithm PKCS #8 parsing does not know
    }
  }
  if (PKeyPtr key = decodeKey(block.bytes, "type-specific", "EC")) {
    if (namedCurveSupported(key.get())) return key;
  }
  return failed;
}

bool sameModulus(EVP_PKEY* a, EVP_PKEY* b) {
  BIGNUM* na = nullptr;
  BIGNUM* nb = nullptr;
  const bool got = EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &na) == 1 &&
                   EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &nb) == 1;
  const bool same = got && BN_cmp(na, nb) == 0;
  BN_free(na);
  BN_free(nb);
  return same;
}

// True when the private scalar gives the public point stored with it (a
// SEC 1 or PKCS #8 EC key carries both, and only the scalar signs).
bool ecPairConsistent(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (!ctx) return false;
  const bool ok = EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::string typeList(const std::vector<std::string>& types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) s += ' ';
    s += types[i];
  }
  s += ']';
  return s;
}

}  // namespace

Result<KeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  ErrorQueueGuard guard;
  if (certPEM.size() > kMaxPEMInput) {
    return Error("tls: certificate input is larger than " + std::to_string(kMaxPEMInput) + " bytes");
  }
  if (keyPEM.size() > kMaxPEMInput) {
    return Error("tls: key input is larger than " + std::to_string(kMaxPEMInput) + " bytes");
  }

  std::vector<std::string> ders;
  std::vector<std::string> skipped;
  PEMBlock block;
  for (std::string_view rest = certPEM; DecodePEM(rest, block);) {
    if (block.type == "CERTIFICATE") {
      ders.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(std::move(block.type));
    }
  }
  if (ders.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
          "may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        typeList(skipped));
  }

  skipped.clear();
  PEMBlock keyBlock;
  std::string_view rest = keyPEM;
  for (;;) {
    if (!DecodePEM(rest, keyBlock)) {
      if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return Error("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Error(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
          "blocks of the following types: " +
          typeList(skipped));
    }
    if (keyBlock.type == "PRIVATE KEY" || keyBlock.type.ends_with(" PRIVATE KEY")) break;
    skipped.push_back(std::move(keyBlock.type));
  }

  Error err;
  KeyPair kp;
  X509Ptr leaf = parseCertificate(ders[0], err);
  if (!leaf) return err;
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  const KeyKind pubKind = pub ? kindOf(pub) : KeyKind::Other;
  if (pubKind == KeyKind::ECDSA && !namedCurveSupported(pub)) return Error("x509: unsupported elliptic curve");

  auto key = parsePrivateKey(keyBlock);
  OPENSSL_cleanse(keyBlock.bytes.data(), keyBlock.bytes.size());
  if (!key) return key.error();
  EVP_PKEY* priv = key->get();

  if (pubKind == KeyKind::Other) return Error("tls: unknown public key algorithm");
  if (kindOf(priv) != pubKind) return Error("tls: private key type does not match public key type");
  const Error mismatch("tls: private key does not match public key");
  switch (pubKind) {
    case KeyKind::RSA:
      if (!sameModulus(pub, priv)) return mismatch;
      break;
    case KeyKind::ECDSA:
      if (EVP_PKEY_eq(pub, priv) != 1 || !ecPairConsistent(priv)) return mismatch;
      break;
    case KeyKind::Ed25519:
      if (EVP_PKEY_eq(pub, priv) != 1) return mismatch;
      break;
    case KeyKind::Other:
      break;
  }

  kp.not_after = NotAfter(leaf.get());
  kp.chain.reserve(ders.size());
  kp.chain.push_back(std::move(leaf));
  for (size_t i = 1; i < ders.size(); ++i) {
    X509Ptr cert = parseCertificate(ders[i], err);
    if (!cert) return err;
    kp.chain.push_back(std::move(cert));
  }
  kp.key = std::move(key.value());
  return kp;
}

}  // namespace kestro::crypto
