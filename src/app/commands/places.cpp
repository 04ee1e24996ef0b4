// Places: the place list of the map, and positions set or cleared by hand.
// Every command answers the whole place list afterwards.
#include "analysis/places/place_list.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "library/store_access.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;

// Awaits the located items and turns them into the JSON answer. If the read fails, CO_TRY returns
// that error as the answer, so a command never sends a partial list.
Reply answer_place_list(App& app) {
  auto listing = located_items(app.state());
  CO_TRY(auto records, co_await std::move(listing));
  co_return json(place_records_json(records));
}

Reply list_places_command(CommandContext& ctx) { return answer_place_list(ctx.app()); }

Reply set_place_command(CommandContext& ctx) {
  // All the arguments are read before the places file is touched, so a missing `lat` is refused
  // with nothing changed.
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  const double lat = ctx.arg<double>("lat");
  const double lon = ctx.arg<double>("lon");
  App& app = ctx.app();
  PlacesFile& places = app.state().places;
  // The paths move into the closure, while the places file is shared application state and is
  // captured by reference.
  auto setting = [&places, paths = std::move(paths), lat, lon]() { return set_manual_place(places, paths, lat, lon); };
  // A failed change ends the command with its error. The list is read only after the change has
  // finished, so the answer already includes it.
  CO_TRY_STATUS(co_await run_blocking(setting));
  co_return co_await answer_place_list(app);
}

Reply clear_place_command(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  App& app = ctx.app();
  PlacesFile& places = app.state().places;
  auto clearing = [&places, paths = std::move(paths)]() { return clear_manual_place(places, paths); };
  CO_TRY_STATUS(co_await run_blocking(clearing));
  co_return co_await answer_place_list(app);
}

}  // namespace

void register_places_commands(CommandTable& t) {
  t.add({"list_places", {"state"}, Runs::task, list_places_command});
  t.add({"set_place", {"state", "paths", "lat", "lon"}, Runs::task, set_place_command});
  t.add({"clear_place", {"state", "paths"}, Runs::task, clear_place_command});
}

}  // namespace tovimar
