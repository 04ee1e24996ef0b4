#include "util/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace tovimar;

TEST(CpuBudget, GrantRule) {
  struct Case {
    CpuLoad load;
    CpuClaim claim;
    unsigned threads;
  } cases[] = {
      {{8, 0, false}, {8, 2, false}, 8},   // all free: all it wants
      {{8, 5, false}, {8, 2, false}, 3},   // what is left
      {{8, 7, false}, {8, 2, false}, 0},   // less than its least: waits
      {{8, 0, false}, {4, 6, false}, 6},   // want below least: least
      {{4, 0, false}, {16, 16, false}, 4}, // least above the machine: the whole machine
      {{4, 1, false}, {16, 16, false}, 0}, // ... once it is all free
      {{8, 0, true}, {4, 2, true}, 0},     // a second ggml helper waits, cores or not
      {{8, 4, true}, {4, 2, false}, 4},    // other work goes beside the helper
      {{8, 9, false}, {1, 1, false}, 0},   // over-used (never given out): nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpu_grant(c.load, c.claim), c.threads)
        << c.load.cores << " cores, " << c.load.used << " used, ggml " << c.load.ggml_running << "; want "
        << c.claim.want << " least " << c.claim.least << " ggml " << c.claim.ggml;
}

TEST(CpuBudget, WaitersAreServedInOrderAndOnlyTheHelpersTurnLetsOthersAhead) {
  // 8 cores, a helper holds 4: the second helper waits for its turn, work
  // behind it goes ahead; a claim that waits for cores holds up those behind it.
  CpuLoad load{8, 4, true};
  const std::vector<CpuClaim> waiting{{4, 2, true}, {2, 2, false}, {4, 4, false}, {1, 1, false}};
  auto served = admit_waiting(load, waiting);
  EXPECT_EQ(served, (std::vector<std::pair<std::size_t, unsigned>>{{1, 2}}));
  EXPECT_EQ(load.used, 6u);
  EXPECT_TRUE(load.ggml_running);

  // The helper ends: the waiting helper and then the rest, as far as cores go.
  load = {8, 2, false};
  served = admit_waiting(load, waiting);
  EXPECT_EQ(served, (std::vector<std::pair<std::size_t, unsigned>>{{0, 4}, {1, 2}}));
  EXPECT_EQ(load.used, 8u);
}

TEST(CpuBudget, ManyClaimersNeverExceedTheCoresOrRunTwoHelpers) {
  CpuBudget budget(6);
  std::atomic<int> used{0}, helpers{0}, most_used{0}, most_helpers{0};
  std::atomic<int> granted{0};
  auto note_max = [](std::atomic<int>& most, int now) {
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w));
      for (int round = 0; round < 40; ++round) {
        const bool ggml = random() % 3 == 0;
        const unsigned want = 1 + random() % 8, least = 1 + random() % want;
        CpuGrant grant = budget.acquire_blocking(CpuClaim{want, least, ggml});
        const int threads = static_cast<int>(grant.threads());
        EXPECT_GE(threads, static_cast<int>(std::min(least, 6u)));
        EXPECT_LE(threads, static_cast<int>(std::max(want, std::min(least, 6u))));
        note_max(most_used, used += threads);
        if (ggml) note_max(most_helpers, ++helpers);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 300));
        if (ggml) --helpers;
        used -= threads;
        ++granted;
      }
    });
  workers.clear();
  EXPECT_EQ(granted.load(), 8 * 40);
  EXPECT_LE(most_used.load(), 6);
  EXPECT_EQ(most_helpers.load(), 1);
  EXPECT_EQ(budget.load().used, 0u);
  EXPECT_FALSE(budget.load().ggml_running);
}

TEST(CpuBudget, TasksWaitWithoutHoldingAThread) {
  // Two tasks on one runtime thread: the second waits for the first's grant
  // without blocking the thread, then gets it.
  CpuBudget budget(4);
  asio::io_context io;
  std::vector<int> order;
  CpuGrant first = budget.acquire_blocking(CpuClaim{4, 4, false});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    CpuGrant g = co_await budget.acquire(CpuClaim{2, 2, false});
    order.push_back(static_cast<int>(g.threads()));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    order.push_back(0);
    first.release();
    co_return;
  }, asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(budget.load().used, 0u);
}
