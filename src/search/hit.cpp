#include "search/hit.hpp"

#include <fmt/format.h>

#include "library/path_hash.hpp"
#include "util/numeric.hpp"

namespace tovimar {

namespace {

void write_string(std::string& out, std::string_view s) { append_json_string(out, s); }
void write_key(std::string& out, std::string_view key) { append_json_key(out, key); }

}  // namespace

std::int64_t start_hundredths(double start) { return truncate_i64(start * 100); }

std::string passage_hit_id(std::string_view prefix, std::string_view path, double start) {
  return fmt::format("{}_{}_{}", prefix, path_hash(path), start_hundredths(start));
}

std::string item_hit_id(std::string_view path) { return fmt::format("pl_{}", path_hash(path)); }

std::string write_shots_json(const std::vector<Shot>& shots) {
  std::string out = "[";
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    if (i) out.push_back(',');
    out += '{';
    write_key(out, "id"), write_string(out, s.id), out += ',';
    write_key(out, "path"), write_string(out, s.path), out += ',';
    write_key(out, "source"), write_string(out, s.source), out += ',';
    write_key(out, "thumb"), write_string(out, s.thumb), out += ',';
    write_key(out, "start"), out += shortest_f64(s.start), out += ',';
    write_key(out, "end"), out += shortest_f64(s.end), out += ',';
    write_key(out, "score"), out += shortest_f32(s.score), out += ',';
    write_key(out, "kind"), write_string(out, s.kind);
    for (auto [key, value] : {std::pair{"speech", &s.speech}, {"caption", &s.caption}, {"onscreen", &s.onscreen}}) {
      if (!*value) continue;
      out += ',';
      write_key(out, key);
      write_string(out, **value);
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace tovimar
