#pragma once
// Offline reverse geocoding: the city a position lies in or near, looked up in
// a table of cities held in memory and indexed by one-degree cells.
//
// The choice for a position:
//   1. among the cities of the 3x3 cells around it that lie at most 50 km away,
//      the one with the best population / (1 + km)^2 (a later one wins a tie);
//      answered when it lies at most 25 km away;
//   2. otherwise the nearest city of the 5x5 cells around it, when it lies at
//      most 150 km away;
//   3. otherwise none.
// Longitude cells wrap around the antimeridian; latitude cells do not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovimar {

struct PlaceName {
  std::string city;
  std::string region;
  std::string country;
  friend bool operator==(const PlaceName&, const PlaceName&) = default;
};

// One usable line of a city table; the names point into the table text.
struct CityRecord {
  std::string_view name;
  std::string_view region;
  std::string_view country;
  double lat = 0;
  double lon = 0;
  double population = 1;
};

// Great-circle distance in kilometres on a sphere 12,742 km across.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// The cell of a coordinate: floor(x) saturated to 32 bits; NaN gives 0.
std::int32_t cell_of(double degrees);
// A longitude cell brought into -180..179.
std::int64_t wrap_longitude_cell(std::int64_t cell);

// An index over a table text in the city table's format. Lines without six
// fields or with an unreadable position are left out; an unreadable or
// smaller population counts as 1. The text must outlive the index.
class CityIndex {
 public:
  explicit CityIndex(std::string_view table);

  std::optional<PlaceName> lookup(double lat, double lon) const;
  const std::vector<CityRecord>& cities() const { return cities_; }

 private:
  template <class Visit>
  void visit_neighbourhood(double lat, double lon, int radius, Visit&& visit) const;

  std::vector<CityRecord> cities_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

// The index of the built-in city table, made on first use (thread-safe) and
// kept for the life of the process.
const CityIndex& builtin_city_index();

// The place of a position in the built-in table.
std::optional<PlaceName> reverse_geocode(double lat, double lon);

}  // namespace tovimar
