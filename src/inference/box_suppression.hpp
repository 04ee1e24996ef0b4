#pragma once
// Non-maximum suppression for detector outputs: of boxes that overlap too much,
// only the best-scored survives. One greedy walk serves every detector:
// candidates best score first, each kept unless a box kept before it suppresses
// it, where "suppresses" is the caller's (suppress_overlaps is that walk over
// centre-and-size boxes by intersection over union).
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace tovimar {

struct ScoredBox {
  double cx = 0;
  double cy = 0;
  double w = 0;
  double h = 0;
  double score = 0;
  std::size_t label = 0;  // the detector's class index
};

// Intersection over union; 0 when the union is not positive.
double box_iou(const ScoredBox& a, const ScoredBox& b);

// The boxes ordered by score, highest first (equal scores keep their order; a
// NaN score sorts last), without every box that overlaps an already kept box by
// more than `max_iou`. With `per_label`, only boxes of the same label suppress
// each other.
std::vector<ScoredBox> suppress_overlaps(std::vector<ScoredBox> boxes, double max_iou, bool per_label = true);
// An axis-aligned box: left, top, width, height (any unit).
struct Box {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

// The area the two boxes share (0 when they do not meet; negative sizes count as 0).
float intersection_area(const Box& a, const Box& b);

// Indices of `scores` best first; equal scores keep their order, not-a-number last.
std::vector<std::size_t> order_by_score(std::span<const float> scores);
std::vector<std::size_t> order_by_score(std::span<const double> scores);

// Walks `order` and keeps index i unless suppresses(k, i) for an index k kept
// before it. Answers the kept indices in walk order.
std::vector<std::size_t> suppress_greedy(std::span<const std::size_t> order,
                                         const std::function<bool(std::size_t kept, std::size_t candidate)>& suppresses);

}  // namespace tovimar
