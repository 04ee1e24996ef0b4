#include "inference/exit_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/log.hpp"

namespace tovimar {

namespace {

std::atomic<bool> g_permitted{false};

void end_now(int status, void*) {
  shutdown_logging();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

void permit_exit_guard() { g_permitted.store(true); }

void install_exit_guard() {
  if (!g_permitted.load()) return;
  static std::once_flag once;
  // on_exit hands the handler the status given to exit(), which the guard keeps.
  std::call_once(once, [] { ::on_exit(end_now, nullptr); });
}

}  // namespace tovimar
