#include "index/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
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
  // Every path reported from the `from`th event on.
  std::set<fs::path> paths_since(std::size_t from) {
    std::lock_guard l(m);
    std::set<fs::path> out;
    for (std::size_t i = from; i < events.size(); ++i) out.insert(events[i].paths.begin(), events[i].paths.end());
    return out;
  }
};

// (The watcher reports in the order things happened: once a marker written after
// some changes is reported, whatever those changes caused has been reported too.)

TEST(Watch, WatcherFollowsTheTreeButNotReads) {
  auto root = test::make_temp_dir("tree");
  auto beacon = test::make_temp_dir("beacon");
  test::write_text(root / "old.mp4", "x");
  Recorder rec;
  auto watcher = FileWatcher::create(rec.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root));
  ASSERT_TRUE((*watcher)->watch(beacon));

  // Reading sends nothing.
  { std::ifstream in(root / "old.mp4"); std::string s; in >> s; }
  test::write_text(root / "marker", "x");
  ASSERT_TRUE(rec.saw(root / "marker"));
  EXPECT_FALSE(rec.paths_since(0).contains(root / "old.mp4"));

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
  test::write_text(beacon / "marker", "x");
  ASSERT_TRUE(rec.saw(beacon / "marker"));
  auto after = rec.paths_since(before);
  EXPECT_FALSE(after.contains(root / "after.mp4"));
  EXPECT_FALSE(after.contains(root / "new" / "after.mp4"));
}

class WatchWithApp : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  void TearDown() override { app_.state().watch.set_watcher(nullptr); }

  std::size_t emitted() { return shell_.events_named("source-changed").size(); }
  // The `source-changed` events after the first `from`, each with the time it was
  // seen, gathered until one names `folder` (or `within` passes). A burst
  // announces its folders in order, so a marker folder that sorts last, changed
  // after the changes under test, is announced after everything they caused.
  std::vector<std::pair<Clock::time_point, std::string>> until_announced(const std::string& folder, std::size_t from,
                                                                          std::chrono::milliseconds within = 10s) {
    std::vector<std::pair<Clock::time_point, std::string>> seen;
    std::size_t known = from;
    for (auto end = Clock::now() + within; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      auto events = shell_.events_named("source-changed");
      for (; known < events.size(); ++known) seen.emplace_back(Clock::now(), events[known].payload.get<std::string>());
      if (std::ranges::any_of(seen, [&](const auto& s) { return s.second == folder; })) break;
    }
    return seen;
  }
  static std::vector<std::string> folders(const std::vector<std::pair<Clock::time_point, std::string>>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.second);
    return out;
  }
  using Folders = std::vector<std::string>;

  // For a watcher stored in the application. That watcher calls the handler until
  // TearDown lets it go, and the rest of a write's events may still be arriving
  // after the test body has seen what it waited for: the recorder lives as long
  // as the fixture, not the test body.
  Recorder rec_;
  HeadlessShell shell_;
  App app_{shell_};
};

TEST_F(WatchWithApp, SyncFollowsSourcesJson) {
  auto a = test::make_temp_dir("src-a");
  auto missing = test::make_temp_dir("src-b") / "later";
  ASSERT_TRUE(write_sources({a.string(), a.string(), missing.string()}));
  app_.state().watch.sync();  // no watcher stored yet: nothing happens
  EXPECT_TRUE(app_.state().watch.watched().empty());

  app_.state().watch.set_watcher(*FileWatcher::create(rec_.handler()));
  app_.state().watch.sync();
  EXPECT_EQ(app_.state().watch.watched(), (std::set<std::string>{a.string()}));
  fs::create_directories(missing);
  app_.state().watch.sync();
  EXPECT_EQ(app_.state().watch.watched(), (std::set<std::string>{a.string(), missing.string()}));
  test::write_text(missing / "x.jpg", "x");
  EXPECT_TRUE(rec_.saw(missing / "x.jpg"));

  ASSERT_TRUE(write_sources({missing.string()}));
  app_.state().watch.sync();
  EXPECT_EQ(app_.state().watch.watched(), (std::set<std::string>{missing.string()}));
  std::size_t before = rec_.count();
  test::write_text(a / "gone.mp4", "x");
  test::write_text(missing / "marker.jpg", "x");
  ASSERT_TRUE(rec_.saw(missing / "marker.jpg"));
  EXPECT_FALSE(rec_.paths_since(before).contains(a / "gone.mp4"));
}

TEST_F(WatchWithApp, CreateThenModifyGivesOneEventAfterTheQuietTime) {
  auto lib = test::make_temp_dir("lib");
  auto other = test::make_temp_dir("other");
  auto marker = test::make_temp_dir("zz-marker");
  ASSERT_TRUE(write_sources({lib.string(), other.string(), marker.string()}));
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
  auto seen = until_announced(lib.string(), base);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, lib.string());
  EXPECT_GE(seen[0].first - last_change, watch_quiet_time);
  // And no second event for them.
  test::write_text(marker / "m1.mp4", "x");
  EXPECT_EQ(folders(until_announced(marker.string(), base)), (Folders{lib.string(), marker.string()}));

  // Only non-media changes: nothing to announce.
  base = emitted();
  test::write_text(lib / "notes.txt", "again");
  fs::create_directories(other / "folder");
  test::write_text(other / "clip.MOV.part", "x");
  test::write_text(marker / "m2.mp4", "x");
  EXPECT_EQ(folders(until_announced(marker.string(), base)), Folders{marker.string()});
}

// The task alone, fed through its channel.
TEST_F(WatchWithApp, BurstsAndFolders) {
  ASSERT_TRUE(write_sources({"/m/a", "/m/b", "/m/z"}));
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
  EXPECT_EQ(folders(until_announced("/m/b", base)), (Folders{"/m/a", "/m/b"}));

  base = emitted();
  channel->send({{"/m/b"}, true});
  EXPECT_EQ(folders(until_announced("/m/b", base)), Folders{"/m/b"});

  // Two changes 1.5 s apart are two bursts (the marker joins the second).
  base = emitted();
  channel->send({{"/m/a/1.mp4"}});
  std::this_thread::sleep_for(1500ms);
  channel->send({{"/m/a/2.mp4", "/m/z/m.mp4"}});
  EXPECT_EQ(folders(until_announced("/m/z", base)), (Folders{"/m/a", "/m/a", "/m/z"}));

  // The task ends when the last copy of the watcher's handler is gone, not before:
  // with a copy gone, what the handler sends is still announced.
  auto handler = on_watch_event(channel);
  base = emitted();
  {
    auto copy = handler;
    copy(WatchEvent{WatchEventKind::create, {"/m/a/3.mp4"}});
    copy(std::unexpected(std::string("watcher error")));
  }
  handler(WatchEvent{WatchEventKind::create, {"/m/z/4.mp4"}});
  EXPECT_EQ(folders(until_announced("/m/z", base)), (Folders{"/m/a", "/m/z"}));
  EXPECT_FALSE(ended);
  handler(WatchEvent{WatchEventKind::create, {"/m/b/5.mp4"}});
  handler = nullptr;
  EXPECT_TRUE(test::eventually([&] { return ended.load(); }, 5s));
  // The change sent just before the close is still announced.
  EXPECT_EQ(shell_.events_named("source-changed").back().payload, "/m/b");
}

}  // namespace
}  // namespace tovimar
