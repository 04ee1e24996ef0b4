/*
 * Asks the `library` table for one path's rows, pairs each thumbnail with its time and sorts the
 * pairs in memory; the JSON form keeps that order.
 */
#include "library/item_frames.hpp"

#include <algorithm>
#include <cmath>

#include "store/store.hpp"
#include "library/store_access.hpp"

namespace tovimar {

Result<std::vector<FrameThumb>> item_frames(const StoreConnection& conn, const std::string& path) {
  std::vector<FrameThumb> frames;
  auto library = TRY(open_table_if_exists(conn, "library"));
  if (!library) return frames;
  const Schema schema = TRY(library->schema());
  Query q;
  q.columns = {"path", "thumb"};
  // Without a 64-bit float `t` column each frame gets time 0, and the stable sort then leaves the
  // frames in read order.
  const bool has_t = schema.find("t") && schema.find("t")->type == ColumnType::f64;
  if (has_t) q.columns.push_back("t");
  q.filter = where_eq("path", path);
  const auto batches = TRY(library->query(q));
  for (const auto& b : batches) {
    const TextColumn* paths = string_column(b, "path");
    const TextColumn* thumbs = string_column(b, "thumb");
    if (!paths || !thumbs) continue;
    const F64Column* times = f64_column(b, "t");
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      if (paths->is_null(r) || paths->values[r] != path) continue;
      const double t = times && !times->is_null(r) ? times->values[r] : 0.0;
      frames.push_back({t, thumbs->is_null(r) ? std::string() : thumbs->values[r]});
    }
  }
  // A plain a.t < b.t is false both ways for a NaN, which breaks the strict ordering a sort needs.
  // With this rule the times 2, NaN, 1 become 1, 2, NaN.
  std::ranges::stable_sort(frames, [](const FrameThumb& a, const FrameThumb& b) {
    return !std::isnan(a.t) && (std::isnan(b.t) || a.t < b.t);
  });
  return frames;
}

nlohmann::json frames_json(const std::vector<FrameThumb>& frames) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : frames) out.push_back({{"t", f.t}, {"thumb", f.thumb}});
  return out;
}

}  // namespace tovimar
