/*
 * Counts the rows and distinct paths of the `library` table once it has passed the checks for
 * being usable.
 */
#include "library/library_counts.hpp"

#include "store/store.hpp"
#include "library/store_access.hpp"

namespace tovimar {

Result<std::optional<LibrarySummary>> library_counts(const StoreConnection& conn,
                                                     std::optional<std::uint32_t> embed_dim) {
  auto library = TRY(open_table_if_exists(conn, "library"));
  if (!library) return std::nullopt;
  auto frames = library->count();
  if (!frames || *frames == 0) return std::nullopt;
  if (embed_dim) {
    const Schema schema = TRY(library->schema());
    // A table with vectors of 512 values gives nothing for an embedder of 768. Without embed_dim
    // this check is skipped.
    if (vector_column_dim(schema) != embed_dim) return std::nullopt;
  }
  LibrarySummary summary;
  summary.frames = *frames;
  // A failed count here shows as 0 files, but the library still counts as usable.
  summary.videos = library->count_distinct("path").value_or(0);
  return summary;
}

}  // namespace tovimar
