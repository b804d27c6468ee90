// The operator's commands against the running daemon, inside its mount
// namespace: status and route list (text and --json), the status socket's
// answers and mode, and the metrics listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>

#include "cluster/controlpeer.h"
#include "daemon/daemon.h"

namespace kestro::testing {
namespace {

namespace json = boost::json;

// Checks what an operator sees by running the daemon's own commands beside it and comparing their
// output with the raw answers of its status socket. The socket lies under a /run that is private
// to the daemon's mount namespace, so commands that need it go through Exec, while curl against
// the TCP listeners runs outside. One test works from a cached table without a control link, one
// without a daemon, and one with a linked peer that pushes the table before the metrics are read.
void Write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// GET on the status socket from inside the daemon's namespace.
CommandResult SocketGet(Daemon& d, const std::string& path, const std::string& method = "GET") {
  // The socket decides where curl connects; the host in the URL only fills the Host header. -i
  // keeps status line and headers in the output, so callers have to split off the body themselves.
  return d.Exec({"curl", "-sS", "-i", "-X", method, "--unix-socket", "/run/kestro/proxy/proxy.sock",
                 "http://kestro-proxy" + path});
}

TEST(Operator, StatusAndRoutesFromTheRunningDaemon) {
  Upstream control = StartUpstream("control");
  DaemonConfig c;
  c.control_url = "http://" + control.addr();
  Daemon d(c);
  // 40 characters plus the 13 of ".example.test" make 53, far wider than the column's heading.
  std::string long_host = std::string(40, 'x') + ".example.test";
  Write(d.data() + "/routes.json", R"({"seq":3,"routes":[{"host":"a.test","target":"127.0.0.1:8001"},{"host":")" +
                                       long_host + R"(","target":"127.0.0.1:8002"}]})");
  ASSERT_TRUE(d.Start()) << d.Log();

  auto raw = SocketGet(d, "/v1/status");
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The body begins after the blank line that ends the headers; 4 is the length of "\r\n\r\n".
  std::string body = raw.out.substr(raw.out.find("\r\n\r\n") + 4);
  auto js = d.Exec({DaemonBinary(), "status", "--json"});
  EXPECT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(js.out, body);  // byte for byte, with the daemon's line end
  auto st = json::parse(body);
  EXPECT_EQ(st.at("routes").as_int64(), 2);
  EXPECT_EQ(st.at("table_seq").as_int64(), 3);
  // The default cluster_url names a socket that does not exist, so there is no link, and the table
  // still comes from the cache.
  EXPECT_FALSE(st.at("connected").as_bool());

  // The missing config file must not matter: the command succeeds with what the running daemon
  // reports.
  auto text = d.Exec({DaemonBinary(), "status", "-c", "/nonexistent.yml"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("PROXY local\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  control  http://" + control.addr() + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(NOT CONNECTED)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  serving  2 routes (table seq 3), 0 certificates cached\n"), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("\x1b["), std::string::npos);  // not a terminal: no styling

  auto routes = d.Exec({DaemonBinary(), "route", "list"});
  EXPECT_EQ(routes.status, 0) << routes.err;
  EXPECT_EQ(routes.out.rfind("ROUTES (2), table seq 3\n", 0), 0u) << routes.out;
  // The long host widens its column; every line of the table is as wide.
  std::vector<std::string> lines;
  // Takes only lines that end in '\n'; text after the last line end would be left out.
  for (size_t p = 0, n; (n = routes.out.find('\n', p)) != std::string::npos; p = n + 1) {
    lines.push_back(routes.out.substr(p, n - p));
  }
  ASSERT_EQ(lines.size(), 7u) << routes.out;
  auto width = [](const std::string& l) {  // characters, not bytes
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "│", three bytes long,
    // counts as one character.
    for (unsigned char ch : l) n += (ch & 0xC0) != 0x80;
    return n;
  };
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(width(lines[i]), width(lines[1])) << lines[i];
  EXPECT_EQ(width(lines[1]), long_host.size() + 2 + 14 + 2 + 3);
  EXPECT_EQ(lines[2].rfind("│ HOST ", 0), 0u) << routes.out;
  EXPECT_NE(lines[4].find("│ a.test "), std::string::npos) << routes.out;
  EXPECT_NE(lines[5].find(long_host), std::string::npos);
  auto routes_json = d.Exec({DaemonBinary(), "route", "list", "--json"});
  EXPECT_EQ(json::parse(routes_json.out).at("seq").as_int64(), 3);

  // The socket: owner only, 404 and 405 with Allow.
  auto mode = d.Exec({"stat", "-c", "%a", "/run/kestro/proxy/proxy.sock"});
  EXPECT_EQ(mode.out, "600\n");
  auto dirmode = d.Exec({"stat", "-c", "%a", "/run/kestro/proxy"});
  EXPECT_EQ(dirmode.out, "755\n");
  EXPECT_NE(SocketGet(d, "/v1/nothing").out.find("404"), std::string::npos);
  auto post = SocketGet(d, "/v1/status", "POST");
  EXPECT_NE(post.out.find("HTTP/1.1 405"), std::string::npos) << post.out;
  EXPECT_NE(post.out.find("Allow: GET, HEAD"), std::string::npos) << post.out;

  EXPECT_EQ(d.Stop(), 0);
}

TEST(Operator, NotRunning) {
  // A private /run with nothing in it.
  auto r = testing::Run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs tmpfs /run && \"$0\" status -c /x.yml; echo status=$?; \"$0\" route list "
                         "--json; echo status=$?",
                         DaemonBinary()});
  EXPECT_EQ(r.out, "status=1\nstatus=1\n");
  std::string line = "error: kestro-proxy does not appear to be running on this host (no socket at "
                     "/run/kestro/proxy/proxy.sock)\n";
  EXPECT_EQ(r.err, line + line);
}

TEST(Operator, ConnectedAndMetrics) {
  if (!HaveControlPeer()) GTEST_SKIP() << "the control peer was not built";
  TempDir dir;
  ControlPeer peer({"-listen", "unix:" + (dir / "cluster.sock")}, dir / "peer.log");
  Upstream app = StartUpstream("app");
  Upstream control = StartUpstream("control");
  DaemonConfig c;
  c.control_url = "http://" + control.addr();
  c.cluster_url = "unix:" + (dir / "cluster.sock");
  // Taken through FreePort, so the ports that the Daemon constructor picks afterwards in this
  // process cannot be the same.
  int metrics_port = FreePort();
  c.extra = "listen-metrics: 127.0.0.1:" + std::to_string(metrics_port) + "\n";
  Daemon d(c);
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_EQ(peer.Do("accept").rfind("request ", 0), 0u);
  ASSERT_EQ(peer.Do("upgrade"), "upgraded");
  ASSERT_TRUE(d.WaitLog("Connected to control"));
  EXPECT_EQ(peer.Do(R"(call POST /v1/apply_routes {"seq":4,"routes":[{"host":"app.test","target":")" +
                    app.addr() + R"("}]})"),
            R"(call 204 "" "" "")");
  auto text = d.Exec({DaemonBinary(), "status"});
  EXPECT_NE(text.out.find(" (connected)\n"), std::string::npos) << text.out;

  // Requests counted by status class and routing; the routes gauge follows
  // the table; the scrape passes promtool.
  for (const char* host : {"app.test", "nowhere.test"}) {
    // One request for a name in the table and one for a name outside it, so routed="yes" and
    // routed="no" must each stand at 1. -k accepts whichever certificate the daemon presents.
    testing::Run({"curl", "-sk", "-o", "/dev/null", "--resolve",
                  std::string(host) + ":" + std::to_string(d.https_port()) + ":127.0.0.1",
                  "https://" + std::string(host) + ":" + std::to_string(d.https_port()) + "/"});
  }
  std::string url = "http://127.0.0.1:" + std::to_string(metrics_port);
  auto scrape = testing::Run({"curl", "-sS", url + "/metrics"});
  EXPECT_NE(scrape.out.find("kestro_proxy_routes 1\n"), std::string::npos) << scrape.out;
  // Finds the first 2xx sample with the given routed label, wherever the labels stand between the
  // braces, and gives the text after the last space, which is its value. "absent" cannot be
  // mistaken for a count and shows up in the failed comparison.
  auto counted = [&](const std::string& routed) {
    for (size_t p = 0, n; (n = scrape.out.find('\n', p)) != std::string::npos; p = n + 1) {
      std::string line = scrape.out.substr(p, n - p);
      if (line.rfind("kestro_proxy_requests_total{", 0) == 0 && line.find("routed=\"" + routed + "\"") != std::string::npos &&
          line.find("status=\"2xx\"") != std::string::npos) {
        return line.substr(line.rfind(' ') + 1);
      }
    }
    return std::string("absent");
  };
  EXPECT_EQ(counted("yes"), "1") << scrape.out;
  EXPECT_EQ(counted("no"), "1") << scrape.out;
  // promtool is optional on the test machine; without it, only this check of the format is left
  // out.
  if (HaveProgram("promtool")) {
    auto check = testing::Run({"sh", "-c", "curl -sS " + url + "/metrics | promtool check metrics"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  auto redirect = testing::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url + "/"});
  EXPECT_EQ(redirect.out, "302 " + url + "/metrics");
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace kestro::testing
