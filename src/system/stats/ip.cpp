// IP addresses: classification, canonical text and parsing.
#include <cstring>

#include "system/stats/stats.h"

namespace kestro::stats {

namespace {

// The first 12 bytes of an IPv4-mapped address, ::ffff:0:0/96; the IPv4 address follows in the
// last four.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses the dotted quad in s into out[0..3]: four decimal fields of at
// most 255, no leading zeros, nothing else.
bool parseV4Fields(std::string_view s, uint8_t* out) {
  // val and digits describe the field being read, and pos counts the fields already stored.
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) {
        return false;  // leading zero
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never exceeds 2559 and cannot overflow however long the
      // input is.
      if (val > 255) {
        return false;
      }
    } else if (c == '.') {
      // A dot at either end or next to another dot would leave an empty field.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return false;
      }
      if (pos == 3) {
        return false;  // too many fields
      }
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // The last field has no dot after it, so exactly three must be stored by now. This also turns
  // away empty input.
  if (pos < 3) {
    return false;
  }
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// Builds the mapped 16-byte form, so that ParseIP gives the same length for both families.
std::optional<IP> parseV4(std::string_view s) {
  uint8_t b[16] = {};
  std::memcpy(b, kV4InV6Prefix, 12);
  if (!parseV4Fields(s, b + 12)) {
    return std::nullopt;
  }
  return IP::FromBytes(b, 16);
}

int hexValue(char c) {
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

std::optional<IP> parseV6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) {
    return std::nullopt;  // a zone never names a host address here
  }
  uint8_t ip[16] = {};
  int ellipsis = -1;  // byte position of "::" in ip
  // A leading "::" is taken here because the loop expects each group to start with a hex digit. A
  // single leading ":" therefore fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      return IP::FromBytes(ip, 16);
    }
  }
  int i = 0;
  // Each pass reads one group and its separator; i is the next free byte in ip.
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) {
        break;
      }
      // off is the index of the current digit, so a fifth one fails and acc stays within 16 bits.
      if (off > 3) {
        return std::nullopt;  // more than four hex digits
      }
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    if (off == 0) {
      return std::nullopt;
    }
    // The digits before the dot were scanned as hex, but s has not been advanced, so the quad is
    // parsed again from its start and acc is dropped. Without "::" it must begin at byte 12; with
    // it, four free bytes are enough.
    if (off < s.size() && s[off] == '.') {
      // A trailing dotted quad takes the last four bytes.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) {
        return std::nullopt;
      }
      if (!parseV4Fields(s, ip + i)) {
        return std::nullopt;
      }
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) {
      break;
    }
    // A colon must be followed by something, so "1:" fails while "1::" goes on. This also
    // guarantees that s[0] exists after the prefix is removed.
    if (s[0] != ':' || s.size() == 1) {
      return std::nullopt;
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;  // a second "::"
      }
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) {
        break;
      }
    }
  }
  // Text left over after 16 bytes means too many groups, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) {
    return std::nullopt;
  }
  if (i < 16) {
    if (ellipsis < 0) {
      return std::nullopt;
    }
    // Moves the bytes after "::" to the end and clears the gap. For "2001:db8::1", i is 6,
    // ellipsis 4 and n 10: bytes 5 and 4 go to 15 and 14, then 4 to 13 are zeroed. Copying runs
    // from the back because the two ranges may overlap.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[j + n] = ip[j];
    }
    std::memset(ip + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return IP::FromBytes(ip, 16);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

IP IP::FromBytes(const uint8_t* p, size_t n) {
  IP ip;
  // For other lengths p is not read and the result stays empty.
  if (n == 4 || n == 16) {
    std::memcpy(ip.bytes_.data(), p, n);
    ip.len_ = static_cast<uint8_t>(n);
  }
  return ip;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  const uint8_t* b = bytes_.data();
  if (len_ == 4) {
    return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
  }
  if (len_ == 16 && std::memcmp(b, kV4InV6Prefix, 12) == 0) {
    return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

bool IP::Equal(const IP& other) const {
  // Two empty addresses compare zero bytes and so are equal.
  if (len_ == other.len_) {
    return std::memcmp(bytes_.data(), other.bytes_.data(), len_) == 0;
  }
  // The lengths differ here, so at most one side has 4 bytes. The check below also rejects a pair
  // in which one side is empty.
  const IP* v4 = len_ == 4 ? this : &other;
  const IP* v6 = len_ == 4 ? &other : this;
  if (v4->len_ != 4 || v6->len_ != 16) {
    return false;
  }
  return std::memcmp(v6->bytes_.data(), kV4InV6Prefix, 12) == 0 &&
         std::memcmp(v6->bytes_.data() + 12, v4->bytes_.data(), 4) == 0;
}

bool IP::IsUnspecified() const {
  static const uint8_t zero[16] = {};
  return Equal(V4(0, 0, 0, 0)) || Equal(FromBytes(zero, 16));
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) {
    return (*v4)[0] == 127;
  }
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Equal(FromBytes(loopback, 16));
}

bool IP::IsMulticast() const {
  if (auto v4 = To4()) {
    // The top four bits are 1110, which covers first bytes 224 to 239.
    return ((*v4)[0] & 0xf0) == 0xe0;
  }
  return len_ == 16 && bytes_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) {
    return (*v4)[0] == 169 && (*v4)[1] == 254;
  }
  // Compares the top ten bits, so the second byte may run from 0x80 to 0xbf.
  return len_ == 16 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  return (len_ == 4 || len_ == 16) && !Equal(V4(255, 255, 255, 255)) && !IsUnspecified() &&
         !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (len_ == 0) {
    return "<nil>";
  }
  if (auto v4 = To4()) {
    const auto& b = *v4;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  auto group = [this](int i) -> unsigned {
    return (static_cast<unsigned>(bytes_[2 * i]) << 8) | bytes_[2 * i + 1];
  };
  // The longest run of at least two zero groups, the first one on ties.
  int zeroStart = -1;
  int zeroEnd = -1;
  // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
  // "2001:db8::1:0:0:1".
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) {
      ++j;
    }
    if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
      zeroStart = i;
      zeroEnd = j;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      // Jumps to the group after the run, which is printed in this same pass without a further
      // ":". A run reaching the end has to stop here, as there is no group 8.
      i = zeroEnd;
      if (i >= 8) {
        break;
      }
    } else if (i > 0) {
      out += ':';
    }
    unsigned g = group(i);
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g >> shift) & 0xf;
      // Skips leading zeros but always prints the last digit: 0x0db8 gives "db8" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      return parseV4(text);
    }
    if (c == ':') {
      return parseV6(text);
    }
    if (c == '%') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kestro::stats
