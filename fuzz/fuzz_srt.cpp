// Subtitle files and streams holding positions as text.
#include <cstdint>
#include <string_view>

#include "analysis/places/gps_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tovimar::gps_from_subtitle_bytes(bytes);
  (void)tovimar::number_after_key(bytes, "latitude");
  return 0;
}
