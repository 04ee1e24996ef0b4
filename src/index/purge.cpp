/*
 * Takes one source folder out of the library while the index lock is held. purge_source runs
 * purge_blocking off the coroutine, which first collects the folder's file paths, then goes
 * through the per-file tables, then clears the folder's registered state and last deletes the
 * cached images. The collecting has to come first, because the later steps erase the rows and
 * probe entries it reads. The list of other source folders is passed through all of these steps,
 * so that a file lying under two folders stays with the remaining one.
 */
#include "index/purge.hpp"

#include <set>

#include "log/log.hpp"
#include "library/path_hash.hpp"
#include "platform/base_dirs.hpp"
#include "util/paths.hpp"
#include "library/pending_imports.hpp"
#include "library/sources.hpp"
#include "library/items.hpp"
#include "library/store_access.hpp"
#include "media/probe_cache.hpp"
#include "util/async_mutex.hpp"
#include "util/blocking.hpp"
#include "index/watch.hpp"

namespace tovimar {

namespace {

constexpr std::string_view purge_log_target = "tovimar_lib::index::purge";

// Rows of `folder` whose file lies under another source folder are handed to
// that folder (the first one listed), so they survive the purge.
void hand_over_rows(Table& table, const std::string& folder, const std::vector<std::string>& others) {
  // A moved row no longer has `folder` as its source_root, so later folders in the list cannot
  // match it again. With others /a and /a/b, a row for /a/b/x.mp4 goes to /a and the pass for /a/b
  // finds nothing.
  for (const auto& other : others) {
    auto prefix = folder_prefix(other);
    if (!prefix) continue;
    Filter filter = where_eq("source_root", folder);
    filter.all.push_back(where_starts_with("path", *prefix).all.front());
    if (auto moved = table.update(filter, {{"source_root", other}}); !moved)
      log_warn(purge_log_target, "purge: rows under {} kept for {} failed: {}", other, folder, moved.error());
  }
}

void purge_table(const StoreConnection& conn, std::string_view name, const std::string& folder,
                 const std::vector<std::string>& others) {
  auto table = open_table_if_exists(conn, name);
  if (!table) {
    log_warn(purge_log_target, "purge: {} not opened: {}", name, table.error());
    return;
  }
  // A table that does not exist is no error: there is nothing to purge in it.
  if (!*table) return;
  // Must run before the delete below, which takes every row still carrying `folder` as its
  // source_root.
  hand_over_rows(**table, folder, others);
  if (auto deleted = (*table)->delete_rows(where_eq("source_root", folder)); !deleted)
    log_warn(purge_log_target, "purge: deleting from {} failed: {}", name, deleted.error());
}

// The files of the folder the library knows: its rows in `library` and its scanned files.
std::set<std::string> files_of(ProbeCache& probes, const Table* library, const std::string& folder) {
  std::set<std::string> out;
  // Probe entries and table rows are joined in one set, so a file that was scanned but not yet
  // indexed is found too, and a path with many rows counts once.
  for (const auto& [path, entry] : probes.under(folder)) out.insert(path);
  if (!library) return out;
  Query q;
  q.columns = {"path"};
  q.filter = where_eq("source_root", folder);
  auto batches = library->query(q);
  if (!batches) {
    log_warn(purge_log_target, "purge: reading the rows of {} failed: {}", folder, batches.error());
    return out;
  }
  for (const auto& b : *batches)
    if (const auto* paths = string_column(b, "path")) out.insert(paths->values.begin(), paths->values.end());
  return out;
}

bool under_any(const std::string& file, const std::vector<std::string>& folders) {
  for (const auto& folder : folders)
    if (path_is_under(fs::path(file), fs::path(folder))) return true;
  return false;
}

// The thumbnails and frame images the program made of files that left the
// library; a file also under another source folder keeps them.
void remove_cached_images(const std::set<std::string>& files, const std::vector<std::string>& others) {
  auto cache = cache_dir();
  if (!cache) return;
  std::error_code ec;
  for (const auto& file : files) {
    if (under_any(file, others)) continue;
    // The same hash of the path names the thumbnail that ScanRun::scan_one writes to thumbs, so
    // both places must build the name alike.
    const std::string key = path_hash(file);
    fs::remove(*cache / "thumbs" / (key + ".jpg"), ec);
    remove_frame_images(*cache / "frames", key);
  }
}

// The probe entries of files also under another source folder stay: they are
// still that folder's files.
void forget_folder_state(const IndexServices& services, const std::string& folder,
                         const std::vector<std::string>& others) {
  (void)remove_source_folder(folder);
  clear_pending_import(folder);
  (void)drop_excluded_under(folder);
  ProbeMap kept;
  for (const auto& [path, entry] : services.probes->under(folder))
    if (under_any(path, others)) kept.emplace(path, entry);
  services.probes->update(folder, kept);
  // sync reads the list of sources anew, so it has to follow remove_source_folder; called earlier,
  // it would still see the folder as wanted and keep watching it.
  services.watch->sync();
}

Result<IndexCounts> purge_blocking(const IndexServices& services, const std::string& folder) {
  // Both TRY steps stand before the first change: when the store or the library table cannot be
  // opened, the folder stays registered and the purge can be asked for again.
  auto conn = TRY(services.store->connect_blocking());
  auto library = TRY(open_table_if_exists(conn, "library"));
  std::vector<std::string> others;
  for (auto& s : load_sources())
    if (s != folder) others.push_back(std::move(s));
  const auto files = files_of(*services.probes, library ? &*library : nullptr, folder);
  if (!library) {
    forget_folder_state(services, folder, others);
    remove_cached_images(files, others);
    return IndexCounts{};
  }
  for (auto name : per_file_tables) purge_table(conn, name, folder, others);
  forget_folder_state(services, folder, others);
  remove_cached_images(files, others);
  IndexCounts counts;
  // Frames are rows and videos are distinct paths among them; a count that fails reads as 0 and
  // does not turn the finished purge into an error.
  counts.frames = library->count().value_or(0);
  counts.videos = library->count_distinct("path").value_or(0);
  return counts;
}

}  // namespace

// The parameters are taken by value and live in the coroutine frame, so the references captured by
// `work` hold until run_blocking has resumed it.
asio::awaitable<Result<IndexCounts>> purge_source(IndexServices services, std::string folder) {
  AsyncLock lock = co_await services.index_lock->lock();
  auto work = [&services, &folder] { return purge_blocking(services, folder); };
  auto result = co_await run_blocking(work);
  lock.release();
  co_return result;
}

}  // namespace tovimar
