#pragma once
// How numbers are written into ffmpeg arguments, filter texts and timeline files.
#include <cstdint>
#include <string>

namespace tovimar {

// The nearest whole number, halves away from zero, saturating at the ends of the
// signed 64-bit range; not-a-number gives 0.
std::int64_t round_i64(double x);

// x with exactly `decimals` decimals ("1.500").
std::string fixed(double x, int decimals);

// A frame rate in the shortest decimal form that reads back as the same number ("30", "29.97").
std::string fps_text(double fps);

}  // namespace tovimar
