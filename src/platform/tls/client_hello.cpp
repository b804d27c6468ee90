/*
 * Joins the payloads of consecutive handshake records into one buffer until a whole ClientHello is
 * there, then walks its fields to pull out the host name. Nothing is kept between calls: each scan
 * starts again at the first byte, so the caller must pass everything received so far, not just the
 * new bytes. The record loop decides between waiting, refusing and parsing; the body parser sees
 * only complete messages, so running short there means malformed rather than need more.
 */
#include "platform/tls/client_hello.h"

#include <cstdint>

namespace kestro::tls {
namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kTypeClientHello = 1;
constexpr size_t kMaxRecordPayload = 16384 + 2048;  // plaintext limit plus the slack peers allow

// A cursor over bytes with bounds-checked reads.
struct Reader {
  std::string_view d;
  // A failed read of a fixed-size field leaves the cursor where it was. The casts through uint8_t
  // matter because char may be signed, and a byte such as 0xFF would otherwise widen to a negative
  // number.
  bool U8(uint8_t& v) {
    if (d.size() < 1) return false;
    v = static_cast<uint8_t>(d[0]);
    d.remove_prefix(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (d.size() < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(d[0]) << 8 | static_cast<uint8_t>(d[1]));
    d.remove_prefix(2);
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (d.size() < n) return false;
    out = d.substr(0, n);
    d.remove_prefix(n);
    return true;
  }
  // When the length is read but too few bytes follow, the length stays consumed, so a reader is of
  // no further use after a failure.
  bool Prefixed8(std::string_view& out) {
    uint8_t n;
    return U8(n) && Bytes(n, out);
  }
  bool Prefixed16(std::string_view& out) {
    uint16_t n;
    return U16(n) && Bytes(n, out);
  }
};

// Starts from a fresh result, so a host name already read is dropped when a later extension turns
// out to be malformed.
ClientHelloScan Fail(ClientHelloScan::State st, std::string err) {
  ClientHelloScan s;
  s.state = st;
  s.error = std::move(err);
  return s;
}

// Compares five bytes because that is all a record header holds; longer methods are cut to fit.
bool LooksLikeHTTP(std::string_view hdr) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (hdr.substr(0, 5) == m) return true;
  }
  return false;
}

// Parses the body of a ClientHello handshake message.
ClientHelloScan ParseHello(std::string_view body) {
  Reader r{body};
  std::string_view skip;
  uint16_t version;
  // The version is read but not judged. The 32 bytes are the client random, and the session id
  // after it may be empty but not longer than 32.
  if (!r.U16(version) || !r.Bytes(32, skip) || !r.Prefixed8(skip) || skip.size() > 32) {
    return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
  }
  std::string_view suites, compressions;
  if (!r.Prefixed16(suites) || suites.size() % 2 != 0 || !r.Prefixed8(compressions)) {
    return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
  }
  ClientHelloScan out;
  out.state = ClientHelloScan::kDone;
  if (r.d.empty()) return out;  // no extensions
  std::string_view exts;
  if (!r.Prefixed16(exts) || !r.d.empty()) return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
  Reader e{exts};
  bool seen_sni = false;
  while (!e.d.empty()) {
    uint16_t type;
    std::string_view data;
    if (!e.U16(type) || !e.Prefixed16(data)) return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
    // Other extensions are skipped unread, though their lengths must still fit the block.
    if (type != 0) continue;
    if (seen_sni) return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
    seen_sni = true;
    Reader l{data};
    std::string_view list;
    if (!l.Prefixed16(list) || list.empty() || !l.d.empty()) {
      return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
    }
    Reader n{list};
    while (!n.d.empty()) {
      uint8_t name_type;
      std::string_view name;
      if (!n.U8(name_type) || !n.Prefixed16(name) || name.empty()) {
        return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
      }
      if (name_type != 0) continue;
      // Two host names in one list are not allowed.
      if (!out.server_name.empty()) return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
      // A host name is sent without a trailing dot (RFC 6066, section 3).
      if (name.back() == '.') return Fail(ClientHelloScan::kMalformed, "tls: error decoding message");
      // Copies the name, since the view points into the caller's local buffer.
      out.server_name.assign(name);
    }
  }
  return out;
}

}  // namespace

ClientHelloScan ScanClientHello(std::string_view data) {
  // Gather the handshake bytes from as many records as it takes.
  std::string handshake;
  size_t pos = 0;
  bool first = true;
  while (true) {
    // Cannot wrap: pos only moves past records that were wholly present.
    if (data.size() - pos < 5) return {};
    std::string_view hdr = data.substr(pos, 5);
    uint8_t type = static_cast<uint8_t>(hdr[0]);
    size_t len = static_cast<uint8_t>(hdr[3]) << 8 | static_cast<uint8_t>(hdr[4]);
    if (type != kRecordHandshake) {
      if (first && LooksLikeHTTP(hdr)) return Fail(ClientHelloScan::kLooksHTTP, "client sent an HTTP request to an HTTPS server");
      if (first) return Fail(ClientHelloScan::kNotTLS, "tls: first record does not look like a TLS handshake");
      return Fail(ClientHelloScan::kMalformed, "tls: unexpected record before the end of the client hello");
    }
    if (static_cast<uint8_t>(hdr[1]) != 3) {
      if (first) return Fail(ClientHelloScan::kNotTLS, "tls: first record does not look like a TLS handshake");
      return Fail(ClientHelloScan::kMalformed, "tls: unsupported record version");
    }
    // Refusing empty records means each accepted one adds handshake bytes.
    if (len == 0 || len > kMaxRecordPayload) return Fail(ClientHelloScan::kMalformed, "tls: oversized record received");
    first = false;
    if (data.size() - pos - 5 < len) return {};
    handshake.append(data.substr(pos + 5, len));
    pos += 5 + len;
    if (handshake.size() >= 4) {
      if (static_cast<uint8_t>(handshake[0]) != kTypeClientHello) {
        return Fail(ClientHelloScan::kMalformed, "tls: unexpected message");
      }
      size_t mlen = static_cast<uint8_t>(handshake[1]) << 16 | static_cast<uint8_t>(handshake[2]) << 8 |
                    static_cast<uint8_t>(handshake[3]);
      // Checked once the length is known, before waiting for the body. Header bytes 01 00 02 00
      // give 512, so parsing starts at 516 gathered bytes.
      if (mlen + 4 > kMaxClientHelloBytes) return Fail(ClientHelloScan::kMalformed, "tls: client hello too large");
      if (handshake.size() >= mlen + 4) return ParseHello(std::string_view(handshake).substr(4, mlen));
    }
    // Counts record headers too, which bounds a hello cut into tiny records.
    if (pos >= kMaxClientHelloBytes) return Fail(ClientHelloScan::kMalformed, "tls: client hello too large");
  }
}

}  // namespace kestro::tls
