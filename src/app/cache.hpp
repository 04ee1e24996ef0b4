#pragma once
// The library's derived data: thumbnails and extracted frames in the cache
// folder, the store and its vector indexes in the data folder. Measured for the
// settings panel and cleared so the library is imported and indexed afresh.
// Media files, models, projects, people, places, item metadata and settings are
// never touched.
#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;
struct AppState;

// Bytes of the regular files under `path` (a link given as `path` is followed,
// links inside are not counted); 0 when it cannot be looked up. A regular file
// gives its own size.
std::uint64_t dir_size(const fs::path& path);

// Creates the folder with all missing parents (mode 0777 before the umask).
Status create_folder_tree(const fs::path& path);

// Mebibytes rounded to one decimal place, halves away from zero.
double mebibytes(std::uint64_t bytes);

struct CacheFigures {
  double thumbs_mb = 0;
  double frames_mb = 0;
  double index_mb = 0;
  double total_mb = 0;  // from the summed bytes, not from the rounded figures
};

CacheFigures cache_figures();
nlohmann::json cache_figures_json(const CacheFigures& f);



// Deletes thumbnails and frames (recreating their empty folders), drops the cached
// store connection, deletes the store folder, `indexes`, the session file and the
// source list. Answers the total measured just before. Failures of single steps
// are passed over. The caller holds the indexing lock.
double clear_cache(AppState& state);

}  // namespace tovimar
