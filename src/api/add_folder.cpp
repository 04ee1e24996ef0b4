/*
 * Runs the add-folder operation as a background `index` job. Starting it first claims the job in
 * the registry, then spawns a coroutine that owns its folder, job id and a share of the services.
 * That coroutine runs the operation and finishes the job with either the counts or an error text.
 */
#include "api/add_folder.hpp"

#include <filesystem>

#include "log/log.hpp"

namespace tovimar::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view add_folder_log_target = "tovimar_lib::api::library";

namespace fs = std::filesystem;

// References are enough here, because add_folder_job keeps the services and both strings in its
// own frame while it awaits this.
asio::awaitable<Result<json>> run_job(const ApiServices& services, const std::string& received,
                                      const std::string& job_id) {
  // With an error code the check does not throw for a path it cannot examine; such a path counts
  // as not a folder.
  std::error_code ec;
  if (!fs::is_directory(received, ec)) co_return fail(fmt::format("Not a folder: {}", received));
  // The window may show the folder's files before indexing has made it a source.
  if (services.allow_window_read) services.allow_window_read(received);

  // The job follows its own run only: the run's events carry the job's id.
  auto listener = services.events.listen("index-progress", index_progress_listener(services.events, job_id, job_id));
  // The listener is already in place when the operation is created, so its first progress events
  // are not missed.
  auto adding = services.add_folder(received, job_id);
  auto added = co_await std::move(adding);
  services.events.unlisten(listener);
  services.events.tray_status("Idle");
  if (!added) co_return fail(added.error());

  json result = json::object();
  result["files"] = added->files;
  result["folder"] = added->folder;
  result["frames"] = added->counts.frames;
  result["videos"] = added->counts.videos;
  co_return result;
}

}  // namespace

asio::awaitable<void> add_folder_job(std::shared_ptr<const ApiServices> services, std::string folder,
                                     std::string job_id) {
  // Only a starting value: both the normal path and the handler below replace it.
  Result<json> outcome = fail("the job ended early");
  try {
    auto running = run_job(*services, folder, job_id);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error so that the job is still finished. Left running, it
    // would make start_add_folder_job refuse every later folder.
    outcome = fail(e.what());
  }
  if (!outcome) {
    log_error(add_folder_log_target, "api add folder failed: {}", outcome.error());
    services->events.jobs->finish(job_id, std::unexpected(outcome.error()));
  } else {
    services->events.jobs->finish(job_id, std::move(*outcome));
  }
}

std::expected<std::string, std::string> start_add_folder_job(std::shared_ptr<const ApiServices> services,
                                                             std::string folder) {
  // A refusal already carries the running job's id as its error, so it is passed on as it is.
  auto id = services->events.jobs->create("index");
  if (!id) return id;
  services->spawn("add_folder_job", [services, folder = std::move(folder), job_id = *id]() {
    return add_folder_job(services, folder, job_id);
  });
  return id;
}

}  // namespace tovimar::api
