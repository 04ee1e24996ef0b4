#pragma once
// A geographic position in decimal degrees, north and east positive.
namespace tovimar {

struct GpsPosition {
  double lat = 0;
  double lon = 0;
  friend bool operator==(const GpsPosition&, const GpsPosition&) = default;
};

// Whether a position may be recorded: both coordinates finite, |lat| <= 90,
// |lon| <= 180, and not at (or within 0.0001 of) the point 0, 0, which devices
// write when they have no fix.
bool valid_position(double lat, double lon);

}  // namespace tovimar
