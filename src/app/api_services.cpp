/*
 * Binds the application's operations to the callbacks that the API's routes and jobs use, and
 * starts the same add-folder job from the tray menu. The callbacks hold references to the
 * application or its state and not copies, so the application must outlive the returned object and
 * whatever still holds it.
 */
#include "app/api_services.hpp"

#include "api/add_folder.hpp"
#include "api/tray_status.hpp"
#include "app/app.hpp"
#include "app/services.hpp"
#include "app/open_project.hpp"
#include "app/search_services.hpp"
#include "index/add_folder.hpp"
#include "index/indexing.hpp"
#include "index/purge.hpp"
#include "log/log.hpp"
#include "util/blocking.hpp"

namespace tovimar {

std::shared_ptr<const api::ApiServices> api_services(App& app) {
  auto s = std::make_shared<api::ApiServices>();
  s->headless = app.headless();
  s->spawn = [&app](std::string_view what, std::function<asio::awaitable<void>()> task) {
    app.spawn(what, std::move(task));
  };
  // The registry is shared with the application, so jobs started from the tray and over HTTP are
  // seen in one place.
  s->events.jobs = app.state().jobs;
  s->events.listen = [&app](std::string_view event, std::function<void(const std::string&)> handler) {
    return app.listen(event, std::move(handler));
  };
  s->events.unlisten = [&app](std::uint64_t id) { app.unlisten(id); };
  s->events.emit = app.event_sink();
  s->events.tray_status = [&app](std::string_view text) { app.tray_status().set(text); };
  s->add_folder = [&app](std::string folder, std::string run_id) {
    return add_folder(index_services(app), std::move(folder), std::move(run_id));
  };
  s->library_counts = [&app] { return current_library_counts(app.state()); };
  s->purge_source = [&app](std::string folder) { return purge_source(index_services(app), std::move(folder)); };
  // Built once per call of this function and then shared by the requests that search through it.
  s->search = std::make_shared<const LibrarySearchServices>(library_search_services(app));
  AppState& state = app.state();
  s->people = [&state] { return people_summary(state.store); };
  s->person_clips = [&state](std::string id) { return clips_of_known_person(state.store, std::move(id)); };
  s->places = [&state] { return located_items(state); };
  s->catalog = &state.catalog;
  s->allow_window_read = [&app](const std::string& folder) { app.shell().allow_path(folder); };
  s->focus_main_window = [&app] { focus_main_window(app); };
  s->open_project = [&app](const std::string& id) { open_project(app, id); };
  return s;
}

void tray_add_folder(App& app) {
  app.spawn("tray_add_folder", [&app]() -> asio::awaitable<void> {
    Shell& shell = app.shell();
    auto pick = [&shell] { return shell.pick_folder(); };
    // The folder dialog waits for the user, so it runs through run_blocking and does not hold up
    // the coroutine's thread.
    auto folder = co_await run_blocking(pick);
    // No folder was picked, so there is nothing to start or report.
    if (!folder) co_return;
    // A new services object is built for this job; the busy check still works, because the job
    // registry behind it is the application's own.
    auto started = api::start_add_folder_job(api_services(app), *folder);
    if (!started) log_info("tovimar_lib::api::tray", "indexing already running: {}", started.error());
  });
}

}  // namespace tovimar
