#include "library/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "library/session.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

constexpr std::string_view settings_log_target = "tovimar_lib::settings";

// Reads the record member by member: an absent member takes its default,
// unknown members are skipped. Strict reading fails on the first member of the
// wrong type (null included) with the reader's text; lenient reading keeps that
// member's default and reports which member it was in `dropped`.
Result<Settings> read_settings_record(const json& v, bool lenient, std::string* dropped = nullptr) {
  RecordReader r(v, "Settings",
                 {"onboarded", "model_id", "language", "chat_mode", "chat_base_url", "chat_api_key", "chat_model",
                  "voice_id"});
  TRY_STATUS(r.check());
  Settings s;
  std::string error;
  auto take = [&]<class T>(std::string_view name, T& field) {
    if (!error.empty() && !lenient) return;
    auto got = r.with_default<T>(name, field);
    if (got) {
      field = std::move(*got);
    } else if (!lenient) {
      error = std::move(got.error());
    } else if (error.empty()) {
      // Names the member, never its value (the file holds a key).
      error = fmt::format("member `{}` has the wrong type", name);
    }
  };
  take("onboarded", s.onboarded);
  take("model_id", s.model_id);
  take("language", s.language);
  take("chat_mode", s.chat_mode);
  take("chat_base_url", s.chat_base_url);
  take("chat_api_key", s.chat_api_key);
  take("chat_model", s.chat_model);
  take("voice_id", s.voice_id);
  if (!error.empty()) {
    if (!lenient) return fail(std::move(error));
    if (dropped) *dropped = std::move(error);
  }
  return s;
}

struct FileReading {
  Settings settings;
  std::optional<std::string> problem;  // why the file could not be used whole
  bool kept_members = false;           // a settings object whose other members were kept
};

FileReading read_settings_text(std::string_view text) {
  auto v = parse_json_text(text, /*reject_duplicates=*/true);
  if (!v) return {Settings{}, "not a valid settings object"};
  std::string dropped;
  auto s = read_settings_record(*v, /*lenient=*/true, &dropped);
  if (!s) return {Settings{}, "not a settings object"};
  if (!dropped.empty()) return {*s, dropped, true};
  return {*s, std::nullopt};
}

Status check_settings(std::string_view text) {
  if (auto problem = read_settings_text(text).problem) return fail(*problem);
  return {};
}

}  // namespace

std::string default_model_id() { return "siglip-b16"; }
std::string default_voice_id() { return "aria"; }

Result<Settings> JsonReader<Settings>::read(const json& v) { return read_settings_record(v, /*lenient=*/false); }

std::optional<fs::path> settings_path() { return state_file_path("settings.json"); }

namespace {

// No settings file is anywhere near this large; a larger one is set aside unread.
constexpr std::uint64_t settings_max_bytes = 1 << 20;

// What stands at the settings path; the file is read again only when this changes.
struct SettingsStamp {
  std::string path;
  bool exists = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const SettingsStamp&) const = default;
};

SettingsStamp settings_stamp(const fs::path& path) {
  SettingsStamp s{path.string()};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev, s.ino = st.st_ino, s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

// File times are coarse (a few milliseconds): two writes of the same size inside
// one tick leave the same stamp. A file changed within the last seconds is
// therefore always read again.
bool changed_lately(const SettingsStamp& s) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return now_ns - std::max(s.mtime_ns, s.ctime_ns) < 2'000'000'000;
}

std::mutex g_cache_mutex;
std::optional<std::pair<SettingsStamp, Settings>> g_cached;

}  // namespace

Settings load_settings() {
  auto path = settings_path();
  if (!path) return Settings{};
  // Status calls read the settings many times a second: the file is read once
  // and again when it changes.
  std::lock_guard l(g_cache_mutex);
  SettingsStamp before = settings_stamp(*path);
  if (g_cached && g_cached->first == before && !changed_lately(before)) return g_cached->second;
  Settings settings;
  if (auto text = read_state_file(*path, settings_log_target, check_settings, settings_max_bytes)) {
    auto reading = read_settings_text(text->text);
    // The file was moved aside for one unusable member: the others are kept.
    if (text->moved_aside && reading.kept_members)
      (void)replace_state_file(*path, settings_file_text(reading.settings), settings_log_target, check_settings, {.secret = true});
    settings = std::move(reading.settings);
  }
  // Kept only while the file is the one read (a file changed meanwhile is read again).
  SettingsStamp after = settings_stamp(*path);
  if (after == before) g_cached.emplace(after, settings);
  else g_cached.reset();
  return settings;
}

json settings_json(const Settings& s) {
  return json{{"onboarded", s.onboarded},         {"model_id", s.model_id},
              {"language", s.language},           {"chat_mode", s.chat_mode},
              {"chat_base_url", s.chat_base_url}, {"chat_api_key", s.chat_api_key},
              {"chat_model", s.chat_model},       {"voice_id", s.voice_id}};
}

std::string settings_file_text(const Settings& s) {
  nlohmann::ordered_json o;
  o["onboarded"] = s.onboarded;
  o["model_id"] = s.model_id;
  o["language"] = s.language;
  o["chat_mode"] = s.chat_mode;
  o["chat_base_url"] = s.chat_base_url;
  o["chat_api_key"] = s.chat_api_key;
  o["chat_model"] = s.chat_model;
  o["voice_id"] = s.voice_id;
  return json_text(o, 2);
}

Status save_settings(const Settings& s) {
  Settings previous = load_settings();
  auto path = settings_path();
  if (!path) return fail("无法定位配置目录");
  TRY_STATUS(replace_state_file(*path, settings_file_text(s), settings_log_target, check_settings, {.secret = true}));
  if (s.model_id == previous.model_id) return {};
  // The library was built with the old model: the interface starts afresh.
  remove_session_file();
  remove_sources_file();
  return {};
}

}  // namespace tovimar
