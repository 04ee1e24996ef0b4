#pragma once
// What an indexing run read of the `library` table, kept for the next run: the
// stored files under a folder and the table's counts, each tagged with the table
// state it was read from. Equal states (same store, same table, same version)
// hold the same rows, so a later run at that state uses the copy instead of
// reading the table again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "library/library_summary.hpp"
#include "store/versioned_cache.hpp"

namespace tovimar {

// The stored rows a run compares its listing with.
struct StoredFiles {
  std::unordered_map<std::string, double> mtimes;  // path -> stored mtime, for files under the folder (any source)
  std::set<std::string> here;                      // paths stored under this source
};

class IndexMemo {
 public:
  std::shared_ptr<const StoredFiles> stored_files(const TableMark& at, const std::string& folder);
  void keep_stored_files(TableMark at, std::string folder, std::shared_ptr<const StoredFiles> files);
  std::optional<LibrarySummary> counts(const TableMark& at);
  void keep_counts(TableMark at, LibrarySummary counts);

 private:
  std::mutex m_;
  std::optional<TableMark> files_at_;
  std::string files_folder_;
  std::shared_ptr<const StoredFiles> files_;
  std::optional<TableMark> counts_at_;
  LibrarySummary counts_;
};

}  // namespace tovimar
