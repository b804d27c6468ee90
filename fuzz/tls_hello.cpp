// The server-name reader that looks at a TLS ClientHello before the
// handshake starts.
//
// Properties: more bytes never change a finished answer. A prefix that
// scans as a complete hello scans so in the whole input, with the same name;
// a prefix refused as not TLS, as HTTP or as malformed is refused the same
// way in the whole input.
#include "fuzz.h"
#include "platform/tls/client_hello.h"

using namespace kestro;

KESTRO_FUZZ_TARGET(tls_hello) {
  std::string_view in = fuzz::AsText(data, size);
  if (in.size() > tls::kMaxClientHelloBytes) return 0;
  tls::ClientHelloScan whole = tls::ScanClientHello(in);
  if (whole.state == tls::ClientHelloScan::kDone) FUZZ_CHECK(whole.error.empty());
  if (whole.state == tls::ClientHelloScan::kNotTLS || whole.state == tls::ClientHelloScan::kMalformed) {
    FUZZ_CHECK(!whole.error.empty());
  }
  // Prefixes at about 64 cuts, and every one for short inputs.
  size_t step = in.size() / 64 + 1;
  for (size_t cut = 0; cut < in.size(); cut += step) {
    tls::ClientHelloScan part = tls::ScanClientHello(in.substr(0, cut));
    if (part.state == tls::ClientHelloScan::kNeedMore) continue;
    FUZZ_CHECK(whole.state == part.state);
    FUZZ_CHECK(whole.server_name == part.server_name);
    FUZZ_CHECK(whole.error == part.error);
  }
  return 0;
}
