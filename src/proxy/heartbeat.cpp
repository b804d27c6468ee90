// The heartbeat that control asks for over the link: the version, the
// number of routes in force, the host's statistics and the addresses on
// which the proxy accepts connections. Every call measures afresh; it reads
// /proc and sysfs and queries the file system, so callers run it off the
// event loops.
#include "platform/log/log.h"
#include "proxy/proxy.h"
#include "system/stats/stats.h"

namespace kestro::proxy {

api::Heartbeat Proxy::Heartbeat() {
  std::vector<stats::hostInterface> interfaces;
  auto listed = stats::hostInterfaces();
  if (listed) {
    interfaces = std::move(listed.value());
  } else {
    log::Warn("Cannot list this host's addresses", {{"error", listed.error()}});
  }
  api::Heartbeat hb;
  hb.Routes = static_cast<int64_t>(Routes()->RouteCount());
  hb.Stats = stats::Measure(conf().CacheDir);
  hb.Addresses = stats::hostAddresses(interfaces, conf().Listens);
  hb.Version = Version();
  return hb;
}

}  // namespace kestro::proxy
