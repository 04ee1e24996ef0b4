/*
 * Sets up a real sharing server on the loopback address for each test and talks to it over HTTP.
 * The generated media library is shared by all tests, while the runtime, data folder and cache
 * folder are new each time. SetUp wires the server to a canned search and to a list of shared
 * folders, but it listens only once start() has run. Requests then go to the port chosen there,
 * and login() supplies the header line that search() and other calls pass on.
 */
#include "share_fixture.hpp"

#include <sys/socket.h>

#include "net/server.hpp"
#include "util/paths.hpp"

namespace tovimar::test {

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system pick. The acceptor closes on return, so another process could take the
  // port before the server binds it.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The first two hits share one video, with time ranges inside its six seconds, and fill different
// optional texts. The photo has no thumbnail, and the last hit carries markup in its text as well
// as its file name.
std::vector<Shot> ShareLibrary::hits() const {
  std::vector<Shot> out;
  out.push_back(Shot{"v1", video.string(), "clip.mp4", thumb.string(), 1.0, 3.5, 0.8f, "clip", "hello there",
                     std::nullopt, std::nullopt});
  out.push_back(Shot{"v2", video.string(), "clip.mp4", thumb.string(), 4.0, 5.0, 0.5f, "clip", std::nullopt,
                     "a red screen", std::nullopt});
  out.push_back(Shot{"p1", photo.string(), "photo.jpg", "", 0, 0, 0.4f, "image", std::nullopt, std::nullopt,
                     std::nullopt});
  out.push_back(Shot{"x1", markup.string(), "m", "", 0.0, 2.0, 0.3f, "clip", "<b>bold</b>", std::nullopt, std::nullopt});
  return out;
}

const ShareLibrary& share_library() {
  // Initialising a static local runs once, so the slow media generation is not repeated for each
  // test.
  static const ShareLibrary lib = [] {
    ShareLibrary l;
    l.root = make_temp_dir("share-library");
    fs::create_directories(l.root / "Day 1");
    fs::create_directories(l.root / "thumbs");
    l.video = make_colour_clip(l.root / "Day 1" / "clip.mp4", {{"red", 3}, {"blue", 3}}, true);
    l.thumb = make_still(l.root / "thumbs" / "clip.jpg", 64, 36);
    l.photo = make_still(l.root / "Day 1" / "photo.jpg", 64, 48);
    l.markup = l.root / "<img src=x onerror=alert(1)>.mp4";
    fs::copy_file(l.video, l.markup);
    return l;
  }();
  return lib;
}

void ShareServerTest::SetUp() {
  runtime_ = std::make_unique<Runtime>(3);
  data_ = make_temp_dir("share-data");
  cache_ = make_temp_dir("share-cache");
  hits_ = share_library().hits();
  share::ShareServices env;
  env.executor = runtime_->executor();
  env.data_dir = [d = data_] { return std::optional<fs::path>(d); };
  env.cache_dir = [c = cache_] { return std::optional<fs::path>(c); };
  env.version = "9.8.7";
  // Runs on the runtime's threads, hence the atomic counter. The query is ignored: each search
  // gives hits_, cut to the limit.
  env.search = [this](std::string, std::size_t limit) -> asio::awaitable<std::expected<std::vector<Shot>, ApiError>> {
    ++searches_;
    std::vector<Shot> out = hits_;
    if (out.size() > limit) out.resize(limit);
    co_return out;
  };
  // Evaluated at each call, so a test can change the outcome after the server exists.
  env.ffmpeg = [this] {
    if (ffmpeg_throws_) throw std::runtime_error("no ffmpeg to be found");
    return ProcessCommand{ffmpeg_};
  };
  env.listen_address = "127.0.0.1";
  share_folder(share_library().root);
  auto in_shared = [this](const fs::path& resolved) {
    // The server may ask from its own threads while a test is adding a folder.
    std::lock_guard l(shared_mutex_);
    return std::any_of(shared_.begin(), shared_.end(), [&](const fs::path& f) { return path_is_under(resolved, f); });
  };
  env.media_scope = in_shared;
  env.thumb_scope = in_shared;
  // Comes after the defaults so that a subclass can override them, and before env is moved into
  // the server.
  adjust(env);
  server_ = std::make_unique<share::ShareServer>(std::move(env));
}

void ShareServerTest::share_folder(const fs::path& folder) {
  std::lock_guard l(shared_mutex_);
  // Stored in canonical form, because the check compares against resolved paths.
  shared_.push_back(fs::weakly_canonical(folder));
}

void ShareServerTest::TearDown() {
  // Stopping needs a running runtime, since run_on blocks until the operation finishes there. The
  // runtime therefore goes last.
  if (server_) run_on(*runtime_, server_->stop());
  server_.reset();
  runtime_->stop();
}

void ShareServerTest::start(const std::string& code) {
  // Chosen once, so a restart within a test keeps its port.
  if (port_ == 0) port_ = free_port();
  share::ShareConfig c{true, port_, code, std::string(64, 'c')};
  ASSERT_TRUE(server_->settings().write(c));
  run_on(*runtime_, server_->start(c));
  // A server that is not running counts as port 0, which never matches, and the failure then
  // prints its last error.
  ASSERT_EQ(server_->running_port().value_or(0), port_) << server_->last_error().value_or("");
}

std::optional<HttpAnswer> ShareServerTest::request(const std::string& method, const std::string& target,
                                                   const std::string& headers, const std::string& body) {
  // An answer to HEAD has no body even if it states a length, so the reader has to be told.
  return http_exchange(port_, http_request(method, target, headers, body), method == "HEAD");
}

std::optional<HttpAnswer> ShareServerTest::post_json(const std::string& target, const std::string& body,
                                                     const std::string& headers) {
  return request("POST", target, "Content-Type: application/json\r\n" + headers, body);
}

std::string ShareServerTest::login(const std::string& code) {
  auto a = post_json("/api/login", nlohmann::json{{"code", code}}.dump());
  EXPECT_TRUE(a && a->status == 200);
  if (!a) return {};
  std::string cookie = a->header("set-cookie");
  // Keeps only the name=value part before the first semicolon; the attributes after it do not
  // belong in a request.
  return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
}

nlohmann::json ShareServerTest::search(const std::string& cookie, const std::string& query) {
  auto a = post_json("/api/search", nlohmann::json{{"query", query}}.dump(), cookie);
  EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
  // An empty object lets the calling test go on after the failure has been recorded.
  if (!a || a->status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(a->body);
}

}  // namespace tovimar::test
