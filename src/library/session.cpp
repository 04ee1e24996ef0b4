#include "library/session.hpp"

#include <mutex>

#include "platform/base_dirs.hpp"
#include "util/json_records.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

constexpr std::string_view kTarget = "tovimar_lib::session";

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
  auto text = read_state_file(path, kTarget, check_session);
  if (!text) return std::nullopt;
  auto s = parse_session(text->text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Status write_session_at(const fs::path& path, const Session& session) {
  return replace_state_file(path, write_session_json(session), kTarget, check_session);
}

}  // namespace

std::optional<fs::path> session_path() { return state_file_path("session.json"); }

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
  auto next = change(read_session_at(*path));
  if (!next) return {};
  return write_session_at(*path, *next);
}

void remove_session_file() {
  auto dir = data_dir();
  if (!dir) return;
  std::lock_guard l(session_lock());
  remove_state_file(*dir / "session.json");
}

}  // namespace tovimar
