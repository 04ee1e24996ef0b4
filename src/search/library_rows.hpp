#pragma once
// What word search needs of the `library` table for the files it found: each
// item's kind and its sampled frames (time and thumbnail), looked up by path in
// chunks of at most 200 paths.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/store_handle.hpp"
#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::size_t library_lookup_chunk = 200;
// Rows read per path of a chunk (an item has at most 16 frames).
inline constexpr std::size_t library_rows_per_path = 64;

struct ItemFrames {
  std::string kind;                                  // of the item's first row read
  std::vector<std::pair<double, std::string>> frames;  // (t, thumb), in the order read
};

using ItemFramesMap = std::unordered_map<std::string, ItemFrames>;

// Adds the frames of `path`/`kind`/`t`/`thumb` batches to the map. A batch
// without one of the text columns gives nothing; without `t` its frames lie at 0.
void add_item_frames(const std::vector<RecordBatch>& batches, ItemFramesMap& map);

// The items of the paths that the library holds. No `library` table gives an
// empty map; a store failure its text.
boost::asio::awaitable<Result<ItemFramesMap>> library_rows_for_paths(StoreConnection conn,
                                                                     std::vector<std::string> paths);

}  // namespace tovimar
