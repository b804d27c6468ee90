// The HTTP model that every handler of the program is written against, and
// that the HTTP/1.1 and HTTP/2 servers and the client share: requests with a
// streamed body, a response writer that writes in pieces, and handlers as
// coroutines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio/stream.h"
#include "platform/base/error.h"
#include "platform/http/header.h"

namespace kestro::http {

// A body, read in pieces. End of body is asio::error::eof (with 0 bytes).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) = 0;
  // Read without waiting, for bytes (or the end, or an error) already at
  // hand: true with `n` and `ec` set as Read would set them, false when
  // only Read can tell. Spares a coroutine frame a read where bodies are
  // mostly read along with their head.
  virtual bool TryRead(asio::mutable_buffer buf, size_t& n, error_code& ec) {
    static_cast<void>(buf);
    n = 0;
    ec = {};
    return false;
  }
  // Trailers that arrived with the body; complete once Read reported eof.
  virtual const Header* Trailer() const { return nullptr; }
};

// A body with nothing in it.
BodyReader& EmptyBody();
// The body of a request whose bytes a failed exchange has already taken:
// every read fails (Errc::body_closed), so that the request is not sent on
// again as if its body were whole.
BodyReader& SpentBody();

struct URL {
  std::string scheme;     // "http" or "https" for absolute targets; else empty
  std::string host;       // host[:port] of an absolute target; else empty
  std::string path;       // decoded path
  std::string raw_path;   // the path as sent, when its encoding differs from the default one
  std::string raw_query;  // without "?"
  bool force_query = false;  // the target ended in "?" with no query

  // The path in its encoded form: raw_path when set, else escaped path.
  std::string EscapedPath() const;
  // EscapedPath, then "?" and the query when there is one.
  std::string RequestURI() const;
};

// Ties an upstream exchange to the client it answers: the server marks the
// client gone (its stream reset, its connection lost), and the forwarding
// transport, which registers the upstream connection it waits on, then has
// that connection closed. One exchange at a time; single-threaded (the
// server's and the exchange's loop are one).
class ClientWatch {
 public:
  void Watch(Stream& upstream) { upstream_ = &upstream; }
  void Unwatch() { upstream_ = nullptr; }
  // The client is gone: the exchange being watched ends, and any later one
  // for this request fails at once.
  void Gone() {
    gone_ = true;
    if (Stream* u = upstream_) {
      upstream_ = nullptr;
      u->Close();
    }
  }
  bool gone() const { return gone_; }

 private:
  Stream* upstream_ = nullptr;
  bool gone_ = false;
};

struct Request {
  std::string method;
  std::string request_uri;  // the request target as received
  URL url;
  int proto_major = 1;
  int proto_minor = 1;
  Header header;          // without Host
  std::string host;       // the Host header (or the authority of an absolute target)
  int64_t content_length = 0;  // -1: unknown (chunked)
  bool chunked = false;
  bool close = false;     // the connection closes after this exchange
  std::string remote_addr;  // "ip:port"
  bool tls = false;         // arrived over TLS
  BodyReader* body = &EmptyBody();
  std::optional<Header> trailer;  // trailer names the client announced
  bool expect_continue = false;
  // Set by servers that can tell when the client goes away (HTTP/2).
  ClientWatch* watch = nullptr;

  std::string_view Proto() const {
    if (proto_major == 2) return "HTTP/2.0";
    return proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  }
};

struct Hijacked {
  StreamPtr conn;
  std::string buffered;  // bytes read from the connection but not yet handled
};

// The writer a handler answers through. Header() may be changed until the
// header is written (by WriteHeader, or the first Write or Flush with 200).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int code) = 0;
  virtual awaitable<void> Write(asio::const_buffer data, error_code& ec) = 0;
  awaitable<void> Write(std::string_view s, error_code& ec) { co_await Write(asio::buffer(s.data(), s.size()), ec); }
  // Write without waiting, for a writer that can take the bytes at once
  // (into its buffer): true with `ec` set as Write would set it, false
  // when only Write can (nothing is then done). Spares a coroutine frame a
  // write where answers are mostly small.
  virtual bool TryWrite(asio::const_buffer data, error_code& ec) {
    static_cast<void>(data);
    ec = {};
    return false;
  }
  virtual bool CanFlush() const { return true; }
  virtual awaitable<void> Flush(error_code& ec) = 0;
  // Trailers to send after the body; names must have been announced in the
  // "Trailer" header before the header was written.
  virtual void SetTrailer(std::string_view name, std::string_view value) {}
  // Hands the connection over (HTTP/1.1 only).
  virtual bool CanHijack() const { return false; }
  virtual Result<Hijacked> Hijack() {
    return Error("underlying ResponseWriter is not a http.Hijacker");
  }
  // Aborts the response: the connection (or stream) is reset and no further
  // request is served on it.
  virtual void Abort() = 0;
  virtual bool HeaderWritten() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A plain-text error answer as common HTTP servers write it: the message
// and a newline, with "text/plain; charset=utf-8" and "nosniff".
awaitable<void> WriteError(ResponseWriter& w, std::string_view message, int code);

// A redirect answer as common HTTP servers write it: Location (non-ASCII
// bytes %-escaped), and for GET a short HTML note naming it, unless the
// handler set a Content-Type of its own.
awaitable<void> Redirect(ResponseWriter& w, const Request& r, const std::string& url, int code);

// Errors of the HTTP layer, with the texts peers print.
enum class Errc {
  unexpected_eof = 1,    // "unexpected EOF"
  malformed_chunked,     // "malformed chunked encoding"
  content_length,        // "http: wrote more than the declared Content-Length"
  server_closed,         // "http: Server closed"
  aborted,               // "http: response aborted"
  header_too_large,      // "http: response header too large"
  timeout,               // "i/o timeout"
  hijacked,              // "http: connection has been hijacked"
  body_closed,           // "http: invalid Read on closed Body"
};
const boost::system::error_category& Category();
inline error_code make_error_code(Errc e) { return error_code(static_cast<int>(e), Category()); }

// The reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string_view StatusText(int code);

}  // namespace kestro::http
