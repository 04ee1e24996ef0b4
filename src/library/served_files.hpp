#pragma once
// The files that the servers and the window may hand out, decided on a resolved
// path (every link followed) at the moment a file is served, so a folder removed
// from the library or a link put in place of an indexed file closes the way at
// once. The data folder (settings, tokens, the store) is refused everywhere, even
// where a source folder or a granted folder holds it.
#include <filesystem>
#include <mutex>
#include <vector>

#include "library/source_roots.hpp"

namespace tovimar {

class ServedFiles {
 public:
  // Under a current source folder.
  bool in_sources(const std::filesystem::path& resolved);
  // Under a current source folder or the cache folder (thumbnails and frames).
  bool in_sources_or_cache(const std::filesystem::path& resolved);
  // What the window's page may read (its asset scheme and its media server): the
  // source folders, the cache folder and what the user granted with `grant`.
  bool in_window(const std::filesystem::path& resolved);

  // A file or folder (and everything below it) the user chose for the window:
  // a picked folder before it is a source, a file opened or saved in a dialog.
  void grant(const std::filesystem::path& path);

 private:
  bool in_data_folder(const std::filesystem::path& resolved) const;
  SourceRootsCache sources_;
  std::mutex granted_mutex_;
  std::vector<std::filesystem::path> granted_;
};

}  // namespace tovimar
