/*
 * Measures and deletes the library's derived data on disk. cache_figures adds up the byte counts
 * that dir_size finds in the cache and data folders and turns them into mebibytes. clear_cache
 * takes that total first, then deletes the same folders together with the session and source
 * files. Failed lookups count as zero.
 */
#include "app/cache.hpp"

#include "app/app_state.hpp"
#include "library/store_access.hpp"

#include <cmath>
#include <mutex>

#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "library/session.hpp"

namespace tovimar {

namespace {

// Entry types come from symlink_status, so a link matches neither branch below and a link cycle
// cannot make the recursion endless.
std::uint64_t tree_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends this folder's walk but keeps the sum so far, while an entry whose type
    // cannot be read is merely skipped.
    if (ec) break;
    std::error_code entry_ec;
    auto type = it->symlink_status(entry_ec).type();
    if (entry_ec) continue;
    if (type == fs::file_type::regular) {
      auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    } else if (type == fs::file_type::directory) {
      total += tree_size(it->path());
    }
  }
  return total;
}

}  // namespace

std::uint64_t dir_size(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return 0;
  if (st.type() == fs::file_type::regular) {
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  if (st.type() == fs::file_type::directory) return tree_size(path);
  return 0;
}

Status create_folder_tree(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// For example 1310720 bytes are 1.25 MiB: times ten is 12.5, which rounds to 13 and gives 1.3.
double mebibytes(std::uint64_t bytes) { return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0; }

CacheFigures cache_figures() {
  std::uint64_t thumbs = 0, frames = 0, index = 0;
  if (auto cache = cache_dir()) {
    thumbs = dir_size(*cache / "thumbs");
    frames = dir_size(*cache / "frames");
  }
  if (auto data = data_dir()) index = dir_size(*store_folder()) + dir_size(*data / "indexes");
  return {mebibytes(thumbs), mebibytes(frames), mebibytes(index), mebibytes(thumbs + frames + index)};
}

nlohmann::json cache_figures_json(const CacheFigures& f) {
  return {{"thumbs_mb", f.thumbs_mb}, {"frames_mb", f.frames_mb}, {"index_mb", f.index_mb}, {"total_mb", f.total_mb}};
}

double clear_cache(AppState& state) {
  double before = cache_figures().total_mb;
  std::error_code ec;
  if (auto cache = cache_dir()) {
    for (const char* name : {"thumbs", "frames"}) fs::remove_all(*cache / name, ec);
    for (const char* name : {"thumbs", "frames"}) (void)create_folder_tree(*cache / name);
  }
  // The cached connection goes before its folder does, so later work does not keep using a store
  // whose files are deleted.
  state.store.drop();
  if (auto data = data_dir()) {
    fs::remove_all(*store_folder(), ec);
    fs::remove_all(*data / "indexes", ec);
    remove_session_file();
    remove_sources_file();
  }
  return before;
}

}  // namespace tovimar
