#include <boost/asio/co_spawn.hpp>

#include <atomic>

#include "platform/asio/blocking.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "proxy/api/codec.h"
#include "proxy/link/link.h"

namespace kestro::link {

namespace {

// Certificate answers hold a chain and a key as PEM inside JSON: a few
// kilobytes. Anything beyond this is not read.
constexpr size_t kMaxCertAnswer = 8 << 20;

// A JSON answer with status 200: the encoded value and a newline. Errors
// while writing are ignored; the status stays 200.
awaitable<void> writeJSON(http::ResponseWriter& w, std::string encoded) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  encoded += '\n';
  error_code ec;
  co_await w.Write(encoded, ec);
}

class rpcHandler final : public http::Handler {
 public:
  explicit rpcHandler(std::shared_ptr<api::ProxyAgent> agent) : agent_(std::move(agent)) {}

  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string& path = r.url.path;
    if (path != "/v1/apply_routes" && path != "/v1/heartbeat") {
      co_await http::WriteError(w, "404 page not found", 404);
      co_return;
    }
    if (r.method != "POST") {
      w.header().Set("Allow", "POST");
      co_await http::WriteError(w, "Method Not Allowed", 405);
      co_return;
    }
    if (path == "/v1/apply_routes") {
      co_await applyRoutes(w, r);
    } else {
      co_await heartbeat(w);
    }
  }

 private:
  awaitable<void> applyRoutes(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await http::ReadAll(*r.body, json::kDefaultLimit);
    if (!body) {
      co_await http::WriteError(w, "bad request: " + body.error().message(), 400);
      co_return;
    }
    auto decoded = api::DecodeTable(*body, json::Mode::kFirstValue);
    if (!decoded) {
      co_await http::WriteError(w, "bad request: " + decoded.error().message(), 400);
      co_return;
    }
    auto table = std::make_shared<const api::Table>(std::move(decoded.value()));
    // Installing a table writes the cache file. The work captures plain
    // pointers only: this frame keeps what they point to alive while it
    // waits, and g++ 12 destroys the captures of lambda temporaries inside a
    // co_await expression twice.
    api::ProxyAgent* agent = agent_.get();
    const auto* tableRef = &table;
    Error err = co_await RunBlocking([agent, tableRef] { return agent->ApplyRoutes(*tableRef); });
    if (err) {
      co_await http::WriteError(w, err.message(), 500);
      co_return;
    }
    w.WriteHeader(204);
  }

  awaitable<void> heartbeat(http::ResponseWriter& w) {
    // Measuring reads /proc and queries the file system.
    api::ProxyAgent* agent = agent_.get();
    api::Heartbeat hb = co_await RunBlocking([agent] { return agent->Heartbeat(); });
    co_await writeJSON(w, api::EncodeHeartbeat(hb));
  }

  std::shared_ptr<api::ProxyAgent> agent_;
};

// Asks control for the certificate of one server name.
awaitable<Result<api::CertMaterial>> fetchCert(cluster::Client& client, const std::string& name) {
  std::string payload = api::EncodeCertReq(api::CertReq{name});
  http::StringBody body(payload);
  http::Request req;
  req.method = "POST";
  req.url.scheme = "http";
  req.url.host = std::string(cluster::kServerName);
  req.url.path = "/v1/cert";
  req.request_uri = "/v1/cert";
  req.host = std::string(cluster::kServerName);
  req.header.Set("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(payload.size());
  req.body = &body;

  auto res = co_await client.Do(req);
  if (!res) co_return res.error();
  // Only the body counts, whatever the status. Dropping the response at the
  // end of this function releases the stream.
  auto data = co_await http::ReadAll(*res.value()->body, kMaxCertAnswer);
  if (!data) co_return data.error();
  auto answer = api::DecodeCertResp(*data, json::Mode::kFirstValue);
  if (!answer) co_return answer.error();
  if (answer->ErrCode == "no_cert") co_return Error(std::string(kNoCert));
  if (!answer->Err.empty()) co_return Error(answer->Err);
  if (answer->Material) co_return std::move(*answer->Material);
  co_return Error(std::string(kNoCert));
}

class controlSink final : public api::ControlSink {
 public:
  explicit controlSink(std::shared_ptr<cluster::Client> client) : client_(std::move(client)) {}

  void CertFor(const std::string& name, CertCallback done) override {
    // `done` runs exactly once: with the answer, or with an error if the
    // task failed before giving one.
    struct Once {
      CertCallback done;
      std::atomic<bool> called{false};
      void operator()(Result<api::CertMaterial> r) {
        if (!called.exchange(true)) done(std::move(r));
      }
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    asio::co_spawn(
        client_->executor(),
        [client = client_, name, once]() -> awaitable<void> { (*once)(co_await fetchCert(*client, name)); },
        [once](std::exception_ptr e) {
          if (e) (*once)(Error("certificate request failed"));
        });
  }

 private:
  std::shared_ptr<cluster::Client> client_;
};

}  // namespace

std::shared_ptr<http::Handler> RPCHandler(std::shared_ptr<api::ProxyAgent> agent) {
  return std::make_shared<rpcHandler>(std::move(agent));
}

std::shared_ptr<api::ControlSink> NewControlSink(std::shared_ptr<cluster::Client> client) {
  return std::make_shared<controlSink>(std::move(client));
}

}  // namespace kestro::link
