// The ClientHello reader against hellos that OpenSSL itself writes, cut and
// re-framed the ways a network delivers them.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "platform/tls/client_hello.h"

namespace kestro::tls {
namespace {

// The first flight of a real client for `sni` (none when empty).
std::string RealHello(const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rb, wb);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl, alpn, sizeof alpn);
  SSL_connect(ssl);
  std::string out(BIO_ctrl_pending(wb), '\0');
  BIO_read(wb, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// The same handshake bytes carried in records of at most `max` bytes.
std::string Reframe(const std::string& flight, size_t max) {
  std::string payload = flight.substr(5);
  std::string out;
  for (size_t i = 0; i < payload.size(); i += max) {
    std::string part = payload.substr(i, max);
    out += flight.substr(0, 3);
    out += static_cast<char>(part.size() >> 8);
    out += static_cast<char>(part.size() & 0xff);
    out += part;
  }
  return out;
}

TEST(ClientHello, ReadsTheServerNameHoweverTheBytesArrive) {
  std::string hello = RealHello("app.example.test");
  for (size_t record : {size_t{16384}, size_t{100}, size_t{1}}) {
    std::string framed = Reframe(hello, record);
    // Every proper prefix asks for more; the whole gives the name.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{5}, size_t{9}, framed.size() / 2, framed.size() - 1}) {
      EXPECT_EQ(ScanClientHello(std::string_view(framed).substr(0, cut)).state, ClientHelloScan::kNeedMore)
          << record << " " << cut;
    }
    auto scan = ScanClientHello(framed);
    ASSERT_EQ(scan.state, ClientHelloScan::kDone) << record << scan.error;
    EXPECT_EQ(scan.server_name, "app.example.test");
    // Bytes after the hello (a client that sends early data) do not matter.
    EXPECT_EQ(ScanClientHello(framed + "\x17\x03\x03").server_name, "app.example.test");
  }
  // A name with a trailing dot is not a host name as a hello carries it.
  auto dotted = ScanClientHello(RealHello("app.example.test."));
  EXPECT_EQ(dotted.state, ClientHelloScan::kMalformed);
  EXPECT_EQ(dotted.error, "tls: error decoding message");
  auto none = ScanClientHello(RealHello(""));
  EXPECT_EQ(none.state, ClientHelloScan::kDone);
  EXPECT_EQ(none.server_name, "");
}

TEST(ClientHello, RefusesWhatIsNotAHello) {
  struct Case {
    std::string bytes;
    ClientHelloScan::State want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ClientHelloScan::kLooksHTTP},
      {"POST /x HTTP/1.1\r\n", ClientHelloScan::kLooksHTTP},
      {"SSH-2.0-OpenSSH_9.2\r\n", ClientHelloScan::kNotTLS},
      {std::string("\x16\x03\x01\x00\x00", 5), ClientHelloScan::kMalformed},             // empty record
      {std::string("\x16\x03\x01\xff\xff", 5), ClientHelloScan::kMalformed},             // oversized record
      {std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), ClientHelloScan::kMalformed},  // ServerHello
      {std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), ClientHelloScan::kMalformed},  // empty hello body
      {std::string("\x16\x03\x01\x00\x04\x01\xff\xff\xff", 9), ClientHelloScan::kMalformed},  // 16 MiB hello
  };
  for (const auto& c : cases) {
    auto scan = ScanClientHello(c.bytes);
    EXPECT_EQ(scan.state, c.want) << c.bytes;
    EXPECT_FALSE(scan.error.empty());
  }
  EXPECT_EQ(ScanClientHello(cases[0].bytes).error, "client sent an HTTP request to an HTTPS server");
}

TEST(ClientHello, EveryTruncatedInnerLengthIsMalformedNotACrash) {
  // Shorten the hello message by n bytes while keeping the framing
  // consistent: inner length fields then point past the end.
  std::string hello = RealHello("a.test");
  std::string body = hello.substr(9);
  for (size_t n = 1; n < body.size(); n += 7) {
    std::string cut = body.substr(0, body.size() - n);
    std::string msg = std::string("\x01", 1) + static_cast<char>(cut.size() >> 16) +
                      static_cast<char>(cut.size() >> 8 & 0xff) + static_cast<char>(cut.size() & 0xff) + cut;
    std::string rec = hello.substr(0, 3) + static_cast<char>(msg.size() >> 8) + static_cast<char>(msg.size() & 0xff) + msg;
    auto scan = ScanClientHello(rec);
    EXPECT_NE(scan.state, ClientHelloScan::kNeedMore) << n;
    if (scan.state == ClientHelloScan::kDone) {
      EXPECT_TRUE(scan.server_name.empty() || scan.server_name == "a.test");
    }
  }
}

}  // namespace
}  // namespace kestro::tls
