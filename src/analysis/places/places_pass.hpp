#pragma once
// The places pass: finds a position for every library file that has one in
// its metadata (read_gps) and records it per file in places.json, with
// `places-progress` events {done, total} once per chunk of 256 files. A file
// is read when it has no entry yet, when its modification time moved by more
// than 0.5 s, or when an older reader found nothing in it. Entries of files
// that left the library are dropped; manual entries are never touched. Runs
// under the analysis-pass protocol (analysis/pass_run.hpp).
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "analysis/pass_run.hpp"
#include "analysis/places/gps.hpp"
#include "analysis/places/place_list.hpp"

namespace tovimar {

inline constexpr std::size_t places_chunk_size = 256;

// One file to read.
struct PlacesTask {
  std::string path;
  std::string kind;
  double mtime = 0;
};

// Drops the automatic entries of paths outside the library; true when one went.
bool prune_places(PlacesStore& store, const LibraryFiles& files);
// The files to read, in the map's order.
std::vector<PlacesTask> places_to_read(const LibraryFiles& files, const PlacesStore& store);

// One run of the pass (the body the protocol runs).
boost::asio::awaitable<Status> places_pass_run(PassServices& services);

// The pass as the scheduler runs it.
AnalysisPassDefinition places_pass_definition();

}  // namespace tovimar
