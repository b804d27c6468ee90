// Reads the server name from a TLS ClientHello before any TLS library sees
// the connection, so that the certificate can be chosen (and fetched, which
// may take a while) without holding a thread inside a handshake callback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::tls {

// The most bytes read ahead for a ClientHello: records carry at most 16 KiB
// each and a hello that needs more than a few of them is not one a browser
// or a library sends.
inline constexpr size_t kMaxClientHelloBytes = 64 * 1024;

struct ClientHelloScan {
  enum State {
    kNeedMore,   // the hello is not complete yet: read more bytes
    kDone,       // a complete hello; server_name holds the name (maybe empty)
    kNotTLS,     // the first record is not a handshake record
    kLooksHTTP,  // ... and it looks like a plain HTTP request
    kMalformed,  // a handshake record that does not hold a valid hello
  } state = kNeedMore;
  std::string server_name;  // the host_name entry of the server_name extension
  std::string error;        // for kNotTLS and kMalformed
};

// Scans the bytes received so far. Pure function of its input; call again
// with more bytes while it gives kNeedMore (at most kMaxClientHelloBytes).
ClientHelloScan ScanClientHello(std::string_view data);

}  // namespace kestro::tls
