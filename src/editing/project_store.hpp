#pragma once
// The editor's projects: one pretty-printed JSON file per project in the data
// folder's "projects". The editor's state (`data`) is kept as it was given.
//
// A project id names its file reversibly: letters, digits, "-" and "_" stay,
// every other byte becomes "%XX", so "a b" and "ab" never share a file. Files are
// replaced atomically; a file that does not read as a project is moved aside
// (and logged) before a save replaces it, never overwritten unseen.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct Project {
  std::string id;
  std::string name;
  double created_at = 0;  // seconds since 1970 UTC, with fractions
  double updated_at = 0;
  json data;              // the editor's state
};

struct ProjectSummary {
  std::string id;
  std::string name;
  double created_at = 0;
  double updated_at = 0;
};

struct SaveProjectInput {
  std::optional<std::string> id;  // none or empty: a new project
  std::string name;
  json data;
};

template <>
struct JsonReader<SaveProjectInput> {
  static Result<SaveProjectInput> read(const json& v);
};

// One clip of a saved project or a draft, ready for export.
struct TimelineClip {
  std::string path;
  double start = 0;
  double end = 0;
};

inline constexpr std::string_view invalid_project_id = "无效项目 id";

// The folder "projects" in the data folder, created when missing.
Result<fs::path> projects_dir();
// The file name (without ".json") of an id: the id without every character outside
// [A-Za-z0-9_-], so "p1/x" names p1x.json; nothing when no character is left.
std::optional<std::string> project_file_stem(std::string_view id);
// "无效项目 id" for an id that names no file.
Result<fs::path> project_file_path(std::string_view id);

// A project file's content: an object or [id, name, created_at, updated_at, data].
Result<Project> read_project(std::string_view bytes);
// The file's text: keys id, name, created_at, updated_at, data; two-space indentation.
std::string project_file_text(const Project& p);
ProjectSummary summary_of(const Project& p);

json project_json(const Project& p);
json summary_json(const ProjectSummary& s);

// Nothing when the id names no file, the file cannot be read or does not read.
std::optional<Project> load_project_by_id(std::string_view id);
Result<ProjectSummary> write_project(const SaveProjectInput& input);
// Nothing happens for an id without a file.
Status delete_project_file(std::string_view id);
// Every readable project, newest `updated_at` first; empty when the folder cannot be listed.
std::vector<ProjectSummary> list_project_summaries();

// "p" and the nanoseconds since 1970 in lowercase hexadecimal ("p0" before 1970).
std::string new_project_id();

// A clip of the editor's `clips`: `path` text, `srcStart` < `srcEnd` numbers.
std::optional<TimelineClip> project_clip_from_json(const json& clip);
// The clips of a saved project's editor data, skipping what is not a clip.
std::vector<TimelineClip> project_clips(const Project& p);

}  // namespace tovimar
