#pragma once
// Conversions and orderings of floats that stay defined for every input.
#include <cmath>
#include <cstdint>

namespace tovimar {

// x truncated toward zero, saturating at the ends of the signed 64-bit range;
// not-a-number gives 0.
std::int64_t truncate_i64(double x);

// x truncated toward zero into [0, 2^32 - 1]; not-a-number and negatives give 0.
std::uint32_t truncate_u32(double x);

// "a before b" for sorting highest first: a strict weak order in which
// not-a-number comes after every number (so std::stable_sort stays defined).
inline bool higher_first(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace tovimar
