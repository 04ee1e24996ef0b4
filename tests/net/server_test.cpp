// The HTTP server core over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "app/app.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_server.hpp"

namespace tovimar {
namespace {

using http::bhttp::status;
using http::bhttp::verb;
using test::http_exchange;
using test::http_request;
using test::HttpConnection;

// Written by the /wait-gone handler and polled by the test's own thread, hence atomic. It is
// global because the handler has no other way back to the test once its client has left.
std::atomic<bool> g_saw_gone{false};

// The body lives in the lambda, not in the coroutine frame, so the stored handler must outlive
// each call it has started.
http::Handler text(std::string body) {
  return [body](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, "text/plain", body);
  };
}

// Each route triggers one server behaviour: /echo reads its body, /ignore leaves it unread, and
// the others close, wait or throw.
std::shared_ptr<http::Router> test_router() {
  auto r = std::make_shared<http::Router>();
  r->add(verb::get, "/hello", text("hi"));
  r->add(verb::post, "/hello", text("posted"));
  r->add(verb::delete_, "/hello", text("deleted"));
  // The parameter arrives already percent-decoded: "a%20b" in the path becomes "a b" here.
  r->add(verb::get, "/items/{id}/name", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, "text/plain", "item " + req.params.at(0));
  });
  r->add(verb::post, "/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
    // The body is read only when the handler asks for it, so the size limit shows up here as an
    // error value, whose text becomes the 413 body.
    auto body = co_await req.read_body();
    if (!body) co_return http::text_response(status::payload_too_large, "text/plain", body.error());
    co_return http::text_response(status::ok, "text/plain", *body);
  });
  r->add(verb::post, "/ignore", text("ignored"));
  r->add(verb::get, "/addr", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, "text/plain", req.remote.address().to_string());
  });
  r->add(verb::get, "/close", [](http::Request&) -> asio::awaitable<http::Response> {
    auto res = http::text_response(status::ok, "text/plain", "bye");
    res.close = true;
    co_return res;
  });
  // Polls every 10 ms, at most 500 times, so the handler ends after about five seconds even if the
  // disconnect is never noticed. The result is stored after the loop, so a timeout records false.
  r->add(verb::get, "/wait-gone", [](http::Request& req) -> asio::awaitable<http::Response> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !req.client_gone(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    g_saw_gone = req.client_gone();
    co_return http::text_response(status::ok, "text/plain", "late");
  });
  r->add(verb::get, "/throw", [](http::Request&) -> asio::awaitable<http::Response> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception is
    // therefore raised when the server awaits the handler, not when it calls it.
    throw std::runtime_error("handler failed");
    co_return http::empty_response(status::ok);
  });
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerLimits limits;
    // A limit of 16 bytes lets the tests hit the exact boundary with short bodies.
    limits.body_limit = 16;
    port_ = test::start_loopback_server(runtime_, http::router_handler(test_router()), limits);
  }

  Runtime runtime_{2};
  std::uint16_t port_ = 0;
};

// The path decides between 404 and the rest; only a path that matches can give 405, with the
// accepted methods in Allow. HEAD is listed wherever GET is registered, though no route adds it.
// The query is ignored in matching, but letter case and a trailing slash count, and an empty {id}
// matches nothing.
TEST_F(ServerTest, RoutesByExactPathThenMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/hello", 200, "hi", ""},
      {"POST", "/hello", 200, "posted", ""},
      {"DELETE", "/hello", 200, "deleted", ""},
      {"GET", "/hello?x=1", 200, "hi", ""},
      {"PUT", "/hello", 405, "", "GET,HEAD,POST,DELETE"},
      {"GET", "/hello/", 404, "", ""},
      {"GET", "/Hello", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/items/a%20b/name", 200, "item a b", ""},
      {"GET", "/items//name", 404, "", ""},
      {"POST", "/items/x/name", 405, "", "GET,HEAD"},
      {"GET", "/throw", 500, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = http_exchange(port_, http_request(c.method, c.target));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->header("allow"), c.allow);
  }
  // The escapes decode to bytes that are not valid UTF-8, which is a bad request, not an unknown
  // path. It stands outside the table because only the start of the message is compared.
  auto bad = http_exchange(port_, http_request("GET", "/items/%FF%FE/name"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("Invalid URL: ")) << bad->body;
}

TEST_F(ServerTest, HeadRunsTheGetRouteWithoutABody) {
  HttpConnection c(port_);
  c.send(http_request("HEAD", "/hello"));
  // The flag keeps the reader from waiting for the two announced bytes. Had the server sent them,
  // they would precede the next status line and spoil the second read.
  auto a = c.read(/*head=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("content-length"), "2");
  // The next answer on the same connection starts right after the header.
  c.send(http_request("GET", "/hello"));
  auto b = c.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "hi");
}

TEST_F(ServerTest, KeepAliveAndConnectionClose) {
  {
    HttpConnection c(port_);
    // Both requests leave in one write, so the server must keep the bytes after the first request
    // and answer in order.
    c.send(http_request("GET", "/hello") + http_request("GET", "/addr"));  // pipelined
    auto a = c.read();
    auto b = c.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "hi");
    EXPECT_EQ(b->body, "127.0.0.1");
    // An open connection can only be shown by waiting, so a short period without a close counts as
    // kept alive.
    EXPECT_FALSE(c.closed_by_server(std::chrono::milliseconds(100)));
  }
  // Three separate reasons to close: the client's header, the HTTP/1.0 default, and the close flag
  // set by the handler.
  struct Case {
    std::string request;
  } closing[] = {
      {http_request("GET", "/hello", "Connection: close\r\n")},
      {"GET /hello HTTP/1.0\r\n\r\n"},
      {http_request("GET", "/close")},
  };
  for (const auto& k : closing) {
    HttpConnection c(port_);
    c.send(k.request);
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ServerTest, BodyLimitAppliesWhereTheBodyIsRead) {
  // Exactly 16 bytes is still accepted; the next request adds one byte and is refused.
  std::string exact(16, 'a');
  auto ok = http_exchange(port_, http_request("POST", "/echo", "", exact));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, exact);

  HttpConnection over(port_);
  over.send(http_request("POST", "/echo", "", exact + "b"));
  auto a = over.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, "length limit exceeded");
  EXPECT_TRUE(over.closed_by_server());

  // A client that sends all of a far larger body before it reads still gets the
  // refusal: the server drops the rest instead of resetting the connection.
  for (int i = 0; i < 5; ++i) {
    HttpConnection huge(port_);
    // Each body is 4 MiB, and the send must succeed in full before anything is read. Whether an
    // early reset would be seen depends on timing, hence the repeated attempts.
    EXPECT_TRUE(huge.send(http_request("POST", "/echo", "", std::string(4 << 20, 'x')))) << "attempt " << i;
    auto refused = huge.read();
    ASSERT_TRUE(refused) << "attempt " << i;
    EXPECT_EQ(refused->status, 413);
  }

  // A chunked body is counted as it arrives.
  auto chunked = http_exchange(port_, http_request("POST", "/echo", "Transfer-Encoding: chunked\r\n",
                                                   "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n", false));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  auto chunked_ok = http_exchange(port_, http_request("POST", "/echo", "Transfer-Encoding: chunked\r\n",
                                                      "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n", false));
  ASSERT_TRUE(chunked_ok);
  EXPECT_EQ(chunked_ok->body, "0123456789abcdef");

  // A body the handler did not read is skipped; the connection stays usable.
  HttpConnection c(port_);
  // If the ten unread bytes were not skipped, they would be parsed as the beginning of the
  // following GET line.
  c.send(http_request("POST", "/ignore", "", "0123456789") + http_request("GET", "/hello"));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ignored");
  EXPECT_EQ(second->body, "hi");
}

TEST_F(ServerTest, ExpectContinueOnlyWhenTheBodyIsWanted) {
  HttpConnection c(port_);
  // Only the header is sent, and the body waits for the interim answer. That answer is due when
  // the /echo handler starts to read.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("hello");
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");

  // Too large by its length: refused before the client sends it.
  HttpConnection big(port_);
  // The announced 100 bytes already exceed the limit of 16, so the first answer is the refusal,
  // with no 100 before it.
  big.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
  auto refused = big.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // Not read at all: the final answer comes without "100 Continue", then the connection closes.
  HttpConnection ignore(port_);
  // The client may or may not still send its five bytes, so the server could not tell where the
  // next request starts; closing avoids that question.
  ignore.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto b = ignore.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_TRUE(ignore.closed_by_server());
}

TEST_F(ServerTest, MalformedRequestsAreAnswered400AndClosed) {
  // The three inputs fail at different points: the request line, a header without a colon, and a
  // length that is not a number. After such an error the start of the next request is unknown, so
  // the connection cannot be kept.
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n",
                          "GET /hello HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    HttpConnection c(port_);
    c.send(raw);
    auto a = c.read();
    ASSERT_TRUE(a) << raw;
    EXPECT_EQ(a->status, 400) << raw;
    EXPECT_TRUE(c.closed_by_server());
  }
  HttpConnection huge(port_);
  // An oversized header has its own status, 431, distinct from the 400 for a malformed one.
  huge.send("GET /hello HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
  auto a = huge.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
}

// A body framed by anything but plain chunked coding is refused, never guessed at:
// its bytes would otherwise be read as the next request.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefusedAndClosed) {
  // This text stands where the body would be and is itself a complete request, so a server that
  // lost track of the framing would answer it.
  const std::string smuggled = "GET /close HTTP/1.1\r\n\r\n";
  // A coding other than chunked gives 501, even when chunked comes last in the list or is merely
  // part of the name. Contradictory framing, such as chunked together with a length, gives 400.
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},  // the parser refuses the repeated header itself
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    conn.send("POST /echo HTTP/1.1\r\n" + c.headers + "\r\n" + smuggled);
    auto a = conn.read();
    ASSERT_TRUE(a) << c.headers;
    EXPECT_EQ(a->status, c.status) << c.headers;
    // A second answer here would mean that the bytes after the header were taken as a new request.
    EXPECT_FALSE(conn.read()) << c.headers << ": the body was answered as a request";
  }
  // Plain chunked coding reads as before.
  HttpConnection conn(port_);
  // The coding name is matched in any letter case.
  conn.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto a = conn.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "abc");
}

TEST_F(ServerTest, NoticesAClientThatWentAway) {
  // Must be cleared before the request is sent, or an earlier true would satisfy the wait below.
  g_saw_gone = false;
  {
    HttpConnection c(port_);
    c.send(http_request("GET", "/wait-gone"));
    // Gives the request time to reach the handler, so that the close happens while it is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // closed before the answer
  // The handler notices on its own schedule, so the flag is polled for up to about five seconds
  // instead of being read once.
  for (int i = 0; i < 500 && !g_saw_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(g_saw_gone);
}

// Sets up its own server because the fixture keeps the default timeouts. The header limit covers a
// request that never completes, and the idle limit covers the pause after an answer. Both are 200
// ms, while each wait allows 5000 ms so that a slow machine does not fail the test.
TEST(ServerTimeouts, IdleAndSlowConnectionsAreClosed) {
  Runtime runtime{2};
  http::ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::milliseconds(200);
  auto port = test::start_loopback_server(runtime, http::router_handler(test_router()), limits);
  HttpConnection silent(port);
  silent.send("GET /hel");  // never finishes its header
  EXPECT_TRUE(silent.closed_by_server(std::chrono::milliseconds(5000)));

  HttpConnection idle(port);
  idle.send(http_request("GET", "/hello"));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closed_by_server(std::chrono::milliseconds(5000)));

  // The client can see the close before the server has finished its own bookkeeping, so the count
  // gets up to about two seconds to reach zero.
  for (int i = 0; i < 200 && http::open_connection_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(http::open_connection_count(), 0u);
}

TEST(ServerListen, AddressInUseIsReported) {
  Runtime runtime{1};
  // Port 0 lets the system pick a free port. The second call uses the endpoint actually bound, and
  // it collides because the first listener is still open.
  auto first = http::listen_tcp(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first);
  auto second = http::listen_tcp(runtime.executor(), first->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boost::system::errc::address_in_use);
}

}  // namespace
}  // namespace tovimar
