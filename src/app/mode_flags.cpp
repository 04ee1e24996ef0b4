/*
 * Holds one atomic boolean for the process, false until set, readable from any thread.
 */
#include "app/mode_flags.hpp"

#include <atomic>

namespace tovimar {

namespace {
std::atomic<bool> g_headless{false};
}  // namespace

bool headless_flag() { return g_headless.load(); }
void set_headless_flag(bool headless) { g_headless.store(headless); }

}  // namespace tovimar
