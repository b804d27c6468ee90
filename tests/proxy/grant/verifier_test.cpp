/*
 * Checks token verification against tokens signed during the test with a freshly generated Ed25519
 * key. The fixture builds its verifier from the signer's public key, so the signer's own tokens
 * pass, and the bad ones are made by changing or recombining their parts. The time is an argument
 * of Verify, which lets the tests set it around a fixed expiry without waiting or reading a clock.
 * The last test covers the keys that NewVerifier refuses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/crypto/base64url.h"
#include "proxy/grant/grant.h"
#include "proxy/grant/signer.h"

namespace kestro::grant {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Seconds since the epoch, as the token carries them in decimal; kAtExpiry is the same instant as
// a time point.
constexpr int64_t kExpiry = 1'800'000'000;
const Clock::time_point kAtExpiry{seconds(kExpiry)};

// The leading :: is needed: inside kestro::grant a plain testing means the namespace that holds
// Signer.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Verifier> v = NewVerifier(signer.publicKeyText());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with the
    // default-constructed verifier.
    ASSERT_TRUE(v.ok()) << v.error().message();
    verifier = *v;
  }

  testing::Signer signer;
  Verifier verifier;
};

TEST_F(VerifierTest, GivesAppAndUserOfAValidToken) {
  auto got = verifier.Verify(signer.token("blog", "alice", kExpiry), kAtExpiry - seconds(60));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->first, "blog");
  EXPECT_EQ(got->second, "alice");

  // Empty fields are the caller's to judge: the token itself verifies.
  got = verifier.Verify(signer.token("", "", kExpiry), kAtExpiry);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, "");
  EXPECT_EQ(got->second, "");
}

TEST_F(VerifierTest, ExpiryIsAnExactInstant) {
  const std::string token = signer.token("blog", "alice", kExpiry);
  EXPECT_TRUE(verifier.Verify(token, kAtExpiry - nanoseconds(1)).ok());
  EXPECT_TRUE(verifier.Verify(token, kAtExpiry).ok());
  // Rounding the time down to whole seconds would let this one pass, since one nanosecond after
  // the expiry still falls in the same second.
  EXPECT_FALSE(verifier.Verify(token, kAtExpiry + nanoseconds(1)).ok());
  EXPECT_FALSE(verifier.Verify(token, kAtExpiry + seconds(1)).ok());

  // No lower bound: a token is valid at any time before its expiry, even
  // before the epoch.
  EXPECT_TRUE(verifier.Verify(token, Clock::time_point(seconds(-5))).ok());
  const std::string negative = signer.token("blog", "alice", -1);
  // The epoch is one second after an expiry of -1, so the token has run out. A negative expiry is
  // an ordinary number here, not an error.
  EXPECT_FALSE(verifier.Verify(negative, Clock::time_point(seconds(0))).ok());
  EXPECT_TRUE(verifier.Verify(negative, Clock::time_point(seconds(-1))).ok());

  // Expiries beyond the clock's range compare without overflow.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Turned into 64-bit nanoseconds, an expiry of this size would overflow and could wrap into the
  // past. It has to count as far ahead, and the minimum below as long gone.
  EXPECT_TRUE(verifier.Verify(signer.token("blog", "alice", max), kAtExpiry).ok());
  EXPECT_FALSE(verifier.Verify(signer.token("blog", "alice", min), kAtExpiry).ok());
  // The number may have a leading plus sign. The signature covers the text as written, plus sign
  // included.
  EXPECT_TRUE(verifier.Verify(signer.token("blog", "alice", "+1800000000"), kAtExpiry).ok());
}

TEST_F(VerifierTest, EveryFaultGivesTheOneError) {
  // One second before the expiry, so the tokens carrying kExpiry cannot fail for their age and
  // must fail for their own fault.
  const Clock::time_point now = kAtExpiry - seconds(1);
  const std::string exp = std::to_string(kExpiry);
  const std::string good = signer.token("blog", "alice", kExpiry);
  // Ed25519 signatures are deterministic, so this is the very signature inside good. Its 64 bytes
  // make 86 characters without padding, which the cut and lengthened cases below count on.
  const std::string sigOf = crypto::EncodeBase64URL(signer.sign("blog|alice|" + exp));
  std::string flipped = good;
  // The last of the 86 characters carries only two bits of the signature, and a change there could
  // touch nothing but spare bits. The fifth from the end carries six, so swapping it surely alters
  // the bytes.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  testing::Signer other;

  const std::string bad[] = {
      "",
      "blog|alice|" + exp,                               // three fields
      "blog|alice|" + exp + "|x|" + sigOf,               // five fields
      signer.token("blog|x", "alice", kExpiry),          // a "|" in a field
      good + "|",
      flipped,                                           // signature altered
      "blog|mallory|" + exp + "|" + sigOf,               // signed for another user
      other.token("blog", "alice", kExpiry),             // another key
      good + "==",                                       // padding
      "blog|alice|" + exp + "|" + sigOf.substr(0, 85),   // 85 characters: no whole byte
      "blog|alice|" + exp + "|" + sigOf.substr(0, 84),   // 63 bytes
      "blog|alice|" + exp + "|" + sigOf + "AA",          // 65 bytes
      "blog|alice|" + exp + "|" + sigOf.substr(0, 10) + "+" + sigOf.substr(11),
      signer.token("blog", "alice", "soon"),             // signed, but not a number
      signer.token("blog", "alice", ""),
      signer.token("blog", "alice", " 1800000000"),
      signer.token("blog", "alice", "1800000000.5"),
      signer.token("blog", "alice", "9223372036854775808"),  // out of range
      signer.token("blog", "alice", 1'700'000'000),          // expired
  };
  for (const std::string& token : bad) {
    auto got = verifier.Verify(token, now);
    ASSERT_FALSE(got.ok()) << token;
    // The text is the same for a malformed, a forged and an expired token, so a caller cannot tell
    // them apart by it.
    EXPECT_EQ(got.error().message(), "invalid or expired app grant") << token;
  }
  // Line breaks inside the signature are skipped by the decoder.
  EXPECT_TRUE(verifier.Verify("blog|alice|" + exp + "|" + sigOf.substr(0, 40) + "\r\n" + sigOf.substr(40), now).ok());
}

TEST(NewVerifier, KeyErrors) {
  Result<Verifier> v = NewVerifier("abc=");
  ASSERT_FALSE(v.ok());
  // The offset counts from zero: a, b and c are read, and the padding sign at index 3 is refused.
  EXPECT_EQ(v.error().message(), "cannot decode the grant public key: illegal base64 data at input byte 3");

  // The length that counts is that of the decoded bytes, one short here and one over in the next
  // case.
  v = NewVerifier(crypto::EncodeBase64URL(std::string(31, 'k')));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "grant public key is 31 bytes, want 32");

  v = NewVerifier(crypto::EncodeBase64URL(std::string(33, 'k')));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "grant public key is 33 bytes, want 32");

  // Empty text decodes without error to no bytes, so it is the length check that refuses it.
  v = NewVerifier("");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "grant public key is 0 bytes, want 32");

  std::string raw;
  // The bytes run from 0 to 217 in steps of 7, all different, with a zero byte and values above
  // 127 among them, so a key that is cut, reordered or changed by sign would not compare equal.
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i * 7));
  v = NewVerifier(crypto::EncodeBase64URL(raw));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::string(v->key.begin(), v->key.end()), raw);
}

}  // namespace
}  // namespace kestro::grant
