#pragma once
// The records of the local API that travel in bodies and answers: a draft cut
// with its scenes and picks, the export body and the cut body.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/body.hpp"
#include "search/hit.hpp"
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

json draft_to_json(const Draft& draft);

}  // namespace tovimar::api
