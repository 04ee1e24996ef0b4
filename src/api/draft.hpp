#pragma once
// The records of the local API that travel in bodies and answers: a draft cut
// with its scenes and picks, the export body and the cut body, and the JSON
// form of a found moment.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/body.hpp"
#include "search/shot.hpp"

namespace tovimar::api {

// One scene of a draft: its text, candidate clips in rank order, and the one it uses.
struct DraftScene {
  std::string line;
  std::vector<Shot> picks;
  std::uint64_t chosen = 0;  // an index outside `picks` is read as 0 where the draft is used
};

struct Draft {
  std::vector<DraftScene> scenes;
  std::string aspect = "16:9";
};

struct ExportBody {
  std::optional<std::string> project_id;
  std::optional<Draft> draft;
  std::optional<std::string> aspect;
  std::optional<std::string> out_path;
  std::optional<std::string> format;
  bool overwrite = false;
};

struct CutBody {
  std::string script;
  std::optional<std::string> aspect;
  std::optional<double> max_clip_seconds;
};

BodyResult<Shot> read_shot(JsonCursor& c);
BodyResult<DraftScene> read_draft_scene(JsonCursor& c);
BodyResult<Draft> read_draft(JsonCursor& c);
BodyResult<ExportBody> read_export_body(JsonCursor& c);
BodyResult<CutBody> read_cut_body(JsonCursor& c);

// Shot object: members in name order; caption, onscreen and speech only when present.
json shot_to_json(const Shot& shot);
json shots_to_json(const std::vector<Shot>& shots);
json draft_to_json(const Draft& draft);

// The number, or null when it is not finite.
json finite_or_null(double v);

// A JSON string of the text, or null.
json optional_text_to_json(const std::optional<std::string>& text);
// Sets (or replaces) a member to optional_text_to_json of the text.
void json_object_set_optional_text(json& object, std::string_view name, const std::optional<std::string>& text);

}  // namespace tovimar::api
