// What the window's media server hands out, with the application's own scope.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/media_server.hpp"
#include "library/served_files.hpp"
#include "library/sources.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

std::string encode(const std::string& path) { return test::percent_encode(path); }

class MediaScope : public ::testing::Test {
 protected:
  // The folders are cleared first, and logging starts before the server, so a refusal by the
  // server ends up in the log under logs_. The server gets a random port and a secret path prefix
  // through address_, which both helpers below rely on.
  void SetUp() override {
    test::clear_app_dirs();
    logs_ = test::make_temp_dir("logs");
    init_logging(logs_);
    auto address = start_media_server(app_, media_scope(std::make_shared<ServedFiles>()));
    ASSERT_TRUE(address) << address.error();
    address_ = *address;
  }
  // Takes a path that is already percent-encoded, so a caller can append raw escapes of its own.
  // An exchange that gives no answer comes back as 0, which matches none of the expected statuses
  // and so fails the check.
  int status_of(const std::string& encoded_path) {
    auto answer = test::http_exchange(address_.port, test::http_request("GET", "/" + address_.secret + "/" + encoded_path,
                                                                      "Connection: close\r\n"));
    return answer ? answer->status : 0;
  }
  int status_of_file(const fs::path& p) { return status_of(encode(p.string())); }

  HeadlessShell shell_;
  // Built from a reference to shell_, so it must stay declared after it: members are constructed
  // in order and destroyed in reverse.
  App app_{shell_, 2};
  MediaServerAddress address_;
  fs::path logs_;
};

TEST_F(MediaScope, ServesMediaAndThumbnailsButNeverTheDataFolder) {
  fs::path data = *ensure_data_dir();
  test::write_text(data / "api.json", R"({"token":"secret"})");
  test::write_text(data / "settings.json", R"({"chat_api_key":"sk"})");
  // Has a media extension and lies under the home folder, which is a source below, so its 403 can
  // only come from the data folder being excluded.
  test::write_text(data / "renamed.mp4", "not media at all");
  fs::path thumbs = *cache_dir() / "thumbs";
  test::write_text(thumbs / "t.jpg", "jpeg");
  fs::path videos = *home_dir() / "Videos";
  fs::create_directories(videos);
  test::write_text(videos / "clip.mp4", "mp4");
  test::write_text(videos / "notes.txt", "private notes");
  // A folder named like a clip inside a source: the expected 404, not 403, shows that it passes
  // the scope and fails later for not being a file.
  fs::create_directories(videos / "folder.mp4");
  fs::path later = test::make_temp_dir("later");
  test::write_text(later / "clip.mp4", "mp4");
  // The home folder as a source holds the data folder: that part stays out of reach.
  ASSERT_TRUE(write_sources({videos.string(), home_dir()->string()}));

  struct Case {
    std::string what;
    // Kept encoded so that the NUL row can add "%00.txt" after encode(); passed through encode()
    // itself, the percent sign would be escaped and no NUL would arrive.
    std::string encoded_path;
    int status;
  } cases[] = {
      {"a clip in a source folder", encode((videos / "clip.mp4").string()), 200},
      {"a thumbnail", encode((thumbs / "t.jpg").string()), 200},
      {"the API token", encode((data / "api.json").string()), 403},
      {"the settings", encode((data / "settings.json").string()), 403},
      {"media kept in the data folder", encode((data / "renamed.mp4").string()), 403},
      {"a file that is not media", encode((videos / "notes.txt").string()), 403},
      {"a folder", encode((videos / "folder.mp4").string()), 404},
      {"a NUL cutting the path short", encode((videos / "clip.mp4").string()) + "%00.txt", 400},
      {"a folder not (yet) a source", encode((later / "clip.mp4").string()), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.encoded_path), c.status) << c.what;

  // The scope follows the sources as they change.
  ASSERT_TRUE(add_source_folder(later.string()));
  EXPECT_EQ(status_of_file(later / "clip.mp4"), 200);
  ASSERT_TRUE(remove_source_folder(videos.string()));
  EXPECT_EQ(status_of_file(videos / "clip.mp4"), 200) << "still under the home folder";
  // Replaces the whole list, home folder included, so nothing covers the videos any more and the
  // same clip turns from 200 to 403.
  ASSERT_TRUE(write_sources({later.string()}));
  EXPECT_EQ(status_of_file(videos / "clip.mp4"), 403);
}

// A refused file name is one log line, whatever it holds.
TEST_F(MediaScope, RefusalOfAForgedNameIsOneEscapedLogLine) {
  fs::path outside = test::make_temp_dir("outside");
  fs::path forged = outside / "a.mp4\r\n[2025-01-01][00:00:00][ERROR][tovimar_lib::applog] forged.mp4";
  test::write_text(forged, "x");
  EXPECT_EQ(status_of_file(forged), 403);
  shutdown_logging();
  std::string log = test::read_text(logs_ / "Tovimar.log");
  EXPECT_EQ(log.find("\n[2025-01-01]"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  // Proves that the refusal was logged at all, with the line break as visible backslash escapes;
  // an empty log would satisfy the two checks above.
  EXPECT_NE(log.find("a.mp4\\r\\n[2025-01-01][00:00:00][ERROR]"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovimar
