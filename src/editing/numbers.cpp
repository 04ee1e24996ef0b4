#include "editing/numbers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tovimar {

std::int64_t round_i64(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);  // halves away from zero
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string fixed(double x, int decimals) { return fmt::format("{:.{}f}", x, decimals); }

std::string fps_text(double fps) { return fmt::format("{}", fps); }

}  // namespace tovimar
