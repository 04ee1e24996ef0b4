/*
 * Bundles parts of the application's state into the small structs that indexing, text vectors and
 * downloads work with, and answers two library queries over the store. The structs hold raw
 * pointers into AppState and callbacks that refer to the App, so neither may go away while they
 * are in use.
 */
#include "app/services.hpp"

#include "analysis/passes.hpp"
#include "app/app.hpp"
#include "embedder/embedder.hpp"
#include "library/library_counts.hpp"
#include "library/store_access.hpp"
#include "util/blocking.hpp"

namespace tovimar {

IndexServices index_services(App& app) {
  AppState& state = app.state();
  IndexServices s;
  s.embedder = &state.embedder;
  s.store = &state.store;
  s.index_lock = &state.index_lock;
  s.watch = &state.watch;
  s.memo = &state.index_memo;
  s.probes = &state.probes;
  s.cpu = &state.cpu;
  s.emit = app.event_sink();
  s.start_passes = [&app] { app.passes().start_library_passes(); };
  // The faces pass reads each frame at 720 pixels once its models are there.
  s.pass_frames_wanted = [] { return pass_model_ready(AnalysisPass::faces); };
  return s;
}

TextVectorServices text_vector_services(App& app) {
  AppState& state = app.state();
  // Filled by position, so the order here must match the order of the fields in
  // TextVectorServices.
  return TextVectorServices{&state.store, &state.text_vectors, &state.text_encoder, &state.cpu};
}

DownloadServices download_services(App& app) {
  DownloadServices s;
  s.downloads = &app.state().downloads;
  s.source = &app.state().model_source;
  s.catalog = &app.state().catalog;
  s.emit = app.event_sink();
  // Closes the loop from download to analysis: the id of a finished model goes to the scheduler,
  // which starts what depends on it.
  s.model_ready = [&app](const std::string& id) { app.passes().start_for_model(id); };
  return s;
}

asio::awaitable<Result<std::vector<PlaceRecord>>> located_items(AppState& state) {
  auto connecting = state.store.connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto listing = list_places_named(std::move(conn), state.places);
  co_return co_await std::move(listing);
}

asio::awaitable<Result<std::optional<LibrarySummary>>> current_library_counts(AppState& state) {
  auto connecting = state.store.connect();
  auto conn = co_await std::move(connecting);
  // An unreachable store counts as success with no summary, so callers can tell it from an error
  // raised while counting.
  if (!conn) co_return std::optional<LibrarySummary>{};
  // Capturing `conn` by reference works because this coroutine, whose frame holds it, stays
  // suspended until the work is done. If the embedder cannot be loaded, `dim` stays empty and the
  // count goes on without it.
  auto work = [&state, &conn] {
    std::optional<std::uint32_t> dim;
    if (auto embedder = ensure_embedder(state.embedder)) dim = static_cast<std::uint32_t>((*embedder)->config.embed_dim);
    return library_counts(*conn, dim);
  };
  co_return co_await run_blocking(work);
}

}  // namespace tovimar
