// GoPro GPMF telemetry records.
#include <cstdint>
#include <span>

#include "analysis/places/telemetry.hpp"

// Lends the input to gpmf_position as a span; the result goes unchecked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tovimar::gpmf_position(std::span(data, size));
  return 0;
}
