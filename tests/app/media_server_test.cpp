/*
 * Starts the loopback media server over a temporary folder and checks which requests get file
 * bytes. A target is the server's secret followed by the percent-encoded absolute path, and a
 * callback passed at start decides which paths are allowed. The cases vary the range, the origin,
 * the secret and the path one at a time, so each status has a single cause.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/media_server.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

std::string encode(const std::string& path) { return test::percent_encode(path); }

TEST(MediaServer, ServesRangesOfAllowedFilesToThePageOnly) {
  auto allowed_dir = test::make_temp_dir("media-allowed");
  auto outside_dir = test::make_temp_dir("media-outside");
  std::string content;
  // The letters repeat every 26 bytes, so the inclusive range 26-30 starts a new round and reads
  // "abcde".
  for (int i = 0; i < 4096; ++i) content += static_cast<char>('a' + i % 26);
  test::write_text(allowed_dir / "clip one.mp4", content);
  test::write_text(outside_dir / "secret.mp4", "secret");

  HeadlessShell shell;
  App app(shell);
  auto address = start_media_server(app, [&](const fs::path& p) {
    // A purely lexical test: a path leading out of the folder has ".." as its first relative part,
    // as does allowed/../outside/secret.mp4. An empty result means the two paths cannot be
    // related, and that is refused as well.
    auto rel = p.lexically_relative(allowed_dir);
    return !rel.empty() && *rel.begin() != "..";
  });
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(address->secret.size(), 43u);
  auto get = [&](const std::string& target, const std::string& headers = "") {
    return test::http_exchange(address->port, test::http_request("GET", target, "Connection: close\r\n" + headers));
  };
  std::string clip = "/" + address->secret + "/" + encode((allowed_dir / "clip one.mp4").string());

  struct Case {
    std::string target;
    std::string headers;
    int status;
    std::string body;  // "" = not checked
  };
  // A foreign origin or a path the callback refuses gives 403. A wrong secret, a relative path or
  // an allowed file that does not exist gives 404. A request without an Origin header is served.
  const Case cases[] = {
      {clip, "Range: bytes=26-30\r\n", 206, "abcde"},
      {clip, "", 200, content},
      {clip, "Origin: tovimar://localhost\r\n", 200, content},
      {clip, "Origin: http://evil.example\r\n", 403, ""},
      {"/wrong-secret/" + encode((allowed_dir / "clip one.mp4").string()), "", 404, ""},
      {"/" + address->secret + "/" + encode((outside_dir / "secret.mp4").string()), "", 403, ""},
      {"/" + address->secret + "/" + encode((allowed_dir / ".." / outside_dir.filename() / "secret.mp4").string()), "",
       403, ""},
      {"/" + address->secret + "/" + encode("relative.mp4"), "", 404, ""},
      {"/" + address->secret + "/" + encode((allowed_dir / "missing.mp4").string()), "", 404, ""},
  };
  for (const auto& c : cases) {
    auto answer = get(c.target, c.headers);
    ASSERT_TRUE(answer.has_value()) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target << " " << c.headers;
    if (!c.body.empty()) EXPECT_EQ(answer->body, c.body) << c.target;
  }
  auto ranged = get(clip, "Range: bytes=26-30\r\n");
  EXPECT_EQ(ranged->headers["content-range"], "bytes 26-30/4096");
  EXPECT_EQ(ranged->headers["access-control-allow-origin"], "tovimar://localhost");
}

}  // namespace
}  // namespace tovimar
