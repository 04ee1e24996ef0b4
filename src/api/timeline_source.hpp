#pragma once
// Where the local API's exports take their clips from: a draft cut's chosen picks
// or a saved project, and the aspect they are cut to.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/draft.hpp"
#include "editing/project_store.hpp"

namespace tovimar::api {

// None gives "16:9"; "16:9", "9:16" and "1:1" are kept; anything else is the 400
// `bad_request` "aspect must be 16:9, 9:16 or 1:1".
std::expected<std::string, ApiError> check_aspect(const std::optional<std::string>& aspect);

// One clip per scene with picks: the chosen pick, or the first when `chosen` is out of range.
std::vector<TimelineClip> draft_to_timeline(const std::vector<DraftScene>& scenes);

}  // namespace tovimar::api
