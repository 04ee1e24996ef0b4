#include "util/media_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "util/async_semaphore.hpp"
#include "util/parallel.hpp"
#include "util/process.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, TasksAndThreadsWaitForPermitsAndTasksGoInOrder) {
  AsyncSemaphore permits(2);
  Permit a = permits.acquire_blocking();
  Permit b = permits.acquire_blocking();
  EXPECT_EQ(permits.available(), 0);

  asio::io_context io;
  std::vector<int> order;
  for (int task = 0; task < 3; ++task)
    asio::co_spawn(
        io,
        [&, task]() -> asio::awaitable<void> {
          Permit p = co_await permits.acquire();
          order.push_back(task);
        },
        asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  std::atomic<bool> thread_got{false};
  std::jthread waiter([&] {
    Permit p = permits.acquire_blocking();
    thread_got = true;
  });
  a.release();
  io.run();  // each task hands its permit on when it ends
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  b.release();
  waiter.join();
  EXPECT_TRUE(thread_got);
  EXPECT_EQ(permits.available(), 2);
}

// A stand-in for ffmpeg, found first on PATH: it marks itself running in `dir`
// for a moment, and notes how many runs were marked when it started.
class FakeMediaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = test::make_temp_dir("bin");
    running_ = test::make_temp_dir("running");
    log_ = test::make_temp_dir("log") / "counts";
    const std::string script = "#!/bin/sh\n"
                               "f=$(mktemp \"" + running_.string() + "/run.XXXXXX\")\n"
                               "ls \"" + running_.string() + "\" | wc -l >> \"" + log_.string() + "\"\n"
                               "sleep 0.1\n"
                               "rm -f \"$f\"\n";
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      test::write_text(bin_ / name, script);
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    old_path_ = std::getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The most runs that were ever marked at once, and how many runs there were.
  std::pair<int, int> most_at_once() const {
    std::ifstream in(log_);
    int most = 0, runs = 0;
    for (int n; in >> n; ++runs) most = std::max(most, n);
    return {most, runs};
  }

  fs::path bin_, running_, log_;
  std::string old_path_;
};

TEST_F(FakeMediaTool, TheLimitHoldsAcrossNestedUsers) {
  // Files prepared side by side, each with its stretches read side by side, and
  // in-process decodes among them: the runs queue for the same slots.
  const unsigned limit = media_runs_at_once();
  std::atomic<int> decoding{0}, most_decoding{0};
  for_each_parallel(2 * limit, 2 * limit, [&](std::size_t file) {
    for_each_parallel(limit, limit, [&](std::size_t stretch) {
      if ((file + stretch) % 3 == 0) {
        MediaRunSlot slot;  // an in-process decode in place of a run
        const int now = ++decoding;
        int seen = most_decoding.load();
        while (now > seen && !most_decoding.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --decoding;
        return;
      }
      auto out = run_process(ProcessCommand{stretch % 2 ? "ffprobe" : "ffmpeg"}, {.timeout = 30s});
      ASSERT_TRUE(out && out->success());
    });
  });
  const auto [most, runs] = most_at_once();
  EXPECT_GT(runs, 0);
  EXPECT_LE(most, static_cast<int>(limit));
  EXPECT_LE(most_decoding.load(), static_cast<int>(limit));
  EXPECT_EQ(media_run_gate().available(), static_cast<int>(limit));
}

TEST_F(FakeMediaTool, ARunStartedInsideAHeldSlotDoesNotWaitForAnother) {
  // Every slot is held, one of them by this thread; its nested run passes through.
  const unsigned limit = media_runs_at_once();
  std::latch held(limit - 1), done(1);
  std::vector<std::jthread> holders;
  for (unsigned i = 0; i + 1 < limit; ++i)
    holders.emplace_back([&] {
      MediaRunSlot slot;
      held.count_down();
      done.wait();
    });
  held.wait();
  {
    MediaRunSlot slot;
    EXPECT_EQ(media_run_gate().available(), 0);
    auto out = run_process(ProcessCommand{"ffmpeg"}, {.timeout = 30s});
    ASSERT_TRUE(out && out->success());
  }
  done.count_down();
  holders.clear();
  EXPECT_EQ(media_run_gate().available(), static_cast<int>(limit));
}

}  // namespace
}  // namespace tovimar
