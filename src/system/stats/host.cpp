// The host's network interfaces and the addresses reported to control.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include <boost/system/error_code.hpp>

#include "platform/text/text.h"
#include "system/stats/stats.h"

namespace kestro::stats {

namespace {

// The address bytes of an IPv4 or IPv6 socket address; empty otherwise.
IP sockaddrIP(const sockaddr* sa, int family) {
  // The mask pointer of an entry may be null or carry another family; the IP then stays empty and
  // the entry is still kept.
  if (sa == nullptr || sa->sa_family != family) {
    return {};
  }
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IP::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return IP::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
}

}  // namespace

Result<std::vector<hostInterface>> hostInterfaces() { return hostInterfaces("/sys/class/net"); }

Result<std::vector<hostInterface>> hostInterfaces(const std::string& sysClassNet) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    boost::system::error_code ec(errno, boost::system::system_category());
    return Error::from(ec, "cannot list network interfaces");
  }
  // The list owns every node that ifa points to below, so names and addresses have to be copied
  // out before it is freed on return.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);

  // The list holds one link entry per interface first (in the kernel's
  // order), then the addresses. IPv4 addresses carry their label, which is
  // the interface name or, for an alias, the name followed by ":" and a
  // suffix; interface names themselves never hold ":".
  std::vector<hostInterface> out;
  // Searches linearly and appends on a miss, which keeps the system's order. The reference points
  // into out and a later append may move the elements, so it must not be kept across another call.
  auto find = [&out](const std::string& name) -> hostInterface& {
    for (auto& ifc : out) {
      if (ifc.Name == name) {
        return ifc;
      }
    }
    out.push_back(hostInterface{name, false, {}});
    return out.back();
  };
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) {
      continue;
    }
    std::string name = ifa->ifa_name;
    // An alias such as "eth0:1" is cut at index 4, so its addresses are filed under "eth0".
    if (auto colon = name.find(':'); colon != std::string::npos) {
      name.resize(colon);
    }
    // Looked up before the address checks, so an interface that has only a link entry is still
    // listed, with empty Addrs.
    hostInterface& ifc = find(name);
    if (ifa->ifa_addr == nullptr) {
      continue;
    }
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
      continue;
    }
    IPNet net;
    net.Addr = sockaddrIP(ifa->ifa_addr, family);
    net.Mask = sockaddrIP(ifa->ifa_netmask, family);
    ifc.Addrs.push_back(std::move(net));
  }

  // The path is followed through symbolic links, and a failed stat for whatever reason leaves
  // Device false.
  for (auto& ifc : out) {
    struct stat st;
    std::string path = sysClassNet + "/" + ifc.Name + "/device";
    ifc.Device = ::stat(path.c_str(), &st) == 0;
  }
  return out;
}

bool listensOn(const std::vector<std::string>& listens, const IP& ip) {
  for (const auto& listen : listens) {
    auto split = text::SplitHostPort(listen);
    if (!split) {
      continue;
    }
    const std::string& host = split->first;
    if (host.empty() || host == "::") {
      return true;
    }
    // A mapped IPv4 address matches too. For an IPv6 address the loop goes on, since a later entry
    // may still accept it.
    if (host == "0.0.0.0") {
      if (ip.To4()) {
        return true;
      }
      continue;
    }
    // ParseIP yields 16 bytes while the system lists IPv4 with 4, so the comparison needs Equal
    // rather than a plain byte compare. A host name does not parse and therefore matches nothing.
    if (auto parsed = ParseIP(host); parsed && parsed->Equal(ip)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> hostAddresses(const std::vector<hostInterface>& interfaces,
                                       const std::vector<std::string>& listens) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& ifc : interfaces) {
    if (!ifc.Device) {
      continue;
    }
    for (const auto& net : ifc.Addrs) {
      const IP& ip = net.Addr;
      if (!ip.IsGlobalUnicast() || ip.IsLinkLocalUnicast()) {
        continue;
      }
      std::string s = ip.String();
      if (seen.count(s) != 0 || !listensOn(listens, ip)) {
        continue;
      }
      // The set takes its copy first, because the next line moves s away.
      seen.insert(s);
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace kestro::stats
