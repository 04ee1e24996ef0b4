// EXIF blocks in every container the reader knows, down to the GPS position.
#include <cstdint>
#include <vector>

#include "analysis/places/exif_gps.hpp"
#include "media/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (auto exif = tovimar::read_exif_bytes(bytes)) {
    (void)tovimar::exif_gps_position(*exif);
    for (const auto* dir : {&exif->primary, &exif->exif, &exif->gps})
      for (const auto& field : *dir) {
        (void)field.strings();
        (void)field.integers();
        (void)field.rationals();
      }
  }
  return 0;
}
