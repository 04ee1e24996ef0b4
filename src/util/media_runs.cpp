/*
 * Counts media runs against one shared semaphore, with a per-thread counter that lets a nested
 * slot through without a second permit.
 */
#include "util/media_runs.hpp"

#include <algorithm>
#include <thread>

namespace tovimar {

namespace {

// Slots the calling thread holds (a nested slot takes no permit).
thread_local unsigned slots_held = 0;

}  // namespace

unsigned media_runs_at_once() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

AsyncSemaphore& media_run_gate() {
  static AsyncSemaphore gate(static_cast<int>(media_runs_at_once()));
  return gate;
}

bool is_media_tool(std::string_view program) {
  const auto slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "ffmpeg" || name == "ffprobe";
}

MediaRunSlot::MediaRunSlot() {
  // Waiting for a second permit while holding one could deadlock once all permits are held by
  // threads doing the same.
  if (slots_held == 0) permit_ = media_run_gate().acquire_blocking();
  ++slots_held;
}

MediaRunSlot::~MediaRunSlot() {
  --slots_held;
  permit_.release();
}

}  // namespace tovimar
