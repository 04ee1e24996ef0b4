#pragma once
// The library's size when there is a usable library, for the interface's
// start-up and reloads.
#include <cstdint>
#include <optional>

#include "store/store_handle.hpp"
#include "library/library_summary.hpp"
#include "util/result.hpp"

namespace tovimar {

// Nothing when there is no usable library: no `library` table, its row count
// cannot be read or is zero, or `embed_dim` (the loaded embedder's output size,
// when one could be loaded) differs from the size of the table's `vector`
// column or the column is missing. Fails when the store cannot open the table.
// Blocking.
Result<std::optional<LibrarySummary>> library_counts(const StoreConnection& conn,
                                                     std::optional<std::uint32_t> embed_dim);

}  // namespace tovimar
