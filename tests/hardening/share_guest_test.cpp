// What a guest of the sharing server can reach and leave behind: only files of
// the current source folders, whatever links are put in their place; no clip
// files on disk once answered; a bounded number of guesses across addresses; a
// session that logging out ends. The log stays one line per record.
#include <gtest/gtest.h>

#include "library/served_files.hpp"
#include "library/sources.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "share/share_fixture.hpp"

namespace tovimar::test {
namespace {

using nlohmann::json;

const std::string gone_body = R"({"code":"not_found","error":"The file is no longer on the host."})";

class ShareGuest : public ShareServerTest {
 protected:
  // The application's own scope: the source folders in sources.json, the cache for thumbnails.
  void adjust(share::ShareServices& env) override {
    // Both scopes share one ServedFiles, and the captured pointers keep it alive as long as either
    // function exists. Only the thumbnail scope also accepts the cache, because thumbnails lie
    // there and not in a source folder.
    auto served = std::make_shared<ServedFiles>();
    env.media_scope = [served](const fs::path& p) { return served->in_sources(p); };
    env.thumb_scope = [served](const fs::path& p) { return served->in_sources_or_cache(p); };
  }
  // Clearing comes first because the thumbnail, the settings and the source list are all written
  // into the application's folders afterwards. The order of hits_ matters to the tests: result 0
  // is clip.mp4, which has a thumbnail, and result 1 is swapped.mp4, which has none and is the one
  // replaced by links.
  void SetUp() override {
    clear_app_dirs();
    videos_ = make_temp_dir("guest-videos");
    outside_ = make_temp_dir("guest-outside");
    fs::copy_file(share_library().video, videos_ / "clip.mp4");
    fs::copy_file(share_library().video, videos_ / "swapped.mp4");
    fs::copy_file(share_library().video, outside_ / "private.mp4");
    thumb_ = *cache_dir() / "thumbs" / "clip.jpg";
    fs::create_directories(thumb_.parent_path());
    fs::copy_file(share_library().thumb, thumb_);
    host_secret_ = *ensure_data_dir() / "lan_share.json";
    write_text(host_secret_, R"({"enabled": true, "code": "135790", "secret": "host-secret-never-sent"})");
    ASSERT_TRUE(write_sources({videos_.string()}));
    ShareServerTest::SetUp();
    hits_ = {Shot{"a", (videos_ / "clip.mp4").string(), "clip.mp4", thumb_.string(), 0, 2, 0.9f, "clip"},
             Shot{"b", (videos_ / "swapped.mp4").string(), "swapped.mp4", "", 0, 2, 0.5f, "clip"}};
  }
  // The removal is needed because create_symlink fails on an existing path. It removes the link
  // itself and not its target, so calling this again on a path that is already a link leaves the
  // earlier target alone.
  void relink(const fs::path& link, const fs::path& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
  }

  fs::path videos_, outside_, thumb_, host_secret_;
};

TEST_F(ShareGuest, LinkSwappedInForAnIndexedFileLeadsNowhere) {
  start();
  std::string cookie = login();
  json r = search(cookie)["results"];
  const std::string swapped = r[1]["file"];
  // Shows that the id works while the file is a regular one, so the 404s below come from the
  // swapped link and not from a bad id or session.
  ASSERT_EQ(request("GET", "/m/" + swapped, cookie)->status, 200);

  struct Case {
    std::string what;
    fs::path target;
  } cases[] = {{"the sharing settings", host_secret_}, {"a video outside the library", outside_ / "private.mp4"}};
  for (const auto& c : cases) {
    relink(videos_ / "swapped.mp4", c.target);
    // Three routes, each with and without a time range, make six requests for each target. All
    // must give the same 404 body, so the answer does not tell a guest what the link points to.
    for (const std::string route : {"/m/", "/t/", "/d/"})
      for (const std::string query : {"", "?start=0&end=1"}) {
        auto a = request("GET", route + swapped + query, cookie);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404) << c.what << " " << route << query;
        EXPECT_EQ(a->body, gone_body) << c.what << " " << route << query;
      }
  }
  // A link to another file of the library still plays.
  relink(videos_ / "swapped.mp4", videos_ / "clip.mp4");
  // The id handed out before the swaps works again, so the earlier refusals did not use it up: the
  // target is judged on each request.
  EXPECT_EQ(request("GET", "/m/" + swapped, cookie)->status, 200);
}

// A link swapped in after the check, while ffmpeg starts, does not change what is cut.
TEST_F(ShareGuest, CutReadsTheFileThatWasChecked) {
  // Holds no video, so a cut that opened the path again after the swap would fail. A 200 with a
  // body of more than 1000 bytes means the file that was checked is the one that was read.
  write_text(outside_ / "notes.txt", "private notes, no video");
  fs::path dir = make_temp_dir("swapping-ffmpeg");
  // Replaces the clip with a link to the notes, then hands over to the real ffmpeg found on PATH
  // with its arguments unchanged. The swap thus falls between the server's check and the moment
  // ffmpeg opens its input.
  write_text(dir / "ffmpeg", "#!/bin/sh\nrm -f '" + (videos_ / "swapped.mp4").string() + "'\nln -s '" +
                                 (outside_ / "notes.txt").string() + "' '" + (videos_ / "swapped.mp4").string() +
                                 "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  ffmpeg_ = (dir / "ffmpeg").string();
  start();
  std::string cookie = login();
  const std::string swapped = search(cookie)["results"][1]["file"];
  auto a = request("GET", "/d/" + swapped + "?start=0&end=1", cookie);
  ASSERT_EQ(a->status, 200) << a->body;
  EXPECT_GT(a->body.size(), 1000u);
  EXPECT_TRUE(fs::is_symlink(videos_ / "swapped.mp4")) << "the stand-in swapped the file";
}

TEST_F(ShareGuest, RemovingAFolderRevokesItsLinks) {
  start();
  std::string cookie = login();
  json r = search(cookie)["results"];
  const std::string media = r[0]["file"], thumb = r[0]["thumb"];
  ASSERT_EQ(request("GET", "/m/" + media, cookie)->status, 200);
  // The server keeps running and the cookie and ids stay the same; only the source list changes.
  // Writing the folder back below makes the same id work again, so access follows the list and not
  // the moment of the search.
  ASSERT_TRUE(write_sources({}));
  for (const std::string target : {"/m/" + media, "/d/" + media, "/d/" + media + "?start=0&end=1"}) {
    auto a = request("GET", target, cookie);
    EXPECT_EQ(a->status, 404) << target;
    EXPECT_EQ(a->body, gone_body) << target;
  }
  EXPECT_EQ(request("GET", "/t/" + thumb, cookie)->status, 200) << "thumbnails live in the cache";
  ASSERT_TRUE(write_sources({videos_.string()}));
  EXPECT_EQ(request("GET", "/m/" + media, cookie)->status, 200);
}

TEST_F(ShareGuest, ClipsLeaveNoFilesBehind) {
  start();
  std::string cookie = login();
  const std::string media = search(cookie)["results"][0]["file"];
  for (int i = 0; i < 4; ++i) {
    auto a = request("GET", "/d/" + media + "?start=0&end=1", cookie);
    ASSERT_EQ(a->status, 200);
    EXPECT_GT(a->body.size(), 1000u);
  }
  // is_empty throws when the folder does not exist, so this also requires that the folder is
  // there.
  EXPECT_TRUE(fs::is_empty(cache_ / "share-tmp"));
  // A cut that fails after writing part of its output leaves nothing either.
  fs::path dir = make_temp_dir("half-ffmpeg");
  // The loop walks all arguments and leaves the last one in "out", which is taken as the output
  // path. The script then writes a few bytes there and fails, which gives the 500 below.
  write_text(dir / "ffmpeg", "#!/bin/sh\nfor a; do out=\"$a\"; done\necho partial > \"$out\"\nexit 1\n");
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  ffmpeg_ = (dir / "ffmpeg").string();
  EXPECT_EQ(request("GET", "/d/" + media + "?start=0&end=1", cookie)->status, 500);
  EXPECT_TRUE(fs::is_empty(cache_ / "share-tmp"));

  // The space that clips take is bounded; one clip of any size may always be cut.
  auto space = std::make_shared<share::ClipSpace>(100);
  // With a limit of 100, 60 fits, another 60 would make 120 and is refused, and 40 fills it to
  // exactly 100. A reservation lasts as long as its handle, so resetting both brings held() back
  // to 0.
  auto a = space->reserve(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(space->reserve(60));
  auto b = space->reserve(40);
  EXPECT_TRUE(b);
  a.reset();
  b.reset();
  EXPECT_EQ(space->held(), 0u);
  // 1000 is over the limit of 100 but is granted because nothing else is held. While it is held,
  // not even 1 more is.
  auto huge = space->reserve(1000);
  EXPECT_TRUE(huge);
  EXPECT_FALSE(space->reserve(1));
}

TEST_F(ShareGuest, NamesAndChildOutputCannotForgeLogLines) {
  const std::string forged = "\n[2025-01-01][00:00:00][ERROR][tovimar_lib::applog] forged";
  fs::path named = videos_ / ("a" + forged + ".mp4");
  fs::copy_file(share_library().video, named);
  hits_ = {Shot{"n", named.string(), "", "", 0, 2, 0.9f, "clip"}};
  fs::path dir = make_temp_dir("noisy-ffmpeg");
  // The shell's printf turns the escape into a real carriage return, and the forged text brings
  // its own newline, so the child's error output holds a line that looks like a log record.
  write_text(dir / "ffmpeg", "#!/bin/sh\nprintf 'bad input\\r" + forged + "\\n' >&2\nexit 1\n");
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  ffmpeg_ = (dir / "ffmpeg").string();
  auto logs = make_temp_dir("guest-logs");
  init_logging(logs);
  start();
  std::string cookie = login();
  const std::string media = search(cookie)["results"][0]["file"];
  EXPECT_EQ(request("GET", "/d/" + media + "?start=0&end=1", cookie)->status, 500);
  // The name is passed raw here, so this record stays on one line only if the logger escapes the
  // value itself.
  log_warn("tovimar_lib::index", "indexing {} failed", named.string());
  shutdown_logging();
  const std::string text = read_text(logs / "Tovimar.log");
  EXPECT_EQ(text.find("\n[2025-01-01]"), std::string::npos) << text;
  EXPECT_NE(text.find("segment cut failed for " + (videos_ / "a").string() + "\\n[2025-01-01]"), std::string::npos)
      << text;
  EXPECT_NE(text.find("bad input\\r\\n[2025-01-01]"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ShareGuestLogin, GuessesFromManyAddressesAreLimited) {
  share::LoginGuard g;
  const auto t0 = share::LoginGuard::Clock::now();
  for (std::size_t i = 0; i < share::LoginGuard::wrong_per_minute; ++i)
    EXPECT_EQ(g.attempt(asio::ip::make_address(fmt::format("10.0.{}.1", i)), "000000", "123456", t0),
              share::LoginOutcome::wrong);
  // The limit is reached: no code is compared, from any address, the right one included.
  EXPECT_EQ(g.attempt(asio::ip::make_address("10.1.0.1"), "123456", "123456", t0 + std::chrono::seconds(30)),
            share::LoginOutcome::throttled);
  // Exactly 60 seconds after the wrong guesses the right code is accepted, so the refused attempt
  // at 30 seconds did not prolong the wait.
  EXPECT_EQ(g.attempt(asio::ip::make_address("10.1.0.1"), "123456", "123456", t0 + std::chrono::seconds(60)),
            share::LoginOutcome::ok);
}

TEST_F(ShareGuest, LogoutEndsTheSessionOnTheServer) {
  start();
  std::string cookie = login();
  EXPECT_NE(cookie, login()) << "each login its own session";
  EXPECT_EQ(request("GET", "/api/me", cookie)->body, R"({"authed":true,"version":"9.8.7"})");
  EXPECT_EQ(post_json("/api/logout", "", cookie)->status, 200);
  // The old cookie is sent again on purpose: the server must have dropped the session, whatever
  // the browser still keeps.
  EXPECT_EQ(request("GET", "/api/me", cookie)->body, R"({"authed":false,"version":"9.8.7"})");
  EXPECT_EQ(post_json("/api/search", R"({"query":"sunset"})", cookie)->status, 401);

  share::SessionTable sessions;
  const auto t0 = share::SessionTable::Clock::now();
  const std::string token = sessions.open("s", "1234", t0);
  // Times are passed in, so the 30 days need no waiting. The end is exclusive: one second before
  // it the token is valid, at exactly 30 days it is not.
  EXPECT_TRUE(sessions.valid(token, "s", "1234", t0 + std::chrono::hours(24 * 30) - std::chrono::seconds(1)));
  EXPECT_FALSE(sessions.valid(token, "s", "1234", t0 + std::chrono::hours(24 * 30))) << "ends on the server";
  EXPECT_FALSE(sessions.valid(token, "s", "4321", t0)) << "a new code ends it";
}

}  // namespace
}  // namespace tovimar::test
