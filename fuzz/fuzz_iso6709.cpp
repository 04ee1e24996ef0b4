// ISO 6709 location tag values.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/places/gps_text.hpp"

// Reads one text two ways: bare, then as a JSON string under a QuickTime location key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The explicit size keeps embedded zero bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)tovimar::parse_iso6709_text(text);
  (void)tovimar::parse_iso6709("com.apple.quicktime.location.ISO6709", nlohmann::json(text));
  return 0;
}
