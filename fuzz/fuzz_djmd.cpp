// DJI protobuf frame metadata.
#include <cstdint>
#include <span>

#include "analysis/places/telemetry.hpp"

// Runs djmd_position over the raw input, uncopied and possibly empty, discarding its result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tovimar::djmd_position(std::span(data, size), 0);
  return 0;
}
