#pragma once
// Exports for programs of the user: POST /v1/export/mp4 checks a saved project
// or a draft cut and renders it as a background `export` job; POST
// /v1/export/nle writes it at once as an editing-application timeline (FCPXML
// or EDL). Both take their clips, aspect and title the same way, and check the
// output path the same way, with their own extension.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/draft.hpp"
#include "api/jobs.hpp"
#include "api/services.hpp"
#include "editing/export_request.hpp"
#include "editing/project_store.hpp"
#include "net/router.hpp"
#include "util/result.hpp"

namespace tovimar {

// Renders `req` for the job `job_id`: the job's progress and the status line follow
// this render's progress; at the end the status line returns to idle, the job is
// finished (result {"path": out}, with "warning" when the subtitles could not be
// burnt in; or the render's error) and then `export-finished` is announced.
boost::asio::awaitable<void> export_task(JobEvents events, std::string job_id, ExportRequest req);

}  // namespace tovimar

namespace tovimar::api {

struct ResolvedTimeline {
  std::vector<TimelineClip> clips;
  std::string aspect;  // "16:9", "9:16" or "1:1"
  std::string title;
};

// From `project_id` (winning over `draft`) a saved project's clips, aspect and
// name; else from `draft` its chosen picks titled "Tovimar Cut"; else 400 "Pass
// project_id or draft.". Reads the project file (blocking).
std::expected<ResolvedTimeline, ApiError> resolve_timeline(const ExportBody& body);

// Every clip is an absolute path of an existing regular file; else the 400
// naming the first clip that fails. A clip that ends before it starts goes to
// the render as it is.
std::expected<void, ApiError> check_timeline_clips(const std::vector<TimelineClip>& clips);

// "<videos folder>/Tovimar/<title> <unix seconds>.<ext>" (the folder is created;
// characters of the title other than letters, digits, space, "-" and "_" become "_").
std::expected<std::string, ApiError> default_export_path(std::string_view title, std::string_view ext);

// Why `out` may not be written, or nothing: not absolute, another extension,
// its folder missing or unwritable, one of the clips' files or a file of the
// library (by any spelling or link), something other than a regular file, or
// already there without `overwrite`.
Status check_out_path(std::string_view out, std::string_view ext, const std::vector<TimelineClip>& clips,
                      bool overwrite);

// [{path, start, end}, ...] (times that are not finite as null).
nlohmann::json export_clips_json(const std::vector<TimelineClip>& clips);

void add_export_routes(http::Router& router, std::shared_ptr<const ApiServices> services);

}  // namespace tovimar::api
