/*
 * Finds the city for a position by parsing a tab-separated table into records and grouping their
 * indices by one-degree cell. A lookup scans the few cells around the position, first weighing
 * population against distance, then falling back to plain distance. Distances are measured exactly
 * on the sphere; the cells only narrow down the candidates. The records view the table text, and
 * names are copied out only for the answer.
 */
#include "geo/reverse_geocoder.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "geo/city_table.hpp"

namespace tovimar {

namespace {

constexpr double earth_diameter_km = 12742.0;
constexpr double radians_per_degree = 0.017453292519943295;
constexpr double prominent_radius_km = 50.0;
constexpr double prominent_answer_km = 25.0;
constexpr double nearest_answer_km = 150.0;

// Latitude goes in the high half, longitude in the low half. The casts through uint32_t stop a
// negative longitude from spreading its sign bits over the latitude: cells (1, -1) give
// 0x00000001FFFFFFFF.
std::uint64_t cell_key(std::int64_t lat_cell, std::int64_t lon_cell) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(lat_cell))) << 32) |
         static_cast<std::uint32_t>(static_cast<std::int32_t>(lon_cell));
}

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The number must fill the whole field, so "12km" is refused rather than read as 12.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

PlaceName name_of(const CityRecord& city) {
  return PlaceName{std::string(city.name), std::string(city.region), std::string(city.country)};
}

}  // namespace

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * radians_per_degree;
  const double phi2 = lat2 * radians_per_degree;
  const double dphi = (lat2 - lat1) * radians_per_degree;
  const double dlambda = (lon2 - lon1) * radians_per_degree;
  const double s1 = std::sin(dphi / 2);
  const double s2 = std::sin(dlambda / 2);
  const double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
  // Rounding can lift the root slightly above 1 for nearly opposite points, where asin would give
  // NaN.
  return earth_diameter_km * std::asin(std::min(1.0, std::sqrt(a)));
}

std::int32_t cell_of(double degrees) {
  // NaN and values beyond 32 bits are dealt with before the cast, which is undefined for them.
  // Floor, unlike truncation, puts -0.5 in cell -1 and not in cell 0.
  if (std::isnan(degrees)) return 0;
  const double f = std::floor(degrees);
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

std::int64_t wrap_longitude_cell(std::int64_t cell) {
  std::int64_t r = (cell + 180) % 360;
  // The remainder takes the sign of the dividend: -181 gives -1, then 359, and so cell 179. Going
  // the other way, 180 gives 0 and so cell -180.
  if (r < 0) r += 360;
  return r - 180;
}

CityIndex::CityIndex(std::string_view table) {
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t nl = table.find('\n', at);
    if (nl == std::string_view::npos) nl = table.size();
    const std::string_view line = table.substr(at, nl - at);
    at = nl + 1;

    std::string_view fields[6];
    std::size_t count = 0;
    std::size_t from = 0;
    while (true) {
      const std::size_t tab = line.find('\t', from);
      const std::string_view field = line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
      // Surplus fields are counted but not stored, so a line with seven fields is rejected instead
      // of being cut to six.
      if (count < 6) fields[count] = field;
      ++count;
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (count != 6) continue;
    auto lat = parse_number(fields[3]);
    auto lon = parse_number(fields[4]);
    if (!lat || !lon) continue;
    auto population = parse_number(fields[5]);
    CityRecord city{fields[0], fields[1], fields[2], *lat, *lon, population ? std::max(*population, 1.0) : 1.0};
    if (cities_.size() >= std::numeric_limits<std::uint32_t>::max()) break;
    // The index is taken before the record is appended, so it is the position the record is about
    // to get. Both steps must stay together and in this order.
    cells_[cell_key(cell_of(*lat), cell_of(*lon))].push_back(static_cast<std::uint32_t>(cities_.size()));
    cities_.push_back(city);
  }
}

template <class Visit>
void CityIndex::visit_neighbourhood(double lat, double lon, int radius, Visit&& visit) const {
  const std::int64_t a = cell_of(lat);
  const std::int64_t b = cell_of(lon);
  for (int i = -radius; i <= radius; ++i) {
    const std::int64_t lat_cell = a + i;
    if (lat_cell < std::numeric_limits<std::int32_t>::min() || lat_cell > std::numeric_limits<std::int32_t>::max())
      continue;
    for (int j = -radius; j <= radius; ++j) {
      auto found = cells_.find(cell_key(lat_cell, wrap_longitude_cell(b + j)));
      if (found == cells_.end()) continue;
      for (std::uint32_t index : found->second) visit(cities_[index]);
    }
  }
}

std::optional<PlaceName> CityIndex::lookup(double lat, double lon) const {
  const CityRecord* prominent = nullptr;
  double prominent_score = 0;
  double prominent_km = 0;
  visit_neighbourhood(lat, lon, 1, [&](const CityRecord& city) {
    const double km = haversine_km(lat, lon, city.lat, city.lon);
    // Written as a negation so that a NaN distance is rejected too.
    if (!(km <= prominent_radius_km)) return;
    const double score = city.population / ((1 + km) * (1 + km));
    if (!prominent || !(score < prominent_score)) {
      prominent = &city;
      prominent_score = score;
      prominent_km = km;
    }
  });
  // The score winner may lie too far away to be the answer. A city of 1,000,000 at 30 km scores
  // about 1041 and beats a village of 500 at 2 km with about 56; being beyond 25 km it is dropped,
  // and the search below can return the village.
  if (prominent && prominent_km <= prominent_answer_km) return name_of(*prominent);

  const CityRecord* nearest = nullptr;
  double nearest_km = 0;
  visit_neighbourhood(lat, lon, 2, [&](const CityRecord& city) {
    const double km = haversine_km(lat, lon, city.lat, city.lon);
    if (!nearest || km < nearest_km) {
      nearest = &city;
      nearest_km = km;
    }
  });
  // For a NaN position the first city visited stays in `nearest` with a NaN distance, which fails
  // this comparison, so no place is returned.
  if (nearest && nearest_km <= nearest_answer_km) return name_of(*nearest);
  return std::nullopt;
}

const CityIndex& builtin_city_index() {
  static const CityIndex index(city_table());
  return index;
}

std::optional<PlaceName> reverse_geocode(double lat, double lon) { return builtin_city_index().lookup(lat, lon); }

}  // namespace tovimar
