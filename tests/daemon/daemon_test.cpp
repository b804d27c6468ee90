// The built daemon end to end: command line, HTTPS with per-name
// certificates over HTTP/1.1 and HTTP/2, the plain HTTP listener, start
// failures and the stop, against curl, openssl and real upstreams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <thread>

#include "daemon/daemon.h"

namespace kestro::testing {
namespace {

namespace json = boost::json;

// Drives the built daemon as a user would: first its command line by exit status and output, then
// a running instance through curl and openssl. The serving tests share two upstreams, named app
// and control, and read the name in the JSON answer to learn where a request was routed. Files the
// daemon should find in its data directory are written before it starts. Checks on its log come
// after the client has run, and where the daemon may write later than the client exits they poll.
// A last test covers the harness's own choice of ports.
CommandResult Proxy(std::vector<std::string> args) {
  args.insert(args.begin(), DaemonBinary());
  return testing::Run(args);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The search resumes one character after the last match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(CommandLine, VersionHelpAndUsageErrors) {
  auto v = Proxy({"--version"});
  EXPECT_EQ(v.status, 0);
  // regex_match covers the whole output, so nothing may follow the single line end; the part in
  // parentheses is optional.
  EXPECT_TRUE(std::regex_match(v.out, std::regex("kestro-proxy version [^ \n]+( \\([^,]+, built [^)]+\\))?\n")))
      << v.out;
  EXPECT_EQ(Proxy({"-v"}).out, v.out);

  // The empty list runs the program without arguments, which must also print the help and exit
  // with 0.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {}}) {
    auto h = Proxy(args);
    EXPECT_EQ(h.status, 0);
    for (auto word : {"serve", "status", "route", "Run the proxy",
                      "kestro's data plane: terminates TLS and routes to apps from a cached table"}) {
      EXPECT_NE(h.out.find(word), std::string::npos) << word << " in " << h.out;
    }
  }
  auto serve_help = Proxy({"help", "serve"});
  EXPECT_NE(serve_help.out.find("proxy config file"), std::string::npos) << serve_help.out;
  EXPECT_NE(serve_help.out.find("/etc/kestro/proxy/proxy.yml"), std::string::npos);
  auto route = Proxy({"route"});
  EXPECT_EQ(route.status, 0);
  EXPECT_NE(route.out.find("list"), std::string::npos) << route.out;
  EXPECT_NE(route.out.find("List the cached routes: hostname -> target"), std::string::npos);

  // An unknown flag, a flag without its value and an unknown command: each must give status 1 and
  // a single line on standard error.
  for (auto args : std::vector<std::vector<std::string>>{{"serve", "--nope"}, {"serve", "-c"}, {"bogus"}}) {
    auto r = Proxy(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  }

  auto top = Proxy({"--generate-bash-completion"});
  // 19 is the length of the three names with their line ends: 6 + 7 + 6. Only this beginning is
  // compared, so further output may follow.
  EXPECT_EQ(top.out.substr(0, 19), "serve\nstatus\nroute\n");
  EXPECT_NE(Proxy({"serve", "--generate-bash-completion"}).out.find("--config"), std::string::npos);
}

TEST(CommandLine, ConfigurationErrorsEndTheStart) {
  TempDir dir;
  WriteFile(dir / "no-control.yml", "listen-https: 127.0.0.1:1\n");
  auto r = Proxy({"serve", "-c", dir / "no-control.yml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: control-url is required\n");
  auto missing = Proxy({"serve", "--config", dir / "absent.yml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: open " + (dir / "absent.yml") + ": no such file or directory\n");
  WriteFile(dir / "bad.yml", "control-url: [\n");
  auto bad = Proxy({"serve", "-c", dir / "bad.yml"});
  EXPECT_EQ(bad.status, 1);
  // Only the start of the message is fixed; what follows comes from the parsing failure itself.
  EXPECT_EQ(bad.err.rfind("error: cannot parse config " + (dir / "bad.yml") + ": ", 0), 0u) << bad.err;
}

// The two upstreams live as long as the suite, while each test starts a daemon of its own, so
// ports, cache and log are not carried over from one test to the next.
class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new Upstream(StartUpstream("app"));
    control_ = new Upstream(StartUpstream("control"));
  }
  static void TearDownTestSuite() {
    delete app_;
    delete control_;
  }

  // A daemon whose cached table routes app.test to the app.
  std::unique_ptr<Daemon> StartDaemon(DaemonConfig c = {}) {
    if (c.control_url.empty()) c.control_url = "http://" + control_->addr();
    auto d = std::make_unique<Daemon>(c);
    // The Daemon constructor has already made the data directory, and Start launches the process,
    // so the table has to be written between the two. With the default cluster_url no control link
    // comes up, and this file is the source of the route.
    WriteFile(d->data() + "/routes.json",
              R"({"seq":1,"routes":[{"host":"app.test","target":")" + app_->addr() + R"("}]})");
    // An ASSERT would not compile here, as it returns without a value and this function gives back
    // the daemon.
    EXPECT_TRUE(d->Start()) << d->Log();
    return d;
  }

  static json::value Body(const CommandResult& r) {
    auto nl = r.out.rfind('\n');
    return json::parse(nl == std::string::npos ? r.out : r.out.substr(0, nl));
  }

  static inline Upstream* app_ = nullptr;
  static inline Upstream* control_ = nullptr;
};

TEST_F(Serving, RoutesByHostOverHTTP1AndHTTP2WithASelfSignedFallback) {
  auto d = StartDaemon();
  // The build's allocator is the one the running daemon has mapped (the
  // linker drops a library that no symbol names unless told otherwise).
  if (std::string(KESTRO_PROXY_ALLOCATOR) == "jemalloc") {
    auto maps = ReadFile("/proc/" + std::to_string(d->pid()) + "/maps");
    EXPECT_NE(maps.find("libjemalloc"), std::string::npos);
  }
  // So is its own operator new, in front of glibc's malloc: the executable
  // defines and exports it, so that every library's allocations use it.
  if (KESTRO_PROXY_NEW_CACHE) {
    // nm -D lists the dynamic symbols, the ones that other libraries can bind to. _Znwm and
    // _ZdlPvm are the mangled names of operator new(unsigned long) and of the sized operator
    // delete; T marks a global symbol in the code section.
    auto nm = testing::Run({"nm", "-D", "--defined-only", DaemonBinary()});
    ASSERT_EQ(nm.status, 0) << nm.err;
    EXPECT_NE(nm.out.find(" T _Znwm\n"), std::string::npos);
    EXPECT_NE(nm.out.find(" T _ZdlPvm\n"), std::string::npos);
  }
  for (std::string proto : {"--http1.1", "--http2"}) {
    // The -w text starts with a line end, so version and status form the last line and the JSON
    // body is what stands before the last '\n'.
    std::vector<std::string> args = {"curl", "-sS", "-k", proto, "-w", "\n%{http_version} %{http_code}"};
    auto res = d->Resolve("app.test");
    args.insert(args.end(), res.begin(), res.end());
    args.push_back("https://app.test:" + std::to_string(d->https_port()) + "/hello?x=1");
    auto r = testing::Run(args);
    ASSERT_EQ(r.status, 0) << r.err << d->Log();
    auto tail = r.out.substr(r.out.rfind('\n') + 1);
    EXPECT_EQ(tail, (proto == "--http2" ? "2 200" : "1.1 200")) << r.out;
    auto desc = json::parse(r.out.substr(0, r.out.rfind('\n')));
    EXPECT_EQ(desc.at("who").as_string(), "app");
    EXPECT_EQ(desc.at("target").as_string(), "/hello?x=1");
  }
  {
    // Requests half a second apart on one keep-alive TLS connection: each
    // finds it put aside (after a quarter of a second of waiting) and is
    // served from there.
    std::vector<std::string> args = {"curl", "-sS", "-k", "--http1.1", "--rate", "2/s",
                                     "-w", "\n%{num_connects} %{http_code}\n"};
    auto res = d->Resolve("app.test");
    args.insert(args.end(), res.begin(), res.end());
    for (const char* path : {"/a", "/b", "/c"}) {
      args.push_back("https://app.test:" + std::to_string(d->https_port()) + path);
    }
    auto r = testing::Run(args);
    ASSERT_EQ(r.status, 0) << r.err << d->Log();
    // num_connects is 1 for a transfer that opened a connection and 0 for one that reused it.
    // Three requests on one connection therefore give one "1 200" and two "0 200" lines.
    EXPECT_EQ(Count(r.out, "\n1 200\n"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "\n0 200\n"), 2u) << r.out;
    EXPECT_NE(r.out.find("\"target\": \"/c\""), std::string::npos) << r.out;
  }
  // Unknown names go to control, over TLS too.
  std::vector<std::string> args = {"curl", "-sS", "-k"};
  auto res = d->Resolve("other.test");
  args.insert(args.end(), res.begin(), res.end());
  args.push_back("https://other.test:" + std::to_string(d->https_port()) + "/");
  auto r = testing::Run(args);
  EXPECT_EQ(json::parse(r.out).at("who").as_string(), "control") << r.err;

  // One WARN per name: later handshakes reuse the certificate made first.
  std::string log = d->Log();
  // By now three curl runs have made handshakes for app.test: HTTP/1.1, HTTP/2 and the keep-alive
  // one. A count of 1 shows that the later two did not make a certificate again.
  EXPECT_EQ(Count(log, "WARN Serving a self-signed certificate: no cached material and control is unreachable "
                       "sni=app.test"),
            1u)
      << log;
  // The name is sent partly in capitals, but the certificate must carry it in lower case. Reading
  // from /dev/null ends s_client once the handshake is done.
  auto subject = testing::Run({"sh", "-c",
                      "openssl s_client -connect " + d->https_addr() +
                          " -servername APP.test </dev/null 2>/dev/null | openssl x509 -noout -subject -ext "
                          "subjectAltName"});
  EXPECT_NE(subject.out.find("CN = app.test"), std::string::npos) << subject.out;
  EXPECT_NE(subject.out.find("DNS:app.test"), std::string::npos) << subject.out;
  EXPECT_EQ(d->Stop(), 0);
}

TEST_F(Serving, CertificateFromTheDiskCacheAndHandshakeRefusals) {
  TempDir certs;
  auto mk = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", certs / "key.pem", "-out", certs / "cert.pem", "-days", "30", "-subj", "/CN=disk.test",
                 "-addext", "subjectAltName=DNS:disk.test"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  DaemonConfig cfg;
  cfg.control_url = "http://" + control_->addr();
  auto d = std::make_unique<Daemon>(cfg);
  testing::Run({"mkdir", "-p", d->data() + "/certs"});
  WriteFile(d->data() + "/certs/disk.test.pem", ReadFile(certs / "cert.pem") + ReadFile(certs / "key.pem"));
  ASSERT_TRUE(d->Start()) << d->Log();

  auto ok = testing::Run({"curl", "-sS", "--cacert", certs / "cert.pem", "--resolve",
                 "disk.test:" + std::to_string(d->https_port()) + ":127.0.0.1",
                 "https://disk.test:" + std::to_string(d->https_port()) + "/"});
  EXPECT_EQ(ok.status, 0) << ok.err;  // verified against the cached certificate
  EXPECT_EQ(Count(d->Log(), "self-signed"), 0u);

  // No server name, a bad one, and an old protocol version.
  testing::Run({"sh", "-c", "openssl s_client -connect " + d->https_addr() + " -noservername </dev/null"});
  testing::Run({"sh", "-c", "openssl s_client -connect " + d->https_addr() + " -servername bad_name.test </dev/null"});
  auto old = testing::Run({"sh", "-c", "openssl s_client -connect " + d->https_addr() +
                                  " -servername disk.test -tls1_1 </dev/null"});
  EXPECT_NE(old.status, 0);
  // A connection that ends before its first byte.
  testing::Run({"python3", "-c",
                "import socket; socket.create_connection(('127.0.0.1', " + std::to_string(d->https_port()) +
                    ")).close()"});
  EXPECT_TRUE(d->WaitLog(": no sni")) << d->Log();
  EXPECT_TRUE(d->WaitLog(": invalid server name")) << d->Log();
  EXPECT_TRUE(d->WaitLog(": EOF")) << d->Log();
  EXPECT_TRUE(std::regex_search(d->Log(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: no sni)")))
      << d->Log();
  // Plain HTTP to the HTTPS port gets told so.
  auto plain = testing::Run({"curl", "-sS", "http://" + d->https_addr() + "/"});
  EXPECT_EQ(plain.out, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_EQ(d->Stop(), 0);
}

TEST_F(Serving, PlainHTTPRedirectsAndPassesACMEToControl) {
  auto d = StartDaemon();
  std::string base = "http://127.0.0.1:" + std::to_string(d->http_port());
  // The redirect must drop the port from Host, yet keep the %20 and the query exactly as sent. In
  // the HTML body the same address has its & written as &amp;.
  auto r = testing::Run({"curl", "-sS", "-i", "-H", "Host: example.test:80", base + "/a%20b/c?x=1&y"});
  EXPECT_NE(r.out.find("HTTP/1.1 301 Moved Permanently\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Location: https://example.test/a%20b/c?x=1&y\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<a href=\"https://example.test/a%20b/c?x=1&amp;y\">Moved Permanently</a>.\n\n"),
            std::string::npos);
  // Without the slash after acme-challenge the path is no challenge, so it is redirected like
  // other paths instead of being passed to control.
  auto noslash = testing::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H",
                      "Host: example.test", base + "/.well-known/acme-challenge"});
  EXPECT_EQ(noslash.out, "301 https://example.test/.well-known/acme-challenge");
  auto acme = testing::Run({"curl", "-sS", "-H", "Host: example.test", base + "/.well-known/acme-challenge/tok-1"});
  auto desc = json::parse(acme.out);
  EXPECT_EQ(desc.at("who").as_string(), "control");
  EXPECT_EQ(desc.at("target").as_string(), "/.well-known/acme-challenge/tok-1");
  // The upstream describes headers as pairs of name and value. Control must see https here
  // although the request came in over plain HTTP.
  bool https_proto = false;
  for (const auto& h : desc.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == "X-Forwarded-Proto") https_proto = h.as_array()[1].as_string() == "https";
  }
  EXPECT_TRUE(https_proto);
  EXPECT_EQ(d->Stop(), 0);
}

TEST_F(Serving, AnHTTP2ClientThatGoesAwayEndsItsUpstreamExchange) {
  auto d = StartDaemon();
  // The app answers after 8 s; the client gives up after 1 s and resets
  // its stream.
  std::vector<std::string> args = {"curl", "-sS", "-k", "--http2", "--max-time", "1", "-o", "/dev/null"};
  auto res = d->Resolve("app.test");
  args.insert(args.end(), res.begin(), res.end());
  args.push_back("https://app.test:" + std::to_string(d->https_port()) + "/hang?s=8");
  auto r = testing::Run(args);
  EXPECT_NE(r.status, 0) << r.out;
  // The exchange ends with the client, not with the app's answer: the
  // target's error, then control's forwarder fails at once for the same
  // departed client (nothing is sent to control).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (d->Log().find("http: proxy error: context canceled") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = d->Log();
  EXPECT_NE(log.find("WARN Proxy target error host=app.test target=" + app_->addr() + " error=\"context canceled\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("http: proxy error: context canceled"), std::string::npos) << log;
  EXPECT_EQ(d->Stop(), 0);
}

TEST_F(Serving, StartFailuresAndTheStop) {
  // The HTTPS port taken: the INFO line, then the error and status 1.
  LoopbackSocket held = BindLoopback(0, true);
  ASSERT_GE(held.fd, 0);
  int taken = held.port;
  {
    // The values follow the order of the fields in DaemonConfig, and {} gives an empty cluster_url
    // rather than the default path. A port set by the test also keeps the harness from trying
    // another one.
    Daemon d(DaemonConfig{"http://" + control_->addr(), {}, {}, taken});
    // With false, Start returns as soon as the child is launched; WaitExit then collects the
    // status of a process that is expected to end by itself.
    d.Start(false);
    EXPECT_EQ(d.WaitExit(), 1);
    std::string log = d.Log();
    EXPECT_NE(log.find("INFO Listening for HTTPS addr=127.0.0.1:" + std::to_string(taken) +
                       " control=http://" + control_->addr()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("error: listen tcp 127.0.0.1:" + std::to_string(taken) +
                       ": bind: address already in use\n"),
              std::string::npos)
        << log;
  }
  {
    // The plain HTTP port taken: an ERROR line, and HTTPS still serves.
    auto d = StartDaemon(DaemonConfig{"http://" + control_->addr(), {}, {}, 0, taken});
    EXPECT_TRUE(d->WaitLog("ERROR HTTP listener failed error=\"listen tcp 127.0.0.1:" + std::to_string(taken) +
                           ": bind: address already in use\""))
        << d->Log();
    auto r = testing::Run({"curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                  "app.test:" + std::to_string(d->https_port()) + ":127.0.0.1",
                  "https://app.test:" + std::to_string(d->https_port()) + "/"});
    EXPECT_EQ(r.out, "200");
    EXPECT_EQ(d->Stop(SIGINT), 0);
  }
  close(held.fd);

  // SIGTERM in the middle of a slow upload cuts it off and exits with 0.
  auto d = StartDaemon();
  // 2000000 bytes at 100k a second take about 20 seconds, so the upload is still under way when
  // the signal comes 0.7 seconds later. curl is last in the pipeline, hence $? is its status.
  Child upload({"sh", "-c",
                "head -c 2000000 /dev/zero | curl -sS -k --limit-rate 100k -T - --resolve app.test:" +
                    std::to_string(d->https_port()) + ":127.0.0.1 https://app.test:" +
                    std::to_string(d->https_port()) + "/echo -o /dev/null; echo curl=$?"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d->Stop(), 0);
  // Five seconds is far less than the upload still needs, so passing shows that the stop did not
  // wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::string line = upload.ReadLine(std::chrono::seconds(10));
  // An upload that was cut off must not look like a success to the client.
  EXPECT_NE(line, "curl=0");
  EXPECT_EQ(d->Log().find("ERROR"), std::string::npos) << d->Log();
}

// Ports are picked by binding to port 0 and releasing it, so another process
// can take one before the daemon binds it: the harness then starts the
// daemon again on fresh ports instead of failing the test.
TEST(Harness, APortTakenBeforeTheDaemonBindsItIsPickedAgain) {
  DaemonConfig c;
  c.control_url = "http://127.0.0.1:1";
  Daemon d(c);
  // The constructor has already picked the port, so it can be occupied before Start and the first
  // attempt is sure to fail on it.
  int taken = d.https_port();
  LoopbackSocket held = BindLoopback(taken, true);
  ASSERT_GE(held.fd, 0);
  EXPECT_TRUE(d.Start()) << d.Log();
  // FreePort does not repeat a port within this process, so the second attempt is bound to use a
  // different one.
  EXPECT_NE(d.https_port(), taken);
  EXPECT_EQ(d.Stop(), 0);
  close(held.fd);
}

}  // namespace
}  // namespace kestro::testing
