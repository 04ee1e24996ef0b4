#pragma once
// The library's source folders ("sources.json": the folders the user added, in
// order of addition) and the single files kept out of scans ("excluded.json":
// a set of paths), both in the data folder.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// The path of sources.json; the data folder is created first. An error text when
// it cannot be determined or created.
Result<fs::path> sources_path();

// The folder texts in stored order; empty when the file is missing, unreadable or
// not exactly a JSON array of strings.
std::vector<std::string> load_sources();

// Replaces sources.json: "[", per entry a line break, two spaces and the string
// (",\n" between entries), then a line break and "]"; the empty list is "[]".
Status write_sources(const std::vector<std::string>& folders);

// Appends a folder unless an entry is byte-for-byte equal to it.
Status add_source_folder(const std::string& folder);

// Removes every entry equal to the folder, keeping the order of the rest, and
// writes the list back (also when nothing was removed).
Status remove_source_folder(const std::string& folder);

// Deletes sources.json; a missing file is not an error.
void remove_sources_file();

// The path of excluded.json (the data folder is created); nothing when there is no data folder.
std::optional<fs::path> excluded_path();

// The excluded paths; empty when the file is missing, unreadable or not exactly a
// JSON array of strings. Duplicates collapse.
std::set<std::string> load_excluded();

// Compact JSON array of the paths.
std::string excluded_json_text(const std::set<std::string>& paths);

// Held by every writer of excluded.json around its whole read, change and write.
std::mutex& excluded_lock();

// Adds paths to the excluded set; writes only when the set changed. A failed
// write is logged and answered.
Status add_excluded(const std::vector<std::string>& paths);

// Drops every excluded path that lies under `folder` (compared component by
// component; the folder itself counts). Writes only when something was dropped.
// A failed write is logged and answered.
Status drop_excluded_under(const std::string& folder);

// Modification time in seconds since 1970 (nanoseconds as the fraction),
// following symbolic links; 0 when it cannot be read or lies before 1970.
double file_mtime_secs(const fs::path& path);

}  // namespace tovimar
