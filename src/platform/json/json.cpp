/*
 * Reads JSON text by recursive descent and holds the primitives that write it. The typed decoders
 * peek at the kind of the next value, then call the reader for that kind, and each reader picks up
 * at the shared position pos_ where the last one stopped. The first syntax error sets a flag that
 * makes the peek and the member and element steps give up, so loops unwind without exceptions.
 * Type errors are kept apart and let reading go on; Finish, called last, picks which error is
 * reported. The writing functions keep no state and append to the caller's string.
 */
#include "platform/json/json.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/text.h"

namespace kestro::json {
namespace detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes both letter cases. For 'c' the sum is 'c' - 'a' + 10 = 12. The result -1 marks a character
// that is no hex digit, which callers must test before shifting it into a number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes one UTF-8 sequence at s[i]. Invalid sequences (bad lead byte,
// missing continuation, overlong form, surrogate, above U+10FFFF) give
// U+FFFD with length 1, so every bad byte stands for one replacement.
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s, size_t i) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise 0xC2 could be negative
  // and fall into the ASCII branch.
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  // Checks the bound before it reads, so at(k) may be used only once cont(k) has held.
  auto cont = [&](size_t k) {
    return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // Lead bytes 0xC0 and 0xC1 could only spell values below 0x80 in two bytes, an overlong form, so
  // the range starts at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      return {char32_t((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. The range check after it turns away overlong
      // forms and surrogates, which the bit patterns alone let through.
      char32_t r = (b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
        return {r, 3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = (b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) {
        return {r, 4};
      }
    }
  }
  // A genuine U+FFFD in the input comes back with length 3, so callers test for length 1 as well
  // to recognise a bad byte.
  return {0xFFFD, 1};
}

// Writes whatever number it gets, with no check for surrogates or for values above U+10FFFF.
// ScanString therefore settles surrogates before it calls this.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A byte as error texts show it: 'x', '\n', '\x01', '\'', '"'. A byte of
// 0x80 and above is shown as the code point of the same number.
std::string QuoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') {
    return "'\\''";
  }
  if (c == '"') {
    return "'\"'";
  }
  std::string s;
  AppendUTF8(s, c);
  std::string q = text::Quote(s);  // "..." with escapes
  // Swaps the double quotes around the escaped text for single ones. Both quote characters were
  // dealt with above because their escaping differs between the two styles.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Reads four hex digits at s[i]; -1 when they are not there.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) {
    return -1;
  }
  int32_t r = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) {
      return -1;
    }
    r = r << 4 | h;
  }
  return r;
}

// Bytes that a text can hold as they are on the fast paths.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// Only the first failure is kept, since later ones would merely follow from it. The position does
// not move, so callers must return at once or test the flag.
void Parser::SyntaxError(char c, std::string_view context) {
  if (syntax_failed_) {
    return;
  }
  syntax_failed_ = true;
  syntax_error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
}

void Parser::Truncated() {
  if (syntax_failed_) {
    return;
  }
  syntax_failed_ = true;
  if (mode_ == Mode::kWhole) {
    syntax_error_ = "unexpected end of JSON input";
  } else if (in_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    syntax_error_ = "EOF";  // no value at all
  } else {
    syntax_error_ = "unexpected EOF";
  }
}

// The input ends inside a token. Read whole, the input is judged as if a
// blank followed it, so the blank is the invalid character; read as the
// first value of a stream, it is simply cut short.
void Parser::TruncatedIn(std::string_view context) {
  // The input "-" read whole gives "invalid character ' ' in numeric literal"; read as a first
  // value it gives "unexpected EOF".
  if (mode_ == Mode::kWhole) {
    SyntaxError(' ', context);
  } else {
    Truncated();
  }
}

void Parser::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) {
    ++pos_;
  }
}

// Leaves pos_ on the first byte of the value without consuming it, so peeking twice is harmless;
// Mismatch relies on this when it hands over to SkipValue. After a syntax error the answer is
// kInvalid, which stops every decoder.
Kind Parser::PeekValue() {
  if (syntax_failed_) {
    return Kind::kInvalid;
  }
  SkipSpace();
  if (pos_ == in_.size()) {
    Truncated();
    return Kind::kInvalid;
  }
  char c = in_[pos_];
  switch (c) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      if (c == '-' || IsDigit(c)) {
        return Kind::kNumber;
      }
      SyntaxError(c, "looking for beginning of value");
      return Kind::kInvalid;
  }
}

// Reads the text at pos_ (on its opening quote). With `out`, the decoded
// text is appended to it.
bool Parser::ScanString(std::string* out) {
  ++pos_;  // opening quote
  const size_t n = in_.size();
  while (true) {
    size_t start = pos_;
    // Runs of plain bytes are appended in one piece; only a quote, a control character, a
    // backslash or a non-ASCII byte leaves this loop before the end of the input.
    while (pos_ < n && Plain(static_cast<unsigned char>(in_[pos_]))) {
      ++pos_;
    }
    if (out != nullptr && pos_ > start) {
      out->append(in_.data() + start, pos_ - start);
    }
    if (pos_ == n) {
      Truncated();
      return false;
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      SyntaxError(static_cast<char>(c), "in string literal");
      return false;
    }
    if (c >= 0x80) {
      auto [r, len] = DecodeUTF8(in_, pos_);
      if (out != nullptr) {
        // Each bad byte is replaced by the three bytes of U+FFFD and passed over singly, so the
        // decoded text is valid UTF-8 even when the input is not.
        if (r == 0xFFFD && len == 1) {
          out->append("\xEF\xBF\xBD");
        } else {
          out->append(in_.data() + pos_, len);
        }
      }
      pos_ += len;
      continue;
    }
    // A backslash escape.
    if (pos_ + 1 == n) {
      TruncatedIn("in string escape code");
      return false;
    }
    const char e = in_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        SyntaxError(e, "in string escape code");
        return false;
    }
    if (e != 'u') {
      if (out != nullptr) {
        *out += plain;
      }
      pos_ += 2;
      continue;
    }
    // \uXXXX, possibly the first half of a surrogate pair.
    for (size_t k = 0; k < 4; ++k) {
      // The digits are checked one by one so that the error can name the first bad character.
      // Afterwards Hex4 cannot return -1 here.
      if (pos_ + 2 + k == n) {
        TruncatedIn("in \\u hexadecimal character escape");
        return false;
      }
      if (HexValue(in_[pos_ + 2 + k]) < 0) {
        SyntaxError(in_[pos_ + 2 + k], "in \\u hexadecimal character escape");
        return false;
      }
    }
    char32_t r = static_cast<char32_t>(Hex4(in_, pos_ + 2));
    pos_ += 6;
    if (r >= 0xD800 && r < 0xE000) {
      // Only a high half directly followed by an escaped low half makes a
      // pair; anything else is one U+FFFD, and what follows is read on its
      // own.
      int32_t r2 = -1;
      if (r < 0xDC00 && pos_ + 1 < n && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        // A result of -1 is no error yet: the second escape is then left in place, and the next
        // round of the loop reports its bad digit or missing end.
        r2 = Hex4(in_, pos_ + 2);
      }
      if (r2 >= 0xDC00 && r2 < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
        pos_ += 6;
      } else {
        r = 0xFFFD;
      }
    }
    if (out != nullptr) {
      AppendUTF8(*out, r);
    }
  }
}

// Expects pos_ on the opening quote. `out` is replaced only after the whole text has been read, so
// a syntax error leaves its old content alone.
void Parser::ReadString(std::string& out) {
  // Fast path: a text without escapes or non-ASCII bytes is copied whole.
  size_t end = pos_ + 1;
  while (end < in_.size() && Plain(static_cast<unsigned char>(in_[end]))) {
    ++end;
  }
  if (end < in_.size() && in_[end] == '"') {
    out.assign(in_.data() + pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return;
  }
  // The fast path has not moved pos_, so ScanString starts again from the opening quote.
  std::string decoded;
  if (ScanString(&decoded)) {
    out = std::move(decoded);
  }
}

// Checks the syntax only and returns a view into the input, which must outlive it. The view is
// empty after a syntax error; conversion and range checks are left to ParseInt64 and ParseDouble.
std::string_view Parser::ReadNumber() {
  const size_t start = pos_;
  const size_t n = in_.size();
  auto digits = [&] {
    while (pos_ < n && IsDigit(in_[pos_])) {
      ++pos_;
    }
  };
  if (in_[pos_] == '-') {
    ++pos_;
    if (pos_ == n) {
      TruncatedIn("in numeric literal");
      return {};
    }
    if (!IsDigit(in_[pos_])) {
      SyntaxError(in_[pos_], "in numeric literal");
      return {};
    }
  }
  // A leading zero ends the integer part. For "012" the literal is "0", and the "1" is left for
  // whatever reads next, such as Finish with "after top-level value".
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ == n) {
      TruncatedIn("after decimal point in numeric literal");
      return {};
    }
    if (!IsDigit(in_[pos_])) {
      SyntaxError(in_[pos_], "after decimal point in numeric literal");
      return {};
    }
    digits();
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ == n) {
      TruncatedIn("in exponent of numeric literal");
      return {};
    }
    if (!IsDigit(in_[pos_])) {
      SyntaxError(in_[pos_], "in exponent of numeric literal");
      return {};
    }
    digits();
  }
  return in_.substr(start, pos_ - start);
}

bool Parser::ReadLiteral(std::string_view word) {
  // The first letter was seen by PeekValue.
  for (size_t k = 1; k < word.size(); ++k) {
    const bool end = pos_ + k == in_.size();
    // The end test comes first and keeps the index in bounds. For "nul" read whole, k reaches 3
    // and the error is "invalid character ' ' in literal null (expecting 'l')".
    if (end || in_[pos_ + k] != word[k]) {
      std::string context =
          "in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")";
      if (end) {
        TruncatedIn(context);
      } else {
        SyntaxError(in_[pos_ + k], context);
      }
      return false;
    }
  }
  // What follows the word is not examined here: in "truex" the "x" is left for the next step to
  // refuse.
  pos_ += word.size();
  return true;
}

// A broken literal also yields false, so only failed() tells it from a real false.
bool Parser::ReadBool() {
  if (in_[pos_] == 't') {
    return ReadLiteral("true");
  }
  ReadLiteral("false");
  return false;
}

void Parser::ReadNull() { ReadLiteral("null"); }

bool Parser::BeginObject() {
  // Objects and arrays share this counter, and the closing bracket lowers it again. With a limit
  // of 1000 the 1000th level is accepted and the 1001st refused, which also bounds the recursion
  // of SkipValue and the decoders.
  if (++depth_ > kMaxDepth) {
    SyntaxError('{', "exceeded max depth");
    return false;
  }
  ++pos_;
  return true;
}

// The caller sets `first` to true before the loop and must read or skip the value after each true
// result, because the next call expects "," or "}" there.
bool Parser::NextMember(bool& first, std::string_view& key) {
  if (syntax_failed_) {
    return false;
  }
  SkipSpace();
  if (pos_ == in_.size()) {
    Truncated();
    return false;
  }
  char c = in_[pos_];
  if (first) {
    first = false;
    if (c == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else {
    if (c == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (c != ',') {
      SyntaxError(c, "after object key:value pair");
      return false;
    }
    ++pos_;
    SkipSpace();
    if (pos_ == in_.size()) {
      Truncated();
      return false;
    }
    // After a comma only a key may follow, so {"a":1,} fails on the "}" with "looking for
    // beginning of object key string".
    c = in_[pos_];
  }
  if (c != '"') {
    SyntaxError(c, "looking for beginning of object key string");
    return false;
  }
  // Keys are usually plain: point into the input; otherwise decode into
  // the scratch buffer.
  size_t end = pos_ + 1;
  while (end < in_.size() && Plain(static_cast<unsigned char>(in_[end]))) {
    ++end;
  }
  if (end < in_.size() && in_[end] == '"') {
    key = in_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    // One buffer serves all nesting levels, so an escaped key inside the value overwrites this
    // one. The caller must finish comparing the key before it reads the value.
    key_scratch_.clear();
    if (!ScanString(&key_scratch_)) {
      return false;
    }
    key = key_scratch_;
  }
  SkipSpace();
  if (pos_ == in_.size()) {
    Truncated();
    return false;
  }
  if (in_[pos_] != ':') {
    SyntaxError(in_[pos_], "after object key");
    return false;
  }
  ++pos_;
  return true;
}

bool Parser::BeginArray() {
  if (++depth_ > kMaxDepth) {
    SyntaxError('[', "exceeded max depth");
    return false;
  }
  ++pos_;
  return true;
}

bool Parser::NextElement(bool& first) {
  if (syntax_failed_) {
    return false;
  }
  SkipSpace();
  if (pos_ == in_.size()) {
    Truncated();
    return false;
  }
  const char c = in_[pos_];
  // Tested before the comma, so an empty array closes here too. In [1,] the comma is consumed and
  // true returned; the element's PeekValue then refuses the "]".
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;  // the element's own reader judges what stands here
  }
  if (c != ',') {
    SyntaxError(c, "after array element");
    return false;
  }
  ++pos_;
  return true;
}

// Unknown keys and mismatched values pass through here, so they are held to the full syntax. The
// loops need no error test of their own, since NextElement and NextMember return false once a
// syntax error is recorded.
void Parser::SkipValue() {
  switch (PeekValue()) {
    case Kind::kString:
      ScanString(nullptr);
      return;
    case Kind::kNumber:
      ReadNumber();
      return;
    case Kind::kBool:
      ReadBool();
      return;
    case Kind::kNull:
      ReadNull();
      return;
    case Kind::kArray: {
      if (!BeginArray()) {
        return;
      }
      bool first = true;
      while (NextElement(first)) {
        SkipValue();
      }
      return;
    }
    case Kind::kObject: {
      if (!BeginObject()) {
        return;
      }
      bool first = true;
      std::string_view key;
      while (NextMember(first, key)) {
        SkipValue();
      }
      return;
    }
    case Kind::kInvalid:
      return;
  }
}

void Parser::TypeError(std::string_view value, std::string_view go_type) {
  if (!type_error_.empty()) {
    return;
  }
  type_error_ = "json: cannot unmarshal ";
  type_error_ += value;
  if (path_.empty()) {
    type_error_ += " into Go value of type ";
  } else {
    type_error_ += " into Go struct field ";
    // The record name is the innermost one while the path starts at the outermost: for field b of
    // record B, reached through field a, the text reads "B.a.b".
    type_error_ += record_;
    for (size_t i = 0; i < path_.size(); ++i) {
      type_error_ += '.';
      type_error_ += path_[i];
    }
    type_error_ += " of type ";
  }
  type_error_ += go_type;
}

void Parser::Mismatch(std::string_view go_type) {
  std::string_view kind;
  // Needs PeekValue to have placed pos_ on a valid first byte. The decoders handle null
  // themselves, so "-" and digits are what is left for the default case.
  switch (in_[pos_]) {
    case '{':
      kind = "object";
      break;
    case '[':
      kind = "array";
      break;
    case '"':
      kind = "string";
      break;
    case 't':
    case 'f':
      kind = "bool";
      break;
    default:
      kind = "number";
  }
  TypeError(kind, go_type);
  SkipValue();
}

void Parser::BadNumber(std::string_view literal, std::string_view go_type) {
  // ReadNumber has already consumed the literal, so unlike Mismatch this has nothing to skip.
  TypeError("number " + std::string(literal), go_type);
}

Error Parser::Finish() {
  // Trailing content is looked for even after a type error, because the syntax error it may raise
  // takes precedence.
  if (!syntax_failed_ && mode_ == Mode::kWhole) {
    SkipSpace();
    if (pos_ < in_.size()) {
      SyntaxError(in_[pos_], "after top-level value");
    }
  }
  if (syntax_failed_) {
    return Error(syntax_error_);
  }
  if (!type_error_.empty()) {
    return Error(type_error_);
  }
  return {};
}

// Walks the key by code point and the name by byte, which lines up only because names are ASCII. A
// key that is longer or shorter than the name does not match.
bool KeyMatches(std::string_view key, std::string_view name) {
  auto upper = [](char32_t c) -> char32_t { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  size_t i = 0;
  size_t j = 0;
  while (i < key.size()) {
    if (j == name.size()) {
      return false;
    }
    char32_t r;
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      r = b;
      ++i;
    } else {
      auto [cp, len] = DecodeUTF8(key, i);
      i += len;
      // The fold of a non-ASCII character: upper(lower(r)), which takes
      // U+017F to "S" and U+212A to "K".
      r = static_cast<char32_t>(u_toupper(u_tolower(static_cast<UChar32>(cp))));
    }
    if (upper(r) != upper(static_cast<unsigned char>(name[j]))) {
      return false;
    }
    ++j;
  }
  return j == name.size();
}

bool ParseInt64(std::string_view literal, int64_t& out) {
  const char* end = literal.data() + literal.size();
  auto res = std::from_chars(literal.data(), end, out);
  // from_chars stops at the first character it cannot use: for "1.5" it stores 1 and points at the
  // ".", so the end test refuses the literal. `out` may thus be changed on failure, and callers
  // must use it only after true. Overflow shows up in ec.
  return res.ec == std::errc() && res.ptr == end;
}

bool ParseDouble(std::string_view literal, double& out) {
  // The literal has JSON number syntax, which strtod reads in the C
  // locale; out of range means an infinite result (underflow gives 0).
  std::string s(literal);
  // strtod needs a terminating zero, which a view into the input does not have, hence the copy.
  // "1e400" becomes infinite and is refused, leaving `out` untouched.
  double d = std::strtod(s.c_str(), nullptr);
  if (std::isinf(d)) {
    return false;
  }
  out = d;
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Plain lets "<", ">" and "&" through because the reader takes them as they are; the writer
      // must stop at them to escape them.
      if (!Plain(c) || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i == n) {
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:  // other control characters, < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeUTF8(s, i);
    // Length 1 marks an invalid byte, which is written as an escape; a real U+FFFD has length 3
    // and is copied unchanged below.
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators end lines in some script parsers.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no test. It writes no terminating zero; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendDouble(std::string& out, double v) { out += text::FormatFloatJSON(v); }

}  // namespace detail

Error CheckLimit(std::string_view in, size_t limit) {
  // Input of exactly `limit` bytes is accepted. Only the size is looked at, so the cost does not
  // grow with the input.
  if (in.size() > limit) {
    return Error("json: input of " + std::to_string(in.size()) + " bytes exceeds the limit of " +
                 std::to_string(limit) + " bytes");
  }
  return {};
}

}  // namespace kestro::json
