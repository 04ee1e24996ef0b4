#pragma once
// The files that the servers may hand out, decided on a resolved path (every
// link followed) at the moment a file is served, so a folder removed from the
// library or a link put in place of an indexed file closes the way at once.
#include <filesystem>

#include "library/source_roots.hpp"

namespace tovimar {

class ServedFiles {
 public:
  // Under a current source folder.
  bool in_sources(const std::filesystem::path& resolved);
  // Under a current source folder or the cache folder (thumbnails and frames).
  bool in_sources_or_cache(const std::filesystem::path& resolved);

 private:
  bool in_data_folder(const std::filesystem::path& resolved) const;
  SourceRootsCache sources_;
};

}  // namespace tovimar
