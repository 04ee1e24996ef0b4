/*
 * Turns a script into a draft cut and serves it over HTTP. The script is expanded into phrases,
 * the phrases are searched one after another, and each search fills one scene with shortened
 * copies of its hits. Picks are chosen in one pass after the last search, since a scene's choice
 * depends on the scenes before it. Nothing is kept between requests: the answer carries the whole
 * draft.
 */
#include "api/routes/cut.hpp"

#include <set>

#include "api/error.hpp"
#include "api/timeline_source.hpp"
#include "util/text.hpp"

namespace tovimar::api {

namespace {

bool nothing_indexed(const Error& error) { return error_code_of(error) == ErrorCode::not_indexed; }

}  // namespace

// Greedy and in order, with no going back: if scene 1 has picks a, b and scene 2 has a, c, scene 1
// takes a and scene 2 gets index 1. A scene whose picks are all taken keeps the 0 set at its
// start.
void choose_picks(std::vector<DraftScene>& scenes) {
  std::set<std::string, std::less<>> used;
  for (auto& scene : scenes) {
    scene.chosen = 0;
    for (std::size_t i = 0; i < scene.picks.size(); ++i) {
      if (!used.contains(scene.picks[i].id)) {
        scene.chosen = i;
        break;
      }
    }
    if (!scene.picks.empty()) used.insert(scene.picks[scene.chosen].id);
  }
}

boost::asio::awaitable<std::expected<json, ApiError>> make_cut(const LibrarySearchServices& search, CutBody body) {
  const std::string script(trim_unicode(body.script));
  if (script.empty()) co_return std::unexpected(api_bad_request("Script is empty."));
  auto aspect = check_aspect(body.aspect);
  if (!aspect) co_return std::unexpected(aspect.error());
  const double max_len = body.max_clip_seconds.value_or(cut_default_clip_seconds);

  auto expanding = search.expand(script);
  std::vector<std::string> phrases = co_await std::move(expanding);
  // A script that expands to nothing is searched whole, so the draft has at least one scene.
  if (phrases.empty()) phrases.push_back(script);

  Draft draft;
  draft.aspect = *aspect;
  for (const auto& phrase : phrases) {
    auto searching = search.vector_search(phrase, cut_results_per_search);
    auto found = co_await std::move(searching);
    DraftScene scene;
    scene.line = phrase;
    if (!found) {
      // Only a library with no index at all, found by the first search, ends the
      // cut; any other failure (an index the model no longer fits included)
      // leaves this scene empty.
      if (draft.scenes.empty() && nothing_indexed(found.error()))
        co_return std::unexpected(map_internal_error(found.error()));
    } else {
      for (std::size_t i = 0; i < found->size() && i < cut_picks_per_scene; ++i) {
        Shot pick = (*found)[i];
        // Cuts the tail and keeps the start: with a limit of 6, a shot from 10 to 19 becomes 10 to
        // 16. A limit of zero or below turns the cutting off.
        if (max_len > 0 && pick.end - pick.start > max_len) pick.end = pick.start + max_len;
        scene.picks.push_back(std::move(pick));
      }
    }
    draft.scenes.push_back(std::move(scene));
  }
  choose_picks(draft.scenes);
  double total = 0;
  // The same conversion supplies the clips when a draft is exported.
  for (const auto& clip : draft_to_timeline(draft.scenes)) total += clip.end - clip.start;
  json empty = json::array();
  for (const auto& scene : draft.scenes)
    if (scene.picks.empty()) empty.push_back(scene.line);

  json answer = json::object();
  answer["draft"] = draft_to_json(draft);
  answer["empty_scenes"] = std::move(empty);
  answer["total_seconds"] = total;
  co_return answer;
}

void add_cut_routes(http::Router& router, std::shared_ptr<const ApiServices> services) {
  router.add(http::bhttp::verb::post, "/v1/cut", [services](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto reading = read_json_body(req, read_cut_body);
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    if (!services->search) co_return api_error_into_response(map_internal_error("search is unavailable"));
    auto cutting = make_cut(*services->search, std::move(*body));
    co_return api_result_into_response(co_await std::move(cutting));
  });
}

}  // namespace tovimar::api
