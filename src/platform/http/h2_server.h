// The HTTP/2 server: serves one connection (after TLS with ALPN "h2", or
// cleartext with prior knowledge) to the same Handler and request model as
// the HTTP/1.1 server, one coroutine per request.
//
// Request bodies are streamed with flow control: the window is opened again
// only as the handler reads, so a connection buffers at most its connection
// window of body bytes. Response bodies are streamed through a bounded
// buffer per stream, so a client that reads slowly holds its handler back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/message.h"
#include "platform/http/server.h"

namespace kestro::http {

struct H2Options {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS);
  // at most this many handlers run at once per connection.
  uint32_t max_concurrent_streams = 250;
  // Request body bytes a stream may have in flight before its handler reads
  // (SETTINGS_INITIAL_WINDOW_SIZE).
  uint32_t initial_window_size = 1 << 20;
  // Request body bytes in flight over all streams of the connection.
  uint32_t connection_window_size = 1 << 20;
  // Bound of a request's header list: each field counts its name, its value
  // and 32 bytes; 320 bytes are allowed on top, as in the advertised
  // SETTINGS_MAX_HEADER_LIST_SIZE. Larger header lists get 431.
  size_t max_header_bytes = 1 << 20;
  // Time for the client's connection preface, and for each header block
  // (HEADERS and its CONTINUATION frames) once begun; zero means none. When
  // it runs out the connection is closed.
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
  // Response body bytes held per stream while the client's flow-control
  // window is closed; a handler writing more waits.
  size_t stream_write_buffer = 32 * 1024;
};

// I/O errors that handlers see on a stream that has ended early.
enum class H2Errc {
  stream_closed = 1,    // "http2: stream closed": the stream was reset
  client_disconnected,  // "client disconnected": the connection is gone
};
const boost::system::error_category& H2Category();
inline error_code make_error_code(H2Errc e) { return error_code(static_cast<int>(e), H2Category()); }

// Serves one HTTP/2 connection until it ends. `prefetched`: bytes already
// read from the connection (they come before anything else the stream
// gives). Each request runs the handler on a coroutine of its own, on the
// connection's executor, which must run on one thread at a time (an IoPool
// loop). Returns once the connection is closed; handlers still running then
// see their reads and writes fail.
awaitable<void> ServeH2(StreamPtr conn, Handler& handler, const H2Options& opts, std::string prefetched = {});

// The same, as one of `server`'s connections: Server::Close() closes it
// along with the HTTP/1.1 ones. Returns at once when the server is closed.
awaitable<void> ServeH2(Server& server, Handler& handler, StreamPtr conn, const H2Options& opts,
                        std::string prefetched = {});

}  // namespace kestro::http
