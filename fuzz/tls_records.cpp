// TLS 1.3 records as a server receives them once the handshake is done:
// each record of the input is sealed under a fixed key, has a byte changed
// when the input says so, and is opened and classified as the stream does.
//
// Input: records, each a header of 4 bytes (the inner content type, a byte
// to change counted from the end (0: none), the plaintext's length, big
// endian, at most 16,384) and the plaintext. A content type of 0 seals the
// plaintext as it stands, so that its end is read as the type and padding.
//
// Properties: no crash, no undefined behaviour; every sealed record's
// header is taken with its length, and the input's bytes read as a header
// are refused or give a body that fits; an unchanged record opens, to its
// type and plaintext (to no type when it is padding alone); a changed one
// does not open, and nothing after it is opened; long runs of records that
// carry nothing end the input.
#include <linux/tls.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "platform/tls/record_sealer.h"

using namespace kestro;
using namespace kestro::tls;

KESTRO_FUZZ_TARGET(tls_records) {
  // The same key both ways (the sealer takes it as OpenSSL hands it over).
  tls12_crypto_info_aes_gcm_128 info{};
  info.info.version = TLS_1_3_VERSION;
  info.info.cipher_type = TLS_CIPHER_AES_GCM_128;
  for (size_t i = 0; i < sizeof info.key; ++i) info.key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (size_t i = 0; i < sizeof info.salt; ++i) info.salt[i] = static_cast<unsigned char>(i + 40);
  for (size_t i = 0; i < sizeof info.iv; ++i) info.iv[i] = static_cast<unsigned char>(i + 90);
  RecordSealer sealer;
  FUZZ_CHECK(sealer.Start(&info));
  RecordOpener opener;
  TrafficKeys* k = opener.keys();
  std::memset(k->secret, 3, 32);
  k->secret_len = 32;
  std::memcpy(k->key, info.key, sizeof info.key);
  k->key_len = sizeof info.key;
  std::memcpy(k->iv, info.salt, sizeof info.salt);
  std::memcpy(k->iv + sizeof info.salt, info.iv, sizeof info.iv);
  k->iv_len = 12;
  FUZZ_CHECK(opener.Start(Aead::kAes128Gcm, EVP_sha256()));

  QuietRecords quiet;
  std::vector<unsigned char> rec(5 + RecordOpener::kMaxBody);
  size_t at = 0;
  while (size - at >= 4) {
    if (size - at >= 5) {
      // The input's own bytes as a header: refused, or a body that fits.
      size_t body = 0;
      if (CheckRecordHeader(std::span<const unsigned char, 5>(data + at, 5), body) == 0) {
        FUZZ_CHECK(body <= RecordOpener::kMaxBody && data[at] == RecordSealer::kApplicationData);
      }
    }
    const uint8_t type = data[at];
    const uint8_t change = data[at + 1];
    size_t len = size_t{data[at + 2]} << 8 | data[at + 3];
    at += 4;
    len = std::min({len, size - at, RecordSealer::kMaxPlain - 1});
    std::span<const unsigned char> plain(data + at, len);
    at += len;
    if (type == 0) {
      // Sealed as it stands: the sealer's own type byte goes after it, so
      // the plaintext is given without its last byte, which takes the
      // type's place.
      if (plain.empty()) continue;
      FUZZ_CHECK(sealer.Seal(plain.back(), plain.first(plain.size() - 1), rec.data()));
    } else {
      FUZZ_CHECK(sealer.Seal(type, plain, rec.data()));
    }
    const size_t body = plain.size() + RecordSealer::kOverhead - 5 - (type == 0 ? 1 : 0);
    size_t said = 0;
    FUZZ_CHECK(CheckRecordHeader(std::span<const unsigned char, 5>(rec.data(), 5), said) == 0 && said == body);
    if (change != 0) rec[5 + body - 1 - (change - 1) % body] ^= 0x5a;
    uint8_t got_type = 0;
    size_t got = 0;
    const bool opened = opener.Open(rec.data(), body, got_type, got);
    if (change != 0) {
      FUZZ_CHECK(!opened);
      return 0;  // the connection would end here
    }
    FUZZ_CHECK(opened);
    if (type != 0) {
      FUZZ_CHECK(got_type == type);
      FUZZ_CHECK(got == plain.size() && std::memcmp(rec.data() + 5, plain.data(), got) == 0);
    } else if (got_type == 0) {
      FUZZ_CHECK(got == 0);  // nothing but padding: no type
    }
    InnerRecord inner = ClassifyRecord(got_type, std::span(rec.data() + 5, got));
    if (inner.kind == InnerRecord::kFail || inner.kind == InnerRecord::kEnd) return 0;
    if (quiet.Count(inner, got) != 0) return 0;
    if (inner.kind == InnerRecord::kKeyUpdate) {
      // The sealer keeps its key: the records after it no longer open.
      FUZZ_CHECK(opener.Update());
      return 0;
    }
  }
  return 0;
}
