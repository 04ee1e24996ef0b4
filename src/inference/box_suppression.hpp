#pragma once
// Greedy non-maximum suppression, shared by the detectors: walk the candidates
// best score first and keep each one unless a box kept before it suppresses it.
// What "suppresses" means (overlap measure, threshold, class) is the caller's.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace tovimar {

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

// Walks `order` and keeps index i unless suppresses(k, i) for an index k kept
// before it. Answers the kept indices in walk order.
std::vector<std::size_t> suppress_greedy(std::span<const std::size_t> order,
                                         const std::function<bool(std::size_t kept, std::size_t candidate)>& suppresses);

}  // namespace tovimar
