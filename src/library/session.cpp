/*
 * Reads and writes the session record under one process-wide lock, and holds the pure functions
 * that compute a changed session. File access goes through two helpers that expect the lock to be
 * held; the public functions find the path first, then lock. A change based on the current session
 * belongs in update_session_file, with merge_session or drop_folder_from_session computing the
 * result, since a separate load and save would let another writer in between.
 */
#include "library/session.hpp"

#include <algorithm>
#include <mutex>

#include "platform/base_dirs.hpp"
#include "util/json_records.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

constexpr std::string_view session_log_target = "tovimar_lib::session";

std::mutex& session_lock() {
  static std::mutex m;
  return m;
}

Result<Session> parse_session(std::string_view text) {
  json v = TRY(parse_json_text(text, /*reject_duplicates=*/true));
  RecordReader r(v, "Session", {"sources", "items"});
  TRY_STATUS(r.check());
  Session s;
  s.sources = TRY(r.with_default<std::vector<std::string>>("sources", {}));
  s.items = TRY(r.required<json>("items"));
  return s;
}

Status check_session(std::string_view text) {
  if (!parse_session(text)) return fail("not a session record");
  return {};
}

std::optional<Session> read_session_at(const fs::path& path) {
  auto text = read_state_file(path, session_log_target, check_session);
  if (!text) return std::nullopt;
  auto s = parse_session(text->text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Status write_session_at(const fs::path& path, const Session& session) {
  return replace_state_file(path, write_session_json(session), session_log_target, check_session);
}

}  // namespace

std::optional<fs::path> session_path() { return state_file_path("session.json"); }

// Joined by hand because the json type sorts object members, which would put `items` before
// `sources`.
std::string write_session_json(const Session& session) {
  std::string out = "{\"sources\":";
  out += json_text(json(session.sources));
  out += ",\"items\":";
  out += json_text(session.items);
  out += '}';
  return out;
}

std::optional<Session> load_session_file() {
  auto path = session_path();
  if (!path) return std::nullopt;
  std::lock_guard l(session_lock());
  return read_session_at(*path);
}

Status save_session_file(const std::vector<std::string>& sources, const json& items) {
  auto path = session_path();
  if (!path) return fail("无法定位数据目录");
  std::lock_guard l(session_lock());
  return write_session_at(*path, Session{sources, items});
}

Status update_session_file(const std::function<std::optional<Session>(std::optional<Session>)>& change) {
  auto path = session_path();
  if (!path) return fail("无法定位数据目录");
  std::lock_guard l(session_lock());
  // `change` runs with the lock held, so it must not call the load, save, update or remove
  // functions of the session file: the mutex is not recursive.
  auto next = change(read_session_at(*path));
  if (!next) return {};
  return write_session_at(*path, *next);
}

namespace {

char separator_of(std::string_view text) { return text.find('\\') != std::string_view::npos ? '\\' : '/'; }

json items_array(const json& items) { return items.is_array() ? items : json::array(); }

}  // namespace

std::string normalize_folder(std::string_view text) {
  // "/a/b//" gives "/a/b"; a text made only of separators finds no end and is returned as it came.
  auto end = text.find_last_not_of(separator_of(text));
  if (end == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, end + 1));
}

std::string folder_key(std::string_view text) {
  // Relative texts and texts with a backslash skip the lexical step. "/a/./b/../c/" becomes
  // "/a/c/" there and then "/a/c".
  if (!text.starts_with('/') || separator_of(text) != '/') return normalize_folder(text);
  return normalize_folder(fs::path(std::string(text)).lexically_normal().string());
}

bool path_in_folder(std::string_view path, std::string_view folder) {
  const char sep = separator_of(folder);
  auto end = folder.find_last_not_of(sep);
  // For "/" the root is empty, so "/x" still counts as inside: its separator is at index 0.
  std::string_view root = end == std::string_view::npos ? std::string_view() : folder.substr(0, end + 1);
  if (path == root) return true;
  // The character after the root must be a separator: "/a/bc" starts with "/a/b" but has 'c' at
  // index 4, so it is outside.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == sep;
}

std::string item_path(const json& item) {
  if (!item.is_object()) return {};
  auto it = item.find("path");
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Session merge_session(const Session& session, std::string_view folder, const std::vector<json>& new_items) {
  const std::string root = normalize_folder(folder);
  Session out;
  // Set before the loop so that a session left without items holds an empty array; a default json
  // value would be null.
  out.items = json::array();
  for (const auto& item : items_array(session.items))
    if (!path_in_folder(item_path(item), root)) out.items.push_back(item);
  for (const auto& item : new_items) out.items.push_back(item);
  out.sources = session.sources;
  bool known = std::any_of(out.sources.begin(), out.sources.end(),
                           [&](const std::string& s) { return normalize_folder(s) == root; });
  if (!known) out.sources.push_back(root);
  return out;
}

Session drop_folder_from_session(const Session& session, std::string_view folder) {
  // The key also matches sources written differently, so "/a/x/../b" removes the source "/a/b/".
  // Item paths are compared with it as stored, without being normalised.
  const std::string root = folder_key(folder);
  Session out;
  for (const auto& s : session.sources)
    if (folder_key(s) != root) out.sources.push_back(s);
  out.items = json::array();
  for (const auto& item : items_array(session.items))
    if (!path_in_folder(item_path(item), root)) out.items.push_back(item);
  return out;
}

void remove_session_file() {
  auto dir = data_dir();
  if (!dir) return;
  std::lock_guard l(session_lock());
  remove_state_file(*dir / "session.json");
}

}  // namespace tovimar
