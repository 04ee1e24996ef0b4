// Clients without credentials that open many connections and send request
// bodies slowly: the server must neither crash when their reads time out, nor
// let them hold every connection slot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "support/loopback_http.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using http::bhttp::status;
using http::bhttp::verb;
using Clock = std::chrono::steady_clock;

using test::HttpConnection;

// The head of a POST whose long body has not come yet.
std::string slow_post(std::string_view target, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: 100000\r\n\r\n{";
}

std::shared_ptr<http::Router> echo_router() {
  auto r = std::make_shared<http::Router>();
  r->add(verb::get, "/hello", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, "text/plain", "hi");
  });
  r->add(verb::post, "/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = co_await req.read_body();
    if (!body) co_return http::text_response(status::bad_request, "text/plain", body.error());
    co_return http::text_response(status::ok, "text/plain", *body);
  });
  return r;
}

struct TestServer {
  explicit TestServer(http::Handler handler, http::ServerLimits limits, unsigned threads = 2) : runtime(threads) {
    auto acceptor = http::listen_tcp(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    port = acceptor->local_endpoint().port();
    asio::co_spawn(runtime.executor(), http::serve(std::move(*acceptor), std::move(handler), limits, control),
                   asio::detached);
  }
  int hello_status(const std::string& headers = "") {
    auto a = test::http_exchange(port, test::http_request("GET", "/hello", headers + "Connection: close\r\n"));
    return a ? a->status : 0;
  }
  Runtime runtime;
  std::shared_ptr<http::ServeControl> control = std::make_shared<http::ServeControl>();
  std::uint16_t port = 0;
};

// Bodies that keep trickling in while their read times out, on many connections
// at once and on several threads: each time-out must end its own connection only.
TEST(SlowClients, BodyReadTimeOutsWhileBytesArriveLeaveTheServerAnswering) {
  http::ServerLimits limits;
  limits.io_timeout = 20ms;
  limits.max_connections_per_peer = 0;
  TestServer server(http::router_handler(echo_router()), limits, 8);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 120; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(server.port));
      clients.back()->send_now(slow_post("/echo"));
    }
    auto until = Clock::now() + 120ms;
    while (Clock::now() < until)
      for (auto& c : clients) c->send_now(" ");
    ASSERT_EQ(server.hello_status(), 200) << "round " << round;
  }
}

// A guard in front of the routes, as both servers have one: a request without
// the token is refused before any route runs (and so before any body is read).
http::Handler token_guard(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.has_header("Origin")) co_return http::empty_response(status::forbidden);
    if (req.header("Authorization") != "Bearer right-token") co_return http::empty_response(status::unauthorized);
    co_return co_await inner(req);
  };
}

// The local API's scene: 130 connections without a token each send the head of
// a long body and then trickle it. Each is refused at once, the server does not
// wait for its body, and none of them holds a slot as busy, so a client with the
// token is still served.
TEST(SlowClients, RefusedRequestsAreAnsweredWithoutReadingTheirBodies) {
  http::ServerLimits limits;
  limits.max_connections_per_peer = 0;  // as the local API has it: every client is this machine
  TestServer server(token_guard(http::router_handler(echo_router())), limits);
  const std::string bearer = "Authorization: Bearer right-token\r\n";

  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < 130; ++i) {
    auto& c = clients.emplace_back(std::make_unique<HttpConnection>(server.port));
    c->send_now(slow_post("/echo", i % 2 ? "Authorization: Bearer wrong\r\n" : "Origin: http://x\r\n"));
    auto answer = c->read(false, 3s);
    ASSERT_EQ(answer ? answer->status : 0, i % 2 ? 401 : 403)
        << "connection " << i << " was not answered before its body came";
    c->send_now(" ");  // still trickling
  }
  // (The last one may still be between its answer and its drain.)
  for (int i = 0; i < 100 && server.control->busy_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.control->busy_connections(), 0u);
  EXPECT_EQ(server.hello_status(bearer), 200);
  // Each refused connection ends within its brief drain, body or not.
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_server(5s));

  // A request with the token still has its body read.
  auto echoed = test::http_exchange(server.port, test::http_request("POST", "/echo", bearer, "{\"a\":1}"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "{\"a\":1}");
}

// A body read that the route wants (the sharing login reads the code from it)
// is bounded by a minimum rate, and one address cannot take every slot.
TEST(SlowClients, SlowBodiesAreCutAndOneAddressCannotTakeEverySlot) {
  http::ServerLimits limits;
  limits.max_connections = 16;
  limits.max_connections_per_peer = 4;
  limits.body_grace = 300ms;
  limits.body_min_rate = 1000;
  TestServer server(http::router_handler(echo_router()), limits);

  std::vector<std::unique_ptr<HttpConnection>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<HttpConnection>(server.port, "127.0.0.2"));
    flood.back()->send_now(slow_post("/echo"));
  }
  std::this_thread::sleep_for(100ms);
  for (auto& c : flood) c->send_now(" ");
  EXPECT_LE(server.control->busy_connections(), 4u);
  EXPECT_EQ(server.hello_status(), 200) << "another address found no free slot";

  // A byte every 100 ms is far below the rate: the reads end soon after the
  // grace, not at the minute-long time-out.
  auto began = Clock::now();
  std::size_t cut = 0;
  while (Clock::now() - began < 3s && cut < flood.size()) {
    cut = 0;
    for (auto& c : flood) {
      c->send_now(" ");
      cut += c->closed_by_server(5ms) ? 1 : 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cut, flood.size());
  EXPECT_EQ(server.control->busy_connections(), 0u);

  // A body that arrives at a sound pace is read in full.
  auto echoed = test::http_exchange(server.port, test::http_request("POST", "/echo", "", std::string(5000, 'a')));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body.size(), 5000u);
}

}  // namespace
}  // namespace tovimar
