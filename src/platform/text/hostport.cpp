// Host and port splitting and joining. The checks and their error texts
// follow the conventions that configuration and peers of this system were
// written against, including "h:" giving an empty port.
#include <string>

#include "platform/text/text.h"

namespace kestro::text {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) {
    return Error(std::string(why));
  }
  std::string msg = "address ";
  msg += addr;
  msg += ": ";
  msg += why;
  return Error(std::move(msg));
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

Result<std::pair<std::string_view, std::string_view>> SplitHostPortView(std::string_view hostport) {
  // The port starts after the last colon.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return AddrError(hostport, kMissingPort);
  }
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return AddrError(hostport, "missing ']' in address");
    }
    if (end + 1 == hostport.size()) {
      return AddrError(hostport, kMissingPort);
    }
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') {
        return AddrError(hostport, kTooManyColons);
      }
      return AddrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(hostport, kTooManyColons);
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return std::pair<std::string_view, std::string_view>(host, hostport.substr(i + 1));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto hp = SplitHostPortView(hostport);
  if (!hp) return hp.error();
  return std::pair<std::string, std::string>(hp->first, hp->second);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace kestro::text
