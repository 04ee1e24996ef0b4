#include "inference/box_suppression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovimar {

namespace {

double overlap(double c1, double s1, double c2, double s2) {
  return std::max(0.0, std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2));
}

// A score usable as a sort key: NaN below every number.
double sort_key(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }

}  // namespace

double box_iou(const ScoredBox& a, const ScoredBox& b) {
  const double inter = overlap(a.cx, a.w, b.cx, b.w) * overlap(a.cy, a.h, b.cy, b.h);
  const double uni = a.w * a.h + b.w * b.h - inter;
  if (!(uni > 0)) return 0;
  return inter / uni;
}

std::vector<ScoredBox> suppress_overlaps(std::vector<ScoredBox> boxes, double max_iou, bool per_label) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const ScoredBox& a, const ScoredBox& b) { return sort_key(a.score) > sort_key(b.score); });
  std::vector<ScoredBox> kept;
  for (const auto& box : boxes) {
    bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const ScoredBox& k) {
      return (!per_label || k.label == box.label) && box_iou(k, box) > max_iou;
    });
    if (!suppressed) kept.push_back(box);
  }
  return kept;
}

}  // namespace tovimar
