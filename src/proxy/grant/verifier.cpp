/*
 * Decodes the public key text into a Verifier and checks grant tokens against it. Verify splits
 * the token, checks the signature over the raw text and only then reads the expiry. Each failure
 * in Verify gives the same error, so callers cannot tell a forged token from an expired one.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "platform/crypto/base64url.h"
#include "platform/crypto/ed25519.h"
#include "platform/text/text.h"
#include "proxy/grant/grant.h"

namespace kestro::grant {

namespace {

Error invalidGrant() { return Error(std::string(kInvalidGrant)); }

// True when `now` lies after the instant `expiry` seconds past the epoch.
// Computed on whole seconds and the remainder, so that an expiry far outside
// the clock's range compares without overflow.
bool after(std::chrono::system_clock::time_point now, int64_t expiry) {
  auto sinceEpoch = now.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  int64_t nowSecs = secs.count();
  // The expiry second itself still counts as valid: with expiry 100, a clock at exactly 100 s
  // passes, while 100.5 s leaves a remainder of 0.5 s and is late.
  return nowSecs > expiry || (nowSecs == expiry && sinceEpoch - secs > decltype(sinceEpoch)::zero());
}

}  // namespace

Result<Verifier> NewVerifier(std::string_view keyText) {
  Result<std::string> raw = crypto::DecodeBase64URL(keyText);
  if (!raw) return Error::wrap("cannot decode the grant public key", raw.error());
  Verifier v;
  // The length must match before the copy, since longer input would write past the fixed array.
  if (raw->size() != v.key.size()) {
    return Error("grant public key is " + std::to_string(raw->size()) + " bytes, want " +
                 std::to_string(v.key.size()));
  }
  std::copy(raw->begin(), raw->end(), v.key.begin());
  return v;
}

Result<std::pair<std::string, std::string>> Verifier::Verify(
    std::string_view token, std::chrono::system_clock::time_point now) const {
  // app|user|expiry|signature: exactly three separators.
  std::string_view fields[4];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t bar = token.find('|', start);
    if (bar == std::string_view::npos) return invalidGrant();
    fields[i] = token.substr(start, bar - start);
    start = bar + 1;
  }
  fields[3] = token.substr(start);
  if (fields[3].find('|') != std::string_view::npos) return invalidGrant();

  Result<std::string> sig = crypto::DecodeBase64URL(fields[3]);
  if (!sig) return invalidGrant();
  // start is one past the third bar, so start - 1 drops that bar: "a|b|9|S" gives start 6 and
  // signed text "a|b|9".
  std::string_view signedPart = token.substr(0, start - 1);
  std::string_view keyBytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (!crypto::VerifyEd25519(keyBytes, signedPart, *sig)) return invalidGrant();

  std::optional<int64_t> expiry = text::ParseInt64(fields[2]);
  if (!expiry) return invalidGrant();
  if (after(now, *expiry)) return invalidGrant();

  // Copies the fields, which are views into the caller's token. Empty names pass here;
  // mayServePrivately refuses an empty user.
  return std::pair<std::string, std::string>(fields[0], fields[1]);
}

}  // namespace kestro::grant
