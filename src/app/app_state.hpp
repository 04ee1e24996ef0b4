#pragma once
// The application state shared by every command and background task.
// Only index_lock is held across waits; the other members are guarded slots
// held just long enough to copy a handle in or out.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/async_mutex.hpp"

namespace tovimar {

struct Embedder;

struct AppState {
  // Held for a whole indexing run and a whole source removal.
  AsyncMutex index_lock;

  // The loaded image/text embedder; the lock is held for a whole load, so concurrent
  // first callers share one load.
  std::mutex embedder_mutex;
  std::shared_ptr<Embedder> embedder;

  // Model id -> cancel flag of a running download.
  std::mutex downloads_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> downloads;
};

}  // namespace tovimar
