/*
 * Joins the library's files with the stored positions and edits the manual ones. The library table
 * is read into a map by path, each path is looked up in the places store, and the records found
 * are named by the geocoder and turned into JSON. Listing reads the store without the lock. Both
 * edits go through one helper that keeps the lock from load to save.
 */
#include "analysis/places/place_list.hpp"

#include <cmath>

#include "library/store_access.hpp"

namespace tovimar {

namespace asio = boost::asio;

namespace {

nlohmann::ordered_json number(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// Loads, changes and saves the file under its lock.
template <class Change>
Status change_places(PlacesFile& places, Change&& change) {
  // The lock spans load, change and save; otherwise a save by the places pass in between would be
  // overwritten with the older store. A failed load returns before anything is written.
  std::lock_guard lock(places.lock());
  auto store = TRY(places.load_for_change());
  change(store);
  return places.save(store);
}

}  // namespace

LibraryFiles library_files_of(const std::vector<RecordBatch>& batches) {
  LibraryFiles files;
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* kind = string_column(batch, "kind");
    // Column lookup is repeated for each batch, so one batch lacking a text column does not stop
    // the others from being read.
    if (!path || !kind) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      if (path->is_null(r)) continue;
      const double m = mtime && !mtime->is_null(r) ? mtime->values[r] : 0.0;
      // try_emplace leaves an existing entry alone, so the first row of a repeated path wins,
      // across batches too. A null kind becomes an empty string.
      files.try_emplace(path->values[r], LibraryFile{kind->is_null(r) ? std::string() : kind->values[r], m});
    }
  }
  return files;
}

asio::awaitable<Result<LibraryFiles>> library_files(StoreConnection conn) {
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> library, co_await std::move(opening));
  if (!library) co_return LibraryFiles{};
  auto reading = read_table_batches(*library, {"path", "kind", "mtime"});
  CO_TRY(auto batches, co_await std::move(reading));
  co_return library_files_of(batches);
}

std::optional<PlaceRecord> place_record(const PlacesStore& store, const std::string& path) {
  PlaceRecord record;
  record.path = path;
  // The manual entry is tested first and hides an automatic one. An automatic entry without a
  // position counts as no entry, so such a file gets no record.
  if (auto manual = store.manual.find(path); manual != store.manual.end()) {
    record.lat = manual->second.lat;
    record.lon = manual->second.lon;
    record.manual = true;
  } else if (auto automatic = store.automatic.find(path);
             automatic != store.automatic.end() && automatic->second.gps) {
    record.lat = automatic->second.gps->lat;
    record.lon = automatic->second.gps->lon;
  } else {
    return std::nullopt;
  }
  record.place = reverse_geocode(record.lat, record.lon);
  return record;
}

std::vector<PlaceRecord> place_list(const LibraryFiles& files, const PlacesStore& store) {
  std::vector<PlaceRecord> out;
  for (const auto& [path, file] : files)
    if (auto record = place_record(store, path)) out.push_back(std::move(*record));
  return out;
}

asio::awaitable<Result<std::vector<PlaceRecord>>> list_places_named(StoreConnection conn, const PlacesFile& places) {
  auto listing = library_files(std::move(conn));
  CO_TRY(LibraryFiles files, co_await std::move(listing));
  // A places file that cannot be read gives an empty list here, not an error; only a failure to
  // read the library is answered as one.
  co_return place_list(files, places.load());
}

nlohmann::ordered_json place_records_json(const std::vector<PlaceRecord>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    nlohmann::ordered_json o;
    o["path"] = r.path;
    o["lat"] = number(r.lat);
    o["lon"] = number(r.lon);
    o["manual"] = r.manual;
    if (r.place) {
      nlohmann::ordered_json place;
      place["city"] = r.place->city;
      place["region"] = r.place->region;
      place["country"] = r.place->country;
      o["place"] = std::move(place);
    } else {
      o["place"] = nullptr;
    }
    out.push_back(std::move(o));
  }
  return out;
}

double normalize_longitude(double lon) {
  // Already in range: kept as given (the shift and back would round 2.2945 to 2.2944999999999993).
  if (lon >= -180.0 && lon < 180.0) return lon;
  // fmod keeps the sign of its first argument, hence the correction below: -190 gives -10, then
  // 350, and ends as 170. 180 gives 0 and ends as -180, which keeps the upper bound excluded.
  double r = std::fmod(lon + 180.0, 360.0);
  if (r < 0) r += 360.0;
  return r - 180.0;
}

Status set_manual_place(PlacesFile& places, const std::vector<std::string>& paths, double lat, double lon) {
  // The comparison is negated so that a NaN latitude is refused too: every ordered comparison with
  // NaN is false. A finite longitude of any size is accepted and wrapped.
  if (!(std::abs(lat) <= 90.0) || !std::isfinite(lon)) return fail(std::string(invalid_location));
  const GpsPosition position{lat, normalize_longitude(lon)};
  return change_places(places, [&](PlacesStore& store) {
    // Only the manual map is written. The automatic entry stays as it is, so it can show again
    // once the manual one is cleared.
    for (const auto& path : paths) store.manual[path] = position;
  });
}

Status clear_manual_place(PlacesFile& places, const std::vector<std::string>& paths) {
  return change_places(places, [&](PlacesStore& store) {
    // Erasing a path without a manual entry does nothing. The store is saved in either case.
    for (const auto& path : paths) store.manual.erase(path);
  });
}

}  // namespace tovimar
