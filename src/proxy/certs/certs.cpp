#include "proxy/certs/certs.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/asio/blocking.h"
#include "platform/crypto/selfsigned.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace kestro::certs {

namespace {

constexpr size_t kMaxSNI = 253;

using Clock = std::chrono::system_clock;

// The source used while no link is up: refuses at once.
class noSink final : public api::ControlSink {
 public:
  void CertFor(const std::string&, CertCallback done) override { done(Error("not connected to control")); }
};

// A certificate without a parsed leaf counts as fresh.
bool fresh(const crypto::KeyPair& kp, Clock::time_point now) {
  return kp.leaf() == nullptr || !(kp.not_after < now + kNearExpiry);
}

}  // namespace

bool validSNI(std::string_view name) {
  if (name.empty() || name.size() > kMaxSNI) return false;
  if (name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  // Bytes, not characters: every byte of a multi-byte or invalid UTF-8
  // sequence is 0x80 or above, so both are refused here.
  for (unsigned char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

bool nearExpiry(const X509* leaf, Clock::time_point now) {
  if (!leaf) return false;
  return crypto::NotAfter(leaf) < now + kNearExpiry;
}

// The maps and the steps of the decision. Work in flight holds a reference,
// so a late answer from control is still persisted and stored.
struct Store::State : std::enable_shared_from_this<Store::State> {
  std::string cacheDir;
  std::function<std::shared_ptr<api::ControlSink>()> sinkFn;
  std::function<Clock::time_point()> clock;

  mutable std::mutex certMu;
  std::unordered_map<std::string, Certificate> certs;      // guarded by certMu
  std::unordered_map<std::string, Certificate> fallbacks;  // guarded by certMu; at most kMaxFallbacks

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  std::string certsDir() const {
    if (cacheDir.empty()) return "certs";
    return cacheDir.back() == '/' ? cacheDir + "certs" : cacheDir + "/certs";
  }
  std::string certPath(std::string_view name) const { return certsDir() + "/" + std::string(name) + ".pem"; }

  Certificate lookup(const std::string& name) const {
    std::lock_guard lock(certMu);
    auto it = certs.find(name);
    return it == certs.end() ? nullptr : it->second;
  }

  void storeCert(const std::string& name, Certificate cert) {
    std::lock_guard lock(certMu);
    certs[name] = std::move(cert);
  }

  // Asks the current source; parses the answer and writes the disk cache
  // before giving the certificate. `done` runs on the source's thread for
  // a refusal, else on the blocking pool.
  void fetchCert(const std::string& name, Done done) {
    std::shared_ptr<api::ControlSink> sink = sinkFn ? sinkFn() : nullptr;
    if (!sink) {
      static const std::shared_ptr<api::ControlSink> none = std::make_shared<noSink>();
      sink = none;
    }
    sink->CertFor(name, [self = shared_from_this(), name, done](Result<api::CertMaterial> answer) {
      if (!answer) {
        done(answer.error());
        return;
      }
      // The answer may arrive on an I/O thread: parse and write elsewhere.
      PostBlocking([self, name, material = std::move(answer.value()), done] {
        auto parsed = crypto::ParseKeyPair(material.CertPEM, material.KeyPEM);
        if (!parsed) {
          done(parsed.error());
          return;
        }
        Certificate cert = std::make_shared<const crypto::KeyPair>(std::move(parsed.value()));
        self->persistCert(name, material.CertPEM, material.KeyPEM);
        done(std::move(cert));
      });
    });
  }

  // Writes <name>.pem: the certificate PEM text immediately followed by the
  // key PEM text. Each write goes through its own temporary file in the same
  // directory, renamed over the cache file, so concurrent fetches of one
  // name never mix their bytes. Failures are silent.
  void persistCert(const std::string& name, const std::string& certPEM, const std::string& keyPEM) {
    const std::string dir = certsDir();
    if (fs::MkdirAll(dir, 0700)) return;
    std::string data;
    data.reserve(certPEM.size() + keyPEM.size());
    data += certPEM;
    data += keyPEM;
    (void)fs::WriteFileAtomic(dir, name + ".pem", data, 0600, /*unique_tmp=*/true);
  }

  // Reads the cache file and parses certificate and key from the same
  // bytes. No validity check: an expired certificate loads too.
  Result<Certificate> loadCertFromDisk(const std::string& name) const {
    auto data = fs::ReadFile(certPath(name), crypto::kMaxPEMInput);
    if (!data) return data.error();
    auto parsed = crypto::ParseKeyPair(*data, *data);
    if (!parsed) return parsed.error();
    return Certificate(std::make_shared<const crypto::KeyPair>(std::move(parsed.value())));
  }

  // The self-signed certificate kept for the name, or a new one. Of several
  // made at once, the first stored is the one every caller gets.
  Result<Certificate> fallbackCert(const std::string& name) {
    {
      std::lock_guard lock(certMu);
      auto it = fallbacks.find(name);
      if (it != fallbacks.end()) return it->second;
    }
    auto made = crypto::MakeSelfSigned(name, now());
    if (!made) return made.error();
    {
      std::lock_guard lock(certMu);
      auto it = fallbacks.find(name);
      if (it != fallbacks.end()) return it->second;
      if (fallbacks.size() < kMaxFallbacks) fallbacks.emplace(name, *made);
    }
    log::Warn("Serving a self-signed certificate: no cached material and control is unreachable", {{"sni", name}});
    return *made;
  }

  // Steps after a miss in memory (no entry, or one near expiry).
  void afterMiss(std::string name, Certificate cached, Done done) {
    fetchCert(name, [self = shared_from_this(), name, cached, done](Result<Certificate> fetched) {
      if (fetched) {
        self->storeCert(name, *fetched);
        done(std::move(fetched));
        return;
      }
      if (cached) {
        done(cached);  // whatever its remaining validity
        return;
      }
      PostBlocking([self, name, done] {
        auto loaded = self->loadCertFromDisk(name);
        if (loaded) {
          self->storeCert(name, *loaded);
          done(std::move(loaded));
          return;
        }
        done(self->fallbackCert(name));
      });
    });
  }
};

Store::Store(Options options) : st_(std::make_shared<State>()) {
  st_->cacheDir = std::move(options.cacheDir);
  st_->sinkFn = std::move(options.sink);
  st_->clock = std::move(options.now);
}

Store::~Store() = default;

void Store::GetCertificate(std::string_view serverName, Done done) {
  std::string name = text::ToLowerUnicode(serverName);
  if (name.empty()) {
    done(Error("no sni"));
    return;
  }
  if (!validSNI(name)) {
    done(Error("invalid server name"));
    return;
  }
  Certificate cached = st_->lookup(name);
  if (cached && fresh(*cached, st_->now())) {
    done(std::move(cached));
    return;
  }
  st_->afterMiss(std::move(name), std::move(cached), std::move(done));
}

size_t Store::CachedCount() const {
  std::lock_guard lock(st_->certMu);
  return st_->certs.size();
}

std::string Store::certPath(std::string_view name) const { return st_->certPath(name); }

bool UseOnSSL(SSL* ssl, const crypto::KeyPair& kp) {
  if (!kp.leaf() || !kp.key) return false;
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain) return false;
  bool ok = true;
  for (size_t i = 1; i < kp.chain.size() && ok; ++i) ok = sk_X509_push(chain, kp.chain[i].get()) > 0;
  // The SSL object takes its own references to the leaf, the key and each
  // chain certificate; the stack itself stays ours.
  ok = ok && SSL_use_cert_and_key(ssl, kp.leaf(), kp.key.get(), chain, /*override=*/1) == 1;
  sk_X509_free(chain);
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace kestro::certs
