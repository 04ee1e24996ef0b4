#pragma once
// POST /v1/cut: a script becomes a draft cut of the user's own footage. The
// script is split into shot phrases, each phrase searched by picture, its best
// three moments kept as the scene's picks (each at most `max_clip_seconds`
// long), and one pick chosen per scene so that scenes avoid repeating a moment.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/draft.hpp"
#include "api/services.hpp"
#include "net/router.hpp"

namespace tovimar::api {

inline constexpr double cut_default_clip_seconds = 6.0;
inline constexpr std::uint64_t cut_results_per_search = 6;
inline constexpr std::size_t cut_picks_per_scene = 3;

// Scene by scene, the first pick whose id no earlier scene chose (0 when all
// were chosen or there are none).
void choose_picks(std::vector<DraftScene>& scenes);

// {draft, empty_scenes, total_seconds}, or the refusal.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> make_cut(const LibrarySearchServices& search,
                                                                         CutBody body);

void add_cut_routes(http::Router& router, std::shared_ptr<const ApiServices> services);

}  // namespace tovimar::api
