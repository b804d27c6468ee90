// Host facts for the heartbeat: memory, disk, load, CPU count and host name
// (Measure), and the addresses of this host on which the proxy accepts
// connections (hostInterfaces, hostAddresses, listensOn).
//
// Every call measures afresh and keeps no state, except the CPU count, which
// is taken once when the process starts. The calls read /proc and sysfs and
// query the kernel: they block briefly and belong off the I/O threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "proxy/api/api.h"

namespace kestro::stats {

// An IP address: 4 bytes for IPv4, 16 bytes for IPv6 (an IPv4 address may
// also be held in its 16-byte IPv4-mapped form). A default IP holds nothing
// and is no address at all.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Takes n bytes from p; n must be 4 or 16, anything else gives an empty IP.
  static IP FromBytes(const uint8_t* p, size_t n);

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }

  // The 4-byte form of an IPv4 address (4 bytes, or 16 in the IPv4-mapped
  // form); nothing for an IPv6 address.
  std::optional<std::array<uint8_t, 4>> To4() const;

  // Byte equality, where an IPv4 address equals its IPv4-mapped form.
  bool Equal(const IP& other) const;

  bool IsUnspecified() const;       // 0.0.0.0 or ::
  bool IsLoopback() const;          // 127.0.0.0/8 or ::1
  bool IsMulticast() const;         // 224.0.0.0/4 or ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16 or fe80::/10
  // Any address but the unspecified, loopback, multicast and link-local
  // ones and 255.255.255.255. Private ranges count as global unicast.
  bool IsGlobalUnicast() const;

  // Dotted quad for IPv4 (also in the mapped form), the canonical compressed
  // form for IPv6 ("2001:db8::1", lower-case hex, the longest run of two or
  // more zero groups shortened, the first on ties); "<nil>" when empty.
  std::string String() const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// Parses a dotted quad ("192.0.2.1", no leading zeros) or an IPv6 address
// ("2001:db8::1", "::ffff:192.0.2.1"); an address with a zone ("fe80::1%eth0")
// does not parse. The result is always in the 16-byte form.
std::optional<IP> ParseIP(std::string_view text);

// An IP network: an address with its mask (of the same length).
struct IPNet {
  IP Addr;
  IP Mask;
};

// One network interface of the host. Device is true when the interface is
// backed by a device (it has a "device" entry in sysfs); loopback, bridges,
// virtual pairs and tunnels are not. Addrs are its addresses in the order
// the system lists them.
struct hostInterface {
  std::string Name;
  bool Device = false;
  std::vector<IPNet> Addrs;
};

// The host's interfaces in the order the system lists them. sysClassNet is
// the directory holding one entry per interface ("/sys/class/net").
Result<std::vector<hostInterface>> hostInterfaces();
Result<std::vector<hostInterface>> hostInterfaces(const std::string& sysClassNet);

// The address texts to report: the global unicast (and not link-local)
// addresses of device-backed interfaces on which some listen address accepts
// connections, each text once, in the order found.
std::vector<std::string> hostAddresses(const std::vector<hostInterface>& interfaces,
                                       const std::vector<std::string>& listens);

// Whether some listen address ("host:port") accepts connections on ip. Only
// the hosts "", "::" (everything) and "0.0.0.0" (every IPv4 address) are
// wildcards; other hosts match when they parse as an equal IP address.
// Entries without a port are skipped.
bool listensOn(const std::vector<std::string>& listens, const IP& ip);

// The total and the available memory in MB from the text of /proc/meminfo.
// Fails with "no MemTotal in meminfo" when there is no usable MemTotal line,
// and with "bufio.Scanner: token too long" on a line of 64 KiB or more.
Result<std::pair<int64_t, int64_t>> parseMeminfo(std::string_view text);

// The one-minute load from the text of /proc/loadavg. Fails with
// "empty loadavg" when there is no first line, "cannot parse loadavg %q"
// when it holds no blank, or with the number parser's error.
Result<double> parseLoadavg(std::string_view text);

// Disk figures in MB from file-system statistics: block size, total blocks
// and blocks available to unprivileged users. Blocks reserved for the
// superuser count as used. Block sizes of 1 MB and more are cut to whole MB
// before multiplying.
struct diskFigures {
  int64_t UsedMB = 0;
  int64_t TotalMB = 0;
};
diskFigures diskMB(uint64_t blockSize, uint64_t blocks, uint64_t available);

// The number of logical CPUs this process may run on, counted once at
// process start from its CPU affinity; 0 if that could not be read.
int64_t cpuCount();

// The files Measure reads; tests point them elsewhere.
struct hostFiles {
  std::string Meminfo = "/proc/meminfo";
  std::string Loadavg = "/proc/loadavg";
};

// Host statistics, with dataDir naming the file system whose space is
// reported. Never fails: whatever cannot be measured stays 0 or empty.
api::Stats Measure(const std::string& dataDir);
api::Stats Measure(const std::string& dataDir, const hostFiles& files);

}  // namespace kestro::stats
