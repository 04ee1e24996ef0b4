/*
 * Decides access by testing whether a path lies under an allowed folder. The three public checks
 * widen step by step, from sources to cache to granted folders, and the refusal of the data folder
 * comes before any of these can allow a path. Callers must resolve the path first, because the
 * checks compare it as given.
 */
#include "library/served_files.hpp"

#include "platform/base_dirs.hpp"
#include "util/paths.hpp"

namespace tovimar {

namespace {

// weakly_canonical also accepts a path whose last parts do not exist; on an error the path is used
// unchanged.
std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// A source folder may hold the data folder (the home folder, say): its settings,
// tokens and sharing secret stay out all the same.
bool ServedFiles::in_data_folder(const std::filesystem::path& resolved) const {
  auto d = data_dir();
  return d && path_is_under(resolved, canonical_or_self(*d));
}

bool ServedFiles::in_sources(const std::filesystem::path& resolved) {
  if (in_data_folder(resolved)) return false;
  for (const auto& root : sources_.roots())
    if (path_is_under(resolved, root)) return true;
  return false;
}

bool ServedFiles::in_sources_or_cache(const std::filesystem::path& resolved) {
  if (in_data_folder(resolved)) return false;
  if (auto c = cache_dir(); c && path_is_under(resolved, canonical_or_self(*c))) return true;
  return in_sources(resolved);
}

bool ServedFiles::in_window(const std::filesystem::path& resolved) {
  if (in_sources_or_cache(resolved)) return true;
  // Asked again because the false above does not tell a data folder path from one merely outside
  // the sources and the cache; without it a grant could open the data folder.
  if (in_data_folder(resolved)) return false;
  std::lock_guard l(granted_mutex_);
  for (const auto& g : granted_)
    if (path_is_under(resolved, g)) return true;
  return false;
}

void ServedFiles::grant(const std::filesystem::path& path) {
  auto resolved = canonical_or_self(path);
  std::lock_guard l(granted_mutex_);
  granted_.push_back(std::move(resolved));
}

}  // namespace tovimar
