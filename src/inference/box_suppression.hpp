#pragma once
// Non-maximum suppression for detector outputs: of boxes that overlap too much,
// only the best-scored survives. Boxes are centre and size in any one unit
// (pixels or fractions of the frame).
#include <cstddef>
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

}  // namespace tovimar
