#pragma once
// Which of the interface's known folders and items are gone from disk.
#include <string>
#include <vector>

namespace tovimar {

struct LibraryStatus {
  std::vector<std::string> offline_sources;
  std::vector<std::string> missing_paths;
};

// Offline sources: every source that cannot be looked up (links followed), in
// order, duplicates kept. Missing paths: every path that cannot be looked up and
// lies under a source that is online (the path equals it, or starts with it
// followed by its separator: a backslash when the source holds one, else a slash).
LibraryStatus library_status(const std::vector<std::string>& sources, const std::vector<std::string>& paths);

}  // namespace tovimar
