/*
 * Converts doubles to integers, testing the range before each cast because casting an out-of-range
 * double is undefined.
 */
#include "util/numeric.hpp"

#include <limits>

namespace tovimar {

std::int64_t truncate_i64(double x) {
  if (std::isnan(x)) return 0;
  // This is 2^63; the largest int64 itself has no exact double.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::uint32_t truncate_u32(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

}  // namespace tovimar
