// Credentials, addresses and socket dialling of the cluster transport.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "cluster/cluster.h"
#include "cluster/controlpeer.h"
#include "support/support.h"

namespace kestro::cluster {
namespace {

// Gives each test its own directory with a new CA and two certificates signed by it, "proxy" and
// "other", whose keys can be swapped to provoke a mismatch.
class Creds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies may use pki_ without
    // checking it.
    if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    pki_.emplace(tmp_.path());
    pki_->Issue("proxy", "proxy-1", "");
    pki_->Issue("other", "other", "");
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = tmp_ / name;
    std::ofstream(p) << text;
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir tmp_;
  std::optional<testing::TestPKI> pki_;
};

TEST_F(Creds, Failures) {
  std::string cert = pki_->path("proxy.pem"), key = pki_->path("proxy.key"), ca = pki_->path("ca.pem");
  // A readable PEM file without a certificate, to tell an empty CA pool apart from a file that
  // cannot be opened.
  std::string keyOnly = Write("keyonly.pem", Read(key));
  std::string missing = tmp_ / "missing.pem";
  // The first three rows leave out the key or the CA file. The third also names a missing
  // certificate, which shows that the incomplete set is reported before a file is opened. An empty
  // certificate name with a key and CA given is expected to fail as an open of "".
  struct Case {
    std::string cert, key, ca, error;
  } cases[] = {
      {cert, key, "", "a cluster certificate needs its key file and the cluster CA file"},
      {cert, "", ca, "a cluster certificate needs its key file and the cluster CA file"},
      {missing, "", "", "a cluster certificate needs its key file and the cluster CA file"},
      {"", key, ca, "open : no such file or directory"},
      {missing, key, ca, "open " + missing + ": no such file or directory"},
      {cert, missing, ca, "open " + missing + ": no such file or directory"},
      {cert, pki_->path("other.key"), ca, "tls: private key does not match public key"},
      {cert, key, missing, "open " + missing + ": no such file or directory"},
      {cert, key, keyOnly, "no CA certificate in " + keyOnly},
  };
  // Both functions must report the same text for the same input.
  for (const auto& c : cases) {
    auto r = LoadCreds(c.cert, c.key, c.ca);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    auto d = DialCreds(c.cert, c.key, c.ca);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST_F(Creds, PoolTakesEveryCertificateBlock) {
  std::string ca = Read(pki_->path("ca.pem")), other = Read(pki_->path("other.pem"));
  // Mixes two real certificates with loose text, a private key and a handwritten CERTIFICATE
  // block. The expected count of 2 means that the last block is neither counted nor treated as an
  // error.
  std::string file = Write("pool.pem", "junk before\n" + ca + "between\n" + Read(pki_->path("other.key")) + other +
                                           "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  auto pool = LoadPool(file);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_EQ(pool->certs.size(), 2u);

  // The same mixed file has to work as the CA file of a full set of credentials.
  auto creds = LoadCreds(pki_->path("proxy.pem"), pki_->path("proxy.key"), file);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->cert.chain.size(), 1u);
  auto cfg = ClientTLS(creds->cert, creds->pool);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cfg.value().get()), TLS1_3_VERSION);
  // OpenSSL reports 0 when no upper limit is set, so TLS 1.3 is the floor and later versions stay
  // allowed.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(cfg.value().get()), 0);
}

// Only the exact lower-case "unix:" marks a socket, even with nothing after it. SocketPath strips
// that prefix and returns other addresses unchanged.
TEST(Addresses, SocketPrefixIsCaseSensitive) {
  struct Case {
    std::string addr;
    bool socket;
    std::string path;
  } cases[] = {
      {"unix:/run/kestro/control/cluster.sock", true, "/run/kestro/control/cluster.sock"},
      {"unix:", true, ""},
      {"unix:relative.sock", true, "relative.sock"},
      {"UNIX:/x.sock", false, "UNIX:/x.sock"},
      {"control.example.net:7443", false, "control.example.net:7443"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSocketAddr(c.addr), c.socket) << c.addr;
    EXPECT_EQ(SocketPath(c.addr), c.path) << c.addr;
  }
}

TEST(DialSocket, Errors) {
  testing::TempDir tmp;
  testing::Loop loop;
  std::string missing = tmp / "none.sock";
  // The last path has 201 characters, more than a Unix socket address can hold, so it fails as an
  // invalid argument, as the empty path does.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "dial unix : connect: invalid argument"},
      {missing, "dial unix " + missing + ": connect: no such file or directory"},
      {"/" + std::string(200, 'x'), "dial unix /" + std::string(200, 'x') + ": connect: invalid argument"},
  };
  for (const auto& c : cases) {
    // The coroutine reaches c through the captures of a temporary lambda, so it has to finish
    // within this statement; Run hands back its result before the lambda is destroyed.
    std::string got = loop.Run([&]() -> awaitable<std::string> {
      auto r = co_await DialSocket(c.path);
      co_return r.ok() ? std::string("connected") : r.error().message();
    }());
    EXPECT_EQ(got, c.error);
  }
}

}  // namespace
}  // namespace kestro::cluster
