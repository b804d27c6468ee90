// Decoding of the configuration file's YAML into FileConfig.
//
// The file format is shared with the rest of the system's tooling, whose
// YAML reader decodes into a typed record: keys match exactly, unknown keys
// are ignored, a key given twice in one mapping is an error, any scalar is
// taken as its text, a null leaves the field alone, and a mapping or a list
// where text is expected is a type error. Type errors are collected and
// reported together ("yaml: unmarshal errors:\n  line N: ..."); a scalar
// whose explicit tag does not fit its value stops the decoding at once.
//
// yaml-cpp does the parsing (it throws, so everything stays inside this
// file); the rules above are applied here on the node tree. yaml-cpp also
// replaces invalid UTF-8 and drops control characters silently, so the
// input is checked first as a strict YAML reader checks its stream.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxy/config/config.h"

namespace kestro::config {
namespace {

// The type name that decoding errors give for the whole record.
constexpr std::string_view kRecordType = "config.FileConfig";

// Duplicate keys can pair up quadratically; the report keeps the first ones.
constexpr std::size_t kMaxReportedErrors = 100;

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

// Thrown inside this file only, for errors that end decoding at once.
struct Abort {
  std::string message;
};

// ---- input check -----------------------------------------------------------

// Checks the bytes as UTF-8 made of characters YAML allows; gives the
// reader's problem text, or empty when the input is fine. Input starting
// with a UTF-16 byte order mark is left to the parser.
std::string checkStream(std::string_view s) {
  if (s.size() >= 2 && ((s[0] == '\xFF' && s[1] == '\xFE') || (s[0] == '\xFE' && s[1] == '\xFF'))) {
    return {};
  }
  std::size_t i = 0;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = (b & 0x80) == 0x00   ? 1
                      : (b & 0xE0) == 0xC0 ? 2
                      : (b & 0xF0) == 0xE0 ? 3
                      : (b & 0xF8) == 0xF0 ? 4
                                           : 0;
    if (len == 0) return "invalid leading UTF-8 octet";
    if (i + len > s.size()) return "incomplete UTF-8 octet sequence";
    std::uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return "invalid trailing UTF-8 octet";
      v = (v << 6) | (c & 0x3F);
    }
    if (!(len == 1 || (len == 2 && v >= 0x80) || (len == 3 && v >= 0x800) || (len == 4 && v >= 0x10000))) {
      return "invalid length of a UTF-8 sequence";
    }
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return "invalid Unicode character";
    const bool allowed = v == 0x09 || v == 0x0A || v == 0x0D || (v >= 0x20 && v <= 0x7E) || v == 0x85 ||
                         (v >= 0xA0 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
                         (v >= 0x10000 && v <= 0x10FFFF);
    if (!allowed) return "control characters are not allowed";
    i += len;
  }
  return {};
}

// ---- scalar resolution -----------------------------------------------------

bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return false;
  }
  return true;
}

// The magnitude of digits in base, or false on overflow of 64 bits.
bool magnitude(std::string_view s, int base, unsigned __int128& out) {
  unsigned __int128 v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
    if (v > UINT64_MAX) return false;
  }
  out = v;
  return true;
}

// An integer as a base-prefixed signed or unsigned 64-bit number ("0x1F",
// "-0o17", "0b1", "017", "12"); underscores already removed.
bool isInt(std::string_view s) {
  bool neg = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (!isDigits(s, base)) return false;
  unsigned __int128 v;
  if (!magnitude(s, base, v)) return false;
  if (neg) return v <= static_cast<unsigned __int128>(INT64_MAX) + 1;
  if (v <= INT64_MAX) return true;
  return !sign;  // fits an unsigned 64-bit number, which takes no sign
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? that does not overflow.
bool isYAMLFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != s.size()) return false;
  std::string copy(s);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// A plain decimal float as a standard float parser takes it (".5", ".5e3").
bool isPlainFloat(std::string_view s) {
  if (s.empty()) return false;
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return false;
  // strtod also reads hex floats and "infinity"; only decimal forms count.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  return true;
}

bool number(std::string_view& s, std::size_t minDigits, std::size_t maxDigits, int lo, int hi, int& out) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < minDigits || v < lo || v > hi) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Dates "2001-2-3", and with a time "2001-02-03 4:05:06[.frac]" or
// "2001-02-03T04:05:06[.frac](Z|+07:00)" (also with a lower-case "t").
bool isTimestamp(std::string_view s) {
  int year, month, day, x;
  if (!number(s, 4, 4, 0, 9999, year) || !take(s, '-') || !number(s, 1, 2, 1, 12, month) ||
      !take(s, '-') || !number(s, 1, 2, 1, 31, day)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  if (s.empty()) return true;
  bool zoned = s[0] == 'T' || s[0] == 't';
  if (!zoned && s[0] != ' ') return false;
  s.remove_prefix(1);
  if (!number(s, 1, 2, 0, 23, x) || !take(s, ':') || !number(s, 1, 2, 0, 59, x) || !take(s, ':') ||
      !number(s, 1, 2, 0, 59, x)) {
    return false;
  }
  if (take(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  if (!zoned) return s.empty();
  if (take(s, 'Z')) return s.empty();
  if (!take(s, '+') && !take(s, '-')) return false;
  return number(s, 2, 2, 0, 99, x) && take(s, ':') && number(s, 2, 2, 0, 99, x) && s.empty();
}

// The short tag that a plain scalar resolves to: "!!null", "!!bool",
// "!!int", "!!float", "!!timestamp", "!!merge" or "!!str".
std::string resolveTag(std::string_view in, bool tryTimestamp) {
  static const std::unordered_map<std::string_view, std::string_view> kWords = {
      {"true", "!!bool"},   {"True", "!!bool"},   {"TRUE", "!!bool"},   {"false", "!!bool"},
      {"False", "!!bool"},  {"FALSE", "!!bool"},  {"", "!!null"},       {"~", "!!null"},
      {"null", "!!null"},   {"Null", "!!null"},   {"NULL", "!!null"},   {".nan", "!!float"},
      {".NaN", "!!float"},  {".NAN", "!!float"},  {".inf", "!!float"},  {".Inf", "!!float"},
      {".INF", "!!float"},  {"+.inf", "!!float"}, {"+.Inf", "!!float"}, {"+.INF", "!!float"},
      {"-.inf", "!!float"}, {"-.Inf", "!!float"}, {"-.INF", "!!float"}, {"-0", "!!float"},
      {"-0.0", "!!float"},  {"<<", "!!merge"},
  };
  const char c = in.empty() ? 'N' : in[0];
  const bool hinted = in.empty() || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') ||
                      std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  if (!hinted) return "!!str";
  if (auto it = kWords.find(in); it != kWords.end()) return std::string(it->second);
  if (c == '.') return isPlainFloat(in) ? "!!float" : "!!str";
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    if (tryTimestamp && isTimestamp(in)) return "!!timestamp";
    std::string plain;
    for (char ch : in) {
      if (ch != '_') plain += ch;
    }
    if (isInt(plain)) return "!!int";
    if (isYAMLFloat(plain)) return "!!float";
  }
  return "!!str";
}

std::string shortTag(const std::string& tag) {
  if (tag.compare(0, kLongTagPrefix.size(), kLongTagPrefix) == 0) {
    return "!!" + tag.substr(kLongTagPrefix.size());
  }
  return tag;
}

// Standard base64 with padding; line breaks are skipped.
bool decodeBase64(std::string_view in, std::string& out) {
  std::string s;
  for (char c : in) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return false;
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      // Padding only at the end: "x=" or "xx==" within the last quantum.
      const std::size_t rest = s.size() - i;
      if (rest > 2 || i % 4 < 2 || (rest == 2 && s[i + 1] != '=') || (rest == 1 && i % 4 != 3)) return false;
      return true;
    } else {
      return false;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// ---- error texts -----------------------------------------------------------

// A double-quoted text with the escapes of a Go-style quoted string.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// ---- decoding --------------------------------------------------------------

enum class Kind { Null, Scalar, Sequence, Map, Other };

Kind kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: return Kind::Null;
    case YAML::NodeType::Scalar: return Kind::Scalar;
    case YAML::NodeType::Sequence: return Kind::Sequence;
    case YAML::NodeType::Map: return Kind::Map;
    default: return Kind::Other;
  }
}

class Decoder {
 public:
  explicit Decoder(FileConfig& cfg) : cfg_(cfg) {}

  void document(const YAML::Node& root) {
    switch (kindOf(root)) {
      case Kind::Null:
      case Kind::Other:
        return;  // an empty document leaves every default in place
      case Kind::Sequence:
        typeError(root, "!!seq", kRecordType);
        return;
      case Kind::Scalar: {
        std::string tag;
        if (scalarIsNull(root, tag)) return;
        typeError(root, tag, kRecordType);
        return;
      }
      case Kind::Map:
        if (!uniqueKeys(root)) return;
        for (auto it = root.begin(); it != root.end(); ++it) field(it->first, it->second);
        return;
    }
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void field(const YAML::Node& key, const YAML::Node& value) {
    std::string name;
    if (!text(key, name)) return;
    std::string* target = lookup(name);
    if (target == nullptr) return;  // unknown keys are ignored
    std::string v;
    if (text(value, v)) *target = std::move(v);
  }

  // Decodes a node as text. Gives false (and leaves out untouched) for a
  // null, and for a mapping or list, which also records a type error.
  bool text(const YAML::Node& n, std::string& out) {
    switch (kindOf(n)) {
      case Kind::Null:
      case Kind::Other:
        return false;
      case Kind::Sequence:
        typeError(n, "!!seq", "string");
        return false;
      case Kind::Map:
        if (uniqueKeys(n)) typeError(n, "!!map", "string");
        return false;
      case Kind::Scalar:
        break;
    }
    std::string tag;
    if (scalarIsNull(n, tag)) return false;
    if (tag == "!!binary") {
      if (!decodeBase64(n.Scalar(), out)) throw Abort{"yaml: !!binary value contains invalid base64 data"};
      return true;
    }
    out = n.Scalar();
    return true;
  }

  // Resolves a scalar's tag (into tag) and tells whether it stands for null.
  // An explicit standard tag that its value cannot have ends decoding.
  static bool scalarIsNull(const YAML::Node& n, std::string& tag) {
    const std::string& raw = n.Tag();
    if (raw == "!" || raw.empty()) {
      tag = "!!str";  // quoted, or a non-specific tag
      return false;
    }
    if (raw == "?") {
      tag = resolveTag(n.Scalar(), true);
      return tag == "!!null";
    }
    tag = shortTag(raw);
    if (tag != "!!bool" && tag != "!!int" && tag != "!!float" && tag != "!!null" && tag != "!!timestamp") {
      return false;  // !!str, !!binary and application tags hold any text
    }
    const std::string got = resolveTag(n.Scalar(), tag == "!!timestamp");
    if (got != tag && !(tag == "!!float" && got == "!!int")) {
      throw Abort{"yaml: cannot construct " + got + " `" + n.Scalar() + "` as a " + tag};
    }
    return tag == "!!null";
  }

  // Checks that no key repeats within the mapping; records one error for
  // each later repetition of a key. Keys compare by kind and text.
  bool uniqueKeys(const YAML::Node& map) {
    std::vector<YAML::Node> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it->first);
    // Each key's group of equal keys, in document order.
    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    std::vector<std::vector<std::size_t>*> groupOf(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string id(1, static_cast<char>('0' + static_cast<int>(kindOf(keys[i]))));
      if (keys[i].IsScalar()) id += keys[i].Scalar();
      auto& group = groups[id];
      group.push_back(i);
      groupOf[i] = &group;
    }
    bool unique = true;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& group = *groupOf[i];
      for (auto j = std::upper_bound(group.begin(), group.end(), i); j != group.end(); ++j) {
        unique = false;
        if (errors_.size() >= kMaxReportedErrors) return false;
        const std::string value = keys[*j].IsScalar() ? keys[*j].Scalar() : std::string();
        add("line " + std::to_string(lineOf(keys[*j])) + ": mapping key " + quoted(value) +
            " already defined at line " + std::to_string(lineOf(keys[i])));
      }
    }
    return unique;
  }

  void typeError(const YAML::Node& n, const std::string& tag, std::string_view into) {
    std::string value;
    if (tag != "!!seq" && tag != "!!map") {
      const std::string& s = n.Scalar();
      value = s.size() > 10 ? " `" + s.substr(0, 7) + "...`" : " `" + s + "`";
    }
    add("line " + std::to_string(lineOf(n)) + ": cannot unmarshal " + tag + value + " into " +
        std::string(into));
  }

  void add(std::string message) {
    if (errors_.size() < kMaxReportedErrors) errors_.push_back(std::move(message));
  }

  std::string* lookup(std::string_view key) {
    if (key == "proxy-id") return &cfg_.ProxyID;
    if (key == "control-url") return &cfg_.ControlURL;
    if (key == "cluster-url") return &cfg_.ClusterURL;
    if (key == "cluster-cert-file") return &cfg_.CertFile;
    if (key == "cluster-key-file") return &cfg_.KeyFile;
    if (key == "cluster-ca-cert-file") return &cfg_.CACertFile;
    if (key == "listen-https") return &cfg_.ListenHTTPS;
    if (key == "listen-http") return &cfg_.ListenHTTP;
    if (key == "listen-metrics") return &cfg_.ListenMetrics;
    if (key == "data-dir") return &cfg_.CacheDir;
    return nullptr;
  }

  FileConfig& cfg_;
  std::vector<std::string> errors_;
};

}  // namespace

Error DecodeYAML(std::string_view text, FileConfig& cfg) {
  if (std::string problem = checkStream(text); !problem.empty()) {
    return Error("yaml: " + problem);
  }
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Decoder decoder(cfg);
    decoder.document(root);
    const auto& errors = decoder.errors();
    if (errors.empty()) return {};
    std::string message = "yaml: unmarshal errors:";
    for (const auto& e : errors) message += "\n  " + e;
    return Error(std::move(message));
  } catch (const Abort& a) {
    return Error(a.message);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp reports its nesting limit as "bad file".
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": exceeded max depth of " +
                 std::to_string(e.depth()));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null() || e.mark.line < 0) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace kestro::config
