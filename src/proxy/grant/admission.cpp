#include <algorithm>

#include "platform/log/log.h"
#include "proxy/grant/grant.h"

namespace kestro::grant {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& user) {
  return std::find(list.begin(), list.end(), user) != list.end();
}

bool isGrantPath(std::string_view path) {
  return std::find(kGrantPaths.begin(), kGrantPaths.end(), path) != kGrantPaths.end();
}

}  // namespace

bool allowed(const std::string& user, const api::Route& route, const api::Table& table) {
  return contains(route.Access, user) || contains(table.Admins, user);
}

bool mayServePrivately(http::Request& r, const api::Table& table, const api::Route& route,
                       std::chrono::system_clock::time_point now) {
  // A request with credentials of its own is control's to answer.
  if (!r.header.Get("Authorization").empty()) return false;
  // Control's sign-in and sign-out pages on the app's host.
  if (isGrantPath(r.url.path)) return false;

  std::string token = grantCookie(r);
  if (token.empty()) return false;
  if (table.GrantPublicKey.empty()) return false;

  // Built per request: the key comes with the table snapshot, and a table
  // replaced since needs no invalidation.
  Result<Verifier> verifier = NewVerifier(table.GrantPublicKey);
  if (!verifier) {
    log::Warn("Cannot use the grant key control pushed", {{"error", verifier.error()}});
    return false;
  }
  auto granted = verifier->Verify(token, now);
  if (!granted) return false;
  const auto& [app, user] = *granted;
  if (user.empty() || app != route.App) return false;
  if (user != kPreviewUser && !allowed(user, route, table)) return false;

  stripGrantCookie(r);
  return true;
}

}  // namespace kestro::grant
