#pragma once
// The source folders for programs of the user: GET lists sources.json, POST
// checks a folder and starts the add-folder job, DELETE removes a folder with
// its rows and its place in the interface's session.
#include <memory>
#include <string>
#include <string_view>

#include "api/body.hpp"
#include "api/services.hpp"
#include "net/router.hpp"
#include "util/result.hpp"

namespace tovimar::api {

// {"path": text} or [path].
struct PathBody {
  std::string path;
};

BodyResult<PathBody> read_path_body(JsonCursor& c);

// The canonical folder of an absolute path (links followed, "." and ".."
// resolved, no trailing separator but for "/"), or the refusal: "Pass an
// absolute folder path (got {})." / "Folder not found: {}" / "Not a folder: {}".
Result<std::string> check_folder_path(std::string_view path);

void add_source_routes(http::Router& router, std::shared_ptr<const ApiServices> services);

}  // namespace tovimar::api
