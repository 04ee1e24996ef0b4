/*
 * Shares a fixed number of cores among competing jobs, with at most one ggml job at a time. Claims
 * join a queue, and each arrival or return of cores runs serve, which lets admit_waiting choose
 * who starts and then calls their grant callbacks. The coroutine and blocking forms of acquire
 * differ only in how that callback wakes the caller. The CpuGrant they return hands its threads
 * back on release, which serves the queue again.
 */
#include "util/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace tovimar {

// Answers the threads a claim gets now, or 0 if it must wait. With 8 cores and 6 used, 2 are free:
// least 1 and want 4 gets 2, while least 3 gets 0. least is capped at the core count, so an
// oversized claim can still run once the cores are free.
unsigned cpu_grant(const CpuLoad& load, const CpuClaim& claim) {
  if (claim.ggml && load.ggml_running) return 0;
  const unsigned cores = std::max(1u, load.cores);
  const unsigned free = load.used >= cores ? 0 : cores - load.used;
  const unsigned least = std::clamp(claim.least, 1u, cores);
  if (free < least) return 0;
  return std::clamp(claim.want, least, free);
}

// Books each admitted claim in load before looking at the next, so one pass cannot hand out the
// same cores twice. The positions answered are in ascending order, which serve relies on when
// erasing.
std::vector<std::pair<std::size_t, unsigned>> admit_waiting(CpuLoad& load, std::span<const CpuClaim> waiting) {
  std::vector<std::pair<std::size_t, unsigned>> served;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const CpuClaim& claim = waiting[i];
    if (claim.ggml && load.ggml_running) continue;  // its turn comes when the helper ends
    const unsigned threads = cpu_grant(load, claim);
    if (threads == 0) break;  // waits for cores: nothing behind it goes first
    load.used += threads;
    if (claim.ggml) load.ggml_running = true;
    served.emplace_back(i, threads);
  }
  return served;
}

CpuGrant& CpuGrant::operator=(CpuGrant&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::exchange(o.budget_, nullptr);
    threads_ = std::exchange(o.threads_, 0);
    ggml_ = o.ggml_;
  }
  return *this;
}

void CpuGrant::release() {
  if (budget_) std::exchange(budget_, nullptr)->give_back(std::exchange(threads_, 0), ggml_);
}

CpuBudget::CpuBudget(unsigned cores) : cores_(std::max(1u, cores)) { load_.cores = cores_; }

CpuLoad CpuBudget::load() {
  std::lock_guard l(m_);
  return load_;
}

void CpuBudget::enqueue(CpuClaim claim, std::function<void(unsigned)> grant) {
  std::unique_lock l(m_);
  waiting_.push_back(Waiter{claim, std::move(grant)});
  serve(l);
}

void CpuBudget::give_back(unsigned threads, bool ggml) {
  std::unique_lock l(m_);
  // The min keeps the unsigned count from wrapping below zero.
  load_.used -= std::min(load_.used, threads);
  if (ggml) load_.ggml_running = false;
  serve(l);
}

// Expects the lock held and returns with it released. The callbacks run unlocked, so they may call
// back into the budget.
void CpuBudget::serve(std::unique_lock<std::mutex>& l) {
  std::vector<CpuClaim> claims;
  for (const auto& w : waiting_) claims.push_back(w.claim);
  const auto served = admit_waiting(load_, claims);
  std::vector<std::pair<std::function<void(unsigned)>, unsigned>> ready;
  // Taken out from the back so the positions stay right; told in the order served.
  for (auto it = served.rbegin(); it != served.rend(); ++it) {
    ready.emplace_back(std::move(waiting_[it->first].grant), it->second);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(it->first));
  }
  l.unlock();
  for (auto it = ready.rbegin(); it != ready.rend(); ++it) it->first(it->second);
}

asio::awaitable<CpuGrant> CpuBudget::acquire(CpuClaim claim) {
  unsigned threads = 0;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, claim, &threads](auto handler) {
        // std::function needs a copyable callable, so the handler, which may be move-only, is held
        // through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue(claim, [shared, &threads](unsigned granted) {
          threads = granted;
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, std::move(*shared));
        });
      },
      asio::use_awaitable);
  co_return CpuGrant(this, threads, claim.ggml);
}

CpuGrant CpuBudget::acquire_blocking(CpuClaim claim) {
  std::mutex m;
  std::condition_variable cv;
  unsigned threads = 0;
  enqueue(claim, [&](unsigned granted) {
    std::lock_guard g(m);
    threads = granted;
    cv.notify_one();
  });
  std::unique_lock l(m);
  // A grant is never 0, because admit_waiting does not serve such a claim, so nonzero means
  // granted.
  cv.wait(l, [&] { return threads != 0; });
  return CpuGrant(this, threads, claim.ggml);
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only cores this process may run on, which can be fewer than the
  // machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tovimar
