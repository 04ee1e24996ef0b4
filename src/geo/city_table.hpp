#pragma once
// The world city table compiled into the program: UTF-8 text, one place per
// line ending in a line feed, six tab-separated fields:
//   name, first-level region (may be empty), country, latitude, longitude, population
// with the position in degrees (four decimals), lines grouped by country.
// Generated at build time by scripts/make_city_table.py.
#include <string_view>

namespace tovimar {

std::string_view city_table();

}  // namespace tovimar
