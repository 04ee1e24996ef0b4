/*
 * Stores projects as JSON files, one per file stem, and reads them back for loading, listing and
 * export. An id is first reduced to a stem, and load, save and delete reach the disk through the
 * path built from it. Reading takes two steps: the bytes are fetched under the state-file limits,
 * then parsed into a record, and a failure in either is logged and treated as no project. A save
 * loads the existing file first to carry over its creation time, then replaces it. Nothing is
 * cached between calls.
 */
#include "editing/project_store.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "util/atomic_file.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view project_store_log_target = "tovimar_lib::editing::projects";

bool id_char_kept(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// Whole seconds and the remainder are converted apart, because a present-day nanosecond count is
// larger than a double can hold exactly. 1,500,000,000 ns gives 1 + 0.5 = 1.5. A clock set before
// 1970 gives 0.
double now_seconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  if (ns.count() < 0) return 0;
  return static_cast<double>(ns.count() / 1'000'000'000) + static_cast<double>(ns.count() % 1'000'000'000) / 1e9;
}

// A project file's text, read as the state files are: a link, a FIFO or a device
// in its place is never followed or waited on, and its size is bounded. Such a
// file is logged and reads as no project.
std::optional<std::string> read_project_file(const fs::path& path) {
  auto text = read_file_if_exists(path, {.follow_links = false, .max_bytes = state_file_max_bytes});
  if (!text) {
    log_warn(project_store_log_target, "project file cannot be read: {}", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

Result<SaveProjectInput> JsonReader<SaveProjectInput>::read(const json& v) {
  RecordReader r(v, "SaveProjectInput", {"id", "name", "data"});
  TRY_STATUS(r.check());
  SaveProjectInput in;
  in.id = TRY(r.required<std::optional<std::string>>("id"));
  in.name = TRY(r.required<std::string>("name"));
  // A missing `data` becomes JSON null, so a project can be saved before it has editor state.
  in.data = TRY(r.with_default<json>("data", nullptr));
  return in;
}

Result<fs::path> projects_dir() {
  auto data = data_dir();
  if (!data) return fail("cannot determine the application data folder");
  fs::path dir = *data / "projects";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

std::optional<std::string> project_file_stem(std::string_view id) {
  std::string stem;
  // Works byte by byte, so the bytes of non-ASCII letters are dropped as well. No dot or slash
  // survives, which keeps the resulting file directly inside the projects folder.
  for (char c : id)
    if (id_char_kept(c)) stem += c;
  if (stem.empty()) return std::nullopt;
  return stem;
}

Result<fs::path> project_file_path(std::string_view id) {
  auto stem = project_file_stem(id);
  // Tested before projects_dir(), so an id that names no file does not create the folder.
  if (!stem) return fail(std::string(invalid_project_id));
  fs::path dir = TRY(projects_dir());
  return dir / (*stem + ".json");
}

Result<Project> read_project(std::string_view bytes) {
  // A repeated key makes the whole text an error instead of letting one of the values win.
  json v = TRY(parse_json_text(bytes, /*reject_duplicates=*/true));
  // The names stand in the order of the array form, so reordering them would change how such files
  // read.
  RecordReader r(v, "Project", {"id", "name", "created_at", "updated_at", "data"});
  TRY_STATUS(r.check());
  Project p;
  p.id = TRY(r.required<std::string>("id"));
  p.name = TRY(r.required<std::string>("name"));
  // Times may be absent and then read as 0, which places the project behind those with a later
  // `updated_at` in the list.
  p.created_at = TRY(r.with_default<double>("created_at", 0));
  p.updated_at = TRY(r.with_default<double>("updated_at", 0));
  p.data = TRY(r.with_default<json>("data", nullptr));
  return p;
}

std::string project_file_text(const Project& p) {
  // ordered_json keeps keys as inserted, where the plain type sorts them by name; the order of
  // these assignments is the key order in the file.
  nlohmann::ordered_json o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["created_at"] = p.created_at;
  o["updated_at"] = p.updated_at;
  o["data"] = nlohmann::ordered_json(p.data);
  return json_text(o, 2);
}

ProjectSummary summary_of(const Project& p) { return {p.id, p.name, p.created_at, p.updated_at}; }

json project_json(const Project& p) {
  // The braces become an object, not an array, because each inner pair starts with a string.
  return {{"id", p.id}, {"name", p.name}, {"created_at", p.created_at}, {"updated_at", p.updated_at}, {"data", p.data}};
}

json summary_json(const ProjectSummary& s) {
  return {{"id", s.id}, {"name", s.name}, {"created_at", s.created_at}, {"updated_at", s.updated_at}};
}

std::optional<Project> load_project_by_id(std::string_view id) {
  auto path = project_file_path(id);
  if (!path) return std::nullopt;
  auto text = read_project_file(*path);
  if (!text) return std::nullopt;
  auto p = read_project(*text);
  if (!p) {
    log_warn(project_store_log_target, "project file {} does not read: {}", path->string(),
             state_file_problem(*text, "not a project record"));
    return std::nullopt;
  }
  return std::move(*p);
}

// The "p" and the hexadecimal digits all pass the stem filter, so a new id names its file
// unchanged. A count of 255 ns would give "pff".
std::string new_project_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  if (ns.count() <= 0) return "p0";
  return fmt::format("p{:x}", static_cast<std::uint64_t>(ns.count()));
}

Result<ProjectSummary> write_project(const SaveProjectInput& input) {
  // One clock reading serves both times, so a new project has equal `created_at` and `updated_at`.
  double now = now_seconds();
  Project p;
  p.name = input.name;
  p.updated_at = now;
  p.created_at = now;
  p.data = input.data;
  if (input.id && !input.id->empty()) {
    p.id = *input.id;
    // Only the creation time is taken from the stored project; name and data come from the input.
    // With no readable file under this id, `created_at` stays at the current time.
    if (auto old = load_project_by_id(p.id)) p.created_at = old->created_at;
  } else {
    p.id = new_project_id();
  }
  fs::path path = TRY(project_file_path(p.id));
  // Judges a text with the same reader that loading uses, so saving and loading agree on what
  // counts as a project.
  auto check = [](std::string_view text) -> Status {
    TRY(read_project(text));
    return {};
  };
  TRY_STATUS(replace_state_file(path, project_file_text(p), project_store_log_target, check));
  return summary_of(p);
}

Status delete_project_file(std::string_view id) {
  fs::path path = TRY(project_file_path(id));
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone is still found and
  // the link is what gets removed.
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return {};
  // remove() returns false without an error when the file vanished since the look above; that
  // counts as deleted.
  if (!fs::remove(path, ec) && ec) return fail(ec.message());
  return {};
}

std::vector<ProjectSummary> list_project_summaries() {
  std::vector<ProjectSummary> out;
  auto dir = projects_dir();
  if (!dir) return out;
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing, and the projects gathered
  // so far are still returned.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = read_project_file(path);
    if (!text) continue;
    auto p = read_project(*text);
    if (!p) {
      log_warn(project_store_log_target, "project file {} does not read and is not listed: {}", path.string(),
               state_file_problem(*text, "not a project record"));
      continue;
    }
    out.push_back(summary_of(*p));
  }
  // Times 10, 30, 20 come out as 30, 20, 10. Equal times keep the order in which the folder
  // yielded them.
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::optional<TimelineClip> project_clip_from_json(const json& clip) {
  if (!clip.is_object()) return std::nullopt;
  auto path = clip.find("path");
  auto start = clip.find("srcStart");
  auto end = clip.find("srcEnd");
  if (path == clip.end() || start == clip.end() || end == clip.end()) return std::nullopt;
  if (!path->is_string() || !start->is_number() || !end->is_number()) return std::nullopt;
  double s = start->get<double>(), e = end->get<double>();
  // Written as a negation so that a NaN bound is refused along with empty and reversed ranges: 2
  // to 2 and 5 to 3 both give nothing.
  if (!(e > s)) return std::nullopt;
  return TimelineClip{path->get<std::string>(), s, e};
}

std::vector<TimelineClip> project_clips(const Project& p) {
  std::vector<TimelineClip> out;
  if (!p.data.is_object()) return out;
  auto clips = p.data.find("clips");
  if (clips == p.data.end() || !clips->is_array()) return out;
  // Entries that are not clips leave no gap, so positions here can differ from those in the
  // editor's array: valid, invalid, valid gives two clips.
  for (const auto& c : *clips)
    if (auto clip = project_clip_from_json(c)) out.push_back(std::move(*clip));
  return out;
}

}  // namespace tovimar
