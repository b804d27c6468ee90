// Small text and parsing helpers whose behaviour matches the conventions
// that peers of this system (control, operators' tools) rely on: the
// host/port split, signed decimal numbers, quoting for log lines, the
// printable test, Unicode lower-casing, URL paths and query strings.
// They are plain functions so that table tests and fuzz targets can call
// them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace kestro::text {

// Splits "host:port", "[v6]:port" or ":port" into host and port. Fails for a
// value without a port ("example.com", "[::1]"), with too many colons
// ("a:b:c"), or with misplaced brackets. "h:" gives host "h" and an empty
// port. The error texts are "address %s: missing port in address",
// "address %s: too many colons in address" and so on.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The same, giving views into `hostport` (no copies on the request path).
Result<std::pair<std::string_view, std::string_view>> SplitHostPortView(std::string_view hostport);

// Joins host and port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Parses a signed 64-bit base-10 integer. An optional leading "+" or "-" is
// accepted; nothing else (no blanks, no "_", no other base). Empty text,
// other characters and values out of range fail.
std::optional<int64_t> ParseInt64(std::string_view s);

// Parses a double the way a standard strconv-style parser does (decimal,
// exponent, "inf", "nan", hex floats); gives an error text on failure:
// `strconv.ParseFloat: parsing "x": invalid syntax`.
Result<double> ParseFloat(std::string_view s);

// Formats a double in its shortest form that reads back to the same value:
// 0.52, 0, 1e-7 and 1e+21 at the extremes (below 1e-6 or from 1e21 up), as
// JSON encoders of this system write numbers. JSON has no infinity or NaN:
// those are written as 0.
std::string FormatFloatJSON(double v);

// True when the code point is printable: a letter, mark, number, punctuation
// or symbol (Unicode general categories L, M, N, P, S) or the ASCII space.
bool IsPrint(char32_t r);

// A double-quoted text with escapes: \a \b \f \n \r \t \v \\ \", other
// non-printable code points as \xHH (bytes that are not UTF-8 and
// code points below 0x80), \uHHHH or \UHHHHHHHH; printable ones unchanged.
std::string Quote(std::string_view s);

// Lower-cases by the Unicode simple lower-case mapping, code point by code
// point; invalid UTF-8 bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view s);

// Decodes one UTF-8 code point at s[i]; gives the code point and its length,
// or U+FFFD and length 1 for an invalid sequence (as standard decoders do).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);

// The decoded path of a request target: percent escapes decoded; fails on a
// malformed escape ("%zz", "%4"). Used for the URL path of requests.
Result<std::string> PathUnescape(std::string_view escaped);

// A query string parsed into pairs as standard URL libraries do: split at
// "&"; a pair holding ";" is dropped (with an error noted); a pair with a bad
// escape is dropped; "+" means a blank; keys and values unescaped.
struct QueryParse {
  std::vector<std::pair<std::string, std::string>> values;  // in arrival order
  bool had_error = false;
};
QueryParse ParseQuery(std::string_view raw);

// Encodes pairs sorted by key (stable for equal keys), "k=v" joined by "&",
// with query escaping (blank as "+"); a bare key is written "k=".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

// True when the raw query holds ";" or a malformed percent escape: such a
// query is re-encoded before it is forwarded.
bool QueryNeedsRewrite(std::string_view raw);

// Escapes a path for use in a URL (as the standard URL type's EscapedPath
// does for a path with no raw form).
std::string EscapePath(std::string_view path);

// True when a path as received may be sent on as it is: every byte is one
// a path may hold unescaped, or part of an escape. A path with any other
// byte (a blank, "|", a backslash, a control byte) is escaped anew.
bool ValidEncodedPath(std::string_view raw);

// True when a path has nothing to unescape and nothing EscapePath would
// escape: it is its own unescaped and escaped form.
bool IsPlainPath(std::string_view path);

}  // namespace kestro::text
