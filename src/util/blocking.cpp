/*
 * Provides the shared thread pool for blocking work and the counter that lets a shutdown wait for
 * it.
 */
#include "util/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovimar {

namespace {

struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  long count = 0;
};

InFlight& in_flight() {
  static InFlight* state = new InFlight;  // never destroyed: pool threads may finish during exit
  return *state;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // Two hardware threads still give a pool of 4, sixteen give 16; an unknown count, reported as 0,
  // also gives 4.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace blocking_detail {

void started() {
  auto& s = in_flight();
  std::lock_guard l(s.mutex);
  ++s.count;
}

void finished() {
  auto& s = in_flight();
  std::lock_guard l(s.mutex);
  if (--s.count == 0) s.idle.notify_all();
}

}  // namespace blocking_detail

bool wait_for_blocking_work(std::chrono::milliseconds limit) {
  auto& s = in_flight();
  std::unique_lock l(s.mutex);
  // Answers at once when the count is already zero.
  return s.idle.wait_for(l, limit, [&] { return s.count == 0; });
}

}  // namespace tovimar
