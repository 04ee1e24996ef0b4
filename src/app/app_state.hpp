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

#include "analysis/passes.hpp"
#include "analysis/places/places_file.hpp"
#include "analysis/faces/registry.hpp"
#include "analysis/textvec/textvec.hpp"
#include "api/jobs.hpp"
#include "api/discovery.hpp"
#include "embedder/e5.hpp"
#include "index/index_memo.hpp"
#include "index/watch.hpp"
#include "inference/catalog.hpp"
#include "inference/downloads.hpp"
#include "inference/source.hpp"
#include "classify/labels.hpp"
#include "classify/library_items.hpp"
#include "editing/proxy.hpp"
#include "library/covers.hpp"
#include "media/probe_cache.hpp"
#include "search/text_search.hpp"
#include "store/store_handle.hpp"
#include "library/model.hpp"
#include "library/store_access.hpp"
#include "util/async_mutex.hpp"
#include "util/cpu_budget.hpp"
#include "util/latest.hpp"
#include "updater/updater.hpp"
#include "voice/narration.hpp"

namespace tovimar {

struct Embedder;
class Table;
struct AppState {
  // Held for a whole indexing run and a whole source removal.
  AsyncMutex index_lock;

  // The processor cores of the model work: the image tower while indexing and
  // every analysis pass take their threads from this one budget.
  CpuBudget cpu{usable_cores()};

  // The loaded image/text embedder, kept with the model id it was loaded for.
  EmbedderSlot embedder;
  // The library store, opened on first use; clear_cache drops it.
  LibraryStore store;

  // The last cover choice, kept until the library table changes.
  CoverCache covers;

  // Text embeddings of the label prompts of item analysis and classification,
  // kept with the embedder they were made by.
  LabelVectorSlot label_vectors;
  // The library items the last classification read, kept until the table changes.
  LibraryItemsCache classified_items;

  // The E5 text encoder (word search and the text-vector pass), loaded on first use.
  TextEncoderSlot text_encoder;
  // Snapshot of the text-vector table (key -> vector) at its last state read.
  TextVectorCache text_vectors;

  // The watcher over the source folders.
  SourceWatch watch;
  // What the last indexing run read of the library table.
  IndexMemo index_memo;
  // What scans found of each file (probe_cache.json in memory).
  ProbeCache probes;

  // Transcript, caption and on-screen-text rows for text search, each kept with
  // the state of the table it was read from.
  TextCaches text_rows;
  // Word search's keyed form of the text embeddings.
  TextSearchState text_search;

  // The lock of people.json's writers (the faces pass and renaming).
  PeopleRegistry people;

  // The background jobs of the local API and the status-bar menu.
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();

  // Model id -> cancel flag of a running download.
  ModelDownloads downloads;
  // The model server this run downloads from, and the catalogue of what it serves.
  ModelSource model_source;
  ModelCatalog catalog;

  // The playback-proxy conversions running now (one per source path).
  ProxyConversions proxies;

  // The loaded speech engine and the narration work-file counters.
  Narrator narrator;

  // places.json with the lock of every load-change-save (places pass, place commands).
  PlacesFile places;

  // The local API's api.json, closed on the way out.
  api::DiscoveryFile api_discovery;

  // The update the last check offered.
  UpdateService updates;

  // The project a later launch asked to open, until the interface takes it.
  Latest<std::string> pending_open;
};

}  // namespace tovimar
