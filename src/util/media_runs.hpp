#pragma once
// One gate bounds how many media runs go on at once in the whole program: every
// ffmpeg and ffprobe child (taken by run_process) and every decode that the
// in-process clip reader does in place of such a run.
//
// A slot is held only around one run, never while waiting for other work, so
// callers may nest freely (a file prepared on one thread whose scene detection
// starts runs on several more): the runs queue for slots, and every holder ends
// without needing another slot. A thread that already holds a slot passes
// through (a run started from inside a run counts as the same one).
#include <string_view>

#include "util/async_semaphore.hpp"

namespace tovimar {

// How many media runs go on at once: half the processors, 1 to 4 (each run has
// threads of its own).
unsigned media_runs_at_once();

// The gate itself (media_runs_at_once() permits, made on first use).
AsyncSemaphore& media_run_gate();

// Whether a program is one of the media tools the gate counts ("ffmpeg" or
// "ffprobe", by the last part of its path).
bool is_media_tool(std::string_view program);

// Holds a slot for its lifetime (blocking until one is free).
class MediaRunSlot {
 public:
  MediaRunSlot();
  ~MediaRunSlot();
  MediaRunSlot(const MediaRunSlot&) = delete;
  MediaRunSlot& operator=(const MediaRunSlot&) = delete;

 private:
  Permit permit_;
};

}  // namespace tovimar
