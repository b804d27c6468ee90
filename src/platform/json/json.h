// The JSON reader and writer with the system's one set of rules, shared by
// every record that crosses the wire or lands on disk (routing table,
// status, heartbeat, certificate request and answer).
//
// A record declares its fields once, in a specialisation of Record<T>:
//
//   template <> struct json::Record<Table> {
//     static constexpr bool kDefined = true;
//     static constexpr std::string_view kName = "Table";        // in errors
//     static constexpr std::string_view kGoType = "api.Table";  // in errors
//     template <class V, class T> static void Fields(V&& v, T& t) {
//       v("grant_public_key", t.GrantPublicKey, json::kOmitEmpty);
//       v("seq", t.Seq);
//       ...
//     }
//   };
//
// and both directions walk that declaration.
//
// Reading (the rules peers of this system rely on):
//  - keys match field names without regard to letter case: ASCII letters
//    are folded, other characters are folded by upper(lower(r)), so "SEQ",
//    "Seq" and "\u017feq" all match "seq"; unknown keys are skipped (they
//    must still be valid JSON); a later duplicate wins, decoding into the
//    value already there (objects merge, list elements are reused);
//  - a missing key leaves the field as it was; null leaves a text, number,
//    boolean or object unchanged and makes a list or optional absent;
//  - invalid UTF-8 and escaped lone surrogates in texts become U+FFFD;
//  - a value of the wrong type is an error ("json: cannot unmarshal string
//    into Go struct field Table.seq of type int64"); integer fields refuse
//    fractions, exponents and values out of range ("number 1.5");
//  - syntax errors read "invalid character 'x' looking for beginning of
//    value", "unexpected end of JSON input" and so on; a syntax error
//    anywhere in the input wins over a type error;
//  - nesting deeper than kMaxDepth is a syntax error, and input longer than
//    the caller's limit (kDefaultLimit unless given) is refused unread.
//
// Writing: fields in declaration order; fields marked kOmitEmpty are left
// out when they hold an empty text, false, 0, an empty list or nothing; an
// absent optional that is not omitted is written as null; no blanks; texts
// escaped with "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026,
// \u2028, \u2029, control characters as \n \r \t \b \f or \u00XX, and
// invalid UTF-8 as \ufffd; doubles in their shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace kestro::json {

// Deepest nesting of objects and arrays accepted.
inline constexpr int kMaxDepth = 1000;
// Largest input accepted when the caller gives no limit: 64 MiB, room for a
// routing table of several hundred thousand routes.
inline constexpr size_t kDefaultLimit = size_t{64} << 20;

enum class Omit { kNever, kEmpty };
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

// How much of the input a decode takes:
//  kWhole: exactly one value with only white space around it; a truncated
//    value is "unexpected end of JSON input".
//  kFirstValue: the first value; whatever follows it is not looked at. Input
//    with no value is "EOF", a truncated value "unexpected EOF". This is how
//    a request or response body is read.
enum class Mode { kWhole, kFirstValue };

// Specialised for each record type (see above).
template <class T>
struct Record {
  static constexpr bool kDefined = false;
};

template <class T>
concept IsRecord = Record<T>::kDefined;

namespace detail {

enum class Kind { kInvalid, kString, kNumber, kBool, kNull, kArray, kObject };

// A recursive-descent reader over one buffer. It stops at the first syntax
// error; a type error is remembered (the first one only) while reading
// goes on, so that a later syntax error can still take precedence.
class Parser {
 public:
  Parser(std::string_view in, Mode mode) : in_(in), mode_(mode) {}

  bool failed() const { return syntax_failed_; }

  // Skips white space and tells the kind of the value that starts there,
  // or kInvalid after recording a syntax error.
  Kind PeekValue();

  // Each reader expects the value announced by PeekValue.
  void ReadString(std::string& out);
  std::string_view ReadNumber();
  bool ReadBool();
  void ReadNull();
  void SkipValue();

  // Objects: BeginObject consumes "{"; NextMember gives the next key (valid
  // until the next call on the parser) with the ":" consumed, or false at
  // the closing "}" or on a syntax error.
  bool BeginObject();
  bool NextMember(bool& first, std::string_view& key);
  // Arrays: BeginArray consumes "["; NextElement is true when an element
  // follows, false at the closing "]" or on a syntax error.
  bool BeginArray();
  bool NextElement(bool& first);

  // A value of the wrong kind for `go_type`: records the type error and
  // skips the value.
  void Mismatch(std::string_view go_type);
  // A number that does not fit: "number <literal>".
  void BadNumber(std::string_view literal, std::string_view go_type);

  // Where a type error is reported: the innermost record and the path of
  // keys from the outermost record.
  struct Context {
    std::string_view record;
    size_t depth;
  };
  Context EnterField(std::string_view record, std::string_view key) {
    Context saved{record_, path_.size()};
    record_ = record;
    path_.push_back(key);
    return saved;
  }
  void LeaveField(const Context& saved) {
    record_ = saved.record;
    path_.resize(saved.depth);
  }

  // The outcome after the top-level value: the syntax error, else (for
  // kWhole) trailing content, else the first type error.
  Error Finish();

 private:
  void SyntaxError(char c, std::string_view context);
  void Truncated();
  void TruncatedIn(std::string_view context);
  void SkipSpace();
  bool ScanString(std::string* out);
  bool ReadLiteral(std::string_view word);
  void TypeError(std::string_view value, std::string_view go_type);

  std::string_view in_;
  size_t pos_ = 0;
  Mode mode_;
  int depth_ = 0;
  bool syntax_failed_ = false;
  std::string syntax_error_;
  std::string type_error_;
  std::string_view record_;
  std::vector<std::string_view> path_;
  std::string key_scratch_;
};

// True when `key` (valid UTF-8) matches `name` (ASCII) without regard to
// letter case, as described above.
bool KeyMatches(std::string_view key, std::string_view name);

// Parses an integer literal: no fraction, no exponent, within int64.
bool ParseInt64(std::string_view literal, int64_t& out);
// Parses a number literal as a double; false when out of range.
bool ParseDouble(std::string_view literal, double& out);

// The writer's primitives.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
void AppendDouble(std::string& out, double v);

// The type names used in type errors.
template <class T>
struct GoType;
template <>
struct GoType<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct GoType<bool> {
  static std::string Name() { return "bool"; }
};
template <>
struct GoType<int64_t> {
  static std::string Name() { return "int64"; }
};
template <>
struct GoType<double> {
  static std::string Name() { return "float64"; }
};
template <class E>
struct GoType<std::vector<E>> {
  static std::string Name() { return "[]" + GoType<E>::Name(); }
};
template <class E>
struct GoType<std::optional<E>> {
  static std::string Name() { return GoType<E>::Name(); }
};
template <IsRecord T>
struct GoType<T> {
  static std::string Name() { return std::string(Record<T>::kGoType); }
};

inline std::string TypeName(std::string_view override_name, std::string fallback) {
  return override_name.empty() ? std::move(fallback) : std::string(override_name);
}

// ---- reading ----

template <IsRecord T>
void Decode(Parser& p, T& obj, std::string_view go);

inline void Decode(Parser& p, std::string& s, std::string_view go) {
  switch (p.PeekValue()) {
    case Kind::kString:
      p.ReadString(s);
      return;
    case Kind::kNull:
      p.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      p.Mismatch(TypeName(go, "string"));
  }
}

inline void Decode(Parser& p, bool& b, std::string_view go) {
  switch (p.PeekValue()) {
    case Kind::kBool:
      b = p.ReadBool();
      return;
    case Kind::kNull:
      p.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      p.Mismatch(TypeName(go, "bool"));
  }
}

inline void Decode(Parser& p, int64_t& v, std::string_view go) {
  switch (p.PeekValue()) {
    case Kind::kNumber: {
      std::string_view lit = p.ReadNumber();
      if (p.failed()) {
        return;
      }
      int64_t n;
      if (ParseInt64(lit, n)) {
        v = n;
      } else {
        p.BadNumber(lit, TypeName(go, "int64"));
      }
      return;
    }
    case Kind::kNull:
      p.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      p.Mismatch(TypeName(go, "int64"));
  }
}

inline void Decode(Parser& p, double& v, std::string_view go) {
  switch (p.PeekValue()) {
    case Kind::kNumber: {
      std::string_view lit = p.ReadNumber();
      if (p.failed()) {
        return;
      }
      double d;
      if (ParseDouble(lit, d)) {
        v = d;
      } else {
        p.BadNumber(lit, TypeName(go, "float64"));
      }
      return;
    }
    case Kind::kNull:
      p.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      p.Mismatch(TypeName(go, "float64"));
  }
}

// Elements already in the list are decoded into (a repeated key reuses
// them); the list ends up as long as the array.
template <class E>
void Decode(Parser& p, std::vector<E>& v, std::string_view go) {
  switch (p.PeekValue()) {
    case Kind::kArray: {
      if (!p.BeginArray()) {
        return;
      }
      size_t i = 0;
      bool first = true;
      while (p.NextElement(first)) {
        if (i == v.size()) {
          v.emplace_back();
        }
        Decode(p, v[i], {});
        if (p.failed()) {
          return;
        }
        ++i;
      }
      if (!p.failed()) {
        v.resize(i);
      }
      return;
    }
    case Kind::kNull:
      p.ReadNull();
      v.clear();
      return;
    case Kind::kInvalid:
      return;
    default:
      p.Mismatch(TypeName(go, GoType<std::vector<E>>::Name()));
  }
}

// An optional behaves as a reference: null makes it absent, any other
// value makes it present and is decoded into it.
template <class E>
void Decode(Parser& p, std::optional<E>& o, std::string_view go) {
  Kind k = p.PeekValue();
  if (k == Kind::kInvalid) {
    return;
  }
  if (k == Kind::kNull) {
    p.ReadNull();
    o.reset();
    return;
  }
  if (!o) {
    o.emplace();
  }
  Decode(p, *o, go);
}

template <IsRecord T>
void Decode(Parser& p, T& obj, std::string_view go) {
  switch (p.PeekValue()) {
    case Kind::kObject:
      break;
    case Kind::kNull:
      p.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      p.Mismatch(TypeName(go, GoType<T>::Name()));
      return;
  }
  if (!p.BeginObject()) {
    return;
  }
  bool first = true;
  std::string_view key;
  while (p.NextMember(first, key)) {
    bool matched = false;
    auto field = [&](std::string_view name, auto& member, Omit = Omit::kNever,
                     std::string_view go_type = {}) {
      if (matched || !KeyMatches(key, name)) {
        return;
      }
      matched = true;
      auto saved = p.EnterField(Record<T>::kName, name);
      Decode(p, member, go_type);
      p.LeaveField(saved);
    };
    Record<T>::Fields(field, obj);
    if (!matched) {
      p.SkipValue();
    }
    if (p.failed()) {
      return;
    }
  }
}

// ---- writing ----

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsRecord<T>) {
    return false;  // a record is never empty, as in the encoders we follow
  } else {
    return v.empty();  // vectors; optionals are handled below
  }
}
template <class E>
bool IsEmpty(const std::optional<E>& v) {
  if constexpr (IsRecord<E>) {
    return !v.has_value();
  } else {
    return !v.has_value() || IsEmpty(*v);
  }
}

template <IsRecord T>
void Encode(std::string& out, const T& obj);

inline void Encode(std::string& out, const std::string& s) { AppendString(out, s); }
inline void Encode(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void Encode(std::string& out, int64_t v) { AppendInt(out, v); }
inline void Encode(std::string& out, double v) { AppendDouble(out, v); }

template <class E>
void Encode(std::string& out, const std::vector<E>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    Encode(out, v[i]);
  }
  out += ']';
}

template <class E>
void Encode(std::string& out, const std::optional<E>& v) {
  if (!v) {
    out += "null";
  } else {
    Encode(out, *v);
  }
}

template <IsRecord T>
void Encode(std::string& out, const T& obj) {
  out += '{';
  bool first = true;
  auto field = [&](std::string_view name, const auto& member, Omit omit = Omit::kNever,
                   std::string_view = {}) {
    if (omit == Omit::kEmpty && IsEmpty(member)) {
      return;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    // Declared keys are plain lower-case words: no escaping needed.
    out += '"';
    out += name;
    out += "\":";
    Encode(out, member);
  };
  Record<T>::Fields(field, obj);
  out += '}';
}

}  // namespace detail

// Refuses input longer than `limit` before reading it.
Error CheckLimit(std::string_view in, size_t limit);

// Decodes `in` into `value`, which keeps what the input does not set.
template <class T>
Error DecodeInto(std::string_view in, T& value, Mode mode = Mode::kWhole,
                 size_t limit = kDefaultLimit) {
  if (Error err = CheckLimit(in, limit)) {
    return err;
  }
  detail::Parser p(in, mode);
  detail::Decode(p, value, {});
  return p.Finish();
}

// Decodes `in` into a fresh value.
template <class T>
Result<T> Decode(std::string_view in, Mode mode = Mode::kWhole, size_t limit = kDefaultLimit) {
  T value{};
  if (Error err = DecodeInto(in, value, mode, limit)) {
    return err;
  }
  return value;
}

// The JSON text of a value, with no line break after it.
template <class T>
std::string Encode(const T& value) {
  std::string out;
  detail::Encode(out, value);
  return out;
}

}  // namespace kestro::json
