// Percent-escaping of URL paths and query strings.
#include <algorithm>
#include <array>

#include "platform/text/text.h"

namespace kestro::text {

namespace {

// Turns URL paths and query strings into escaped text and back, one byte at a time. Escape and
// Unescape do the work for both kinds of text, and the mode passed to them decides which bytes are
// reserved and whether "+" stands for a blank. Query parsing splits the raw text before it
// unescapes the pieces, so an escaped delimiter stays data. The remaining checks scan text without
// changing it and share the same escaping rules or escape test. No state is kept between calls.
enum class Mode { Path, QueryComponent };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a digit that IsHex accepts: any other byte falls through to the last line and gives a
// meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

// A "%" not followed by two hexadecimal digits.
bool BadEscapeAt(std::string_view s, size_t i) {
  // The length test must come first, as it guards both reads: for "%4" at i = 0, 2 >= 2 already
  // answers true.
  return i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]);
}

constexpr bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path is handled as a whole, so only "?" would change its meaning;
      // a query component escapes every reserved character.
      return mode == Mode::Path ? c == '?' : true;
    default:
      // Takes in "%", the blank, control bytes and every byte from 0x80 up, so UTF-8 text is
      // escaped byte by byte.
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      // High half first: "|" is 0x7C, giving 7 and 12, written "%7C".
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // Checks every escape before decoding, so the second loop can read two bytes past a "%" without
  // a bounds test.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (BadEscapeAt(s, i)) {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      i += 2;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%2F" gives 2 << 4 | 15 = 47, a "/". Output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view escaped) { return Unescape(escaped, Mode::Path); }

QueryParse ParseQuery(std::string_view raw) {
  QueryParse parsed;
  while (!raw.empty()) {
    std::string_view pair;
    const size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      pair = raw;
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Tested on the raw pair, so an escaped "%3B" is accepted.
    if (pair.find(';') != std::string_view::npos) {
      parsed.had_error = true;
      continue;
    }
    if (pair.empty()) {
      continue;
    }
    std::string_view key = pair;
    std::string_view value;
    // Only the first "=" splits: "a=b=c" has the value "b=c", and "a" parses like "a=".
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, Mode::QueryComponent);
    if (!k) {
      parsed.had_error = true;
      continue;
    }
    auto v = Unescape(value, Mode::QueryComponent);
    if (!v) {
      parsed.had_error = true;
      continue;
    }
    parsed.values.emplace_back(std::move(*k), std::move(*v));
  }
  return parsed;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Holds from the second pair on, even after an empty key, since each pair writes its "=".
    if (!out.empty()) {
      out.push_back('&');
    }
    out += Escape(k, Mode::QueryComponent);
    out.push_back('=');
    out += Escape(v, Mode::QueryComponent);
  }
  return out;
}

bool QueryNeedsRewrite(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == ';') {
      return true;
    }
    if (raw[i] == '%') {
      if (BadEscapeAt(raw, i)) {
        return true;
      }
      i += 2;
    }
  }
  return false;
}

bool IsPlainPath(std::string_view path) {
  // "%" is among the bytes a path escapes.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = !ShouldEscape(static_cast<unsigned char>(c), Mode::Path);
    return t;
  }();
  for (char c : path) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool ValidEncodedPath(std::string_view raw) {
  for (char ch : raw) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@':
      case '[': case ']':  // not in the grammar, but left alone by browsers
      case '%':            // an escape, checked when it is unescaped
        break;
      default:
        // "/" and unreserved bytes pass here; "?" fails.
        if (ShouldEscape(static_cast<unsigned char>(ch), Mode::Path)) return false;
    }
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  // The asterisk request target (as in "OPTIONS *") would otherwise become "%2A".
  if (path == "*") {
    return "*";
  }
  return Escape(path, Mode::Path);
}

}  // namespace kestro::text
