// The host facts read from /proc for the heartbeat (/proc/meminfo and
// /proc/loadavg), and the address parser that matches listen addresses
// against the host's addresses.
//
// Properties: every failure has a message; an address that parses prints
// as a text that parses to the same address and prints the same again.
#include "fuzz.h"
#include "system/stats/stats.h"

using namespace kestro;

KESTRO_FUZZ_TARGET(stats) {
  std::string_view in = fuzz::AsText(data, size);
  Result<std::pair<int64_t, int64_t>> mem = stats::parseMeminfo(in);
  if (!mem.ok()) FUZZ_CHECK(!mem.error().message().empty());
  Result<double> load = stats::parseLoadavg(in);
  if (!load.ok()) FUZZ_CHECK(!load.error().message().empty());
  if (in.size() <= 64) {
    std::optional<stats::IP> ip = stats::ParseIP(in);
    if (ip) {
      FUZZ_CHECK(ip->size() == 16);
      std::optional<stats::IP> again = stats::ParseIP(ip->String());
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->Equal(*ip));
      FUZZ_CHECK(again->String() == ip->String());
    }
  }
  return 0;
}
