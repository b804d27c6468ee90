// Records and interfaces shared between the proxy and control: the routing
// table, the certificate material and its source, the heartbeat, and the
// calls control makes on the proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace kestro::api {

// One route: requests whose host equals Host go to Target.
struct Route {
  std::string Host;
  std::string Target;
  std::string App;                  // omitted when empty
  bool Private = false;             // omitted when false
  std::vector<std::string> Access;  // omitted when empty
  bool operator==(const Route&) const = default;
};

// The routing table as control sends it and "routes.json" stores it.
// Immutable once installed.
struct Table {
  std::string GrantPublicKey;       // omitted when empty
  std::vector<std::string> Admins;  // omitted when empty
  int64_t Seq = 0;
  // Absent (null) and empty lists are told apart: the initial table has no
  // list and is written as "routes":null.
  std::optional<std::vector<Route>> Routes;
  bool operator==(const Table&) const = default;

  size_t RouteCount() const { return Routes ? Routes->size() : 0; }
};

// A certificate chain (leaf first) and its private key, as PEM texts.
struct CertMaterial {
  std::string CertPEM;
  std::string KeyPEM;
  bool operator==(const CertMaterial&) const = default;
};

// Host statistics sent with the heartbeat.
struct Stats {
  int64_t MemoryUsedMB = 0;
  int64_t MemoryTotalMB = 0;
  int64_t DiskUsedMB = 0;
  int64_t DiskTotalMB = 0;
  double Load1 = 0;
  int64_t CPUCount = 0;
  std::string Hostname;  // omitted when empty
  bool operator==(const Stats&) const = default;

  bool Known() const { return MemoryTotalMB > 0 || DiskTotalMB > 0; }
  int64_t MemoryPercent() const;
  int64_t DiskPercent() const;
};

struct Heartbeat {
  std::string Version;
  api::Stats Stats;
  int64_t Routes = 0;
  std::vector<std::string> Addresses;  // omitted when empty
  bool operator==(const Heartbeat&) const = default;
};

// The state the daemon reports on its status socket ("GET /v1/status").
// Every key is always written.
struct Status {
  std::string ProxyID;
  std::string Version;
  std::string ControlURL;
  std::string ClusterURL;
  bool Connected = false;
  int64_t TableSeq = 0;
  int64_t Routes = 0;
  int64_t CertsCached = 0;
  bool operator==(const Status&) const = default;
};

// The certificate request the proxy sends to control: {"sni":name}.
struct CertReq {
  std::string SNI;
  bool operator==(const CertReq&) const = default;
};

// Control's answer to a certificate request.
struct CertResp {
  std::optional<CertMaterial> Material;  // omitted when absent
  std::string Err;                       // omitted when empty
  std::string ErrCode;                   // omitted when empty; "no_cert"
  bool operator==(const CertResp&) const = default;
};

// The source of certificate material. CertFor is asynchronous: `done` is
// called exactly once, with material or an error (never neither), possibly
// on another thread and possibly before CertFor returns. A caller that
// needs to resume on its own executor posts there from `done`.
class ControlSink {
 public:
  using CertCallback = std::function<void(Result<CertMaterial>)>;
  virtual ~ControlSink() = default;
  virtual void CertFor(const std::string& name, CertCallback done) = 0;
};

// The calls control makes on the proxy.
class ProxyAgent {
 public:
  virtual ~ProxyAgent() = default;
  virtual Error ApplyRoutes(std::shared_ptr<const Table> table) = 0;
  virtual api::Heartbeat Heartbeat() = 0;
};

}  // namespace kestro::api
