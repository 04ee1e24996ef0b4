#pragma once
// Float-to-integer conversions that never overflow: values beyond the target's
// range give its nearest end and not-a-number gives 0.
#include <cmath>
#include <concepts>
#include <limits>

namespace tovimar {

// x truncated toward zero.
template <std::integral Int>
Int saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  // The limits as doubles: max() may round up to 2^k, which is already out of range.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// x rounded to the nearest whole number, halves away from zero.
template <std::integral Int>
Int saturating_round(double x) {
  return saturating_cast<Int>(std::round(x));
}

}  // namespace tovimar
