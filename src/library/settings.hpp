#pragma once
// The user's settings: one small record kept in "settings.json" in the data
// folder. Every reader calls load_settings, which never fails; it reads the file
// again only when the file changed (the record read last is kept beside its
// file's identity, size and times).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

class App;

std::string default_model_id();  // "siglip-b16"
std::string default_voice_id();  // "aria"

struct Settings {
  bool onboarded = false;
  std::string model_id = default_model_id();
  std::string language;
  std::string chat_mode;
  std::string chat_base_url;
  std::string chat_api_key;  // a secret: never logged
  std::string chat_model;
  std::string voice_id = default_voice_id();

  bool operator==(const Settings&) const = default;
};

// Reads a Settings record strictly: a member of the wrong type (null included)
// is an error; an absent member takes its default; unknown members are skipped.
template <>
struct JsonReader<Settings> {
  static Result<Settings> read(const json& v);
};

// The path of settings.json (the data folder is created); nothing when there is no data folder.
std::optional<fs::path> settings_path();

// The settings as stored. A missing or unreadable file gives the defaults; a
// member of the wrong type gives that member's default, the others are kept.
Settings load_settings();

// The record as the interface receives it.
json settings_json(const Settings& s);
// The file's text: the eight members in order, indented by two spaces.
std::string settings_file_text(const Settings& s);

// Writes the settings (mode 0600). When model_id changes, the session and source
// files are deleted (what was built for the old model is keyed by it and is
// built again when next asked for).
// Errors: "无法定位配置目录", or the operating system's text of a failed write.
Status save_settings(const Settings& s);

}  // namespace tovimar
