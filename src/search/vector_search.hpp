#pragma once
// Search by sentence: the phrase is embedded with the image/text embedder, the
// nearest frame rows of the `library` table are fetched (three per wanted
// moment), and each file's frames are joined into moments, at most three per
// file, answered best first.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/shot.hpp"
#include "store/store_types.hpp"
#include "library/model.hpp"
#include "library/store_access.hpp"
#include "util/known_errors.hpp"
#include "util/result.hpp"

namespace tovimar {

// Ascending time, NaN last: a strict weak order even when times are not numbers.
inline bool time_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

inline constexpr std::uint64_t default_search_count = 40;

// One frame row of a nearest-neighbour answer.
struct FrameHit {
  std::string video_id, path, name, kind, thumb;
  double t = 0;
  std::optional<double> dur;
  float score = 0;  // 1 - squared distance
};

// The frame hits of the answer's batches, in answer order. Batches missing a
// text column give nothing; a missing `t` reads 0, a missing `_distance` scores 0.
std::vector<FrameHit> frame_hits_from_batches(const std::vector<RecordBatch>& batches);

// Moments of the frame hits (given in answer order), at most three per file,
// best first, cut to `count`.
std::vector<Shot> moments_from_frames(const std::vector<FrameHit>& hits, std::size_t count);

// "{video_id}_{centiseconds of start}" (truncated toward zero, saturating, NaN as 0).
std::string moment_id(std::string_view video_id, double start);

// Whether score `a` ranks above `b`: higher first, NaN below every number.
bool score_ranks_above(float a, float b);

boost::asio::awaitable<Result<std::vector<Shot>>> vector_search(LibraryStore& store, EmbedderSlot& embedder_slot,
                                                                std::string query,
                                                                std::optional<std::uint64_t> top_k,
                                                                std::optional<std::string> folder);

}  // namespace tovimar
