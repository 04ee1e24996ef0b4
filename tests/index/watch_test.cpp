#include "index/watch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "library/sources.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Watch, SourceFolderOfAPath) {
  const std::vector<std::string> folders = {"/Users/me/Videos", "/Users/me/Videos2", "/Users/me/Videos/Trips",
                                            "/trail/", "C:\\clips"};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/Users/me/Videos/a.mp4", "/Users/me/Videos"},
      {"/Users/me/Videos2/a.mp4", "/Users/me/Videos2"},
      {"/Users/me/Videos/Trips/a.mp4", "/Users/me/Videos"},  // the first listed folder wins
      {"/Users/me/Videos", "/Users/me/Videos"},
      {"/trail/x.jpg", "/trail/"},
      {"C:\\clips\\x.mp4", "C:\\clips"},
      {"C:\\clipsx.mp4", std::nullopt},
      {"/Users/me/Other/a.mp4", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(source_folder_of(path, folders), want) << path;
}

// Collects what a watcher reports.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<WatchEvent> events;

  WatchHandler handler() {
    return [this](WatchResult r) {
      if (!r) return;
      std::lock_guard l(m);
      events.push_back(*r);
      cv.notify_all();
    };
  }
  // Waits until a reported path equals `path`.
  bool saw(const fs::path& path, std::chrono::milliseconds within = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, within, [&] {
      for (const auto& e : events)
        for (const auto& p : e.paths)
          if (p == path) return true;
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard l(m);
    return events.size();
  }
};

TEST(Watch, WatcherFollowsTheTreeButNotReads) {
  auto root = test::make_temp_dir("tree");
  test::write_text(root / "old.mp4", "x");
  Recorder rec;
  auto watcher = FileWatcher::create(rec.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root));

  // Reading sends nothing.
  { std::ifstream in(root / "old.mp4"); std::string s; in >> s; }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), 0u);

  test::write_text(root / "a.mp4", "x");
  EXPECT_TRUE(rec.saw(root / "a.mp4"));
  // A folder made later is followed, and what was put into it at once is reported.
  fs::create_directories(root / "new" / "deeper");
  test::write_text(root / "new" / "deeper" / "early.mov", "x");
  EXPECT_TRUE(rec.saw(root / "new" / "deeper" / "early.mov"));
  std::this_thread::sleep_for(100ms);
  test::write_text(root / "new" / "deeper" / "late.mov", "x");
  EXPECT_TRUE(rec.saw(root / "new" / "deeper" / "late.mov"));
  // Renames and removals, media or not.
  fs::rename(root / "a.mp4", root / "b.txt");
  EXPECT_TRUE(rec.saw(root / "b.txt"));
  fs::remove(root / "old.mp4");
  EXPECT_TRUE(rec.saw(root / "old.mp4"));

  ASSERT_TRUE((*watcher)->unwatch(root));
  std::size_t before = rec.count();
  test::write_text(root / "after.mp4", "x");
  test::write_text(root / "new" / "after.mp4", "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), before);
}

class WatchWithApp : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  void TearDown() override { app_.state().watch.set_watcher(nullptr); }

  // The time each `source-changed` event was seen, with its folder.
  std::size_t emitted() { return shell_.events_named("source-changed").size(); }
  // Events after the first `from`, watched for `how_long`.
  std::vector<std::pair<Clock::time_point, std::string>> collect(std::chrono::milliseconds how_long, std::size_t from) {
    std::vector<std::pair<Clock::time_point, std::string>> seen;
    std::size_t known = from;
    for (auto end = Clock::now() + how_long; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      auto events = shell_.events_named("source-changed");
      for (; known < events.size(); ++known) seen.emplace_back(Clock::now(), events[known].payload.get<std::string>());
    }
    return seen;
  }

  HeadlessShell shell_;
  App app_{shell_};
};

TEST_F(WatchWithApp, SyncFollowsSourcesJson) {
  auto a = test::make_temp_dir("src-a");
  auto missing = test::make_temp_dir("src-b") / "later";
  ASSERT_TRUE(write_sources({a.string(), a.string(), missing.string()}));
  app_.state().watch.sync();  // no watcher stored yet: nothing happens
  EXPECT_TRUE(app_.state().watch.watched().empty());

  Recorder rec;
  app_.state().watch.set_watcher(*FileWatcher::create(rec.handler()));
  app_.state().watch.sync();
  EXPECT_EQ(app_.state().watch.watched(), (std::set<std::string>{a.string()}));
  fs::create_directories(missing);
  app_.state().watch.sync();
  EXPECT_EQ(app_.state().watch.watched(), (std::set<std::string>{a.string(), missing.string()}));
  test::write_text(missing / "x.jpg", "x");
  EXPECT_TRUE(rec.saw(missing / "x.jpg"));

  ASSERT_TRUE(write_sources({missing.string()}));
  app_.state().watch.sync();
  EXPECT_EQ(app_.state().watch.watched(), (std::set<std::string>{missing.string()}));
  std::size_t before = rec.count();
  test::write_text(a / "gone.mp4", "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), before);
}

TEST_F(WatchWithApp, CreateThenModifyGivesOneEventAfterTheQuietTime) {
  auto lib = test::make_temp_dir("lib");
  auto other = test::make_temp_dir("other");
  ASSERT_TRUE(write_sources({lib.string(), other.string()}));
  ASSERT_TRUE(start_watching(app_.state().watch, app_.executor(), app_.event_sink()));

  auto base = emitted();
  test::write_text(lib / "clip.mp4", "first");
  std::this_thread::sleep_for(500ms);
  test::write_text(lib / "notes.txt", "not media");
  {
    std::ofstream out(lib / "clip.mp4", std::ios::app);
    out << "more";
  }
  auto last_change = Clock::now();
  auto seen = collect(3s, base);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, lib.string());
  EXPECT_GE(seen[0].first - last_change, watch_quiet_time);

  // Only non-media changes: nothing to announce.
  base = emitted();
  test::write_text(lib / "notes.txt", "again");
  fs::create_directories(other / "folder");
  test::write_text(other / "clip.MOV.part", "x");
  EXPECT_TRUE(collect(2s, base).empty());
}

// The task alone, fed through its channel.
TEST_F(WatchWithApp, BurstsAndFolders) {
  ASSERT_TRUE(write_sources({"/m/a", "/m/b"}));
  auto channel = WatchChannel::create(app_.executor());
  std::atomic<bool> ended = false;
  auto task = [this, channel, &ended]() -> boost::asio::awaitable<void> {
    auto watching = watch_task(app_.event_sink(), channel);
    co_await std::move(watching);
    ended = true;
  };
  boost::asio::co_spawn(channel->executor(), std::move(task), boost::asio::detached);

  // Two folders in one burst: one event each. A rescan names whole folders.
  auto base = emitted();
  channel->send({{"/m/a/1.mp4", "/m/a/IMG_0001.JPG"}});
  channel->send({{"/m/b/x.jpg", "/elsewhere/y.jpg"}});
  auto seen = collect(2s, base);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ((std::set<std::string>{seen[0].second, seen[1].second}), (std::set<std::string>{"/m/a", "/m/b"}));

  base = emitted();
  channel->send({{"/m/b"}, true});
  seen = collect(2s, base);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "/m/b");

  // Two changes 1.5 s apart are two bursts.
  base = emitted();
  channel->send({{"/m/a/1.mp4"}});
  std::this_thread::sleep_for(1500ms);
  channel->send({{"/m/a/2.mp4"}});
  seen = collect(2500ms, base);
  EXPECT_EQ(seen.size(), 2u);

  // The task ends when the last copy of the watcher's handler is gone, not before.
  auto handler = on_watch_event(channel);
  {
    auto copy = handler;
    copy(WatchEvent{WatchEventKind::create, {"/m/a/3.mp4"}});
    copy(std::unexpected(std::string("watcher error")));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended);
  handler = nullptr;
  for (auto end = Clock::now() + 5s; !ended && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  // The change sent just before the close is still announced.
  EXPECT_EQ(shell_.events_named("source-changed").back().payload, "/m/a");
}

}  // namespace
}  // namespace tovimar
