#include "proxy/grant/grant.h"

#include "platform/http/header.h"

namespace kestro::grant {

namespace {

// A cookie name is a token (RFC 7230 tchar).
bool isCookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!http::IsTokenChar(c)) return false;
  }
  return true;
}

bool validCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A cookie value: one pair of surrounding double quotes is dropped (and
// remembered); what remains must be cookie value bytes only.
bool parseCookieValue(std::string_view raw, std::string_view& value, bool& quoted) {
  quoted = false;
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (unsigned char c : raw) {
    if (!validCookieValueByte(c)) return false;
  }
  value = raw;
  return true;
}

// name=value as a Cookie line carries it: the value goes in double quotes
// when it arrived quoted or holds a blank or a comma; an empty value never.
std::string cookieString(const Cookie& c) {
  std::string out = c.name;
  out += '=';
  if (!c.value.empty() &&
      (c.quoted || c.value.find_first_of(" ,") != std::string::npos)) {
    out += '"';
    out += c.value;
    out += '"';
  } else {
    out += c.value;
  }
  return out;
}

bool isGrantCookieName(std::string_view name) { return name == kHostCookieName || name == kCookieName; }

}  // namespace

std::vector<Cookie> ReadCookies(const http::Header& header, std::string_view filter) {
  std::vector<Cookie> out;
  for (const http::Header::Field& field : header) {
    if (!http::EqualFold(field.name, "Cookie")) continue;
    std::string_view line = trim(field.value);
    while (!line.empty()) {
      std::string_view part;
      size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line = line.substr(semi + 1);
      }
      part = trim(part);
      if (part.empty()) continue;
      std::string_view name = part;
      std::string_view raw;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        raw = part.substr(eq + 1);
      }
      name = trim(name);
      if (!isCookieNameValid(name)) continue;
      if (!filter.empty() && filter != name) continue;
      std::string_view value;
      bool quoted = false;
      if (!parseCookieValue(raw, value, quoted)) continue;
      out.push_back(Cookie{std::string(name), std::string(value), quoted});
    }
  }
  return out;
}

std::string grantCookie(const http::Request& r) {
  // Over TLS only the "__Host-" name counts: the browser guarantees that such
  // a cookie was set by this very host over a secure connection.
  const std::string_view names[] = {kHostCookieName, kCookieName};
  size_t consulted = r.tls ? 1 : 2;
  for (size_t i = 0; i < consulted; ++i) {
    std::vector<Cookie> found = ReadCookies(r.header, names[i]);
    if (!found.empty() && !found.front().value.empty()) return std::move(found.front().value);
  }
  return {};
}

void stripGrantCookie(http::Request& r) {
  std::vector<Cookie> cookies = ReadCookies(r.header, "");
  std::string kept;
  bool removed = false;
  for (const Cookie& c : cookies) {
    if (isGrantCookieName(c.name)) {
      removed = true;
      continue;
    }
    if (!kept.empty()) kept += "; ";
    kept += cookieString(c);
  }
  if (!removed) return;
  if (kept.empty()) {
    r.header.Del("Cookie");
  } else {
    r.header.Set("Cookie", kept);
  }
}

}  // namespace kestro::grant
