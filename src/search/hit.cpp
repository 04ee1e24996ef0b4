/*
 * Builds hit ids from path hashes and start times, and turns shots into JSON in two separate ways:
 * text written directly through JsonObjectWriter, and a nlohmann value filled member by member.
 * The two share no code, so a new shot field has to be added to both.
 */
#include "search/hit.hpp"

#include <cmath>

#include <fmt/format.h>

#include "library/path_hash.hpp"
#include "util/numeric.hpp"

namespace tovimar {

std::int64_t start_hundredths(double start) { return truncate_i64(start * 100); }

// A start of 12.5 s ends the id in "_1250". Starts of one file that truncate to the same hundredth
// share an id, and merge_library_hits then keeps one of them.
std::string passage_hit_id(std::string_view prefix, std::string_view path, double start) {
  return fmt::format("{}_{}_{}", prefix, path_hash(path), start_hundredths(start));
}

std::string item_hit_id(std::string_view path) { return fmt::format("pl_{}", path_hash(path)); }

std::string write_shots_json(const std::vector<Shot>& shots) {
  return json_array_text(shots, [](const Shot& s) {
    JsonObjectWriter w;
    w.text("id", s.id).text("path", s.path).text("source", s.source).text("thumb", s.thumb);
    w.f64("start", s.start).f64("end", s.end).f32("score", s.score).text("kind", s.kind);
    // The list holds pointers to the optionals, so no text is copied; a text that is present but
    // empty is still written.
    for (auto [key, value] : {std::pair{"speech", &s.speech}, {"caption", &s.caption}, {"onscreen", &s.onscreen}})
      if (*value) w.text(key, **value);
    return w.done();
  });
}

using json = nlohmann::json;

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json optional_text_to_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json shot_to_json(const Shot& shot) {
  json o = json::object();
  if (shot.caption) o["caption"] = *shot.caption;
  o["end"] = finite_or_null(shot.end);
  o["id"] = shot.id;
  o["kind"] = shot.kind;
  if (shot.onscreen) o["onscreen"] = *shot.onscreen;
  o["path"] = shot.path;
  // Widening shows the float's exact value: 0.9f comes out as 0.8999999761581421 here.
  o["score"] = finite_or_null(static_cast<double>(shot.score));
  o["source"] = shot.source;
  if (shot.speech) o["speech"] = *shot.speech;
  o["start"] = finite_or_null(shot.start);
  o["thumb"] = shot.thumb;
  return o;
}

json shots_to_json(const std::vector<Shot>& shots) {
  json a = json::array();
  for (const auto& s : shots) a.push_back(shot_to_json(s));
  return a;
}

}  // namespace tovimar
