#pragma once
// One budget of processor cores for the model work of the whole program: the
// image tower while indexing and every analysis pass take their threads from
// it, so together they never ask for more threads than the machine has. The
// application owns the one budget (AppState::cpu) and hands it to indexing and
// the passes in their services.
//
// A claim names the threads it can use (`want`), the fewest it can work with
// (`least`), and whether it runs a ggml helper program (whisper-cli,
// tovimar-caption). The rule (cpu_grant, admit_waiting):
//   - a grant is min(want, free cores), given only when at least `least` cores
//     are free (`least` above the machine's cores counts as all of them);
//   - at most one ggml claim holds cores at a time: the helpers spin on their
//     threads and slow each other many times over when they share cores;
//   - waiters are served in the order they asked; one that waits for cores holds
//     up those behind it (so a large claim is not starved by small ones), one that
//     waits only for the ggml helper's turn does not.
// A grant is held for one unit of work (a chunk of frames, one file, one helper
// run) and never while waiting for other work, so holders always finish.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

struct CpuClaim {
  unsigned want = 1;
  unsigned least = 1;
  bool ggml = false;
};

// What is handed out at a moment.
struct CpuLoad {
  unsigned cores = 1;
  unsigned used = 0;
  bool ggml_running = false;
};

// The threads `claim` gets under `load`, or 0 when it has to wait.
unsigned cpu_grant(const CpuLoad& load, const CpuClaim& claim);

// Serves the waiting claims in order under `load` (which it updates): answers
// (position in `waiting`, threads) for each claim served.
std::vector<std::pair<std::size_t, unsigned>> admit_waiting(CpuLoad& load, std::span<const CpuClaim> waiting);

class CpuBudget;

// Held threads; given back on destruction.
class CpuGrant {
 public:
  CpuGrant() = default;
  CpuGrant(CpuBudget* budget, unsigned threads, bool ggml) : budget_(budget), threads_(threads), ggml_(ggml) {}
  CpuGrant(CpuGrant&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), threads_(std::exchange(o.threads_, 0)), ggml_(o.ggml_) {}
  CpuGrant& operator=(CpuGrant&& o) noexcept;
  ~CpuGrant() { release(); }
  void release();
  unsigned threads() const { return threads_; }

 private:
  CpuBudget* budget_ = nullptr;
  unsigned threads_ = 0;
  bool ggml_ = false;
};

class CpuBudget {
 public:
  explicit CpuBudget(unsigned cores);
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;

  unsigned cores() const { return cores_; }

  // Suspends the task until the claim is served.
  asio::awaitable<CpuGrant> acquire(CpuClaim claim);
  // Blocks the calling thread (never call from a runtime thread).
  CpuGrant acquire_blocking(CpuClaim claim);

  // What is handed out now.
  CpuLoad load();

 private:
  friend class CpuGrant;
  struct Waiter {
    CpuClaim claim;
    std::function<void(unsigned)> grant;  // called outside the lock
  };
  void give_back(unsigned threads, bool ggml);
  // Queues the claim and serves what the rule admits.
  void enqueue(CpuClaim claim, std::function<void(unsigned)> grant);
  // Serves the waiters the rule admits; tells them after unlocking `l`.
  void serve(std::unique_lock<std::mutex>& l);

  const unsigned cores_;
  std::mutex m_;
  CpuLoad load_;
  std::deque<Waiter> waiting_;
};

// The cores this program may run on (its affinity mask; at least 1).
unsigned usable_cores();

}  // namespace tovimar
