// The offline reverse geocoder: its choice rules on small tables, and known
// cities of the built-in table.
#include "geo/reverse_geocoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "geo/city_table.hpp"

namespace tovimar {
namespace {

// A point `km` east of (lat, lon) along its parallel (close enough for the tests' margins).
double east(double lat, double km) { return km / (111.195 * std::cos(lat * 0.017453292519943295)); }

std::string city_at(const CityIndex& index, double lat, double lon) {
  auto place = index.lookup(lat, lon);
  return place ? place->city : "-";
}

TEST(ReverseGeocoder, ProminentCityThenNearest) {
  // On the equator one degree of longitude is 111.195 km.
  const std::string table =
      "Metropolis\tState\tLand\t0.0000\t0.0000\t1000000\n"
      "Village\t\tLand\t0.0000\t0.0809\t500\n"
      "Farvillage\t\tLand\t0.0000\t0.2518\t500\n";
  CityIndex index(table);
  ASSERT_EQ(index.cities().size(), 3u);
  // 10 km from the city, 1 km from the village: 1e6/121 beats 500/4.
  EXPECT_EQ(city_at(index, 0, 0.0899), "Metropolis");
  // 30 km from the city, 2 km from the village: the city wins step 1 but lies beyond 25 km.
  EXPECT_EQ(city_at(index, 0, 0.2698), "Farvillage");
  EXPECT_EQ(city_at(index, 0, east(0, 24)), "Metropolis");
  EXPECT_EQ(city_at(index, 0, east(0, 140)), "Farvillage");  // nearest within 150 km
  EXPECT_EQ(city_at(index, 0, east(0, 185)), "-");           // 157 km from Farvillage
  auto named = index.lookup(0, 0.01);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (PlaceName{"Metropolis", "State", "Land"}));
}

TEST(ReverseGeocoder, TableLinesAndCells) {
  const std::string table =
      "A\t\tX\tnot-a-number\t10.0\t100\n"    // unusable latitude: left out
      "B\t\tX\t10.0\t10.0\tmany\n"           // unreadable population: 1
      "C\t\tX\t10.0\t10.0\n"                 // five fields
      "D\t\tX\t10.0\t10.0\t0\t7\n"           // seven fields
      "E\t\tX\t-10.5\t179.9\t0\n"            // population 0 counts as 1
      "F\t\tX\t-10.5\t-179.9\t0";            // no final line feed
  CityIndex index(table);
  ASSERT_EQ(index.cities().size(), 3u);
  EXPECT_EQ(index.cities()[0].name, "B");
  EXPECT_EQ(index.cities()[0].population, 1);
  EXPECT_EQ(index.cities()[1].population, 1);
  // Across the antimeridian both ways; the nearer city wins on equal populations.
  EXPECT_EQ(city_at(index, -10.5, 179.95), "E");
  EXPECT_EQ(city_at(index, -10.5, -179.99), "F");
  EXPECT_EQ(cell_of(-0.5), -1);
  EXPECT_EQ(cell_of(NAN), 0);
  EXPECT_EQ(cell_of(1e300), 2147483647);
  EXPECT_EQ(wrap_longitude_cell(180), -180);
  EXPECT_EQ(wrap_longitude_cell(-181), 179);
  EXPECT_NEAR(haversine_km(0, 0, 0, 1), 111.195, 0.001);
}

TEST(ReverseGeocoder, BuiltInTableFindsKnownCities) {
  const std::string_view table = city_table();
  ASSERT_GT(table.size(), 500000u);
  EXPECT_EQ(table.back(), '\n');
  struct Case {
    double lat, lon;
    const char* city;
    const char* country;
  } cases[] = {
      {48.8584, 2.2945, "Paris", "France"},
      {35.6586, 139.7454, "Tokyo", "Japan"},
      {40.7484, -73.9857, "New York City", "United States"},
      {-33.8568, 151.2153, "Sydney", "Australia"},
      {-34.6037, -58.3816, "Buenos Aires", "Argentina"},
      {-33.9249, 18.4241, "Cape Town", "South Africa"},
      {-41.2865, 174.7762, "Wellington", "New Zealand"},
      {-16.45, 179.5, "Labasa", "Fiji"},     // east of the antimeridian's cell 179
      {-16.45, -179.9, "Labasa", "Fiji"},    // west of it: found across the line
  };
  for (const auto& c : cases) {
    auto place = reverse_geocode(c.lat, c.lon);
    ASSERT_TRUE(place) << c.city;
    EXPECT_EQ(place->city, c.city);
    EXPECT_EQ(place->country, c.country);
  }
  EXPECT_EQ(reverse_geocode(40.7484, -73.9857)->region, "New York");
  EXPECT_FALSE(reverse_geocode(-50, -140));  // open ocean
  EXPECT_FALSE(reverse_geocode(90, 0));
}

}  // namespace
}  // namespace tovimar
