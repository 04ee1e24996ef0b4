/*
 * Picks one thumbnail for library paths that have two or more usable rows. compute_covers scans
 * the path column for repeated paths, then reads their thumbs and vectors in chunks, and
 * choose_cover selects the most typical frame. best_covers goes through the caller's cache, keyed
 * by the table's mark, so the rows are read when the cache asks for a build.
 */
#include "library/covers.hpp"

#include <limits>
#include <map>
#include <unordered_map>

#include "store/store.hpp"
#include "library/store_access.hpp"

namespace tovimar {

namespace {

// Bounds the path list in one filter: 450 paths are read as 200, 200 and 50.
constexpr std::size_t paths_per_read = 200;

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The paths with at least two rows, in order of first appearance.
Result<std::vector<std::string>> multi_frame_paths(const Table& library) {
  auto batches = TRY(library.read_all({"path"}));
  std::unordered_map<std::string, std::size_t> rows;
  std::vector<std::string> order;
  for (const auto& b : batches) {
    const TextColumn* paths = string_column(b, "path");
    if (!paths) continue;
    for (std::size_t r = 0; r < paths->size(); ++r) {
      if (paths->is_null(r)) continue;
      // The count equals 2 just once per path, so a path with five rows is still listed once.
      if (++rows[paths->values[r]] == 2) order.push_back(paths->values[r]);
    }
  }
  return order;
}

Result<std::vector<ItemCover>> compute_covers(const Table& library) {
  auto paths = TRY(multi_frame_paths(library));
  std::vector<ItemCover> covers;
  for (std::size_t at = 0; at < paths.size(); at += paths_per_read) {
    std::vector<std::string> chunk(paths.begin() + static_cast<std::ptrdiff_t>(at),
                                   paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), at + paths_per_read)));
    Query q;
    q.columns = {"path", "thumb", "vector"};
    q.filter = where_in("path", chunk);
    auto batches = TRY(library.query(q));
    // path -> (thumbs, vectors), in read order
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::vector<float>>>> frames;
    for (const auto& b : batches) {
      const TextColumn* path = string_column(b, "path");
      const TextColumn* thumb = string_column(b, "thumb");
      const VectorColumn* vec = vector_column(b, "vector");
      if (!path || !thumb || !vec) continue;
      for (std::size_t r = 0; r < b.num_rows(); ++r) {
        // A row counts only with both thumb and vector present. This keeps the two lists the same
        // length, so an index into the vectors also fits the thumbs.
        if (path->is_null(r) || thumb->is_null(r) || vec->is_null(r)) continue;
        auto& f = frames[path->values[r]];
        f.first.push_back(thumb->values[r]);
        f.second.emplace_back(vec->row(r), vec->row(r) + vec->dim);
      }
    }
    // Walks the chunk instead of the map, which is sorted by path, to keep the order of
    // multi_frame_paths.
    for (const auto& p : chunk) {
      auto it = frames.find(p);
      // Skipped rows can leave a path with fewer than two frames; it then gets no cover.
      if (it == frames.end() || it->second.second.size() < 2) continue;
      covers.push_back({p, it->second.first[choose_cover(it->second.second)]});
    }
  }
  return covers;
}

}  // namespace

// Returns the index of the frame whose dot product with the sum of the frames is largest. For {1,
// 0}, {0.8, 0.6} and {0, 1} the sum is {1.8, 1.6}, the scores are 1.8, 2.4 and 1.6, and the result
// is 1. No frames also give 0, so callers must check for that before indexing.
std::size_t choose_cover(const std::vector<std::vector<float>>& frames) {
  if (frames.empty()) return 0;
  std::vector<float> sum(frames.front().size(), 0.0f);
  for (const auto& f : frames)
    for (std::size_t i = 0; i < std::min(sum.size(), f.size()); ++i) sum[i] += f[i];
  std::size_t chosen = 0;
  // Dot products can be negative, so the start is the lowest float, not 0.
  float best = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const float s = dot(frames[i], sum);
    // The strict comparison keeps the earliest frame on a tie.
    if (s > best) {
      best = s;
      chosen = i;
    }
  }
  return chosen;
}

Result<std::shared_ptr<const std::vector<ItemCover>>> best_covers(const StoreConnection& conn, CoverCache& cache) {
  auto library = TRY(open_table_if_exists(conn, "library"));
  // A missing table gives an empty list and leaves the cache untouched.
  if (!library) return std::make_shared<const std::vector<ItemCover>>();
  // The version is read before the rows: a write in between leaves an entry
  // that the next call finds out of date.
  const TableMark at = TRY(table_mark(*library));
  return cache.get_or_build(at, [&] { return compute_covers(*library); });
}

nlohmann::json covers_json(const std::vector<ItemCover>& covers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : covers) out.push_back({{"path", c.path}, {"thumb", c.thumb}});
  return out;
}

}  // namespace tovimar
