#pragma once
// Cover choice: for every file with more than one indexed frame, the frame
// that stands for the whole file, i.e. the one whose image embedding has the
// largest dot product with the sum of the file's frame embeddings. The answer
// is kept until the `library` table changes.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store_handle.hpp"
#include "store/versioned_cache.hpp"
#include "util/result.hpp"

namespace tovimar {

struct ItemCover {
  std::string path;
  std::string thumb;  // the chosen frame's thumbnail, as stored
};

// The index of the cover among a file's frame vectors (in read order): the
// first of the highest scores; a score that is not a number never wins, so
// frame 0 stays chosen when no score is a number. Vectors of other lengths are
// compared over the shorter length.
std::size_t choose_cover(const std::vector<std::vector<float>>& frames);

// The last answer and the `library` table state it was computed from.
using CoverCache = VersionedCache<std::vector<ItemCover>>;

// Every file's cover (no `library` table: none). Reads only the frames of files
// with more than one row, and nothing when the table is unchanged since the
// cached answer. Blocking.
Result<std::shared_ptr<const std::vector<ItemCover>>> best_covers(const StoreConnection& conn, CoverCache& cache);

// [{"path", "thumb"}, ...]
nlohmann::json covers_json(const std::vector<ItemCover>& covers);

}  // namespace tovimar
