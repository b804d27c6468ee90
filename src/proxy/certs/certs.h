// Certificates for the HTTPS listener, chosen per TLS handshake by server
// name: from memory while fresh; else from control, through the current
// certificate source, with every answer cached on disk; else the cached
// copy, however old; else the disk cache; else a short-lived self-signed
// certificate.
//
// Memory hits are answered synchronously with one lock, one map lookup
// and one time comparison. Requests to control run on the source's own
// threads; parsing, disk access and key generation run on the blocking
// pool. The one lock is held for single map operations only.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/crypto/pem.h"
#include "proxy/api/api.h"

namespace kestro::certs {

using Certificate = std::shared_ptr<const crypto::KeyPair>;

// A certificate is fresh while at least this long remains until its
// leaf's not-after instant.
inline constexpr std::chrono::seconds kNearExpiry = std::chrono::hours(14 * 24);

// The most self-signed certificates kept; names beyond get a new one on
// every handshake.
inline constexpr size_t kMaxFallbacks = 64;

// The server-name rules, for a name already lower-cased: not empty, at
// most 253 bytes, not starting with ".", no "..", and only the bytes
// "a"-"z", "0"-"9", "-" and ".". Names that pass are safe as file names.
bool validSNI(std::string_view lowerName);

// True when the leaf is present and less than 14 days remain until its
// not-after instant (also once it has expired).
bool nearExpiry(const X509* leaf, std::chrono::system_clock::time_point now);

class Store {
 public:
  using Done = std::function<void(Result<Certificate>)>;

  struct Options {
    // The data directory; the cache is its "certs" folder.
    std::string cacheDir;
    // The current certificate source. Unset, or giving nullptr, means no
    // link: every request fails at once with "not connected to control".
    std::function<std::shared_ptr<api::ControlSink>()> sink;
    // The clock; unset means the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  explicit Store(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Chooses the certificate for a handshake's server name (lower-cased
  // here). Fails with "no sni" for an empty name and "invalid server name"
  // for one that breaks the rules; otherwise the only failure is a failed
  // self-signed generation. `done` is called exactly once, possibly before
  // GetCertificate returns (always so for a memory hit or a refused name),
  // possibly on another thread (the source's or the blocking pool's), and
  // possibly long after the handshake stopped waiting: whatever it
  // captures must stay valid by itself. A certificate fetched after the caller gave up is still
  // written to disk and kept in memory for the next handshake.
  void GetCertificate(std::string_view serverName, Done done);

  // The number of names with a certificate in memory (self-signed ones not
  // counted).
  size_t CachedCount() const;

  // The cache file of a lower-case, valid name: <cacheDir>/certs/<name>.pem.
  std::string certPath(std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> st_;  // shared with work in flight, which may outlive the Store
};

// Installs the key pair on one server connection: the leaf with its
// private key, and the rest of the chain as the chain sent to the client.
bool UseOnSSL(SSL* ssl, const crypto::KeyPair& kp);

}  // namespace kestro::certs
