#include "platform/http/header.h"

#include <algorithm>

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

constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!IsTokenChar(u)) return std::string(name);
    if (upper) {
      if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 32);
    } else if (u >= 'A' && u <= 'Z') {
      c = static_cast<char>(u + 32);
    }
    upper = c == '-';
  }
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

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalKey(name), std::string(value)});
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->value.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

}  // namespace kestro::http
