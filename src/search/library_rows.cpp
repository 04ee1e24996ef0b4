/*
 * Looks files up in the library table by path and gathers their rows into one map. The coroutine
 * opens the table, then hands all chunk queries to a single blocking task, where add_item_frames
 * folds each chunk's batches into the map.
 */
#include "search/library_rows.hpp"

#include "store/store.hpp"
#include "library/store_access.hpp"
#include "util/blocking.hpp"

namespace tovimar {

void add_item_frames(const std::vector<RecordBatch>& batches, ItemFramesMap& map) {
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* kind = string_column(batch, "kind");
    const TextColumn* thumb = string_column(batch, "thumb");
    if (!path || !kind || !thumb) continue;
    const F64Column* t = f64_column(batch, "t");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      // An existing entry is left as it is, so the first row decides the kind while frames keep
      // adding up across batches and chunks.
      auto [it, added] = map.try_emplace(path->values[r]);
      if (added) it->second.kind = kind->values[r];
      it->second.frames.emplace_back(t ? t->values[r] : 0.0, thumb->values[r]);
    }
  }
}

asio::awaitable<Result<ItemFramesMap>> library_rows_for_paths(StoreConnection conn, std::vector<std::string> paths) {
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> table, co_await std::move(opening));
  ItemFramesMap map;
  if (!table) co_return map;
  auto lookup = [&table, &paths, &map]() -> Status {
    // 450 paths make chunks of 200, 200 and 50; the last query may read 64 * 50 = 3200 rows, a
    // limit shared by its paths.
    for (std::size_t first = 0; first < paths.size(); first += library_lookup_chunk) {
      const std::size_t n = std::min(library_lookup_chunk, paths.size() - first);
      std::vector<std::string> chunk(paths.begin() + static_cast<std::ptrdiff_t>(first),
                                     paths.begin() + static_cast<std::ptrdiff_t>(first + n));
      Query q;
      q.columns = {"path", "kind", "t", "thumb"};
      q.filter = where_in("path", chunk);  // bound as parameters
      q.limit = library_rows_per_path * n;
      auto batches = TRY(table->query(q));
      add_item_frames(batches, map);
    }
    return {};
  };
  // The task works on locals of this coroutine by reference, so it must be awaited before they go.
  auto looking = run_blocking(lookup);
  CO_TRY_STATUS(co_await std::move(looking));
  co_return map;
}

}  // namespace tovimar
