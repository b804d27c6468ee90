// Admission to private routes. A private route is served only to requests
// that carry a grant: a token that control signs with Ed25519 and hands to
// the browser in a cookie,
//   app|user|expiry|signature
// where expiry is in Unix seconds and signature is the unpadded base64url
// Ed25519 signature over "app|user|expiry". The proxy only reads and checks
// grants; control issues them and answers every request that is not admitted.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/http/message.h"
#include "proxy/api/api.h"

namespace kestro::grant {

// Cookie names that may carry a grant, in the order they are consulted. Over
// TLS only the first is read; both are always removed before forwarding.
inline constexpr std::string_view kHostCookieName = "__Host-kestro_app";
inline constexpr std::string_view kCookieName = "kestro_app";

// Paths on a private app's host that control always answers itself.
inline constexpr std::array<std::string_view, 3> kGrantPaths = {"/kestro/auth", "/kestro/granted",
                                                                "/kestro/logout"};

// A grant for this user admits to every private route of its app.
inline constexpr std::string_view kPreviewUser = "__kestro_preview__";

// The one error of every token that does not verify.
inline constexpr std::string_view kInvalidGrant = "invalid or expired app grant";

// Checks grant tokens against control's Ed25519 public key. Immutable.
class Verifier {
 public:
  // Gives the app and the user named in the token, or the error
  // "invalid or expired app grant" when the token is malformed, its
  // signature does not verify, or `now` is after its expiry instant.
  Result<std::pair<std::string, std::string>> Verify(std::string_view token,
                                                     std::chrono::system_clock::time_point now) const;

  std::array<unsigned char, 32> key{};
};

// Builds a verifier from the routing table's grant_public_key (unpadded
// base64url of the 32-byte key). Errors: "cannot decode the grant public
// key: <decoder error>" and "grant public key is N bytes, want 32".
Result<Verifier> NewVerifier(std::string_view keyText);

// A cookie as the request's Cookie header lines carry it.
struct Cookie {
  std::string name;
  std::string value;  // without surrounding double quotes
  bool quoted = false;  // the value arrived in double quotes
  bool operator==(const Cookie&) const = default;
};

// Parses every Cookie header line, in order, into name=value pairs, as
// standard HTTP libraries read a request's cookies: pairs split at ";" and
// trimmed of blanks, the name trimmed and required to be a token, the value
// freed of one pair of surrounding double quotes and required to hold only
// cookie value bytes; pairs that fail are skipped. With a non-empty filter
// only cookies of that name are given.
std::vector<Cookie> ReadCookies(const http::Header& header, std::string_view filter);

// The grant token of the request: the value of the first cookie named
// "__Host-kestro_app" (over TLS), or else of the first named "kestro_app"
// (without TLS only); empty when there is none.
std::string grantCookie(const http::Request& r);

// Removes both grant cookies from the request. The other cookies are written
// back on one Cookie line, joined by "; "; without a grant cookie the Cookie
// lines stay exactly as they arrived.
void stripGrantCookie(http::Request& r);

// True when the user is in the route's access list or in the table's admins.
bool allowed(const std::string& user, const api::Route& route, const api::Table& table);

// Decides whether a request for a private route may go to the app. On true
// the grant cookies have been removed from the request; on false the request
// is untouched and goes to control. Logs at WARN only when the table's grant
// key is unusable.
bool mayServePrivately(http::Request& r, const api::Table& table, const api::Route& route,
                       std::chrono::system_clock::time_point now);

}  // namespace kestro::grant
