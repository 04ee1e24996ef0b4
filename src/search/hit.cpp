#include "search/hit.hpp"

#include <fmt/format.h>

#include "library/path_hash.hpp"
#include "util/numeric.hpp"

namespace tovimar {

std::int64_t start_hundredths(double start) { return truncate_i64(start * 100); }

std::string passage_hit_id(std::string_view prefix, std::string_view path, double start) {
  return fmt::format("{}_{}_{}", prefix, path_hash(path), start_hundredths(start));
}

std::string item_hit_id(std::string_view path) { return fmt::format("pl_{}", path_hash(path)); }

std::string write_shots_json(const std::vector<Shot>& shots) {
  return json_array_text(shots, [](const Shot& s) {
    JsonObjectWriter w;
    w.text("id", s.id).text("path", s.path).text("source", s.source).text("thumb", s.thumb);
    w.f64("start", s.start).f64("end", s.end).f32("score", s.score).text("kind", s.kind);
    for (auto [key, value] : {std::pair{"speech", &s.speech}, {"caption", &s.caption}, {"onscreen", &s.onscreen}})
      if (*value) w.text(key, **value);
    return w.done();
  });
}

}  // namespace tovimar
