// Grant cookies and grant tokens: the Cookie header lines of a request on a
// private route, the grant token read from them, the removal of the grant
// cookies before forwarding, and the token verifier.
//
// Input: one flag byte (bit 0: the request came over TLS; bit 1: sign the
// token), then lines. The first line is the token; with bit 1 it is
// "app|user|expiry" and the target signs it with a fixed key, so that the
// verifier's checks after the signature are reached. Every further line is
// the value of one Cookie header line.
//
// Properties: the filtered cookie list is the full list narrowed to the
// name; after stripping, no grant cookie is left and the other cookies read
// back with the same names and values, in order; a token signed by the key
// verifies exactly when its expiry parses and has not passed, and then
// gives back its app and user.
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/crypto/base64url.h"
#include "platform/text/text.h"
#include "proxy/grant/grant.h"

namespace {

using namespace kestro;

// The RFC 8032 test key 1.
constexpr unsigned char kSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                     0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                     0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

struct Signer {
  EVP_PKEY* key = nullptr;
  grant::Verifier verifier;
  Signer() {
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed);
    FUZZ_CHECK(key != nullptr);
    size_t n = verifier.key.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key, verifier.key.data(), &n) == 1 && n == 32);
  }
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    FUZZ_CHECK(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                              msg.size()) == 1);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(sig), n);
  }
};

const Signer& TheSigner() {
  static const Signer* s = new Signer();
  return *s;
}

bool IsGrantName(std::string_view n) { return n == grant::kHostCookieName || n == grant::kCookieName; }

std::vector<std::pair<std::string, std::string>> NamesValues(const std::vector<grant::Cookie>& cs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : cs) out.emplace_back(c.name, c.value);
  return out;
}

void CheckToken(std::string_view line, bool sign) {
  const Signer& s = TheSigner();
  // A whole second, so that "has not passed" is a plain comparison.
  const int64_t nowSecs = 1700000000;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSecs));
  if (!sign) {
    auto r = s.verifier.Verify(line, now);
    if (!r.ok()) FUZZ_CHECK(r.error().message() == grant::kInvalidGrant);
    return;
  }
  size_t a = line.find('|');
  if (a == std::string_view::npos) return;
  size_t b = line.find('|', a + 1);
  if (b == std::string_view::npos || line.find('|', b + 1) != std::string_view::npos) return;
  std::string token(line);
  token += '|';
  token += crypto::EncodeBase64URL(s.Sign(line));
  auto r = s.verifier.Verify(token, now);
  std::optional<int64_t> expiry = text::ParseInt64(line.substr(b + 1));
  bool want = expiry && *expiry >= nowSecs;
  FUZZ_CHECK(r.ok() == want);
  if (r.ok()) {
    FUZZ_CHECK(r->first == line.substr(0, a));
    FUZZ_CHECK(r->second == line.substr(a + 1, b - a - 1));
  }
}

}  // namespace

KESTRO_FUZZ_TARGET(grant_cookie) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string_view rest = fuzz::AsText(data + 1, size - 1);

  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  CheckToken(lines[0], flags & 2);

  http::Request r;
  r.tls = flags & 1;
  r.header.AddCanonical("Accept", "*/*");
  for (size_t i = 1; i < lines.size(); ++i) r.header.AddCanonical("Cookie", std::string(lines[i]));

  std::vector<grant::Cookie> all = grant::ReadCookies(r.header, "");
  for (std::string_view name : {grant::kHostCookieName, grant::kCookieName, std::string_view("a")}) {
    std::vector<grant::Cookie> want;
    for (const auto& c : all) {
      if (c.name == name) want.push_back(c);
    }
    FUZZ_CHECK(grant::ReadCookies(r.header, name) == want);
  }

  std::string token = grant::grantCookie(r);
  if (!token.empty()) CheckToken(token, false);

  std::vector<std::pair<std::string, std::string>> kept;
  bool hadGrant = false;
  for (const auto& c : all) {
    if (IsGrantName(c.name)) {
      hadGrant = true;
    } else {
      kept.emplace_back(c.name, c.value);
    }
  }
  http::Header before = r.header;
  grant::stripGrantCookie(r);
  if (!hadGrant) {
    FUZZ_CHECK(r.header.fields().size() == before.fields().size());
    for (size_t i = 0; i < before.fields().size(); ++i) {
      FUZZ_CHECK(r.header.fields()[i].name == before.fields()[i].name);
      FUZZ_CHECK(r.header.fields()[i].value == before.fields()[i].value);
    }
    return 0;
  }
  FUZZ_CHECK(NamesValues(grant::ReadCookies(r.header, "")) == kept);
  FUZZ_CHECK(r.header.Get("Accept") == "*/*");
  http::Request other = r;
  other.tls = !r.tls;
  FUZZ_CHECK(grant::grantCookie(r).empty());
  FUZZ_CHECK(grant::grantCookie(other).empty());
  return 0;
}
