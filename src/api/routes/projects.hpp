#pragma once
// Saved editor projects for programs of the user: GET /v1/projects lists them,
// POST /v1/projects saves a draft cut as a new project in the editor's format,
// POST /v1/open brings the window up and has the editor open a project.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/draft.hpp"
#include "api/services.hpp"
#include "net/router.hpp"

namespace tovimar::api {

struct SaveBody {
  std::string name;
  Draft draft;
};

struct OpenBody {
  std::optional<std::string> project_id;
};

BodyResult<SaveBody> read_save_body(JsonCursor& c);
BodyResult<OpenBody> read_open_body(JsonCursor& c);

// The editor's project data of a draft: its scenes, one clip (and bin entry)
// per distinct chosen moment in first-use order, and the editor's defaults.
nlohmann::json draft_to_project_data(const Draft& draft, const std::string& voice_id);

void add_project_routes(http::Router& router, std::shared_ptr<const ApiServices> services);

}  // namespace tovimar::api
