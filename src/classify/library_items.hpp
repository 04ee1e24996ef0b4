#pragma once
// The library's items as classification reads them from the library table's
// rows, kept with the table state they were read at.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store/versioned_cache.hpp"

namespace tovimar {

struct LibraryItems {
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();  // a row of no item
  std::vector<std::string> paths;          // each item's path (that of its first row)
  std::vector<std::uint32_t> thumb;        // each item's thumbnail (that of its first row), in `thumbs`
  std::vector<std::string> thumbs;         // the distinct thumbnails
  std::vector<std::uint32_t> item_of_row;  // per row read, in scan order
};

// One table's items at a time: another table or store, or a write, replaces them.
using LibraryItemsCache = VersionedCache<LibraryItems>;

}  // namespace tovimar
