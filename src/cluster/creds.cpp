/*
 * Turns PEM files into the TLS client context with which control is reached. DialCreds joins the
 * two halves: LoadCreds reads the certificate, key and CA files into plain values, and ClientTLS
 * builds a context from such values without touching the disk. The first failure ends the chain
 * and its error goes back unchanged. Nothing is kept between calls, so a replaced file takes
 * effect only in a context built afterwards.
 */
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "cluster/cluster.h"
#include "platform/fs/fs.h"
#include "platform/tls/tls.h"

namespace kestro::cluster {

namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// PEM files are small; anything larger than the PEM parser takes is refused
// unread.
Result<std::string> readPEMFile(const std::string& path) { return fs::ReadFile(path, crypto::kMaxPEMInput); }

}  // namespace

Result<CertPool> LoadPool(const std::string& caFile) {
  auto data = readPEMFile(caFile);
  if (!data) return data.error();
  CertPool pool;
  std::string_view rest = *data;
  crypto::PEMBlock block;
  while (crypto::DecodePEM(rest, block)) {
    // Only plain certificate blocks count; anything that does not parse is
    // skipped.
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
    const auto* end = p + block.bytes.size();
    // d2i_X509 moves p past what it parsed, so p short of end means extra bytes after the
    // certificate, and such a block is skipped too.
    crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())));
    if (!cert || p != end) continue;
    pool.certs.push_back(std::move(cert));
  }
  // Blocks that failed to parse leave entries in OpenSSL's error queue for this thread; left
  // there, they could be taken for the cause of a later TLS failure.
  ERR_clear_error();
  if (pool.certs.empty()) return Error("no CA certificate in " + caFile);
  return pool;
}

Result<Creds> LoadCreds(const std::string& certFile, const std::string& keyFile, const std::string& caFile) {
  if (keyFile.empty() || caFile.empty()) {
    return Error("a cluster certificate needs its key file and the cluster CA file");
  }
  auto certPEM = readPEMFile(certFile);
  if (!certPEM) return certPEM.error();
  auto keyPEM = readPEMFile(keyFile);
  if (!keyPEM) return keyPEM.error();
  auto pair = crypto::ParseKeyPair(*certPEM, *keyPEM);
  if (!pair) return pair.error();
  auto pool = LoadPool(caFile);
  if (!pool) return pool.error();
  return Creds{std::move(pool.value()), std::move(pair.value())};
}

Result<TLSConfig> ClientTLS(const crypto::KeyPair& cert, const CertPool& pool) {
  TLSConfig ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error(tls::LastError("tls: cannot make a client context"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  // The expected name is not set here: DialTLS passes it with each handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);

  // Trust only the cluster CA file. Any certificate in it is an anchor,
  // also one that is not self-signed.
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) return Error(tls::LastError("tls: cannot make a trust store"));
  for (const auto& ca : pool.certs) X509_STORE_add_cert(store.get(), ca.get());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The context takes over the store without adding a reference, hence release(); freeing it here
  // as well would be a double free.
  SSL_CTX_set_cert_store(c, store.release());

  // The client certificate goes out on every certificate request, whatever
  // authorities the server names.
  if (cert.chain.empty() || !cert.key) return Error("tls: no client certificate");
  // The certificate goes first, so that OpenSSL can check the key against it and refuse a pair
  // that does not match.
  if (SSL_CTX_use_certificate(c, cert.leaf()) != 1 || SSL_CTX_use_PrivateKey(c, cert.key.get()) != 1) {
    return Error(tls::LastError("tls: cannot use the client certificate"));
  }
  // Index 0 is the leaf, already set above. With a chain of three, entries 1 and 2 are added, each
  // with a reference of its own.
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, cert.chain[i].get()) != 1) {
      return Error(tls::LastError("tls: cannot use the client certificate chain"));
    }
  }
  return ctx;
}

Result<TLSConfig> DialCreds(const std::string& certFile, const std::string& keyFile, const std::string& caFile) {
  auto creds = LoadCreds(certFile, keyFile, caFile);
  if (!creds) return creds.error();
  return ClientTLS(creds->cert, creds->pool);
}

}  // namespace kestro::cluster
