// The built daemon linked to a stand-in for control written with the
// reference yamux library: tables pushed and served, heartbeats, and
// certificates fetched from control during handshakes.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "cluster/controlpeer.h"
#include "daemon/daemon.h"

namespace kestro::testing {
namespace {

namespace json = boost::json;

// Connects the daemon to a scripted control peer over a unix socket and checks that a pushed table
// and fetched certificates reach both the HTTPS answers and the files in the data directory. The
// peer is created before the daemon starts, and its accept and upgrade steps are finished before
// the first call goes over the link. After that, curl acts as the client, and the helpers compare
// cached bytes and tell a blocked curl from a finished one through /proc.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The state letter stands two characters after the last ')', as in "12 (curl) S 1"; searching from
// the right matters because the command name may hold parentheses itself. An exited child that was
// not yet reaped still has this file, with state Z, and counts as not running.
bool Running(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  auto rp = line.rfind(')');
  return !line.empty() && rp != std::string::npos && line[rp + 2] != 'Z';
}

TEST(WithControl, TablesHeartbeatsAndCertificatesDuringHandshakes) {
  if (!HaveControlPeer()) GTEST_SKIP() << "the control peer was not built (Go or the yamux package missing)";
  TempDir dir;
  testing::Run({"mkdir", "-p", dir / "certs"});
  for (std::string name : {"real.test", "slow.test"}) {
    // Being self-signed, the certificate can later serve as curl's only CA, so verification
    // succeeds just for this very certificate.
    auto mk = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", dir / ("certs/" + name + ".key"), "-out",
                            dir / ("certs/" + name + ".crt"), "-days", "90", "-subj", "/CN=" + name, "-addext",
                            "subjectAltName=DNS:" + name});
    ASSERT_EQ(mk.status, 0) << mk.err;
  }
  ControlPeer peer({"-listen", "unix:" + (dir / "cluster.sock"), "-certdir", dir / "certs"}, dir / "peer.log");
  Upstream app = StartUpstream("app");
  Upstream control = StartUpstream("control");

  DaemonConfig c;
  c.control_url = "http://" + control.addr();
  c.cluster_url = "unix:" + (dir / "cluster.sock");
  Daemon d(c);
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_EQ(peer.Do("accept").rfind("request ", 0), 0u);
  ASSERT_EQ(peer.Do("upgrade"), "upgraded");
  ASSERT_TRUE(d.WaitLog("INFO Connected to control")) << d.Log();

  // A pushed table is served at once and cached.
  std::string table = R"({"seq":7,"routes":[{"host":"real.test","target":")" + app.addr() +
                      R"("},{"host":"slow.test","target":")" + app.addr() + R"("}]})";
  EXPECT_EQ(peer.Do("call POST /v1/apply_routes " + table), R"(call 204 "" "" "")");
  EXPECT_EQ(json::parse(Slurp(d.data() + "/routes.json")).at("seq").as_int64(), 7);
  std::string hb = peer.Do("call POST /v1/heartbeat");
  // The peer prints the answer's body as a quoted string, so the quotes of the JSON appear with
  // backslashes and the raw literals search for them that way.
  EXPECT_NE(hb.find(R"(\"routes\":2)"), std::string::npos) << hb;
  EXPECT_NE(hb.find(R"(\"version\":\")"), std::string::npos) << hb;

  auto curl = [&](const std::string& name) {
    return std::vector<std::string>{"curl", "-sS", "--max-time", "20", "--cacert", dir / ("certs/" + name + ".crt"),
                                    "--resolve", name + ":" + std::to_string(d.https_port()) + ":127.0.0.1",
                                    "https://" + name + ":" + std::to_string(d.https_port()) + "/"};
  };
  // The certificate comes from control during the handshake: the client
  // verifies it against control's own copy, and the cache file holds it.
  auto r = testing::Run(curl("real.test"));
  ASSERT_EQ(r.status, 0) << r.err << d.Log();
  EXPECT_EQ(json::parse(r.out).at("who").as_string(), "app");
  // The cached file is the certificate followed directly by the key, and the comparison is byte
  // for byte.
  EXPECT_EQ(Slurp(d.data() + "/certs/real.test.pem"),
            Slurp(dir / "certs/real.test.crt") + Slurp(dir / "certs/real.test.key"));

  // While control takes its time over one name, other handshakes go on.
  std::vector<std::string> slow = curl("slow.test");
  // Inserting at begin() + 1 keeps the program name first. The line end after the code lets
  // ReadLine see a complete line.
  slow.insert(slow.begin() + 1, {"-o", "/dev/null", "-w", "%{http_code}\n"});
  Child waiting(slow);
  // Gives the slow curl time to get into its handshake before the loop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) {
    auto again = testing::Run(curl("real.test"));
    ASSERT_EQ(again.status, 0) << again.err;
  }
  // This has to come before ReadLine, which waits for the slow request to finish.
  EXPECT_TRUE(Running(waiting.pid())) << "the slow handshake should still be waiting for control";
  EXPECT_EQ(waiting.ReadLine(std::chrono::seconds(15)), "200");
  EXPECT_EQ(d.Log().find("self-signed"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace kestro::testing
