#pragma once
// The application state shared by every command and background task.
// Only index_lock is held across waits; the other members are guarded slots
// held just long enough to copy a handle in or out.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/text_caches.hpp"
#include "editing/proxy.hpp"
#include "library/covers.hpp"
#include "store/store_handle.hpp"
#include "util/async_mutex.hpp"
#include "voice/narration.hpp"

namespace tovimar {

struct Embedder;
class Table;
struct AppState {
  // Held for a whole indexing run and a whole source removal.
  AsyncMutex index_lock;

  // The loaded image/text embedder; the lock is held for a whole load, so concurrent
  // first callers share one load.
  std::mutex embedder_mutex;
  std::shared_ptr<Embedder> embedder;
  // The library store, opened once by connect_store; clear_cache drops it
  // (drop_store_connection).
  std::mutex store_connection_mutex;
  std::optional<StoreConnection> store_connection;
  // The library table kept open (under store_connection_mutex): the store keeps a
  // table's vectors and approximate index in memory only while a handle lives, so
  // searches after the first find them loaded. Dropped with the connection.
  std::shared_ptr<Table> library_table;

  // The last cover choice, kept until the library table changes.
  CoverCache covers;

  // Text embeddings of the classification prompts: (label, vector) pairs.
  std::mutex label_vectors_mutex;
  std::shared_ptr<const std::vector<std::pair<std::string, std::vector<float>>>> label_vectors;

  // Snapshot of the text-vector table (key -> vector), loaded for text search.
  std::mutex text_vectors_mutex;
  std::shared_ptr<const std::unordered_map<std::string, std::vector<float>>> text_vectors;

  // Transcript, caption and on-screen-text rows for text search.
  TextCaches text_rows;

  // Model id -> cancel flag of a running download.
  std::mutex downloads_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> downloads;

  // The playback-proxy conversions running now (one per source path).
  ProxyConversions proxies;

  // The loaded speech engine and the narration work-file counters.
  Narrator narrator;
};

}  // namespace tovimar
