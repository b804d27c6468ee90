/*
 * Fetches one document from the running daemon over its Unix socket and prints it, either raw or
 * decoded and laid out as text. The exec functions narrow down in steps: the outer pair fixes the
 * socket path and standard output, the At pair picks the URL path, decoder and renderer, and
 * execView runs the sequence both share. getSocket makes a blocking call out of the exchange
 * coroutine by running it on a private loop for a limited time. The coroutine reports through two
 * locals of getSocket, the result slot and the phase, so both have to outlive that loop. Failures
 * come back as Error values and are not printed here.
 */
#include "cmd/proxy/status_cmd.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <optional>
#include <vector>

#include "cmd/util/table.h"
#include "platform/asio/socket_stream.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "proxy/api/codec.h"

namespace kestro::cmd {

namespace {

// The host name requests carry; the connection goes to the socket whatever
// the URL says.
constexpr std::string_view kHost = "kestro-proxy";

// The daemon's answers are a status record or a routing table; the body is
// read up to the size that the JSON reader accepts.
constexpr size_t kMaxBody = json::kDefaultLimit;

// The path is taken by value because the coroutine frame has to own it across suspensions. Every
// error starts with "dial unix <path>" and then names the step that failed, socket or connect.
awaitable<Result<StreamPtr>> dialUnix(std::string path) {
  using asio::local::stream_protocol;
  auto ex = co_await asio::this_coro::executor;
  std::string context = "dial unix " + path;
  // sun_path also has to hold the terminating null, so on Linux, where it has 108 bytes, a path of
  // 107 passes and one of 108 is refused. Without this test the endpoint constructor below would
  // throw on a long path instead of giving an Error.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    auto ec = make_error_code(boost::system::errc::invalid_argument);
    co_return Error(context + ": connect: " + Error::Text(ec), ec);
  }
  stream_protocol::socket sock(ex);
  error_code ec;
  sock.open(stream_protocol(), ec);
  if (ec) co_return Error(context + ": socket: " + Error::Text(ec), ec);
  // redirect_error stores a failed connect in ec; plain use_awaitable would throw it.
  co_await sock.async_connect(stream_protocol::endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(context + ": connect: " + Error::Text(ec), ec);
  co_return MakeUnixStream(std::move(sock));
}

// How far the exchange has come. getSocket reads it after a time-out to tell a daemon that sent no
// headers from one that stalled in the body.
enum class Phase { kHeaders, kBody };

// The exchange: one GET, keep-alives off, the whole body read.
awaitable<void> exchange(std::string socketPath, std::string path, Phase* phase,
                         std::optional<Result<std::string>>* out) {
  http::TransportOptions opts;
  opts.disable_keep_alives = true;
  opts.request_gzip = true;
  opts.proxy_from_environment = false;
  // Both arguments of the dialer are ignored, so the host in the request never decides where the
  // connection goes.
  opts.dial = [socketPath](const std::string&, const std::string&) { return dialUnix(socketPath); };
  http::Transport transport(std::move(opts));

  http::Request req;
  req.method = "GET";
  req.url.scheme = "http";
  req.url.host = std::string(kHost);
  req.url.path = path;
  req.request_uri = path;
  // Used only in the error text; the request itself is built from the fields above.
  std::string url = "http://" + std::string(kHost) + path;

  auto res = co_await transport.RoundTrip(req);
  if (!res) {
    *out = Error("Get " + text::Quote(url) + ": " + res.error().message(), res.error().code());
    co_return;
  }
  *phase = Phase::kBody;
  http::Response& r = *res.value();
  auto body = co_await http::ReadAll(*r.body, kMaxBody);
  if (!body) {
    *out = body.error();
    co_return;
  }
  // The status is tested after the body has been read, so that the error can quote what the daemon
  // wrote.
  if (r.status != 200) {
    *out = Error("the daemon answered " + r.StatusLine() + ": " + body.value());
    co_return;
  }
  *out = std::move(body.value());
}

// Writes all of data and flushes; the error names standard output as the
// system does.
Error writeOut(std::FILE* out, std::string_view data) {
  // Cleared first, so that a value left by some earlier call is not reported as the cause of this
  // failure.
  errno = 0;
  bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  // fflush stands to the left of && so that it runs even after a short fwrite. Buffered data may
  // reach the system only here, so a full disk or closed pipe can first show at this call.
  ok = std::fflush(out) == 0 && ok;
  if (ok) return {};
  // EIO stands in when the stream reports failure but errno was not set.
  error_code ec(errno ? errno : EIO, boost::system::system_category());
  return Error("write /dev/stdout: " + Error::Text(ec), ec);
}

}  // namespace

Result<std::string> getSocket(const std::string& socketPath, const std::string& path,
                              std::chrono::steady_clock::duration timeout) {
  struct stat st;
  // Any failure of stat gives this message, not just a missing file. A socket file left behind
  // with no listener passes the test and fails later, in the connect step of dialUnix.
  if (::stat(socketPath.c_str(), &st) != 0) {
    return Error("kestro-proxy does not appear to be running on this host (no socket at " + socketPath + ")");
  }
  // Declared outside the block, and so before the loop, because the coroutine holds pointers to
  // both. If the time limit strikes, destroying ctx destroys the suspended coroutine while they
  // still exist.
  Phase phase = Phase::kHeaders;
  std::optional<Result<std::string>> result;
  {
    // The exchange runs on a loop of its own; whatever is still pending at
    // the time limit is dropped with the loop.
    asio::io_context ctx(1);
    asio::co_spawn(ctx, exchange(socketPath, path, &phase, &result), asio::detached);
    // Returns as soon as the loop has no work left, so a quick answer does not wait for the limit.
    ctx.run_for(timeout);
    // An exchange that finished has filled the slot, with a body or an error; an empty slot after
    // the run is treated as a time-out.
    if (result) return std::move(*result);
  }
  if (phase == Phase::kBody) {
    return Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  }
  return Error("Get " + text::Quote("http://" + std::string(kHost) + path) +
               ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

std::string renderProxyStatus(const api::Status& s, bool styled) {
  // Title adds no line end, which is why the next piece starts with one.
  std::string out = util::Title("PROXY " + s.ProxyID, styled);
  out += "\n  version  " + s.Version + "\n";
  out += "  control  " + s.ControlURL + "\n";
  out += "  cluster  " + s.ClusterURL + " (" + (s.Connected ? "connected" : "NOT CONNECTED") + ")\n";
  out += "  serving  " + std::to_string(s.Routes) + " routes (table seq " + std::to_string(s.TableSeq) + "), " +
         std::to_string(s.CertsCached) + " certificates cached\n";
  return out;
}

std::string renderRoutes(const api::Table& t, bool styled) {
  std::string out = util::Title(
      "ROUTES (" + std::to_string(t.RouteCount()) + "), table seq " + std::to_string(t.Seq), styled);
  out += '\n';
  // Returning here means t.Routes is dereferenced below only for a table that reports at least one
  // route.
  if (t.RouteCount() == 0) {
    out += "  no routes cached; has this proxy ever reached control?\n";
    return out;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(t.Routes->size());
  for (const api::Route& r : *t.Routes) rows.push_back({r.Host, r.Target});
  out += util::Render({"HOST", "TARGET"}, rows, styled);
  out += '\n';
  return out;
}

namespace {

// One view: the daemon's answer at `path`, printed raw with `json`, or
// decoded and rendered.
template <class Decode, class Render>
Error execView(const std::string& socketPath, const std::string& path, bool json, std::FILE* out, bool styled,
               Decode decode, Render render) {
  auto body = getSocket(socketPath, path);
  if (!body) return body.error();
  // The raw form skips the decoder, so an answer that would not decode is still printed unchanged.
  if (json) return writeOut(out, body.value());
  auto decoded = decode(body.value());
  if (!decoded) return decoded.error();
  (void)writeOut(out, render(decoded.value(), styled));
  return {};
}

}  // namespace

Error execStatusAt(const std::string& socketPath, bool json, std::FILE* out, bool styled) {
  return execView(socketPath, "/v1/status", json, out, styled,
                  [](std::string_view b) { return api::DecodeStatus(b); }, renderProxyStatus);
}

Error execRouteListAt(const std::string& socketPath, bool json, std::FILE* out, bool styled) {
  return execView(socketPath, "/v1/routes", json, out, styled,
                  [](std::string_view b) { return api::DecodeTable(b); }, renderRoutes);
}

Error execStatus(const std::string& configPath, bool json) {
  (void)configPath;  // read by the parser, not used: the socket path is fixed
  // StyleEnabled examines standard output, the same stream passed here. The At form takes stream
  // and styling separately because that test says nothing about another stream.
  return execStatusAt(std::string(kSocketPath), json, stdout, util::StyleEnabled());
}

Error execRouteList(const std::string& configPath, bool json) {
  (void)configPath;
  return execRouteListAt(std::string(kSocketPath), json, stdout, util::StyleEnabled());
}

}  // namespace kestro::cmd
