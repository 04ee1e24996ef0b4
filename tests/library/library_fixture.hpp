#pragma once
// Library tables with hand-made rows, written through the store as the
// indexing run writes them.
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "store/store_handle.hpp"

namespace tovimar::test {

struct FrameSpec {
  std::string path;
  double t = 0;
  std::string thumb;
  std::vector<float> vector = {1, 0, 0};
};

StoreConnection store_of(App& app);
// Creates `library` (vectors of `dim`) when missing and appends the frames.
void add_library_rows(App& app, const std::vector<FrameSpec>& frames, std::uint32_t dim = 3);
// Creates a per-file table (path, text) when missing and appends one row per path.
void add_file_rows(App& app, const std::string& table, const std::vector<std::string>& paths);
// The `path` column of a table, in order; nothing when the table does not exist.
std::optional<std::vector<std::string>> table_paths(App& app, const std::string& table);

}  // namespace tovimar::test
