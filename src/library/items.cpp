/*
 * Decides which of the given paths belong to the library, trashes their files if asked, and
 * deletes their rows. remove_items and trash_items both start with library_members, whose flags
 * line up with the paths by index, and end in remove_indexed_paths. That last step does not test
 * membership itself, so a direct caller has to pass the right paths. The size answered is counted
 * after the deletes.
 */
#include "library/items.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "log/log.hpp"
#include "library/sources.hpp"
#include "store/store.hpp"
#include "platform/trash.hpp"
#include "util/paths.hpp"

namespace tovimar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view items_log_target = "tovimar_lib::index::files";

// 450 paths give calls with 200, 200 and 50; an empty list gives none. The min keeps the end of
// the last chunk inside the vector.
template <class F>
void for_each_chunk(const std::vector<std::string>& paths, F&& f) {
  for (std::size_t at = 0; at < paths.size(); at += removal_chunk) {
    auto end = paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), at + removal_chunk));
    f(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(at), end));
  }
}

// The paths of `paths` that have rows in `library`.
Result<std::set<std::string>> indexed_paths(const StoreConnection& conn, const std::vector<std::string>& paths) {
  std::set<std::string> found;
  auto library = TRY(open_table_if_exists(conn, "library"));
  if (!library) return found;
  // The chunk loop cannot be stopped from inside, so after a failure the remaining chunks return
  // at once and the first error is reported afterwards.
  std::optional<std::string> error;
  for_each_chunk(paths, [&](std::vector<std::string> chunk) {
    if (error) return;
    Query q;
    q.columns = {"path"};
    q.filter = where_in("path", chunk);
    auto batches = library->query(q);
    if (!batches) {
      error = batches.error();
      return;
    }
    // A file has one row per frame; the set reduces them to one path.
    for (const auto& b : *batches)
      if (auto* col = b.column("path"); col && std::holds_alternative<TextColumn>(*col))
        for (const auto& p : std::get<TextColumn>(*col).values) found.insert(p);
  });
  if (error) return fail(*error);
  return found;
}

// The text must already be in normal form: "/media/../etc/x" normalises to "/etc/x", differs from
// what was given and is refused, even with "/media" as a source. A trailing slash leaves no file
// name and is refused too.
bool below_a_source(const std::string& text, const std::vector<std::string>& sources) {
  const fs::path path(text);
  if (!path.is_absolute() || path.lexically_normal() != path || !path.has_filename()) return false;
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not taken for a folder. A path that
  // cannot be examined passes this test, so a file already gone from disk can still be a member.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  for (const auto& s : sources) {
    const fs::path folder = fs::path(s).lexically_normal();
    if (folder.is_absolute() && path != folder && path_is_under(path, folder)) return true;
  }
  return false;
}

}  // namespace

Result<LibrarySummary> remove_indexed_paths(const StoreConnection& conn, const std::vector<std::string>& paths) {
  // The order of per_file_tables matters: `library` comes first, so its absence ends the call
  // before another table is opened, and front() below is the `library` table.
  std::vector<std::pair<std::string_view, Table>> tables;
  for (auto name : per_file_tables) {
    auto table = TRY(open_table_if_exists(conn, name));
    if (!table && name == "library") return LibrarySummary{};  // nothing indexed: nothing to remove
    if (table) tables.emplace_back(name, std::move(*table));
  }
  for_each_chunk(paths, [&](std::vector<std::string> chunk) {
    // One filter serves all tables for this chunk; after a failed delete the other tables and
    // chunks still get their turn.
    const Filter filter = where_in("path", chunk);
    for (auto& [name, table] : tables)
      if (auto deleted = table.delete_rows(filter); !deleted)
        log_warn(items_log_target, "removing rows from {} failed: {}", name, deleted.error());
  });
  Table& library = tables.front().second;
  // A count that cannot be read is answered as 0 and does not fail the removal, since the deletes
  // have already run.
  return LibrarySummary{.videos = library.count_distinct("path").value_or(0), .frames = library.count().value_or(0)};
}

Result<std::vector<bool>> library_members(const StoreConnection& conn, const std::vector<std::string>& paths,
                                          const std::vector<std::string>& sources) {
  auto indexed = TRY(indexed_paths(conn, paths));
  std::vector<bool> members;
  members.reserve(paths.size());
  // An indexed path counts even when it lies outside the current sources; the file system is
  // looked at just for paths without rows.
  for (const auto& p : paths) members.push_back(indexed.contains(p) || below_a_source(p, sources));
  return members;
}

Result<LibrarySummary> remove_items(const StoreConnection& conn, const std::vector<std::string>& paths, bool exclude,
                                    const std::vector<std::string>& sources) {
  auto members = TRY(library_members(conn, paths, sources));
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (members[i]) ours.push_back(paths[i]);
    else log_warn(items_log_target, "not in the library, left alone: {}", paths[i]);
  }
  // Runs before the rows are deleted, and its result is dropped, so the removal goes on either
  // way.
  if (exclude && !ours.empty()) (void)add_excluded(ours);
  return remove_indexed_paths(conn, ours);
}

Result<TrashOutcome> trash_items(const StoreConnection& conn, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& sources) {
  auto members = TRY(library_members(conn, paths, sources));
  TrashOutcome outcome;
  // Collected apart from the failures so that their rows stay: if b cannot be moved out of a, b,
  // c, this holds a and c, and `failed` holds b.
  std::vector<std::string> trashed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    if (!members[i]) {
      log_warn(items_log_target, "trash failed for {}: {}", p, "not in the library");
      outcome.failed.push_back(p);
      continue;
    }
    if (auto moved = move_to_trash(p); moved) {
      trashed.push_back(p);
    } else {
      log_warn(items_log_target, "trash failed for {}: {}", p, moved.error());
      outcome.failed.push_back(p);
    }
  }
  outcome.summary = TRY(remove_indexed_paths(conn, trashed));
  return outcome;
}

std::string write_trash_result_json(const TrashOutcome& outcome) {
  auto failed = json_array_text(outcome.failed, [](const std::string& path) {
    std::string out;
    append_json_string(out, path);
    return out;
  });
  // Both parts are already JSON text, so they go in raw; written as strings they would be quoted a
  // second time.
  return JsonObjectWriter().raw("summary", write_library_summary_json(outcome.summary)).raw("failed", failed).done();
}

}  // namespace tovimar
