// The HTTPS listener's time limits: a handshake that waited long for its
// certificate still leaves the first request the whole header limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/crypto/selfsigned.h"
#include "proxy/cli/https.h"
#include "support/support.h"

namespace kestro::cli {
namespace {

using namespace std::chrono_literals;
using testing::Loop;

class OkHandler final : public http::Handler {
 public:
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    error_code ec;
    co_await w.Write(asio::buffer(std::string_view("ok")), ec);
  }
};

// Handshakes, waits `pause` seconds, then sends one request; prints the
// answer (empty when the connection was closed first).
constexpr const char* kClient = R"PY(
import socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="slow.test")
time.sleep(float(sys.argv[2]))
out = b""
try:
    s.sendall(b"GET / HTTP/1.1\r\nHost: slow.test\r\n\r\n")
    while b"\r\n\r\nok" not in out:
        b = s.recv(4096)
        if not b:
            break
        out += b
except OSError:
    pass
print(out.decode(errors="replace"))
)PY";

TEST(HttpsLimits, FirstRequestAfterASlowCertificateHasTheWholeHeaderLimit) {
  if (!testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  Loop loop;
  OkHandler handler;
  // The certificate takes 0.7 s of the 1 s limit.
  auto slow = [](std::string_view name, certs::Store::Done done) {
    std::thread([n = std::string(name), done = std::move(done)] {
      std::this_thread::sleep_for(700ms);
      done(crypto::MakeSelfSigned(n, std::chrono::system_clock::now()));
    }).detach();
  };
  HttpsServer server(handler, slow, HttpsOptions{1s});
  auto l = ListenTCP(loop.ctx(), "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  ListenerPtr listener = std::move(l.value());
  const std::string port = listener->Addr().substr(listener->Addr().rfind(':') + 1);
  auto served = asio::co_spawn(loop.ctx(), server.Serve(*listener), asio::use_future);

  // The request comes 0.6 s after the handshake: 1.3 s after the connect.
  auto r = testing::Run({"python3", "-c", kClient, port, "0.6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;

  // A request that does not come within the limit still closes it.
  r = testing::Run({"python3", "-c", kClient, port, "1.6"});
  EXPECT_EQ(r.out.find("200 OK"), std::string::npos) << r.out;

  asio::post(loop.ctx(), [&] { server.Close(); });
  served.wait();
}

}  // namespace
}  // namespace kestro::cli
