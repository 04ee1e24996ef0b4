/*
 * Gives filters and timeline files one shared way to round and print numbers, with a decimal point
 * in any locale.
 */
#include "editing/numbers.hpp"

#include "util/saturate.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tovimar {

std::int64_t round_i64(double x) { return saturating_round<std::int64_t>(x); }

std::string fixed(double x, int decimals) { return fmt::format("{:.{}f}", x, decimals); }

std::string fps_text(double fps) { return fmt::format("{}", fps); }

}  // namespace tovimar
