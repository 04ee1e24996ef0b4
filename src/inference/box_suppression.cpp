/*
 * Picks the best of overlapping detector boxes. suppress_overlaps ranks the boxes with
 * order_by_score, then lets suppress_greedy walk that ranking with box_iou as its test; other
 * callers can combine the same two steps with a test of their own. All functions are free of
 * shared state and work on indices into the caller's data.
 */
#include "inference/box_suppression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "util/numeric.hpp"

namespace tovimar {

namespace {

// Shared length of two intervals given by centre and size. Centre 5, size 4 spans 3 to 7; centre
// 8, size 4 spans 6 to 10; they share 1. Separate intervals give 0.
double overlap(double c1, double s1, double c2, double s2) {
  return std::max(0.0, std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2));
}

template <class T>
std::vector<std::size_t> order_of(std::span<const T> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return higher_first(scores[a], scores[b]); });
  return order;
}

}  // namespace

double box_iou(const ScoredBox& a, const ScoredBox& b) {
  const double inter = overlap(a.cx, a.w, b.cx, b.w) * overlap(a.cy, a.h, b.cy, b.h);
  const double uni = a.w * a.h + b.w * b.h - inter;
  // Written as a negation so that a NaN union also answers 0.
  if (!(uni > 0)) return 0;
  return inter / uni;
}

std::vector<ScoredBox> suppress_overlaps(std::vector<ScoredBox> boxes, double max_iou, bool per_label) {
  std::vector<double> scores;
  scores.reserve(boxes.size());
  for (const auto& b : boxes) scores.push_back(b.score);
  const auto order = order_by_score(std::span<const double>(scores));
  const auto kept = suppress_greedy(order, [&](std::size_t k, std::size_t i) {
    // Strictly greater: a pair exactly at max_iou keeps both boxes.
    return (!per_label || boxes[k].label == boxes[i].label) && box_iou(boxes[k], boxes[i]) > max_iou;
  });
  std::vector<ScoredBox> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(boxes[i]);
  return out;
}

float intersection_area(const Box& a, const Box& b) {
  const float w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const float h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  // Each side is clamped before multiplying; otherwise two negative gaps would give a positive
  // area.
  return std::max(w, 0.0f) * std::max(h, 0.0f);
}

std::vector<std::size_t> order_by_score(std::span<const float> scores) { return order_of(scores); }
std::vector<std::size_t> order_by_score(std::span<const double> scores) { return order_of(scores); }

std::vector<std::size_t> suppress_greedy(std::span<const std::size_t> order,
                                         const std::function<bool(std::size_t, std::size_t)>& suppresses) {
  std::vector<std::size_t> kept;
  // Only kept boxes suppress. If A suppresses B and B would suppress C, but A does not, then A and
  // C both stay.
  for (std::size_t candidate : order) {
    const bool dropped =
        std::any_of(kept.begin(), kept.end(), [&](std::size_t k) { return suppresses(k, candidate); });
    if (!dropped) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace tovimar
