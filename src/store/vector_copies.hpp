#pragma once
// A table's in-memory vector copies, each kept with the table version it
// holds (private to the store): loaded inside a read, carried across a write.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "store/sqlite.hpp"
#include "store/table_state.hpp"
#include "store/vector_matrix.hpp"

namespace tovimar::store_detail {

// The vector copy of `column` as of `version`, loading it inside the caller's
// read transaction when the cached one is of another version.
Result<std::shared_ptr<const VectorMatrix>> matrix_at(TableState& t, Conn& conn, const Field& field,
                                                      std::uint64_t version);

// After a committed write: carry each cached vector copy forward when it was
// current before the write, otherwise let the next reader load it again.
template <class Change>
void carry_vectors(TableState& t, std::uint64_t version_before, Change&& change) {
  std::lock_guard g(t.cache_mutex);
  for (auto& [column, slot] : t.vectors) {
    if (slot.matrix && slot.version == version_before) {
      slot.matrix = change(column, std::move(slot.matrix));
      slot.version = version_before + 1;
    } else {
      slot.matrix.reset();
    }
  }
}

}  // namespace tovimar::store_detail
