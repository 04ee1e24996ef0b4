#pragma once
// The narrow services that indexing, the text-vector pass and model downloads
// get from the application.
#include "analysis/places/place_list.hpp"
#include "analysis/textvec/textvec.hpp"
#include "index/indexing.hpp"
#include "inference/downloads.hpp"
#include "library/library_summary.hpp"

namespace tovimar {

class App;
struct AppState;

// The store, the embedder, the indexing lock, the source watch, the event sink;
// the follow-up passes and the text-row caches of word search.
IndexServices index_services(App& app);

// The store, the text-vector cache and the E5 encoder.
TextVectorServices text_vector_services(App& app);

// The download registry, the event sink; a finished model starts its pass.
DownloadServices download_services(App& app);

// Every located item of the library with its place names (the map, the API).
boost::asio::awaitable<Result<std::vector<PlaceRecord>>> located_items(AppState& state);

// The library's size when there is a usable library (the embedder is loaded
// first, so a library of another model's vectors counts as none); nothing when
// the store cannot be reached; fails when the store cannot open the table.
boost::asio::awaitable<Result<std::optional<LibrarySummary>>> current_library_counts(AppState& state);

}  // namespace tovimar
