#pragma once
// Indexing a library folder: its media files are compared with the `library`
// table, gone or changed files lose their rows, and new or changed files get
// frames, embeddings and rows. Runs are serialised by the indexing lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "library/library_summary.hpp"
#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace tovimar {

class AsyncMutex;
class CpuBudget;
class IndexMemo;
class ProbeCache;
class SourceWatch;
struct EmbedderSlot;
class LibraryStore;

// What indexing and source removal use of the application.
struct IndexServices {
  EmbedderSlot* embedder = nullptr;
  LibraryStore* store = nullptr;
  AsyncMutex* index_lock = nullptr;  // held for a whole indexing run and a whole removal
  SourceWatch* watch = nullptr;      // follows sources.json once a run or removal changed it
  IndexMemo* memo = nullptr;         // what the last run read of the table (none: read every time)
  ProbeCache* probes = nullptr;      // what scans found of each file, so unchanged files are not probed again
  CpuBudget* cpu = nullptr;          // the processor budget the image tower takes its threads from
  EventSink emit;
  // Starts the analysis passes that follow an indexing run.
  std::function<void()> start_passes;
  // Whether a pass will read the larger frame images (library/pass_frames.hpp),
  // asked once per run; none: they are not written.
  std::function<bool()> pass_frames_wanted;
};

// The library's size after a run: distinct files and rows of the whole table.
using IndexCounts = LibrarySummary;

inline constexpr std::uint32_t frame_image_height = 320;
inline constexpr std::size_t library_append_rows = 64;
inline constexpr std::size_t library_delete_group = 200;
inline constexpr std::uint64_t vector_index_min_rows = 256;

// Takes the indexing lock, marks the folder "index" in the pending imports for
// the run, runs the pipeline and logs the outcome; a failed run keeps the mark.
// A non-empty `run_id` tags the run's progress events, so that a listener can
// follow this run alone.
boost::asio::awaitable<Result<IndexCounts>> index_folder(IndexServices services, std::string folder,
                                                         std::string run_id = {});

// The pipeline itself; the caller holds the indexing lock.
boost::asio::awaitable<Result<IndexCounts>> run_index_pipeline(IndexServices services, std::string folder,
                                                               std::string run_id = {});
Result<IndexCounts> run_index_pipeline_blocking(const IndexServices& services, const std::string& folder,
                                                std::string_view run_id = {});

// Deletes the frame images of one file (named by its path hash `key`) from the
// cache's frames folder: a changed file is embedded from fresh frames, a removed one keeps none.
void remove_frame_images(const std::filesystem::path& frames, const std::string& key);

// The `file` of a run's last `index-progress` event.
inline constexpr std::string_view index_finished_file = "完成";

// Emits `index-progress` {done, total, file}, with `run_id` when it is not empty.
void emit_index_progress(const EventSink& emit, std::string_view run_id, std::uint64_t done, std::uint64_t total,
                         std::string_view file);
// Emits a run's last `index-progress` event: {done = total, total, file "完成", last: true}
// (with `run_id` when it is not empty).
void emit_index_finished(const EventSink& emit, std::string_view run_id, std::uint64_t total);

}  // namespace tovimar
