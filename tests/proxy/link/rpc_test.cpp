// Control's calls on the agent handler, served by the HTTP server over a
// socket pair and sent by the HTTP client.
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include "platform/asio/socket_stream.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "proxy/api/codec.h"
#include "proxy/link/link.h"
#include "support/support.h"

namespace kestro::link {
namespace {

using asio::local::stream_protocol;

// Each test sends one HTTP request through Call to the handler that RPCHandler builds around a
// recording agent, then checks the answer and what the agent saw. Client and server run as
// coroutines on the same loop, joined by a socket pair, so no port or socket file is needed. The
// agent is shared between fixture and handler: tests set its reply beforehand and read its records
// once Call has returned.
class fakeAgent final : public api::ProxyAgent {
 public:
  // The table is copied before fail is returned, so a call that is told to fail is recorded too. A
  // default Error stands for success.
  Error ApplyRoutes(std::shared_ptr<const api::Table> table) override {
    std::lock_guard lk(mu);
    applied.push_back(*table);
    return fail;
  }
  api::Heartbeat Heartbeat() override {
    std::lock_guard lk(mu);
    ++heartbeats;
    return hb;
  }

  std::mutex mu;
  std::vector<api::Table> applied;
  Error fail;
  int heartbeats = 0;
  api::Heartbeat hb;
};

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

class RPC : public ::testing::Test {
 protected:
  // The handler is built from agent_, so agent_ must stay declared before handler_: members are
  // initialised in declaration order.
  RPC() : handler_(RPCHandler(agent_)) {
    agent_->hb.Version = "1.2.3";
    agent_->hb.Routes = 2;
    agent_->hb.Stats.MemoryTotalMB = 100;
    agent_->hb.Stats.Hostname = "edge<1>";
    agent_->hb.Addresses = {"192.0.2.10"};
  }

  // Blocks until the exchange is over. A failed round trip is reported here and yields a default
  // Answer with status 0, which matches no expected status.
  Answer Call(const std::string& method, const std::string& path, const std::string& body) {
    return loop_.Run([&]() -> awaitable<Answer> {
      auto& ctx = loop_.ctx();
      stream_protocol::socket ours(ctx), theirs(ctx);
      asio::local::connect_pair(ours, theirs);
      auto server = std::make_shared<http::Server>(*handler_);
      // The server refers to the handler without owning it, so the detached task captures both
      // pointers and keeps them alive even if it outlasts this call.
      asio::co_spawn(
          ctx,
          [server, handler = handler_, s = MakeUnixStream(std::move(theirs))]() mutable -> awaitable<void> {
            co_await server->ServeConn(std::move(s));
          },
          asio::detached);

      auto conn = std::make_shared<StreamPtr>(MakeUnixStream(std::move(ours)));
      http::TransportOptions opts;
      opts.disable_keep_alives = true;
      opts.proxy_from_environment = false;
      // The ready-made end of the pair takes the place of a real dial. It is moved out on first
      // use, so one transport can connect just once; holding it through a shared_ptr keeps the
      // lambda copyable.
      opts.dial = [conn](const std::string&, const std::string&) -> awaitable<Result<StreamPtr>> {
        co_return std::move(*conn);
      };
      http::Transport transport(opts);
      http::StringBody b(body);
      http::Request req;
      req.method = method;
      req.url.scheme = "http";
      req.url.host = "proxy";
      req.url.path = path;
      req.request_uri = path;
      req.content_length = static_cast<int64_t>(body.size());
      req.body = &b;
      Answer a;
      auto res = co_await transport.RoundTrip(req);
      EXPECT_TRUE(res.ok()) << res.error().message();
      if (!res) co_return a;
      a.status = res.value()->status;
      a.header = res.value()->header;
      // At most 1 << 20 bytes, 1 MiB, are asked for, far above any answer expected here.
      auto data = co_await http::ReadAll(*res.value()->body, 1 << 20);
      EXPECT_TRUE(data.ok());
      if (data) a.body = *data;
      co_return a;
    }());
  }

  testing::Loop loop_;
  std::shared_ptr<fakeAgent> agent_ = std::make_shared<fakeAgent>();
  std::shared_ptr<http::Handler> handler_;
};

TEST_F(RPC, ApplyRoutes) {
  // An appliedSeq means the agent must have been called with that table; nullopt means the body
  // must be turned down before reaching it. Only the first JSON value counts: {"seq":8} followed
  // by text applies table 8, and null applies a zero table with seq 0.
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::optional<int64_t> appliedSeq;
  } cases[] = {
      {R"({"seq":7,"routes":[{"host":"a.example","target":"127.0.0.1:8080"}]})", 204, "", 7},
      {"null", 204, "", 0},
      {R"({"seq":8} trailing text is not read)", 204, "", 8},
      {"", 400, "bad request: EOF\n", std::nullopt},
      {R"({"seq":)", 400, "bad request: unexpected EOF\n", std::nullopt},
      {R"({"seq":"nine"})", 400,
       "bad request: json: cannot unmarshal string into Go struct field Table.seq of type int64\n", std::nullopt},
  };
  for (const auto& c : cases) {
    agent_->applied.clear();
    Answer a = Call("POST", "/v1/apply_routes", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    if (c.appliedSeq) {
      // This has to be an ASSERT, as the next line indexes the first element.
      ASSERT_EQ(agent_->applied.size(), 1u) << c.body;
      EXPECT_EQ(agent_->applied[0].Seq, *c.appliedSeq);
    } else {
      EXPECT_TRUE(agent_->applied.empty()) << c.body;
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // A table without a routes field is accepted and counts zero routes.
  ASSERT_EQ(Call("POST", "/v1/apply_routes", R"({"seq":1})").status, 204);
  EXPECT_EQ(agent_->applied.back().RouteCount(), 0u);

  // A well-formed table that the agent refuses gives 500 with the agent's own message, unlike the
  // 400 for a body that does not decode.
  agent_->fail = Error("disk on fire");
  Answer a = Call("POST", "/v1/apply_routes", R"({"seq":9})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "disk on fire\n");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RPC, HeartbeatIsTheAgentsRecordAsJSON) {
  // The body is not JSON, yet the call succeeds: heartbeat takes no input.
  Answer a = Call("POST", "/v1/heartbeat", "ignored");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, api::EncodeHeartbeat(agent_->hb) + "\n");
  EXPECT_NE(a.body.find("edge\\u003c1\\u003e"), std::string::npos) << a.body;
  EXPECT_EQ(agent_->heartbeats, 1);
}

TEST_F(RPC, OtherMethodsAndPaths) {
  // Paths match exactly, so a trailing slash gives 404. A known path with the wrong method gives
  // 405 and names POST in Allow; for an unknown path the method does not matter.
  struct Case {
    std::string method, path;
    int status;
    std::string allow, body;
  } cases[] = {
      {"GET", "/v1/heartbeat", 405, "POST", "Method Not Allowed\n"},
      {"PUT", "/v1/apply_routes", 405, "POST", "Method Not Allowed\n"},
      {"POST", "/v1/other", 404, "", "404 page not found\n"},
      {"POST", "/v1/heartbeat/", 404, "", "404 page not found\n"},
      {"GET", "/", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, "");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.header.Get("Allow"), c.allow);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // None of the refused requests may have reached the agent.
  EXPECT_EQ(agent_->heartbeats, 0);
  EXPECT_TRUE(agent_->applied.empty());
}

}  // namespace
}  // namespace kestro::link
