// UTF-8 decoding and encoding, the printable test, quoting and lower-casing.
// Decoding is strict: surrogates, overlong forms and code points above
// U+10FFFF are invalid and decode as U+FFFD with length 1, so that a bad
// byte never swallows the bytes after it.
#include <unicode/uchar.h>

#include "platform/text/text.h"

namespace kestro::text {

namespace {

// Converts between UTF-8 bytes and code points, and builds quoting and lower-casing on top of
// that. DecodeRune reads one code point and reports how many bytes it used; Quote and
// ToLowerUnicode step through their input by that width and write code points back through
// AppendRune. IsPrint, which takes its categories from ICU for non-ASCII text, decides what Quote
// leaves unescaped. Nothing is remembered between calls, so a caller keeps its own position in the
// text.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Writes exactly `digits` hex digits, highest first and zero-padded; higher bits are dropped. For
// 0x7F and 2 digits, shift 4 gives "7" and shift 0 gives "f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) {
    // Width 0 marks the end of the text. A loop that advances by the width would stand still on
    // it, so callers test i against the size first.
    return {kRuneError, 0};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // The accepted range of the second byte depends on the first one; this
  // rules out overlong forms, surrogates and values above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !IsContinuation(p[1])) {
      return {kRuneError, 1};
    }
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) {
      // After E0, a second byte below A0 would encode a value under 0x800, which belongs in two
      // bytes.
      lo = 0xA0;
    } else if (b0 == 0xED) {
      // ED 9F BF is U+D7FF, the last value before the surrogates; ED A0 would begin U+D800.
      hi = 0x9F;
    }
    // Each length test comes before the byte it guards, so a sequence cut off by the end of the
    // text is not read past it.
    if (n < 2 || !IsContinuation(p[1], lo, hi) || n < 3 || !IsContinuation(p[2])) {
      return {kRuneError, 1};
    }
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      // F4 8F BF BF is exactly U+10FFFF, so a second byte of 90 would already be too high.
      hi = 0x8F;
    }
    if (n < 4 || !IsContinuation(p[1], lo, hi) || !IsContinuation(p[2]) || !IsContinuation(p[3])) {
      return {kRuneError, 1};
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

// Surrogates and values that are too large are written as U+FFFD, so what is appended is valid
// UTF-8. Continuation bytes carry six bits each: U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r > kMaxRune) {
    return false;
  }
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    // Both tests are needed: a U+FFFD really present in the text decodes to the same value but
    // with width 3, and is kept as a character.
    if (width == 1 && r == kRuneError) {
      // A byte that does not start valid UTF-8.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += width;
    // Tested before IsPrint, which accepts both characters and would let them through without a
    // backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
        break;
    }
  }
  out.push_back('"');
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    i += width;
    // The mapping is one code point to one, but the byte length may change: U+0130 takes two bytes
    // and becomes the one-byte "i".
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace kestro::text
