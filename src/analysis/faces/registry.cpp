/*
 * Reads, checks and writes the people registry, and folds two people into one. Text becomes a
 * Registry through parse_registry, which check_registry wraps as the validity test handed to the
 * state-file functions, so reading and writing go by the same rules. A change runs
 * load_registry_for_change, an edit in memory and write_registry; none of these takes the
 * PeopleRegistry lock, so the caller must hold it throughout.
 */
#include "analysis/faces/registry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "embedder/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "util/atomic_file.hpp"
#include "util/json_records.hpp"
#include "util/json_write.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

Result<std::vector<float>> read_centroid(const json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The value keeps its place in the list; skipping it would shift the later dimensions and
    // shorten the centroid.
    if (e.is_null()) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    out.push_back(TRY(read_json<float>(e)));
  }
  return out;
}

Result<Person> read_person(const json& v) {
  RecordReader r(v, "Person", {"id", "name", "centroid", "n", "cover", "cover_q"});
  TRY_STATUS(r.check());
  Person p;
  p.id = TRY(r.required<std::string>("id"));
  p.name = TRY(r.with_default<std::string>("name", ""));
  const json* centroid = r.member("centroid");
  if (!centroid) return fail(missing_field("centroid"));
  p.centroid = TRY(read_centroid(*centroid));
  p.n = TRY(r.required<std::uint32_t>("n"));
  p.cover = TRY(r.with_default<std::string>("cover", ""));
  p.cover_q = TRY(r.with_default<float>("cover_q", 0.0f));
  return p;
}

Status check_registry(std::string_view text) {
  TRY(parse_registry(text));
  return {};
}

}  // namespace

std::optional<fs::path> people_json_path() { return state_file_path("people.json"); }

Result<Registry> parse_registry(std::string_view text) {
  const json v = TRY(parse_json_text(text, true));
  RecordReader r(v, "Registry", {"next", "people"});
  TRY_STATUS(r.check());
  Registry reg;
  reg.next = TRY(r.required<std::uint64_t>("next"));
  const json* people = r.member("people");
  if (!people) return fail(missing_field("people"));
  if (!people->is_array()) return fail(invalid_type(*people, "a sequence"));
  for (const auto& p : *people) reg.people.push_back(TRY(read_person(p)));
  return reg;
}

std::string registry_json(const Registry& registry) {
  std::string out = "{\"next\":" + std::to_string(registry.next) + ",\"people\":[";
  for (std::size_t i = 0; i < registry.people.size(); ++i) {
    const Person& p = registry.people[i];
    if (i) out += ',';
    out += '{';
    append_json_key(out, "id"), append_json_string(out, p.id), out += ',';
    append_json_key(out, "name"), append_json_string(out, p.name), out += ',';
    append_json_key(out, "centroid"), out += '[';
    for (std::size_t k = 0; k < p.centroid.size(); ++k) {
      if (k) out += ',';
      out += shortest_f32(p.centroid[k]);
    }
    out += "],";
    append_json_key(out, "n"), out += std::to_string(p.n), out += ',';
    append_json_key(out, "cover"), append_json_string(out, p.cover), out += ',';
    append_json_key(out, "cover_q"), out += shortest_f32(p.cover_q);
    out += '}';
  }
  out += "]}";
  return out;
}

Registry read_registry() {
  auto path = people_json_path();
  if (!path) return {};
  // A file that does not read is set aside (and logged) here, at its first read.
  auto file = read_state_file(*path, faces_log_target, check_registry);
  if (!file) return {};
  auto reg = parse_registry(file->text);
  return reg ? std::move(*reg) : Registry{};
}

Result<Registry> load_registry_for_change() {
  auto path = people_json_path();
  if (!path) return fail("无法定位数据目录");
  auto file = read_state_file(*path, faces_log_target, check_registry);
  if (!file) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a missing target counts as existing. A
    // status that cannot be determined is not not_found either, so only a file known to be absent
    // starts an empty registry.
    if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found)
      return fail("people.json exists but cannot be read; it is left as it is");
    return Registry{};
  }
  if (file->moved_aside) return fail("people.json could not be parsed; it was set aside");
  return parse_registry(file->text);
}

Status write_registry(const Registry& registry) {
  auto path = people_json_path();
  if (!path) return fail("无法定位数据目录");
  return replace_state_file(*path, registry_json(registry), faces_log_target, check_registry);
}

void normalize_l2(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // {3, 4} has norm 5 and becomes {0.6, 0.8}. The lower bound leaves an all-zero vector at zero
  // instead of dividing by zero.
  const float norm = std::max(static_cast<float>(std::sqrt(sum)), 1e-9f);
  for (float& x : v) x /= norm;
}

void merge_people(Registry& registry, std::string_view fold_id, std::string_view keep_id) {
  auto& people = registry.people;
  auto folded_at = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == fold_id; });
  if (folded_at == people.end()) return;
  // The folded person is taken out before the kept one is looked up, because erase moves the later
  // elements and would invalidate an iterator found earlier. The two ids must therefore differ,
  // and neither may view a string inside the registry.
  Person folded = std::move(*folded_at);
  people.erase(folded_at);
  auto kept = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == keep_id; });
  if (kept == people.end()) return;
  const float nf = static_cast<float>(folded.n);
  const float nk = static_cast<float>(kept->n);
  // With centroids of different lengths only the shared dimensions are averaged. For 3 kept and 1
  // folded faces, values 0.8 and 0.4 give (0.8 * 3 + 0.4 * 1) / 4 = 0.7.
  const std::size_t len = std::min(kept->centroid.size(), folded.centroid.size());
  if (nk + nf > 0)  // two people without faces keep the kept centroid
    for (std::size_t j = 0; j < len; ++j)
      kept->centroid[j] = (kept->centroid[j] * nk + folded.centroid[j] * nf) / (nk + nf);
  // The mean of two unit vectors is in general shorter than 1: {1, 0} and {0, 1} with equal counts
  // give {0.5, 0.5}, which becomes about {0.707, 0.707}.
  normalize_l2(kept->centroid);
  kept->n += folded.n;
  if (folded.cover_q > kept->cover_q) {
    kept->cover = std::move(folded.cover);
    kept->cover_q = folded.cover_q;
  }
}

std::optional<std::string> merge_target(const Registry& registry, std::string_view id, std::string_view name) {
  // Unnamed people all carry an empty name, so clearing a name would otherwise merge the person
  // into the first unnamed one.
  if (name.empty()) return std::nullopt;
  const std::string wanted = unicode_lower(name);
  for (const auto& p : registry.people) {
    // Lets a person change only the case of their own name, "ann" to "Ann", without matching
    // themselves.
    if (p.id == id) continue;
    if (unicode_lower(p.name) == wanted) return p.id;
  }
  return std::nullopt;
}

}  // namespace tovimar
