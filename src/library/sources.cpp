/*
 * Stores two JSON arrays of path strings in the data folder: the source folders as an ordered list
 * and the excluded paths as a sorted set. Both share one checked reader and are replaced as a
 * whole, with the same check passed along on writing. Edits load the current list, change it in
 * memory and write it back; edits of the excluded set do this under one shared mutex.
 * SourceRootsCache turns the stored folders into resolved paths and reloads them when the file's
 * stat values change.
 */
#include "library/sources.hpp"

#include "library/source_roots.hpp"

#include <sys/stat.h>

#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "platform/folder_walk.hpp"
#include "util/json_records.hpp"
#include "util/paths.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

constexpr std::string_view sources_log_target = "tovimar_lib::index::sources";

Result<std::vector<std::string>> parse_path_list(std::string_view text) {
  json v = TRY(parse_json_text(text));
  return read_json<std::vector<std::string>>(v);
}

Status check_path_list(std::string_view text) {
  if (!parse_path_list(text)) return fail("not a list of paths");
  return {};
}

// Every failure becomes an empty list, so callers cannot tell a missing or malformed file from a
// stored "[]".
std::vector<std::string> read_path_list(const fs::path& path) {
  auto text = read_state_file(path, sources_log_target, check_path_list);
  if (!text) return {};
  auto list = parse_path_list(text->text);
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

Result<fs::path> sources_path() {
  auto dir = data_dir();
  if (!dir) return fail("无法定位数据目录");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(ec.message());
  return *dir / "sources.json";
}

std::vector<std::string> load_sources() {
  auto path = sources_path();
  if (!path) return {};
  return read_path_list(*path);
}

Status write_sources(const std::vector<std::string>& folders) {
  auto path_or = sources_path();
  if (!path_or) {
    log_error(sources_log_target, "cannot write sources.json: {}", path_or.error());
    return fail(path_or.error());
  }
  const fs::path& path = *path_or;
  return replace_state_file(path, json_text(json(folders), 2), sources_log_target, check_path_list);
}

std::vector<fs::path> SourceRootsCache::roots() {
  auto path = sources_path();
  if (!path) return {};
  Stamp now;
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5'000'000'020.
    now = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::uint64_t>(st.st_size),
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  std::lock_guard l(mutex_);
  if (stamp_ && *stamp_ == now) return roots_;
  roots_.clear();
  for (const auto& s : load_sources()) {
    std::error_code ec;
    // Resolves links in the part that exists and accepts a missing tail, so a deleted folder can
    // still yield a root. An entry that fails is left out.
    fs::path root = fs::weakly_canonical(s, ec);
    if (!ec) roots_.push_back(std::move(root));
  }
  // The stamp was taken before the list was read: if the file changes in between, the older stamp
  // will not match next time and the list is loaded again.
  stamp_ = now;
  return roots_;
}

Status add_source_folder(const std::string& folder) {
  auto folders = load_sources();
  // Compared as text, so "/a" and "/a/" count as two folders.
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return {};
  folders.push_back(folder);
  return write_sources(folders);
}

Status remove_source_folder(const std::string& folder) {
  auto folders = load_sources();
  std::erase(folders, folder);
  return write_sources(folders);
}

void remove_sources_file() {
  // Built from data_dir() because sources_path() would create the folders first.
  if (auto dir = data_dir()) remove_state_file(*dir / "sources.json");
}

std::optional<fs::path> excluded_path() { return state_file_path("excluded.json"); }

std::set<std::string> load_excluded() {
  auto path = excluded_path();
  if (!path) return {};
  auto list = read_path_list(*path);
  return {list.begin(), list.end()};
}

std::string excluded_json_text(const std::set<std::string>& paths) {
  return json_text(json(std::vector<std::string>(paths.begin(), paths.end())));
}

// Not recursive: a caller that holds it must not call add_excluded or drop_excluded_under, which
// lock it themselves.
std::mutex& excluded_lock() {
  static std::mutex m;
  return m;
}

namespace {

// Writes the changed set; the caller holds excluded_lock.
Status write_excluded(const std::set<std::string>& paths) {
  auto path = excluded_path();
  if (!path) {
    log_error(sources_log_target, "cannot write excluded.json: no data folder");
    return fail("无法定位数据目录");
  }
  return replace_state_file(*path, excluded_json_text(paths), sources_log_target, check_path_list);
}

}  // namespace

Status add_excluded(const std::vector<std::string>& paths) {
  std::lock_guard l(excluded_lock());
  auto set = load_excluded();
  auto before = set.size();
  set.insert(paths.begin(), paths.end());
  // Inserting can only grow the set, so an equal size means nothing new: {a, b} plus [b] stays at
  // 2 and is not written.
  if (set.size() == before) return {};
  return write_excluded(set);
}

Status drop_excluded_under(const std::string& folder) {
  std::lock_guard l(excluded_lock());
  auto set = load_excluded();
  auto before = set.size();
  std::erase_if(set, [&](const std::string& p) { return path_is_under(p, folder); });
  if (set.size() == before) return {};
  return write_excluded(set);
}

double file_mtime_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return mtime_secs(st);
}

}  // namespace tovimar
