/*
 * Brings the automatic entries up to date with the library. The pass lists the library's files,
 * drops entries of files no longer listed, picks the files to read and works through them in
 * chunks. Each chunk is read in parallel away from the coroutine, then merged into a freshly
 * loaded store, saved and reported as progress. The lock is held only around the load-and-save
 * steps, never during the reads, so manual edits can be made meanwhile. Files without an answer
 * are not recorded and are picked again on the next run.
 */
#include "analysis/places/places_pass.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "analysis/passes.hpp"
#include "library/store_access.hpp"
#include "log/log.hpp"
#include "util/cpu_budget.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

constexpr std::string_view places_progress_event = "places-progress";

// Each file of a chunk ends up either in `entries` or in the `unavailable` count, never in both.
struct ChunkResult {
  std::vector<std::pair<std::string, AutoEntry>> entries;  // files with an answer
  std::size_t unavailable = 0;
  std::string first_reason;
};

// Reads the files of one chunk over a data-parallel pool. Blocking.
ChunkResult read_chunk(CpuBudget& cpu, const std::vector<PlacesTask>& chunk) {
  // Looked up once per chunk, so all files of a chunk use the same programs and a later chunk can
  // pick up a change.
  const GpsTools tools = gps_tools();
  // Sized up front so that each task writes only its own slot; this needs no lock and keeps the
  // results in chunk order.
  std::vector<GpsReading> readings(chunk.size());
  const unsigned want = helper_thread_count();
  const CpuGrant grant = cpu.acquire_blocking(CpuClaim{.want = want, .least = 1});
  // The arena takes its size from the grant, not from the number wanted, so the parallel loop
  // stays within the threads given.
  tbb::task_arena arena(static_cast<int>(grant.threads()));
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, chunk.size(), [&](std::size_t i) {
      readings[i] = read_gps(chunk[i].path, chunk[i].kind, tools);
    });
  });
  ChunkResult out;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (readings[i].unavailable) {
      // The old count is 0 only for the first such file, so its reason is the one kept for the
      // log.
      if (out.unavailable++ == 0) out.first_reason = readings[i].why;
      continue;
    }
    out.entries.emplace_back(chunk[i].path, auto_entry(readings[i], chunk[i].mtime));
  }
  return out;
}

}  // namespace

bool prune_places(PlacesStore& store, const LibraryFiles& files) {
  // Only automatic entries are dropped; manual positions stay even for paths outside the library.
  // The answer tells the caller whether a save is needed.
  return std::erase_if(store.automatic, [&](const auto& entry) { return !files.contains(entry.first); }) > 0;
}

std::vector<PlacesTask> places_to_read(const LibraryFiles& files, const PlacesStore& store) {
  std::vector<PlacesTask> out;
  for (const auto& [path, file] : files) {
    auto entry = store.automatic.find(path);
    // Read when there is no entry, when the file's time has changed, or when an older reader found
    // nothing. With reader version 2, an entry without a position from reader 1 is read again and
    // one from reader 2 is not; a position found by reader 1 is kept.
    const bool read = entry == store.automatic.end() || mtime_differs(file.mtime, entry->second.mtime) ||
                      (!entry->second.gps && entry->second.reader < places_reader_version);
    if (read) out.push_back(PlacesTask{path, file.kind, file.mtime});
  }
  return out;
}

boost::asio::awaitable<Status> places_pass_run(PassServices& services) {
  if (!services.places) co_return fail("the places file is not available");
  PlacesFile& places = *services.places;

  auto connecting = services.store->connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto listing = library_files(conn);
  CO_TRY(LibraryFiles files, co_await std::move(listing));

  std::vector<PlacesTask> pending;
  {
    // This block must not contain a co_await: a std::mutex has to be unlocked by the thread that
    // locked it, and a coroutine may resume on another one.
    std::lock_guard lock(places.lock());
    auto loaded = places.load_for_change();
    if (!loaded) co_return fail(loaded.error());
    PlacesStore store = std::move(*loaded);
    if (prune_places(store, files)) {
      auto saved = places.save(store);
      if (!saved) co_return fail(saved.error());
    }
    pending = places_to_read(files, store);
  }
  log_info(places_log_target, "places: {} library files, {} to read", files.size(), pending.size());
  if (pending.empty()) co_return Status{};

  const auto started = std::chrono::steady_clock::now();
  const std::size_t total = pending.size();
  std::size_t done = 0, with_gps = 0;
  for (std::size_t at = 0; at < total; at += places_chunk_size) {
    // std::min keeps the last chunk from running past the end of `pending`.
    std::vector<PlacesTask> chunk(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                  pending.begin() + static_cast<std::ptrdiff_t>(std::min(total, at + places_chunk_size)));
    // The lambda holds its own copy of the chunk, so the blocking work does not depend on this
    // loop's variable.
    auto reading = [cpu = services.cpu, chunk]() { return read_chunk(*cpu, chunk); };
    ChunkResult result;
    try {
      result = co_await run_blocking(reading);
    } catch (const std::exception& e) {
      co_return fail(e.what());
    }
    with_gps += static_cast<std::size_t>(
        std::count_if(result.entries.begin(), result.entries.end(), [](const auto& e) { return e.second.gps.has_value(); }));
    if (result.unavailable > 0)
      log_warn(places_log_target, "places: {} files not read, to be tried again: {}", result.unavailable,
               result.first_reason);
    {
      std::lock_guard lock(places.lock());
      // Loaded again for every chunk, because manual places may have been saved during the reads;
      // writing back the store from the start of the pass would lose them.
      auto loaded = places.load_for_change();
      if (!loaded) co_return fail(loaded.error());
      for (auto& [path, entry] : result.entries) loaded->automatic[path] = entry;
      auto saved = places.save(*loaded);
      if (!saved) co_return fail(saved.error());
    }
    // Counts the files without an answer too, so the progress always reaches `total`.
    done += chunk.size();
    services.emit(places_progress_event, nlohmann::json{{"done", done}, {"total", total}});
  }
  log_info(places_log_target, "places: {} of {} files have GPS ({:.1f}s)", with_gps, done, seconds_since(started));
  co_return Status{};
}

AnalysisPassDefinition places_pass_definition() {
  return AnalysisPassDefinition{
      .pass = AnalysisPass::places,
      .log_target = places_log_target,
      .failure_message = "places pass failed: {}",
      .run = places_pass_run,
  };
}

}  // namespace tovimar
