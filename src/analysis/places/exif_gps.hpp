#pragma once
// The position in a photo's EXIF GPS fields.
#include <optional>

#include "analysis/places/position.hpp"
#include "media/exif.hpp"

namespace tovimar {

// The primary image's GPSLatitude and GPSLongitude (RATIONAL degrees, then
// minutes and seconds when present) with their "S" / "W" references.
std::optional<GpsPosition> exif_gps_position(const ExifData& exif);

}  // namespace tovimar
