// What the status socket tests share: a proxy in a temporary directory,
// a loop to serve on, and a client that shows answers as received.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "proxy/api/api.h"
#include "proxy/proxy.h"
#include "support/support.h"

namespace kestro::status::test {

inline config::Config Conf(const std::string& dir) {
  config::Config c;
  c.ProxyID = "edge-1";
  c.ControlURL = "http://127.0.0.1:9000";
  c.ClusterURL = "unix:/run/kestro/control/cluster.sock";
  c.CacheDir = dir;
  c.Listens = {":443", ":80"};
  return c;
}

inline api::Route R(std::string host, std::string target) {
  api::Route r;
  r.Host = std::move(host);
  r.Target = std::move(target);
  return r;
}

inline std::shared_ptr<const api::Table> Table(int64_t seq, std::vector<api::Route> routes) {
  auto t = std::make_shared<api::Table>();
  t->Seq = seq;
  t->Routes = std::move(routes);
  return t;
}

// A source that is never asked: its presence is what "connected" means.
class idleSink final : public api::ControlSink {
 public:
  void CertFor(const std::string&, CertCallback done) override { done(Error("not asked")); }
};

// The whole answer to one request over the socket, as curl shows it,
// with the Date field (the one that changes) taken out.
inline std::string Ask(const std::string& socket, const std::string& method, const std::string& target) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--unix-socket", socket};
  if (method == "HEAD") {
    argv.push_back("-I");
  } else {
    argv.insert(argv.end(), {"-X", method});
  }
  argv.push_back("http://kestro-proxy" + target);
  auto r = testing::Run(argv);
  return std::regex_replace(r.out, std::regex("Date: [^\r]*\r\n"), "");
}

}  // namespace kestro::status::test
