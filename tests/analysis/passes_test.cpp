/*
 * Checks the rules for starting an analysis pass: starts made during a run lead to one further
 * run, a start that races the end of a run is not lost, and the scheduler starts a pass only when
 * its model files are there. FakePass takes the place of the real work and counts its runs under a
 * mutex, while PassFlags holds the state that the launches share. The usual path is to hold a run,
 * launch again, release it and wait until `running` drops.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/app.hpp"
#include "analysis/passes.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pass whose runs are counted and, while `hold` is set, wait to be let go.
struct FakePass {
  // Guards the counters, `hold` and `last_seen_request`. `requests` is atomic because launching
  // threads raise it without this lock.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool hold = false;
  std::uint64_t last_seen_request = 0;  // the newest start a run began after
  std::atomic<std::uint64_t> requests{0};

  // The returned task keeps a pointer to this object, so the FakePass has to outlive its runs.
  // While held, the task blocks its thread on the condition variable instead of suspending the
  // coroutine.
  PassRun run() {
    return [this]() -> asio::awaitable<void> {
      {
        std::unique_lock l(m);
        ++started;
        // Read at the very start of the run, so it covers just the starts that were counted before
        // the run began.
        last_seen_request = requests.load();
        cv.notify_all();
        cv.wait(l, [&] { return !hold; });
        ++finished;
        cv.notify_all();
      }
      co_return;
    };
  }
  // The predicate is evaluated with the mutex held, so it may read the counters directly but must
  // not lock again. Gives false after 60 seconds.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock l(m);
    return cv.wait_for(l, 60s, [&] { return pred(); });
  }
  void release() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }
};

SpawnTask spawner(App& app) {
  return [&app](std::string_view name, std::function<asio::awaitable<void>()> task) { app.spawn(name, std::move(task)); };
}

// Polls, as the flags offer nothing to wait on. `running` stays set through the repeat run, so a
// true result means that run is over as well.
bool wait_idle(PassFlags& flags) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (!flags.running.load()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PassLaunch, StartsDuringARunGiveExactlyOneMoreRun) {
  HeadlessShell shell;
  App app(shell);
  for (int extra_starts : {1, 3}) {
    SCOPED_TRACE(extra_starts);
    PassFlags flags;
    FakePass pass;
    pass.hold = true;
    // The held first run guarantees that the starts below fall inside it. `again` is a flag and
    // not a count, so one or three extra starts both end in two finished runs.
    launch_pass(spawner(app), flags, "fake", pass.run());
    ASSERT_TRUE(pass.wait([&] { return pass.started == 1; }));
    for (int i = 0; i < extra_starts; ++i) launch_pass(spawner(app), flags, "fake", pass.run());
    EXPECT_TRUE(flags.again.load());
    pass.release();
    // The run has to be over before the loop turn ends, because `flags` and `pass` are destroyed
    // there and the task still uses them.
    ASSERT_TRUE(wait_idle(flags));
    EXPECT_EQ(pass.finished, 2);
    EXPECT_FALSE(flags.again.load());
  }
}

TEST(PassLaunch, NoStartIsLostWhenStartsRaceTheEndOfARun) {
  HeadlessShell shell;
  App app(shell);
  PassFlags flags;
  FakePass pass;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Counted before the launch, so a run that begins on behalf of this start sees its number.
        // Four threads with 2000 starts make 8000, which the last run must have read.
        pass.requests.fetch_add(1);
        launch_pass(spawner(app), flags, "fake", pass.run());
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(wait_idle(flags));
  std::lock_guard l(pass.m);
  EXPECT_EQ(pass.last_seen_request, 8000u) << "the last start was not followed by a run";
  EXPECT_EQ(pass.started, pass.finished);
}

TEST(PassLaunch, LaunchersTestTheirModelFilesAndPlacesNeedsNone) {
  HeadlessShell shell;
  App app(shell);
  FakePass captions, places;
  PassScheduler& passes = app.passes();
  passes.plug(AnalysisPass::captions, captions.run());
  passes.plug(AnalysisPass::places, places.run());

  // The refused start leaves no trace, so adding the model files later does not start the pass by
  // itself; it needs a new call.
  passes.start(AnalysisPass::captions);  // model missing: nothing starts, nothing is remembered
  passes.start(AnalysisPass::places);
  ASSERT_TRUE(places.wait([&] { return places.finished == 1; }));
  EXPECT_EQ(captions.started, 0);

  const fs::path dir = *data_dir() / "models" / "caption-internvl3-1b";
  test::write_text(dir / "model.gguf", "m");
  passes.start(AnalysisPass::captions);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captions.started, 0) << "one of the two files is still missing";
  test::write_text(dir / "mmproj.gguf", "p");
  passes.start(AnalysisPass::captions);
  ASSERT_TRUE(captions.wait([&] { return captions.finished == 1; }));

  // A pass with no run plugged in returns silently.
  test::write_text(*data_dir() / "models" / "whisper-base" / "ggml-base.bin", "w");
  // The model file is in place, so a missing model cannot be the reason that nothing starts.
  passes.start(AnalysisPass::speech);
}

}  // namespace
}  // namespace tovimar
