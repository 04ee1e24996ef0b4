/*
 * Converts videos the web view cannot play into proxies in the cache's previews folder, and checks
 * reuse, refusal, replacement and cancelling. The fixture runs the preview_proxy command in an app
 * and gathers its preview-progress events in Progress, which a test can wait on to act while a
 * conversion is under way. Further tests drive ProxyConversions directly, with callbacks that
 * cancel or replace a conversion from inside its first progress report, and check how ffmpeg's
 * progress lines become percentages.
 */
#include "editing/proxy.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/dispatcher.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// MPEG-4 Part 2 video with PCM audio in AVI: nothing the web view can play.
fs::path make_unplayable(const fs::path& out, double seconds, const char* size = "160x120") {
  // ffmpeg does not create missing folders for its output.
  fs::create_directories(out.parent_path());
  test::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate=25:duration={}", size, seconds), "-f",
                    "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds), "-c:v", "mpeg4", "-q:v",
                    "20", "-c:a", "pcm_s16le", out.string()});
  return out;
}

// Collects `preview-progress` payloads and lets a test wait for one.
struct Progress {
  // Guards events, which the listener may extend while the test thread is reading.
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> events;

  void add(const json& p) {
    std::lock_guard l(m);
    events.push_back(p);
    cv.notify_all();
  }
  // The predicate runs with the mutex held, so it must look only at the vector it is given;
  // calling add or of from it would deadlock. Returns false when the limit passes first.
  bool wait_for(std::function<bool(const std::vector<json>&)> pred, std::chrono::seconds limit = 120s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return pred(events); });
  }
  // Hands out copies, so the caller can walk them without the lock while further events arrive.
  std::vector<json> of(const std::string& path) {
    std::lock_guard l(m);
    std::vector<json> out;
    for (auto& e : events)
      if (e["path"] == path) out.push_back(e);
    return out;
  }
};

struct ProxyFixture : ::testing::Test {
  HeadlessShell shell;
  App app{shell, 3};
  Progress progress;
  fs::path dir = test::make_temp_dir("proxy");

  ProxyFixture() {
    test::clear_app_dirs();
    app.listen("preview-progress", [this](const std::string& text) { progress.add(json::parse(text)); });
  }
  fs::path previews() { return *cache_dir() / "previews"; }
  // With the error_code overload a missing folder gives an empty list instead of an exception.
  // Directory order is unspecified, hence the sort.
  std::vector<std::string> preview_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(previews(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Starts a conversion without waiting, so that a test can act during it. The promise is shared
  // because a lambda holding it must outlive this function, and a promise itself cannot be copied.
  std::future<Result<json>> start(const fs::path& source) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatch_command(app, "preview_proxy", json{{"path", source.string()}},
                                 [answer](Result<json> r) { answer->set_value(std::move(r)); }));
    return future;
  }
};

TEST_F(ProxyFixture, ConvertsReusesAndFollowsTheSourceVersion) {
  auto source = make_unplayable(dir / "clip.avi", 2.0);
  auto first = call_command(app, "preview_proxy", json{{"path", source.string()}});
  ASSERT_TRUE(first) << first.error();
  fs::path proxy = first->get<std::string>();
  EXPECT_TRUE(proxy.is_absolute());
  EXPECT_EQ(proxy.parent_path(), previews());
  auto probe = probe_media(proxy);
  ASSERT_TRUE(probe);
  // The 160x120 source is scaled to 720 lines with its shape kept: 160 * 720 / 120 = 960.
  EXPECT_EQ(probe->height, 720u);
  EXPECT_EQ(probe->width, 960u);
  EXPECT_TRUE(has_audio_stream(proxy));
  EXPECT_EQ(preview_files(), std::vector<std::string>{proxy.filename().string()});

  // Events: the first at 0, then strictly rising, below 100 until the final 100.
  auto events = progress.of(source.string());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["pct"], 0);
  EXPECT_EQ(events.back()["pct"], 100);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GT(events[i]["pct"].get<int>(), events[i - 1]["pct"].get<int>());
    // The last event is left out, as it alone may reach 100.
    if (i + 1 < events.size()) {
      EXPECT_LE(events[i]["pct"].get<int>(), 99);
    }
  }

  // A readable proxy is answered at once, without events.
  auto again = call_command(app, "preview_proxy", json{{"path", source.string()}});
  ASSERT_TRUE(again && first);
  EXPECT_EQ(*again, *first);
  // An unchanged event count shows that no second conversion ran.
  EXPECT_EQ(progress.of(source.string()).size(), events.size());

  // An unreadable proxy is made again.
  test::write_text(proxy, "");
  auto later = call_command(app, "preview_proxy", json{{"path", source.string()}});
  ASSERT_TRUE(later);
  // The source did not change, so the remade proxy gets the same path as before.
  EXPECT_EQ(*later, *first);
  EXPECT_TRUE(probe_media(proxy));

  // A rewritten source is a new version with its own proxy.
  make_unplayable(source, 3.0);
  auto changed = call_command(app, "preview_proxy", json{{"path", source.string()}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(*changed, *first);
  // The proxy of the earlier version stays beside the new one.
  EXPECT_EQ(preview_files().size(), 2u);

  // Another spelling of the same path is another key.
  auto doubled = fs::path(dir.string() + "//clip.avi");
  auto other = call_command(app, "preview_proxy", json{{"path", doubled.string()}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*other, *changed);
}

TEST_F(ProxyFixture, RefusesWhatCannotBeConverted) {
  // A folder gets the same answer as a path that does not exist.
  EXPECT_EQ(call_command(app, "preview_proxy", json{{"path", (dir / "none.avi").string()}}).error(), "File not found");
  EXPECT_EQ(call_command(app, "preview_proxy", json{{"path", dir.string()}}).error(), "File not found");
  test::write_text(dir / "junk.avi", "this is no video");
  EXPECT_EQ(call_command(app, "preview_proxy", json{{"path", (dir / "junk.avi").string()}}).error(),
            "Couldn't convert this video for playback");
  EXPECT_TRUE(preview_files().empty());
  // Without a known duration only the first (null) and no further event goes out.
  auto junk = progress.of((dir / "junk.avi").string());
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_TRUE(junk[0]["pct"].is_null());
  EXPECT_TRUE(call_command(app, "preview_proxy", json::object()).error().starts_with("invalid args `path`"));
  // Cancelling a path with no conversion running is no error.
  EXPECT_EQ(*call_command(app, "cancel_preview", json{{"path", "/not/converting.avi"}}), json(nullptr));
}

TEST_F(ProxyFixture, NewerRequestReplacesAndCancelStops) {
  // Long enough that neither conversion can finish before it is stopped.
  auto source = make_unplayable(dir / "long.avi", 240.0, "320x240");
  const std::string path = source.string();
  auto a = start(source);
  // The first request must have reported something before the second starts, or it might not yet
  // be running when it is replaced.
  ASSERT_TRUE(progress.wait_for([&](auto& ev) { return !ev.empty(); }));
  auto b = start(source);
  ASSERT_EQ(a.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(a.get().error(), "cancelled");
  ASSERT_TRUE(progress.wait_for([&](auto& ev) { return ev.size() >= 2; }));
  // The first request has ended by now, yet the path must still count as running, because the
  // second has taken it over.
  EXPECT_TRUE(app.state().proxies.running(path));
  EXPECT_EQ(*call_command(app, "cancel_preview", json{{"path", path}}), json(nullptr));
  // Checked before waiting for the second answer: cancel clears the running state by the time it
  // returns.
  EXPECT_FALSE(app.state().proxies.running(path));
  ASSERT_EQ(b.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(b.get().error(), "cancelled");
  EXPECT_TRUE(preview_files().empty());  // neither work file is left
  for (auto& e : progress.of(path)) EXPECT_NE(e["pct"], 100);
}

// A cancel or a newer request that arrives before ffmpeg has started still stops it.
TEST(ProxyConversions, StopsBeforeFfmpegStarts) {
  auto dir = test::make_temp_dir("early");
  auto source = make_unplayable(dir / "clip.avi", 60.0, "320x240");
  const std::string path = source.string();
  ProxyConversions conversions;
  // Calls back into the object that is reporting, so convert must not hold a lock that cancel
  // waits for while it reports progress.
  auto cancel_at_once = [&](const json& p) {
    if (p["pct"] == 0) conversions.cancel(path);
  };
  auto cancelled = conversions.convert(path, dir / "cache", cancel_at_once);
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_FALSE(conversions.running(path));

  std::future<Result<fs::path>> newer;
  // The first report starts a second conversion of the same path on another thread, then waits for
  // it to end. The older one therefore resumes after its replacement is already gone and must
  // still see that it was replaced. The newer one must not wait for the older to finish, or both
  // would hang. The valid() test keeps the launch to one.
  auto replace_at_once = [&](const json& p) {
    if (p["pct"] == 0 && !newer.valid())
      newer = std::async(std::launch::async, [&] {
        return conversions.convert(path, dir / "cache", [&](const json& q) {
          if (q["pct"] == 0) conversions.cancel(path);
        });
      });
    if (newer.valid()) newer.wait();
  };
  auto replaced = conversions.convert(path, dir / "cache", replace_at_once);
  EXPECT_EQ(replaced.error(), "cancelled");
  EXPECT_EQ(newer.get().error(), "cancelled");
  // The folder itself remains; only the work files must be gone.
  EXPECT_TRUE(fs::is_empty(dir / "cache" / "previews"));
}

TEST(ProxyConversions, ProgressLines) {
  struct Case {
    std::string_view line;
    double duration;
    std::optional<unsigned> pct;
  };
  // Only out_time_us counts, in microseconds: 5000000 is 5 s, which is 50 percent of 10 s. Spaces
  // around the number are allowed, a time past the end is held at 99 and a negative one at 0.
  // Other keys and values that are no number give nothing.
  const Case cases[] = {
      {"out_time_us=5000000", 10.0, 50u},  {"out_time_us= 2500000 ", 10.0, 25u},
      {"out_time_us=99999999", 10.0, 99u}, {"out_time_us=-300", 10.0, 0u},
      {"out_time_us=N/A", 10.0, {}},       {"out_time_ms=5000000", 10.0, {}},
      {"out_time_us=", 10.0, {}},          {"progress=continue", 10.0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_progress_pct(c.line, c.duration), c.pct) << c.line;
}

}  // namespace
}  // namespace tovimar
