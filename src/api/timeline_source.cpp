/*
 * Settles the aspect of an export and flattens a draft's scenes, in their order, into timeline
 * clips.
 */
#include "api/timeline_source.hpp"

#include "api/error.hpp"

namespace tovimar::api {

std::expected<std::string, ApiError> check_aspect(const std::optional<std::string>& aspect) {
  if (!aspect) return "16:9";
  if (*aspect == "16:9" || *aspect == "9:16" || *aspect == "1:1") return *aspect;
  return std::unexpected(api_bad_request("aspect must be 16:9, 9:16 or 1:1"));
}

std::vector<TimelineClip> draft_to_timeline(const std::vector<DraftScene>& scenes) {
  std::vector<TimelineClip> out;
  for (const auto& scene : scenes) {
    // Must come before the choice below, because front() on an empty list is undefined. With three
    // picks, `chosen` 3 falls back to the first.
    if (scene.picks.empty()) continue;
    const Shot& pick = scene.chosen < scene.picks.size() ? scene.picks[scene.chosen] : scene.picks.front();
    out.push_back({pick.path, pick.start, pick.end});
  }
  return out;
}

}  // namespace tovimar::api
