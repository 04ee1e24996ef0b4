/*
 * Lists, saves and opens projects for API clients. Saving turns a draft into the project record
 * through draft_to_project_data and writes it; opening checks that the project can be loaded
 * before the application is told to show it. Reading and writing of projects run through
 * run_blocking, with the request body kept in the waiting coroutine's frame.
 */
#include "api/routes/projects.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "api/error.hpp"
#include "editing/project_store.hpp"
#include "library/settings.hpp"
#include "util/blocking.hpp"

namespace tovimar::api {

namespace {

using http::bhttp::verb;
using Answer = asio::awaitable<http::Response>;

// An index past the end falls back to the first pick, and a scene without picks gives null. The
// pointer leads into the scene, so it is valid only while the draft stays unchanged.
const Shot* chosen_pick(const DraftScene& scene) {
  if (scene.picks.empty()) return nullptr;
  return &scene.picks[scene.chosen < scene.picks.size() ? scene.chosen : 0];
}

Answer list_projects(http::Request&) {
  auto list = [] { return list_project_summaries(); };
  auto summaries = co_await run_blocking(std::move(list));
  json projects = json::array();
  for (const auto& s : summaries) projects.push_back(summary_json(s));
  json answer = json::object();
  answer["projects"] = std::move(projects);
  co_return json_response(answer);
}

Answer save_project(http::Request& req) {
  auto reading = read_json_body(req, read_save_body);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  if (body->draft.scenes.empty()) co_return api_error_into_response(api_bad_request("Draft has no scenes."));
  // The settings are loaded inside this step as well, so that read is also kept off the
  // coroutine's own thread of control.
  auto save = [&body] {
    SaveProjectInput input{std::nullopt, body->name, draft_to_project_data(body->draft, load_settings().voice_id)};
    return write_project(input);
  };
  auto saved = co_await run_blocking(std::move(save));
  if (!saved) co_return api_error_into_response(map_internal_error(saved.error()));
  json answer = json::object();
  answer["project"] = summary_json(*saved);
  co_return json_response(answer);
}

Answer open_project(const ApiServices& services, http::Request& req) {
  auto reading = read_json_body(req, read_open_body);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  if (body->project_id) {
    // The loaded project serves only to prove that the id exists, so an unknown id gets a 404 and
    // leaves the window alone.
    auto load = [&body] { return load_project_by_id(*body->project_id); };
    auto project = co_await run_blocking(std::move(load));
    if (!project)
      co_return api_error_into_response(
          ApiError{fmt::format("No project with id {}", *body->project_id), std::nullopt, "not_found", 404});
    services.open_project(*body->project_id);
  } else {
    services.focus_main_window();
  }
  json answer = json::object();
  answer["opened"] = true;
  co_return json_response(answer);
}

}  // namespace

// The field lambdas fill `b` by reference, and `b` is returned only if the whole record was read,
// so a half-filled body never gets out.
BodyResult<SaveBody> read_save_body(JsonCursor& c) {
  SaveBody b;
  auto st = read_record(c, "SaveBody",
                        {
                            {"name", true, [&](JsonCursor& c) { return assign(b.name, read_string(c)); }},
                            {"draft", true, [&](JsonCursor& c) { return assign(b.draft, read_draft(c)); }},
                        });
  if (!st) return std::unexpected(st.error());
  return b;
}

BodyResult<OpenBody> read_open_body(JsonCursor& c) {
  OpenBody b;
  auto st = read_record(c, "OpenBody",
                        {
                            {"project_id", false,
                             [&](JsonCursor& c) { return assign(b.project_id, read_optional(c, read_string)); }},
                        });
  if (!st) return std::unexpected(st.error());
  return b;
}

// Keeps each scene but places a chosen shot only once: scenes choosing a, b, a give three scenes
// and two clips, api1 and api2. `kept` points into `draft`, which must outlive the loops.
json draft_to_project_data(const Draft& draft, const std::string& voice_id) {
  json scenes = json::array();
  std::vector<const Shot*> kept;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < draft.scenes.size(); ++i) {
    const DraftScene& scene = draft.scenes[i];
    json s = json::object();
    // The same fallback as in chosen_pick, so the saved index and the placed clip agree.
    s["chosen"] = scene.chosen < scene.picks.size() ? scene.chosen : 0;
    s["id"] = fmt::format("scapi{}", i);
    s["line"] = scene.line;
    s["narrationText"] = scene.line;
    s["picks"] = shots_to_json(scene.picks);
    scenes.push_back(std::move(s));
    // The null test comes first, so a scene without picks adds nothing; insert reports false for
    // an id already placed.
    if (const Shot* pick = chosen_pick(scene); pick && seen.insert(pick->id).second) kept.push_back(pick);
  }
  json clips = json::array();
  json bin = json::array();
  for (std::size_t n = 0; n < kept.size(); ++n) {
    const Shot& pick = *kept[n];
    json clip = json::object();
    // Links the clip to its shot in the bin. Both lists are filled in this loop, so they have the
    // same length and order.
    clip["binId"] = pick.id;
    clip["id"] = fmt::format("api{}", n + 1);
    clip["kind"] = pick.kind;
    clip["label"] = pick.source;
    clip["path"] = pick.path;
    clip["srcEnd"] = finite_or_null(pick.end);
    clip["srcStart"] = finite_or_null(pick.start);
    clip["thumb"] = pick.thumb;
    clips.push_back(std::move(clip));
    bin.push_back(shot_to_json(pick));
  }
  // The draft supplies only aspect, bin, clips and scenes; apart from the voice, the rest are
  // fixed starting values, with no audio or subtitles yet.
  json data = json::object();
  data["aspect"] = draft.aspect;
  data["audio"] = json::array();
  data["bin"] = std::move(bin);
  data["clips"] = std::move(clips);
  data["keepSourceAudio"] = true;
  data["resolution"] = 1080;
  data["scenes"] = std::move(scenes);
  data["subStyle"] = json{{"color", "#FFFFFF"}, {"position", "bottom"}, {"size", 64}};
  data["subtitles"] = json::array();
  data["voiceId"] = voice_id;
  return data;
}

void add_project_routes(http::Router& router, std::shared_ptr<const ApiServices> services) {
  router.add(verb::get, "/v1/projects", list_projects);
  router.add(verb::post, "/v1/projects", save_project);
  // open_project borrows the services by reference; the pointer captured by the registered handler
  // keeps them alive.
  router.add(verb::post, "/v1/open",
             [services](http::Request& req) -> Answer { return open_project(*services, req); });
}

}  // namespace tovimar::api
