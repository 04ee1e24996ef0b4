#include "inference/box_suppression.hpp"

#include <algorithm>
#include <numeric>

#include "util/numeric.hpp"

namespace tovimar {

float intersection_area(const Box& a, const Box& b) {
  const float w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const float h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return std::max(w, 0.0f) * std::max(h, 0.0f);
}

std::vector<std::size_t> order_by_score(std::span<const float> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return higher_first(scores[a], scores[b]); });
  return order;
}

std::vector<std::size_t> suppress_greedy(std::span<const std::size_t> order,
                                         const std::function<bool(std::size_t, std::size_t)>& suppresses) {
  std::vector<std::size_t> kept;
  for (std::size_t candidate : order) {
    const bool dropped =
        std::any_of(kept.begin(), kept.end(), [&](std::size_t k) { return suppresses(k, candidate); });
    if (!dropped) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace tovimar
