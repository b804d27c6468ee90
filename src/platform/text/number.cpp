// Signed integers, floating-point parsing and the JSON number form.
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text/text.h"

namespace kestro::text {

namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexLetter(char c) { return Lower(c) >= 'a' && Lower(c) <= 'f'; }

// Case-insensitive length of the common prefix of s and word.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) {
    ++n;
  }
  return n;
}

// "inf", "infinity" (with an optional sign) and "nan", any case, as the
// whole text.
std::optional<double> Special(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest = s.substr(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
  }
  const size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  if ((n == 3 || n == 8) && n == rest.size()) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Checks the whole text against the number grammar: sign, decimal or "0x"
// hexadecimal digits with an optional point, underscores between digits, an
// exponent ("e" for decimal, mandatory "p" for hexadecimal).
bool WellFormedFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool sawdot = false;
  bool sawdigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) {
        break;
      }
      sawdot = true;
      continue;
    }
    if (IsDigit(c) || (hex && IsHexLetter(c))) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) {
    return false;
  }
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) {
      return false;
    }
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      underscores = underscores || s[i] == '_';
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) {
    return false;
  }
  return !underscores || UnderscoreOK(s);
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

Error FloatError(std::string_view s, std::string_view why) {
  return Error("strconv.ParseFloat: parsing " + Quote(s) + ": " + std::string(why));
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  // Magnitude limit: 2^63 for negative numbers, 2^63-1 otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) {
      return std::nullopt;
    }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  if (neg) {
    return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(v);
}

Result<double> ParseFloat(std::string_view s) {
  if (auto special = Special(s)) {
    return *special;
  }
  if (!WellFormedFloat(s)) {
    return FloatError(s, "invalid syntax");
  }
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') {
      clean.push_back(c);
    }
  }
  errno = 0;
  char* end = nullptr;
  const double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) {
    return FloatError(s, "invalid syntax");
  }
  // Overflow fails; underflow quietly gives zero or a subnormal value.
  if (errno == ERANGE && std::isinf(v)) {
    return FloatError(s, "value out of range");
  }
  return v;
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; a number that cannot be measured is 0.
    return "0";
  }
  char buf[64];
  const double abs = std::fabs(v);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exponent) {
    // A two-digit negative exponent loses its leading zero: "1e-07" is "1e-7".
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return out;
}

}  // namespace kestro::text
