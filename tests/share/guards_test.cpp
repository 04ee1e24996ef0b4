// The sharing server's guards as a guest meets them: the body readers' messages,
// devices outside the local network, and a cut that fails by an exception.
#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

#include "log/log.hpp"
#include "share/peers.hpp"
#include "share_fixture.hpp"

namespace tovimar::test {
namespace {

TEST_F(ShareServerTest, BodyReadersNameTheirRecordOnce) {
  start();
  std::string cookie = login();
  struct Case {
    std::string target;
    std::string record;
  } cases[] = {{"/api/login", "LoginBody"}, {"/api/search", "SearchBody"}};
  for (const auto& c : cases) {
    auto a = post_json(c.target, R"("abc")", cookie);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 422);
    EXPECT_EQ(a->body, "Failed to deserialize the JSON body into the target type: invalid type: string \"abc\", "
                       "expected struct " + c.record + " at line 1 column 5");
  }
}

// A device outside the local network gets a page that says why, and the log
// hears of it at most once a minute per address.
TEST(SharePeers, RefusalIsAPageAndOneLogLineAMinute) {
  Runtime rt(1);
  auto logs = make_temp_dir("share-peer-logs");
  init_logging(logs);
  auto state = std::make_shared<share::ShareState>();
  auto env = std::make_shared<share::ShareServices>();
  env->executor = rt.executor();
  state->env = env;
  state->current_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->peers = std::make_shared<share::PeerFilter>(std::vector<share::Subnet>{});
  http::Handler handler = share::share_router(state);
  for (int i = 0; i < 3; ++i) {
    http::Request req;
    req.method = http::bhttp::verb::get;
    req.target = req.path = "/";
    req.remote = {asio::ip::make_address("8.8.8.8"), static_cast<unsigned short>(40000 + i)};
    http::Response r = run_on(rt, handler(req));
    EXPECT_EQ(r.status, http::bhttp::status::forbidden);
    EXPECT_EQ(r.headers[http::bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("same local network"), std::string::npos) << r.body;
    EXPECT_TRUE(r.close);
  }
  shutdown_logging();
  std::string log = read_text(logs / "Tovimar.log");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("refused a request from 8.8.8.8", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;

  share::RefusalLog once;
  const auto t0 = share::RefusalLog::Clock::now();
  const auto a = asio::ip::make_address("8.8.4.4");
  EXPECT_TRUE(once.due(a, t0));
  EXPECT_FALSE(once.due(a, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(once.due(asio::ip::make_address("1.1.1.1"), t0 + std::chrono::seconds(59))) << "per address";
  EXPECT_TRUE(once.due(a, t0 + std::chrono::seconds(60)));
  rt.stop();
}

// The panel shows only an address whose own network the filter admits.
TEST(SharePeers, AdvertisedAddressIsOneTheFilterAdmits) {
  share::PeerFilter machine;
  auto routed = share::lan_address(machine);
  if (!routed) GTEST_SKIP() << "no route to a local network here";
  share::PeerFilter private_only(std::vector<share::Subnet>{});
  auto shown = share::lan_address(private_only);
  EXPECT_EQ(shown.has_value(), share::is_local_network_peer(*routed));
  share::PeerFilter own_subnet({{*routed, 32}});
  EXPECT_EQ(share::lan_address(own_subnet), routed);
}

// The cut's client watch must not outlive the request when the cut throws.
TEST_F(ShareServerTest, CutThatThrowsLeavesTheServerWell) {
  // Freed memory is overwritten, so that anything still reading the request crashes.
  ASSERT_EQ(mallopt(M_PERTURB, 0xA5), 1);
  start();
  std::string cookie = login();
  const std::string token = search(cookie)["results"][0]["file"];
  ffmpeg_throws_ = true;
  {
    HttpConnection c(port());
    c.send(http_request("GET", "/d/" + token + "?start=0&end=1", cookie));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
  }
  // Past the watch's interval, on fresh connections that take the old one's memory.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto me = request("GET", "/api/me", cookie);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
  }
  ffmpeg_throws_ = false;
  EXPECT_EQ(request("GET", "/d/" + token + "?start=0&end=1", cookie)->status, 200);
  mallopt(M_PERTURB, 0);
}

}  // namespace
}  // namespace tovimar::test
