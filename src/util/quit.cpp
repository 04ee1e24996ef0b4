/*
 * Counts quits under way instead of keeping a flag, so ending one leaves any other in force.
 */
#include "util/quit.hpp"

#include <atomic>

namespace tovimar {

namespace {
std::atomic<int> g_quitting{0};
}  // namespace

void begin_quit() { g_quitting.fetch_add(1, std::memory_order_release); }

void end_quit() {
  int now = g_quitting.load(std::memory_order_acquire);
  // A failed exchange reloads now, so the count stops at zero.
  while (now > 0 && !g_quitting.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) {
  }
}

bool quit_requested() { return g_quitting.load(std::memory_order_acquire) > 0; }

}  // namespace tovimar
