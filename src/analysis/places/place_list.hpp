#pragma once
// The place list: one record per library file that has a position, manual
// positions winning over the places pass's, each named by the offline reverse
// geocoder. Also the library-file map that the places pass reads, and the
// manual edits of the place commands. Used by the place commands and the
// local API's place routes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analysis/places/places_file.hpp"
#include "geo/reverse_geocoder.hpp"
#include "store/store_handle.hpp"
#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar {

// One library file as the places code sees it.
struct LibraryFile {
  std::string kind;
  double mtime = 0;
};
// Path -> file, one entry per distinct path of the `library` table (its first row).
using LibraryFiles = std::map<std::string, LibraryFile>;

// From `path`, `kind` and `mtime` columns; batches without text `path` or
// `kind` columns are skipped; a batch without `mtime` gives 0.
LibraryFiles library_files_of(const std::vector<RecordBatch>& batches);
// The library's files (empty when there is no `library` table), or the store's error.
boost::asio::awaitable<Result<LibraryFiles>> library_files(StoreConnection conn);

struct PlaceRecord {
  std::string path;
  double lat = 0;
  double lon = 0;
  bool manual = false;
  std::optional<PlaceName> place;  // none when no known city is near
};

// The record of one path: its manual position, else its automatic one; none
// when it has neither.
std::optional<PlaceRecord> place_record(const PlacesStore& store, const std::string& path);

// The records of the library's files, in the map's order; entries of paths
// outside the library are not listed.
std::vector<PlaceRecord> place_list(const LibraryFiles& files, const PlacesStore& store);
boost::asio::awaitable<Result<std::vector<PlaceRecord>>> list_places_named(StoreConnection conn,
                                                                           const PlacesFile& places);

// [{"path","lat","lon","manual","place":{"city","region","country"} or null}, ...]
nlohmann::ordered_json place_records_json(const std::vector<PlaceRecord>& records);

// "Invalid location." for |lat| > 90, a latitude that is not a number, or a
// longitude that is not finite.
inline constexpr std::string_view invalid_location = "Invalid location.";
// A longitude brought into -180 (included) .. 180 (excluded).
double normalize_longitude(double lon);

// Sets the manual position of every path (under the places lock); the paths
// need not be in the library. An invalid position changes nothing. A failed
// write is answered.
Status set_manual_place(PlacesFile& places, const std::vector<std::string>& paths, double lat, double lon);
// Removes the manual position of every path that has one.
Status clear_manual_place(PlacesFile& places, const std::vector<std::string>& paths);

}  // namespace tovimar
