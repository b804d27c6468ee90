// An HTTP header: fields in arrival order, names in canonical form
// ("x-real-ip" is stored as "X-Real-Ip"), looked up without regard to case.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::http {

// The canonical form of a header name: the first letter and every letter
// after "-" upper case, the rest lower case. A name holding a blank or a
// character that is not a token character is returned unchanged.
std::string CanonicalKey(std::string_view name);
// Puts the n bytes at p in canonical form in place, in one pass. Gives false
// (the bytes then partly changed) when one is not a token character.
bool CanonicalizeToken(char* p, size_t n);
// Lower-cases the n bytes at p in place (the form HTTP/2 sends), in one
// pass. Gives false (the bytes then partly changed) when one is not a token
// character.
bool LowerToken(char* p, size_t n);
namespace detail {
bool EqualFoldBytes(const char* a, const char* b, size_t n);
}  // namespace detail
// ASCII case-insensitive equality; different lengths are told apart inline.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::EqualFoldBytes(a.data(), b.data(), a.size());
}

// Token characters of header names and methods (RFC 7230 tchar).
namespace detail {
extern const std::array<bool, 256> kTokenChars;
}
inline bool IsTokenChar(unsigned char c) { return detail::kTokenChars[c]; }

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value, or empty.
  std::string_view Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  std::vector<std::string_view> Values(std::string_view name) const;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with one, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Del of every name in the list, in one pass over the fields.
  void Del(std::span<const std::string_view> names);
  // Set for a name already in canonical form (a literal of the caller's):
  // the name is stored as it is given.
  void SetCanonical(std::string_view name, std::string_view value);
  // Adds a field whose name is already canonical (a literal of the
  // caller's), without looking for others of the name; room for a typical
  // header is reserved on the first.
  void Append(std::string name, std::string_view value);
  // Adds a field whose name is already canonical (parsers use it).
  void AddCanonical(std::string&& name, std::string&& value) {
    Field& f = fields_.emplace_back();
    f.name = std::move(name);
    f.value = std::move(value);
  }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::vector<Field>& fields() { return fields_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  // Replaces every value of the name with one; false when it has none.
  bool Replace(std::string_view name, std::string_view value);
  // An empty field at the end, for the above and Add to fill in place.
  Field& NewField();

  std::vector<Field> fields_;
};

}  // namespace kestro::http
