#pragma once
// Removing single items from the library: their rows leave every table that
// holds rows per file, optionally they are kept out of later scans, or their
// files go to the trash first. Only paths that belong to the library are
// touched: paths with rows in `library`, or files below a source folder.
//
// Blocking: call from the blocking pool.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_handle.hpp"
#include "library/library_summary.hpp"
#include "util/result.hpp"

namespace tovimar {

// The tables holding rows per file, in the order a removal empties them.
inline constexpr std::string_view per_file_tables[] = {"library", "speech", "captions", "ocr", "faces"};
// Paths per delete.
inline constexpr std::size_t removal_chunk = 200;

// Deletes every row of the paths (compared byte for byte) from each table of
// per_file_tables that exists, chunk by chunk; a failed delete is logged and skipped. Without a `library` table no
// table is touched and the answer is 0/0. Answers the library's size
// afterwards. Fails only when the store cannot list or open its tables.
Result<LibrarySummary> remove_indexed_paths(const StoreConnection& conn, const std::vector<std::string>& paths);

// For each path, whether it belongs to the library: it has rows in `library`,
// or it is an absolute, normalised path strictly below one of `sources` and
// not a folder.
Result<std::vector<bool>> library_members(const StoreConnection& conn, const std::vector<std::string>& paths,
                                          const std::vector<std::string>& sources);

// Drops the library's paths from the index; with `exclude`, they are also added
// to excluded.json (written only when the set changes; a failed write is only
// logged). Paths outside the library are left alone.
Result<LibrarySummary> remove_items(const StoreConnection& conn, const std::vector<std::string>& paths, bool exclude,
                                    const std::vector<std::string>& sources);

struct TrashOutcome {
  LibrarySummary summary;
  std::vector<std::string> failed;  // in the order given
};

// Moves each file of the library to the trash, in order, then drops the
// trashed ones from the index. A path outside the library, or one that cannot
// be trashed, is logged and answered in `failed`, and keeps its rows.
Result<TrashOutcome> trash_items(const StoreConnection& conn, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& sources);

// {"summary":{…},"failed":[…]}, in that order.
std::string write_trash_result_json(const TrashOutcome& outcome);

}  // namespace tovimar
