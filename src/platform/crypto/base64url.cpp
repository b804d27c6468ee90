#include "platform/crypto/base64url.h"

#include <array>
#include <cstdint>

namespace kestro::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}

constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error corruptInput(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// Decodes group by group of four characters. Line breaks are skipped inside a
// group; an input that ends inside a group decodes the bytes that the group's
// characters carry (two characters give one byte, three give two), except a
// group of one character, which carries no whole byte and is refused. The
// error positions count every input byte, line breaks included.
Result<std::string> DecodeBase64URL(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < in.size()) {
    uint8_t group[4] = {0, 0, 0, 0};
    int len = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == in.size()) {
        if (j == 0) return out;
        if (j == 1) return corruptInput(si - 1);
        len = j;
        break;
      }
      unsigned char c = static_cast<unsigned char>(in[si]);
      ++si;
      uint8_t v = kDecodeMap[c];
      if (v != kInvalid) {
        group[j] = v;
        continue;
      }
      if (c == '\n' || c == '\r') {
        --j;
        continue;
      }
      return corruptInput(si - 1);
    }
    uint32_t val = uint32_t(group[0]) << 18 | uint32_t(group[1]) << 12 | uint32_t(group[2]) << 6 |
                   uint32_t(group[3]);
    out.push_back(static_cast<char>(val >> 16));
    if (len >= 3) out.push_back(static_cast<char>(val >> 8 & 0xff));
    if (len == 4) out.push_back(static_cast<char>(val & 0xff));
  }
  return out;
}

std::string EncodeBase64URL(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 5) / 6);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint32_t(uint8_t(data[i + 2]));
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(data[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
  out.push_back(kAlphabet[v >> 18 & 63]);
  out.push_back(kAlphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(kAlphabet[v >> 6 & 63]);
  return out;
}

}  // namespace kestro::crypto
