// The sharing server as a browser meets it, over real loopback HTTP: login and
// lock-out, the guards, search with file tokens, file answers, downloads, clip
// cuts and restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "share/peers.hpp"
#include "share_fixture.hpp"
#include "util/process.hpp"

namespace tovimar::test {
namespace {

using nlohmann::json;

TEST_F(ShareServerTest, LoginCookieAndGuards) {
  start();
  auto me = request("GET", "/api/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, R"({"authed":false,"version":"9.8.7"})");

  // Without a session the search is refused before anything else about the query matters.
  auto unauth = post_json("/api/search", R"({"query":"sunset"})");
  EXPECT_EQ(unauth->status, 401);
  EXPECT_EQ(unauth->body, R"({"code":"unauthorized","error":"Enter the access code."})");
  EXPECT_EQ(request("GET", "/api/search")->status, 405) << "method before session";
  EXPECT_EQ(request("GET", "/api/search")->header("allow"), "POST");
  auto unknown = request("GET", "/nothing");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");

  // The spaces around the code are trimmed, as a pasted code may bring them along.
  auto ok = post_json("/api/login", R"({"code":"  246810 "})");
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  // The session value is 64 hex digits, and Max-Age 2592000 is 30 days in seconds.
  EXPECT_TRUE(std::regex_match(ok->header("set-cookie"),
                               std::regex("tovimar_share=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000")));
  std::string cookie = login();
  EXPECT_EQ(request("GET", "/api/me", cookie)->body, R"({"authed":true,"version":"9.8.7"})");

  // Logging out needs no session. The empty value with Max-Age=0 makes the browser drop its
  // cookie.
  auto out = post_json("/api/logout", "");
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->header("set-cookie"), "tovimar_share=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");

  // Body refusals count nothing.
  EXPECT_EQ(post_json("/api/login", R"({"code":123456})")->status, 422);
  EXPECT_EQ(request("POST", "/api/login", "Content-Type: text/plain\r\n", R"({"code":"x"})")->status, 415);
  // 65,000 open brackets stay below the body limit, so the 400 is about the nesting and not the
  // size. They sit in a member the login does not use, which must still be parsed without running
  // out of stack.
  std::string deep(100000, '[');
  auto nested = post_json("/api/login", R"({"other":)" + deep.substr(0, 65000) + "}");
  EXPECT_EQ(nested->status, 400);
  // The JSON text is 12 bytes long, so the padding brings the body to exactly 65,536. Trailing
  // spaces are valid JSON, so the answer is the 401 for a wrong code, and one more space tips it
  // over to 413.
  std::string pad(65536 - 12, ' ');
  EXPECT_EQ(post_json("/api/login", R"({"code":"x"})" + pad)->status, 401) << "65,536 bytes pass the limit";
  auto big = post_json("/api/login", R"({"code":"x"})" + pad + " ");
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ShareServerTest, EightWrongCodesLockTheAddress) {
  start();
  for (int i = 0; i < 8; ++i) {
    auto a = post_json("/api/login", R"({"code":"000000"})");
    ASSERT_EQ(a->status, 401);
    EXPECT_EQ(a->body, R"({"code":"wrong_code","error":"Wrong access code."})");
  }
  // The right code is refused too: once the address is locked, the code is no longer looked at.
  auto locked = post_json("/api/login", R"({"code":"246810"})");
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->body, R"({"code":"too_many","error":"Too many wrong codes. Try again in 10 minutes."})");
  // The locked-out address is answered before its body is read: one that never comes.
  // Its length is well within the body limit, so no size refusal can answer in its place.
  HttpConnection slow(port());
  // Announces 1000 bytes and sends 8, so a server that reads the body first would sit waiting for
  // the rest.
  ASSERT_TRUE(slow.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1000\r\n\r\n{\"code\":"));
  const auto asked = std::chrono::steady_clock::now();
  auto unread = slow.read();
  ASSERT_TRUE(unread) << "no answer while the body was awaited";
  EXPECT_EQ(unread->status, 429);
  EXPECT_EQ(unread->body, locked->body);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << "the body was waited for";
  // A restart empties the failure table.
  start();
  EXPECT_EQ(post_json("/api/login", R"({"code":"246810"})")->status, 200);
}

// Guesses sent at the same time must not slip past the limit together. If the failures were
// checked first and counted later, several threads could pass the check on the same old count.
TEST_F(ShareServerTest, ParallelGuessesAdmitAtMostTheLimit) {
  start();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0}, locked{0}, other{0};
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      // Each thread uses a connection of its own, so the requests can overlap in the server.
      auto a = http_exchange(port(), http_request("POST", "/api/login", "Content-Type: application/json\r\n",
                                                  R"({"code":"999999"})"));
      // A missing answer counts as other, so a dropped connection fails the test instead of going
      // unseen.
      if (a && a->status == 401) ++wrong;
      else if (a && a->status == 429) ++locked;
      else ++other;
    });
  for (auto& t : threads) t.join();
  // The limit is exact: 8 guesses are judged and the remaining 42 of 50 are locked out.
  EXPECT_EQ(wrong.load(), 8);
  EXPECT_EQ(locked.load(), 42);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(ShareServerTest, SearchHandsOutFileTokens) {
  start();
  std::string cookie = login();
  // Trimmed, the query is one character long. It is refused before the search runs, which the
  // counter below confirms.
  auto shortq = post_json("/api/search", R"({"query":" a "})", cookie);
  EXPECT_EQ(shortq->status, 400);
  EXPECT_EQ(shortq->body, R"({"code":"bad_request","error":"Query is too short."})");
  EXPECT_EQ(searches_.load(), 0);

  auto raw = post_json("/api/search", R"({"query":"sunset","limit":2})", cookie);
  ASSERT_EQ(raw->status, 200);
  json two = json::parse(raw->body);
  ASSERT_EQ(two["results"].size(), 2u);
  // Members in byte order; nothing of the path is sent.
  EXPECT_TRUE(raw->body.starts_with(R"({"results":[{"caption":null,"end":3.5,"file":")")) << raw->body;
  // Guests get names and tokens; the host's folder layout must not show up anywhere in the body.
  EXPECT_EQ(raw->body.find(share_library().root.string()), std::string::npos);

  json r = search(cookie)["results"];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["name"], "clip.mp4");
  EXPECT_EQ(r[0]["folder"], "Day 1");
  EXPECT_EQ(r[0]["speech"], "hello there");
  EXPECT_EQ(r[0]["image"], false);
  // Two moments of one file share a token, so the token stands for the file and not for the hit.
  EXPECT_EQ(r[0]["file"], r[1]["file"]) << "same file, same token";
  EXPECT_TRUE(std::regex_match(r[0]["file"].get<std::string>(), std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(r[2]["image"], true);
  EXPECT_EQ(r[2]["thumb"], "");
  // A file name with markup travels unchanged in the JSON; it is up to the page to show it as
  // text.
  EXPECT_EQ(r[3]["name"], "<img src=x onerror=alert(1)>.mp4");
  // The score is a float widened to double, about 0.8000000119, so a comparison with plain 0.8
  // would fail.
  EXPECT_DOUBLE_EQ(r[0]["score"].get<double>(), static_cast<double>(0.8f));

  // This cookie has the right shape but belongs to no session, so the refusal comes from the
  // lookup and not from the format.
  auto wrong = post_json("/api/search", R"({"query":"sunset"})", "Cookie: tovimar_share=" + std::string(64, '0') + "\r\n");
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(ShareServerTest, ThumbnailsAndMedia) {
  start();
  std::string cookie = login();
  json r = search(cookie)["results"];
  const std::string thumb = "/t/" + r[0]["thumb"].get<std::string>();
  const std::string media = "/m/" + r[0]["file"].get<std::string>();
  const auto size = fs::file_size(share_library().video);

  auto t = request("GET", thumb, cookie);
  ASSERT_EQ(t->status, 200) << t->body;
  EXPECT_EQ(t->header("content-type"), "image/jpeg");
  EXPECT_EQ(t->header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(t->header("accept-ranges"), "bytes");
  EXPECT_EQ(t->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(t->body.size(), fs::file_size(share_library().thumb));
  // Kept for the If-Modified-Since case below. That case asks for the video with the thumbnail's
  // date, so it relies on the fixture's video being no newer than its thumbnail.
  const std::string modified = t->header("last-modified");
  ASSERT_FALSE(modified.empty());

  struct Case {
    std::string headers;
    int status;
    std::string content_range;
  };
  const std::string n = std::to_string(size);
  const Case cases[] = {
      {"Range: bytes=0-0\r\n", 206, "bytes 0-0/" + n},
      {"Range: bytes=100-\r\n", 206, "bytes 100-" + std::to_string(size - 1) + "/" + n},
      {"Range: bytes=-100\r\n", 206, "bytes " + std::to_string(size - 100) + "-" + std::to_string(size - 1) + "/" + n},
      {"Range: bytes=" + n + "-\r\n", 416, "bytes */" + n},
      {"Range: bytes=0-1,5-6\r\n", 416, "bytes */" + n},
      {"If-Modified-Since: " + modified + "\r\n", 304, ""},
      {"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 412, ""},
  };
  for (const auto& c : cases) {
    // The cookie is a complete header line with its line end, so further header lines can simply
    // be appended.
    auto a = request("GET", media, cookie + c.headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.headers;
    EXPECT_EQ(a->header("content-range"), c.content_range) << c.headers;
    // The cache lifetime is expected on the 304, 412 and 416 answers as well as on the partial
    // ones.
    EXPECT_EQ(a->header("cache-control"), "private, max-age=3600") << c.headers;
  }
  EXPECT_EQ(request("GET", media, cookie + "Range: bytes=0-1,5-6\r\n")->body, "Cannot serve multipart range requests");
  // HEAD must announce the full length and type that a GET would have.
  auto head = request("HEAD", media, cookie);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), n);
  EXPECT_EQ(head->header("content-type"), "video/mp4");

  // The token has the right length and alphabet but was not handed out by a search.
  auto unknown = request("GET", "/m/" + std::string(24, 'a'), cookie);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"code":"not_found","error":"Unknown file. Search again."})");
  EXPECT_EQ(request("GET", media)->status, 401);
}

TEST_F(ShareServerTest, MissingFileAndOldTokensAfterARestart) {
  fs::path gone = make_temp_dir("gone") / "gone.mp4";
  // The file lives outside the fixture's library, so its folder is shared first, before the server
  // starts.
  share_folder(gone.parent_path());
  fs::copy_file(share_library().video, gone);
  hits_ = {Shot{"g", gone.string(), "", "", 0, 1, 0.1f, "clip"}};
  start();
  std::string cookie = login();
  std::string token = search(cookie)["results"][0]["file"];
  EXPECT_EQ(request("GET", "/m/" + token, cookie)->status, 200);
  start();  // same settings: the session survives, the token table does not
  // The cookie still works here, otherwise the answer would be 401. Only the link from token to
  // file is gone, until a search makes it again.
  auto old = request("GET", "/m/" + token, cookie);
  EXPECT_EQ(old->status, 404);
  EXPECT_EQ(old->body, R"({"code":"not_found","error":"Unknown file. Search again."})");
  EXPECT_EQ(search(cookie)["results"][0]["file"], token) << "tokens are derived, not random";
  // The token is known again by now, so this 404 is about the file on disk and carries a different
  // message.
  fs::remove(gone);
  auto missing = request("GET", "/m/" + token, cookie);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"code":"not_found","error":"The file is no longer on the host."})");
  // The hour of caching that media normally gets must not be attached to a miss.
  EXPECT_FALSE(missing->has("cache-control"));
}

TEST_F(ShareServerTest, StaleConnectionIsToldToReload) {
  start();
  // One connection is held open across the restart; request() would not show how an old connection
  // is treated.
  HttpConnection kept(port());
  kept.send(http_request("GET", "/api/me"));
  ASSERT_EQ(kept.read()->status, 200);
  // The answer has reached the client; the server marks the connection idle
  // just after the write returns. Restart only once it has.
  const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait is bounded, so a connection that stays busy fails the check below instead of hanging
  // the test.
  while (server_->busy_connections() != 0 && std::chrono::steady_clock::now() < idle_by)
    std::this_thread::yield();
  ASSERT_EQ(server_->busy_connections(), 0u);
  const auto before = server_->generation();
  start();
  // One restart raises the generation by two, so code that compares generations must not expect
  // steps of one.
  EXPECT_EQ(server_->generation(), before + 2);
  kept.send(http_request("GET", "/api/me"));
  auto stale = kept.read();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 503);
  EXPECT_EQ(stale->body, R"({"code":"restarted","error":"Sharing restarted. Reload the page."})");
  // Closing the old connection makes the browser open a new one, and that reaches the new
  // instance.
  EXPECT_EQ(stale->header("connection"), "close");
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_EQ(request("GET", "/api/me")->status, 200) << "a new connection reaches the new instance";

  // Switched off: nothing listens any more.
  run_on(*runtime_, server_->stop());
  EXPECT_FALSE(server_->running_port());
  bool refused = false;
  // With nobody listening, the exchange may come back without an answer or throw; both count as
  // refused.
  try {
    refused = !http_exchange(port(), http_request("GET", "/api/me"));
  } catch (const std::exception&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

TEST_F(ShareServerTest, StartOnABusyPortReportsIt) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor holds it for the whole test, so the
  // server is sure to find it taken.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto busy = holder.local_endpoint().port();
  share::ShareConfig c{true, busy, "246810", std::string(64, 'c')};
  // A failed start does not throw; it leaves no running port and puts the reason into last_error.
  run_on(*runtime_, server_->start(c));
  EXPECT_FALSE(server_->running_port());
  EXPECT_EQ(server_->last_error().value_or(""), fmt::format("Port {} is already in use. Pick another port.", busy));
  // The port is still taken, so the error disappears because sharing is off and not because the
  // port became free.
  c.enabled = false;
  run_on(*runtime_, server_->start(c));
  EXPECT_FALSE(server_->last_error());
}

// Downloads through curl, as a browser's download would arrive.
struct Curl {
  // Stays 0 when curl cannot be run, and is 0 as well when curl reports 000 for a connection that
  // gave no answer.
  int status = 0;
  std::string headers;
  fs::path file;
};
// The fixture's cookie is a whole header line. The name and the line end are cut off because curl
// ends its header lines itself.
Curl curl_download(std::uint16_t port, const std::string& target, const std::string& cookie_line, const fs::path& out) {
  std::string cookie = cookie_line.substr(std::string("Cookie: ").size());
  while (!cookie.empty() && (cookie.back() == '\n' || cookie.back() == '\r')) cookie.pop_back();
  fs::path headers = out.string() + ".headers";
  // Body and headers each go to a file, which leaves the status code as the one thing on standard
  // output.
  auto r = run_process(ProcessCommand{"curl", {"-s", "-o", out.string(), "-D", headers.string(), "-w", "%{http_code}",
                                                "-H", "Cookie: " + cookie, fmt::format("http://127.0.0.1:{}{}", port, target)}});
  Curl c;
  if (!r) return c;
  c.status = std::atoi(r->stdout_text.c_str());
  c.headers = read_text(headers);
  // Names and values are both lowercased, so the texts searched for must be lowercase too. The
  // unsigned char keeps bytes above 127 from reaching tolower as negative numbers, which is
  // undefined.
  std::transform(c.headers.begin(), c.headers.end(), c.headers.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  c.file = out;
  return c;
}

double probe_duration(const fs::path& file) {
  auto r = run_process(ProcessCommand{"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                                   file.string()}});
  // The -1 lies below every length a test asks for, so a failed probe shows up as a wrong
  // duration.
  return r && r->success() ? std::atof(r->stdout_text.c_str()) : -1;
}

// Lists one codec per stream, so two files with equal text hold the same codecs in the same order.
std::string codec_names(const fs::path& file) {
  auto r = run_process(ProcessCommand{"ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                                   file.string()}});
  return r ? r->stdout_text : "";
}

TEST_F(ShareServerTest, DownloadsAndClipCuts) {
  start();
  std::string cookie = login();
  const std::string token = search(cookie)["results"][0]["file"];
  fs::path out = make_temp_dir("downloads");

  // A start without an end is not a clip: the whole file comes, under its own name.
  auto whole = curl_download(port(), "/d/" + token + "?start=1", cookie, out / "whole.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.headers.find("content-disposition: attachment; filename=\"clip.mp4\"; filename*=utf-8''clip.mp4"),
            std::string::npos)
      << whole.headers;
  EXPECT_NE(whole.headers.find("cache-control: no-store"), std::string::npos);
  EXPECT_EQ(fs::file_size(whole.file), fs::file_size(share_library().video));

  // A negative start is the file's start, and the name says so.
  auto clip = curl_download(port(), "/d/" + token + "?start=-3&end=2.4", cookie, out / "clip.mp4");
  ASSERT_EQ(clip.status, 200) << clip.headers;
  // The name counts whole seconds, so the end 2.4 becomes 0m02s.
  EXPECT_NE(clip.headers.find("filename=\"clip_0m00s-0m02s.mp4\""), std::string::npos) << clip.headers;
  EXPECT_NE(clip.headers.find("content-type: video/mp4"), std::string::npos);
  EXPECT_EQ(codec_names(clip.file), codec_names(share_library().video)) << "streams copied";
  double d = probe_duration(clip.file);
  // Copied streams cannot be cut at an arbitrary instant, so the length is checked loosely around
  // the 2.4 seconds asked for.
  EXPECT_GT(d, 1.5);
  EXPECT_LT(d, 3.5);
  EXPECT_TRUE(fs::is_empty(cache_ / "share-tmp")) << "a clip goes once its answer is sent";

  struct Bad {
    std::string query;
    int status;
    std::string body_start;
  };
  // "inf" is a valid float and passes the parser, so the range check has to turn it away, with the
  // same answer as an empty or reversed range. "soon" and the empty text fail earlier, in the
  // parser, and the message names the field. A repeated field is refused instead of one value
  // being picked.
  const Bad bad[] = {
      {"?start=2&end=2", 400, R"({"code":"bad_request","error":"Invalid time range."})"},
      {"?start=3&end=1", 400, R"({"code":"bad_request","error":"Invalid time range."})"},
      {"?start=inf&end=5", 400, R"({"code":"bad_request","error":"Invalid time range."})"},
      {"?start=soon&end=5", 400, "Failed to deserialize query string: start: invalid float literal"},
      {"?start=&end=5", 400, "Failed to deserialize query string: start: cannot parse float from empty string"},
      {"?start=1&start=2&end=5", 400, "Failed to deserialize query string: duplicate field `start`"},
  };
  for (const auto& b : bad) {
    auto a = request("GET", "/d/" + token + b.query, cookie);
    EXPECT_EQ(a->status, b.status) << b.query;
    EXPECT_TRUE(a->body.starts_with(b.body_start)) << b.query << ": " << a->body;
  }

  // Without ffmpeg the cut fails with the message that points to the whole file.
  ffmpeg_ = "/nonexistent/ffmpeg";
  // The server is not restarted after the path changes, so this also shows that the ffmpeg path is
  // read for each cut.
  auto failed = request("GET", "/d/" + token + "?start=1&end=2", cookie);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body,
            R"({"code":"cut_failed","error":"Could not cut this clip. Download the whole file instead."})");
}

TEST_F(ShareServerTest, ClipCutEndsWhenTheClientLeaves) {
  // An ffmpeg stand-in that never finishes: only the client leaving ends it.
  fs::path dir = make_temp_dir("slow-ffmpeg");
  fs::path marker = dir / "started";
  // The marker tells the test that the cut is under way. With exec, sleep takes the place of the
  // shell, so ending the process ends the sleep too and leaves no child behind.
  write_text(dir / "ffmpeg", "#!/bin/sh\ntouch '" + marker.string() + "'\nexec sleep 600\n");
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  ffmpeg_ = (dir / "ffmpeg").string();
  start();
  std::string cookie = login();
  const std::string token = search(cookie)["results"][0]["file"];
  {
    HttpConnection c(port());
    c.send(http_request("GET", "/d/" + token + "?start=1&end=2", cookie));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker));
  }  // the client goes away
  // Both permits come back: two more cuts can start (and finish, with the real ffmpeg).
  ffmpeg_ = "ffmpeg";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      // A cut that is refused, fails or gets no answer leaves the count below two.
      auto a = http_exchange(port(), http_request("GET", "/d/" + token + "?start=0&end=1", cookie));
      if (a && a->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
}

TEST(SharePeers, LocalNetworkOnly) {
  struct Case {
    const char* address;
    bool local;
  };
  // Pairs sit on both sides of a range's edge: 172.31 is in and 172.32 out, and 100.64 to 100.127
  // is in while 100.63 and 100.128 are out. An IPv4 address written as IPv6 with ::ffff: is judged
  // by the IPv4 address inside it.
  const Case cases[] = {
      {"127.0.0.1", true},  {"10.1.2.3", true},    {"172.16.0.1", true},  {"172.31.255.1", true},
      {"172.32.0.1", false}, {"192.168.1.20", true}, {"169.254.3.4", true}, {"8.8.8.8", false},
      {"100.64.0.1", true}, {"100.127.255.254", true}, {"100.63.255.255", false}, {"100.128.0.1", false},
      {"::1", true},        {"fe80::1", true},      {"fd00::5", true},     {"2001:db8::1", false},
      {"::ffff:192.168.0.2", true}, {"::ffff:1.1.1.1", false}, {"::ffff:100.100.1.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share::is_local_network_peer(asio::ip::make_address(c.address)), c.local) << c.address;

  // A network numbered outside the private ranges: the machine's own subnets count.
  share::PeerFilter filter({{asio::ip::make_address("203.0.113.7"), 24}, {asio::ip::make_address("2001:db8:5::1"), 64}});
  const Case subnet_cases[] = {
      {"203.0.113.200", true}, {"::ffff:203.0.113.9", true}, {"203.0.114.1", false},
      {"2001:db8:5::77", true}, {"2001:db8:6::1", false}, {"192.168.4.4", true}, {"8.8.8.8", false},
  };
  for (const auto& c : subnet_cases) EXPECT_EQ(filter.admits(asio::ip::make_address(c.address)), c.local) << c.address;
}

}  // namespace
}  // namespace tovimar::test

namespace tovimar::test {
namespace {

TEST_F(ShareServerTest, PageAnswer) {
  start();
  auto page = request("GET", "/");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("cache-control"), "no-store");
  // The whole policy is compared, so allowing the page another source means changing this text as
  // well.
  EXPECT_EQ(page->header("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(page->header("x-content-type-options"), "nosniff");
  EXPECT_NE(page->body.find("<title>Tovimar Share</title>"), std::string::npos);
  // File names can contain markup, as one in the search test does, so the page must not build its
  // content through innerHTML.
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
}

TEST_F(ShareServerTest, PageFlowInChromium) {
  start();
  // The script receives the server's address, the access code and the UI folder, in that order.
  // The time limit keeps a stuck browser from blocking the test run.
  auto r = run_process(ProcessCommand{"node",
                                      {std::string(TOVIMAR_SHARE_TEST_DIR) + "/page_flow.mjs",
                                       fmt::format("http://127.0.0.1:{}", port()), "246810", TOVIMAR_UI_DIR}},
                       ProcessOptions{.timeout = std::chrono::minutes(4)});
  // A node that cannot be run stops the test here; a page check that fails is reported below with
  // the script's output.
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->status_text() << "\n" << r->stdout_text << r->stderr_text;
}

}  // namespace
}  // namespace tovimar::test
