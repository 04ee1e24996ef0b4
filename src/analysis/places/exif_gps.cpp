/*
 * Reads latitude and longitude from the EXIF GPS directory as signed decimal degrees, south and
 * west being negative. A missing coordinate or one that fails valid_position gives no position at
 * all.
 */
#include "analysis/places/exif_gps.hpp"

namespace tovimar {

namespace {

std::optional<double> rational_degrees(const ExifField* field) {
  if (!field || !field->is(ExifType::rational)) return std::nullopt;
  auto values = field->rationals();
  if (!values || values->empty()) return std::nullopt;
  // Degrees, minutes and seconds 48, 51, 30 give 48 + 0.85 + 0.00833, about 48.8583. Minutes and
  // seconds may be absent.
  double v = (*values)[0];
  if (values->size() >= 2) v += (*values)[1] / 60.0;
  if (values->size() >= 3) v += (*values)[2] / 3600.0;
  return v;
}

bool reference_is(const ExifField* field, char upper) {
  if (!field || !field->is(ExifType::ascii)) return false;
  auto strings = field->strings();
  if (!strings || strings->empty() || (*strings)[0].empty()) return false;
  const char c = (*strings)[0][0];
  return c == upper || c == static_cast<char>(upper - 'A' + 'a');
}

}  // namespace

std::optional<GpsPosition> exif_gps_position(const ExifData& exif) {
  auto lat = rational_degrees(exif.find(ExifDirectory::gps, 2));
  if (!lat) return std::nullopt;
  // Tags 1 and 3 hold the references of the values in tags 2 and 4. A missing or unreadable
  // reference leaves the value positive.
  if (reference_is(exif.find(ExifDirectory::gps, 1), 'S')) lat = -*lat;
  auto lon = rational_degrees(exif.find(ExifDirectory::gps, 4));
  if (!lon) return std::nullopt;
  if (reference_is(exif.find(ExifDirectory::gps, 3), 'W')) lon = -*lon;
  if (!valid_position(*lat, *lon)) return std::nullopt;
  return GpsPosition{*lat, *lon};
}

}  // namespace tovimar
