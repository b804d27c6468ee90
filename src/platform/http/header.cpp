#include "platform/http/header.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestro::http {

namespace detail {
namespace {
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}
}  // namespace
constinit const std::array<bool, 256> kTokenChars = MakeTokenTable();
}  // namespace detail

namespace {
// Canonical case of each header-name byte: kCanon[1] after the start or a
// "-" (upper case), kCanon[0] elsewhere (lower case); 0 for a byte that is
// not a token character.
constexpr std::array<std::array<unsigned char, 256>, 2> MakeCanon() {
  std::array<std::array<unsigned char, 256>, 2> t{};
  constexpr std::array<bool, 256> token = detail::MakeTokenTable();
  for (int c = 0; c < 256; ++c) {
    if (!token[c]) continue;
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    t[0][c] = static_cast<unsigned char>(upper ? c + 32 : c);
    t[1][c] = static_cast<unsigned char>(lower ? c - 32 : c);
  }
  return t;
}
constinit const std::array<std::array<unsigned char, 256>, 2> kCanon = MakeCanon();

constexpr size_t kTypicalFields = 12;

constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Eight bytes at once with 'A' to 'Z' made lower case; every other byte,
// those of 0x80 and above included, is left as it is.
inline uint64_t Lower8(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  uint64_t low7 = v & (0x7f * kOnes);
  uint64_t above_z = low7 + 0x25 * kOnes;  // top bit set where the byte > 'Z'
  uint64_t from_a = low7 + 0x3f * kOnes;   // top bit set where the byte >= 'A'
  uint64_t upper = (from_a ^ above_z) & ~v & (0x80 * kOnes);
  return v | (upper >> 2);
}

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

namespace detail {
bool EqualFoldBytes(const char* a, const char* b, size_t n) {
  auto same = [](uint64_t x, uint64_t y) { return x == y || Lower8(x) == Lower8(y); };
  if (n >= 8) {
    // Whole words, the last one overlapping its predecessor rather than a
    // byte loop for the rest.
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same(Load8(a + i), Load8(b + i))) return false;
    }
    return same(Load8(a + n - 8), Load8(b + n - 8));
  }
  if (n >= 4) {
    // Two overlapping halves in one word.
    return same(Load4(a) | uint64_t{Load4(a + n - 4)} << 32, Load4(b) | uint64_t{Load4(b + n - 4)} << 32);
  }
  for (size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}
}  // namespace detail

bool CanonicalizeToken(char* p, size_t n) {
  size_t upper = 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    unsigned char m = kCanon[upper][c];
    if (m == 0) return false;
    p[i] = static_cast<char>(m);
    upper = c == '-';
  }
  return true;
}

bool LowerToken(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char m = kCanon[0][static_cast<unsigned char>(p[i])];
    if (m == 0) return false;
    p[i] = static_cast<char>(m);
  }
  return true;
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  if (!CanonicalizeToken(out.data(), out.size())) return std::string(name);
  return out;
}

const std::string* Header::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

Header::Field& Header::NewField() {
  // Headers are built a field at a time (a handler's answer, the
  // forwarding fields): room for a typical header at once instead of
  // growing through 1, 2, 4 and 8 fields. The field is built in place:
  // moving a temporary one would copy short strings.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  return fields_.emplace_back();
}

void Header::Append(std::string name, std::string_view value) {
  Field& f = NewField();
  f.name = std::move(name);
  f.value.assign(value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Append(CanonicalKey(name), value), with the name put in canonical form
  // where it is kept.
  Field& f = NewField();
  f.name.assign(name);
  if (!CanonicalizeToken(f.name.data(), f.name.size())) f.name.assign(name);  // not a token: as it came
  f.value.assign(value);
}

bool Header::Replace(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) return false;
  it->value.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
  return true;
}

void Header::Set(std::string_view name, std::string_view value) {
  if (!Replace(name, value)) Add(name, value);
}

void Header::SetCanonical(std::string_view name, std::string_view value) {
  if (!Replace(name, value)) Append(std::string(name), value);
}

void Header::Del(std::string_view name) { Del(std::span<const std::string_view>(&name, 1)); }

void Header::Del(std::span<const std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    for (std::string_view n : names) {
      if (EqualFold(f.name, n)) return true;
    }
    return false;
  });
}

}  // namespace kestro::http
