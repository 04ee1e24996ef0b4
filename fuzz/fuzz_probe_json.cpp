// ffprobe's JSON answer: tags, streams and location tags.
#include <cstdint>
#include <string_view>

#include "analysis/places/probe_tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tovimar::read_gps_probe(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
