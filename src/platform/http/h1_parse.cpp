#include "platform/http/h1_parse.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/text/text.h"

namespace kestro::http::h1 {

namespace {

std::string_view TrimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool TokenListHas(const Header& h, std::string_view name, std::string_view token) {
  bool found = false;
  for (const auto& f : h) {
    if (!EqualFold(f.name, name)) continue;
    ForEachToken(f.value, [&](std::string_view t) {
      if (EqualFold(t, token)) found = true;
    });
  }
  return found;
}

// A CR left inside a line (not ending it) makes the line invalid; the
// parsers refuse it.
bool HasCR(std::string_view line) { return line.find('\r') != std::string_view::npos; }

// Splits the head into lines, each without its line end. A line ends at
// "\n", optionally preceded by "\r"; any other CR stays in the line.
class LineReader {
 public:
  explicit LineReader(std::string_view s) : s_(s) {}
  // Gives false at the end of input.
  bool Next(std::string_view& line) {
    if (pos_ >= s_.size()) return false;
    size_t nl = s_.find('\n', pos_);
    if (nl == std::string_view::npos) nl = s_.size();
    line = s_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1;
    minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  if (v.size() < 8 || v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  auto digits = [](std::string_view d, int& out) {
    if (d.size() > 3) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    std::from_chars(d.data(), d.data() + d.size(), out);
    return true;
  };
  return digits(v.substr(0, dot), major) && digits(v.substr(dot + 1), minor);
}

// Parses header lines after the start line. Gives an error text or nothing.
std::optional<std::string> ParseFields(LineReader& lines, Header& h, size_t max_fields) {
  std::string_view line;
  // A CR inside a line is its first fault. A line with one never passes
  // the checks below (neither a name nor a value may hold a CR), so it is
  // looked for only when a line fails.
  auto fault = [&line](const char* why) -> std::string { return HasCR(line) ? "invalid header line" : why; };
  h.fields().reserve(16);  // most heads hold fewer fields: one allocation
  while (lines.Next(line)) {
    if (line.empty()) return std::nullopt;
    if (line.front() == ' ' || line.front() == '\t') return fault("folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fault("malformed header line");
    std::string_view value = TrimOWS(line.substr(colon + 1));
    // The field is built where it is kept (no temporaries to move, which
    // for short strings are copies); a failing line takes it out again.
    auto& fields = h.fields();
    Header::Field& f = fields.emplace_back();
    auto drop = [&fields](std::string why) {
      fields.pop_back();
      return why;
    };
    // The name is checked and put in canonical form in one pass.
    f.name.assign(line.data(), colon);
    if (!CanonicalizeToken(f.name.data(), colon)) return drop(fault("invalid header name"));
    if (!ValidHeaderValue(value)) return drop(fault("invalid header value"));
    if (fields.size() > max_fields) return drop("too many header fields");
    f.value.assign(value);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseContentLength(std::string_view v) {
  v = TrimOWS(v);
  if (v.empty() || v.size() > 19) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;  // beyond 2^63-1
    n = n * 10 + (c - '0');
  }
  return n;
}

// Body framing shared by requests and responses. Gives an error text.
std::optional<std::string> Framing(const Header& h, bool http11, int64_t& content_length,
                                   bool& chunked, bool& unsupported) {
  content_length = -1;
  chunked = false;
  unsupported = false;
  // One pass to find both fields (every message comes through here).
  size_t te_count = 0;
  std::string_view te;
  bool has_cl = false;
  for (const auto& f : h) {
    if (EqualFold(f.name, "Transfer-Encoding")) {
      if (te_count++ == 0) te = f.value;
    } else if (EqualFold(f.name, "Content-Length")) {
      has_cl = true;
    }
  }
  if (te_count > 0) {
    if (te_count > 1) return "too many transfer encodings";
    if (!EqualFold(TrimOWS(te), "chunked")) {
      unsupported = true;
      return "unsupported transfer encoding";
    }
    if (has_cl) return "both Transfer-Encoding and Content-Length";
    if (http11) {
      chunked = true;
      return std::nullopt;
    }
    return "chunked transfer encoding in HTTP/1.0";
  }
  if (has_cl) {
    std::optional<int64_t> first;
    for (const auto& f : h) {
      if (!EqualFold(f.name, "Content-Length")) continue;
      auto n = ParseContentLength(f.value);
      if (!n) return "bad Content-Length";
      if (first && *first != *n) return "multiple differing Content-Length values";
      first = n;
    }
    content_length = *first;
  }
  return std::nullopt;
}

bool ValidHostHeader(std::string_view h) {
  for (unsigned char c : h) {
    // Characters allowed in a Host value: those of a URI authority, plus
    // a few that clients send in practice; never controls or blanks.
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}' || c == '#' || c == '/' || c == '?') {
      return false;
    }
  }
  return true;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Whether a word holds a byte below 0x20 (bytes of 0x80 and above never
// count).
bool HasByteBelowSpace(uint64_t w) { return ((w - kOnes * 0x20) & ~w & kHigh) != 0; }

// Hands the n bytes at p to visit(word, first, count) eight at a time until
// it gives false: the last word ends with the bytes and may overlap the one
// before; fewer than eight bytes are one word padded with `pad`.
template <class Char, class Visit>
bool ForEachWord(Char* p, size_t n, char pad, Visit visit) {
  uint64_t w;
  if (n < 8) {
    w = kOnes * static_cast<unsigned char>(pad);
    if (n != 0) std::memcpy(&w, p, n);
    return visit(w, p, n);
  }
  for (; n > 8; p += 8, n -= 8) {
    std::memcpy(&w, p, 8);
    if (!visit(w, p, size_t{8})) return false;
  }
  std::memcpy(&w, p + n - 8, 8);
  return visit(w, p + n - 8, size_t{8});
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // A word with no byte below 0x20 and none equal to 0x7f is fine as it
  // is; any other word is looked at byte by byte (a tab is allowed).
  auto byte_ok = [](unsigned char c) { return !((c < ' ' && c != '\t') || c == 0x7f); };
  return ForEachWord(value.data(), value.size(), 'a', [&byte_ok](uint64_t w, const char* q, size_t k) {
    uint64_t x = w ^ (kOnes * 0x7f);
    uint64_t is_del = (x - kOnes) & ~x & kHigh;
    if (!HasByteBelowSpace(w) && is_del == 0) return true;
    for (size_t i = 0; i < k; ++i) {
      if (!byte_ok(static_cast<unsigned char>(q[i]))) return false;
    }
    return true;
  });
}

void AppendInt(std::string& out, int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  // The line is written in place after one growth, instead of four appends
  // that each check the room and call memcpy.
  const size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  p[0] = ':';
  p[1] = ' ';
  char* const v = p + 2;
  if (!value.empty()) std::memcpy(v, value.data(), value.size());
  v[value.size()] = '\r';
  v[value.size() + 1] = '\n';
  // CR and LF become blanks; only a word with a byte below 0x20 (rare in
  // a value) is looked at byte by byte.
  ForEachWord(v, value.size(), ' ', [](uint64_t w, char* q, size_t k) {
    if (!HasByteBelowSpace(w)) return true;
    for (size_t i = 0; i < k; ++i) {
      if (q[i] == '\r' || q[i] == '\n') q[i] = ' ';
    }
    return true;
  });
}

size_t FindHeadEnd(std::string_view buf, size_t scan_from) {
  size_t i = scan_from > 3 ? scan_from - 3 : 0;
  while (true) {
    size_t nl = buf.find('\n', i);
    if (nl == std::string_view::npos) return std::string_view::npos;
    if (nl + 1 < buf.size() && buf[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < buf.size() && buf[nl + 1] == '\r' && buf[nl + 2] == '\n') return nl + 3;
    i = nl + 1;
  }
}

std::optional<Error> ParseRequestTargetInto(std::string_view method, std::string_view target, URL& u) {
  u.scheme.clear();
  u.host.clear();
  u.path.clear();
  u.raw_path.clear();
  u.raw_query.clear();
  u.force_query = false;
  if (target.empty()) return Error("empty request target");
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7f) return Error("invalid character in request target");
  }
  if (method == "CONNECT" && target.front() != '/') {
    // Authority form: host:port.
    u.host = std::string(target);
    return std::nullopt;
  }
  std::string_view rest = target;
  if (target == "*") {
    u.path = "*";
    return std::nullopt;
  }
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return Error("invalid request target");
    std::string_view scheme = target.substr(0, colon);
    for (size_t i = 0; i < scheme.size(); ++i) {
      unsigned char c = scheme[i];
      bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return Error("invalid request target scheme");
    }
    u.scheme.reserve(scheme.size());
    for (char c : scheme) u.scheme.push_back(static_cast<char>(c | 0x20));
    rest = target.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    u.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
  }
  if (text::IsPlainPath(raw_path)) {
    // Most paths: nothing to unescape, and no raw form to keep.
    u.path.assign(raw_path);
    return std::nullopt;
  }
  auto path = text::PathUnescape(raw_path);
  if (!path) return path.error();
  u.path = std::move(path.value());
  if (text::EscapePath(u.path) != raw_path) u.raw_path = std::string(raw_path);
  return std::nullopt;
}

Result<URL> ParseRequestTarget(std::string_view method, std::string_view target) {
  URL u;
  if (auto err = ParseRequestTargetInto(method, target, u)) return *err;
  return u;
}

std::optional<HeadError> ParseRequestHead(std::string_view head, Request& r) {
  LineReader lines(head);
  std::string_view line;
  // Tolerate empty lines before the request line, as servers commonly do.
  do {
    if (!lines.Next(line)) return HeadError{400, "malformed request"};
    if (HasCR(line)) return HeadError{400, "malformed request line"};
  } while (line.empty());
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) {
    return HeadError{400, "malformed request line"};
  }
  std::string_view method = line.substr(0, s1);
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if (!ValidHeaderName(method)) return HeadError{400, "invalid method"};
  if (!ParseVersion(version, r.proto_major, r.proto_minor)) {
    return HeadError{400, "malformed HTTP version"};
  }
  if (r.proto_major != 1) return HeadError{505, "unsupported protocol version"};
  if (r.proto_minor > 1) r.proto_minor = 1;
  r.method = std::string(method);
  r.request_uri = std::string(target);
  if (ParseRequestTargetInto(method, target, r.url)) return HeadError{400, "invalid request target"};

  if (auto err = ParseFields(lines, r.header, 10000)) {
    if (*err == "too many header fields") return HeadError{431, *err};
    return HeadError{400, *err};
  }
  bool http11 = r.proto_minor >= 1;

  const std::string* host = nullptr;
  for (const auto& f : r.header) {
    if (!EqualFold(f.name, "Host")) continue;
    if (host) return HeadError{400, "too many Host headers"};
    host = &f.value;
  }
  if (http11 && !host && r.method != "CONNECT") {
    return HeadError{400, "missing required Host header"};
  }
  if (host && !ValidHostHeader(*host)) return HeadError{400, "malformed Host header"};
  r.host = !r.url.host.empty() ? r.url.host : (host ? *host : std::string());
  r.header.Del("Host");

  bool unsupported = false;
  if (auto err = Framing(r.header, http11, r.content_length, r.chunked, unsupported)) {
    return HeadError{unsupported ? 501 : 400, *err};
  }
  if (r.chunked) {
    r.content_length = -1;
    r.header.Del("Transfer-Encoding");
  } else if (r.content_length < 0) {
    r.content_length = 0;
  }
  if (r.header.Has("Trailer")) {
    Header announced;
    for (std::string_view v : r.header.Values("Trailer")) {
      ForEachToken(v, [&](std::string_view t) { announced.Add(t, ""); });
    }
    r.trailer = std::move(announced);
  }

  if (http11) {
    r.close = TokenListHas(r.header, "Connection", "close");
  } else {
    r.close = !TokenListHas(r.header, "Connection", "keep-alive");
  }
  // "Expect: 100-continue" stays in the header (a proxy passes it on); the
  // server answers 100 when the handler first reads the body.
  std::string_view expect = r.header.Get("Expect");
  if (EqualFold(expect, "100-continue")) {
    r.expect_continue = http11 && r.content_length != 0;
  } else if (!expect.empty()) {
    return HeadError{417, "unsupported Expect"};
  }
  return std::nullopt;
}

Result<ResponseHead> ParseResponseHead(std::string_view head, std::string_view request_method) {
  ResponseHead res;
  LineReader lines(head);
  std::string_view line;
  if (!lines.Next(line) || HasCR(line)) return Error("malformed HTTP response");
  // "HTTP/1.1 200 OK"
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return Error("malformed HTTP response \"" + std::string(line) + "\"");
  int major = 0, minor = 0;
  if (!ParseVersion(line.substr(0, s1), major, minor) || major != 1) {
    return Error("malformed HTTP version \"" + std::string(line.substr(0, s1)) + "\"");
  }
  res.proto_minor = minor;
  std::string_view rest = line.substr(s1 + 1);
  size_t s2 = rest.find(' ');
  std::string_view code = rest.substr(0, s2);
  if (code.size() != 3 || code[0] < '1' || code[0] > '9' || code[1] < '0' || code[1] > '9' ||
      code[2] < '0' || code[2] > '9') {
    return Error("malformed HTTP status code \"" + std::string(code) + "\"");
  }
  res.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  res.reason = s2 == std::string_view::npos ? std::string() : std::string(rest.substr(s2 + 1));
  if (auto err = ParseFields(lines, res.header, 10000)) return Error("malformed MIME header: " + *err);

  bool unsupported = false;
  int64_t cl = -1;
  bool chunked = false;
  if (auto err = Framing(res.header, minor >= 1, cl, chunked, unsupported)) {
    return Error(*err);
  }
  res.close = minor >= 1 ? TokenListHas(res.header, "Connection", "close")
                         : !TokenListHas(res.header, "Connection", "keep-alive");
  bool no_body = request_method == "HEAD" || (res.status >= 100 && res.status < 200) ||
                 res.status == 204 || res.status == 304;
  if (no_body) {
    res.content_length = 0;
    res.chunked = false;
    if (request_method == "HEAD" && cl >= 0) res.content_length = cl;  // what a GET would carry
    return res;
  }
  res.chunked = chunked;
  res.content_length = chunked ? -1 : cl;
  if (chunked) res.header.Del("Transfer-Encoding");
  return res;
}

// Chunked framing: hex size [; extensions] CRLF, data CRLF, ... 0 CRLF,
// trailer fields, CRLF.

void ChunkedDecoder::Fail(std::string msg) {
  state_ = State::Failed;
  error_ = std::move(msg);
}

bool ChunkedDecoder::TakeSizeLine() {
  std::string_view l = line_;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  size_t semi = l.find(';');
  std::string_view size = l.substr(0, semi);
  while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
  if (size.empty() || size.size() > 16) {
    Fail("invalid chunk size");
    return false;
  }
  uint64_t n = 0;
  for (char c : size) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else {
      Fail("invalid byte in chunk length");
      return false;
    }
    n = n * 16 + d;
  }
  if (n > (uint64_t(1) << 62)) {
    Fail("http chunk length too large");
    return false;
  }
  for (char c : l) {
    if (c == '\r' || c == '\0') {
      Fail("invalid chunk size line");
      return false;
    }
  }
  remaining_ = n;
  state_ = n == 0 ? State::Trailer : State::Data;
  return true;
}

bool ChunkedDecoder::TakeTrailerLine() {
  std::string_view l = line_;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) {
    state_ = State::Done;
    return true;
  }
  if (l.find('\r') != std::string_view::npos || l.front() == ' ' || l.front() == '\t') {
    Fail("malformed trailer");
    return false;
  }
  size_t colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ValidHeaderName(l.substr(0, colon))) {
    Fail("malformed trailer");
    return false;
  }
  std::string_view value = TrimOWS(l.substr(colon + 1));
  if (!ValidHeaderValue(value)) {
    Fail("malformed trailer");
    return false;
  }
  trailer_.AddCanonical(CanonicalKey(l.substr(0, colon)), std::string(value));
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::Feed(std::string_view in) {
  Step st;
  size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::Done:
      case State::Failed:
        st.consumed = i;
        return st;
      case State::Size:
      case State::Trailer: {
        size_t nl = in.find('\n', i);
        size_t take = (nl == std::string_view::npos ? in.size() : nl) - i;
        size_t limit = state_ == State::Size ? 4096 : max_trailer_;
        size_t& counter = trailer_bytes_;
        if (state_ == State::Size ? line_.size() + take > limit : counter + take > limit) {
          Fail(state_ == State::Size ? "chunk size line too long" : "trailer too large");
          st.consumed = i;
          return st;
        }
        line_.append(in.substr(i, take));
        if (state_ == State::Trailer) counter += take + (nl == std::string_view::npos ? 0 : 1);
        i += take;
        if (nl == std::string_view::npos) break;
        ++i;  // the "\n"
        bool ok = state_ == State::Size ? TakeSizeLine() : TakeTrailerLine();
        line_.clear();
        if (!ok) {
          st.consumed = i;
          return st;
        }
        break;
      }
      case State::Data: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - i));
        st.data = in.substr(i, n);
        remaining_ -= n;
        i += n;
        if (remaining_ == 0) state_ = State::DataCR;
        st.consumed = i;
        return st;
      }
      case State::DataCR:
        if (in[i] == '\r') {
          state_ = State::DataLF;
          ++i;
        } else if (in[i] == '\n') {
          state_ = State::Size;
          ++i;
        } else {
          Fail("malformed chunked encoding");
          st.consumed = i;
          return st;
        }
        break;
      case State::DataLF:
        if (in[i] != '\n') {
          Fail("malformed chunked encoding");
          st.consumed = i;
          return st;
        }
        state_ = State::Size;
        ++i;
        break;
    }
  }
  st.consumed = i;
  return st;
}

}  // namespace kestro::http::h1
