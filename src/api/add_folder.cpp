#include "api/add_folder.hpp"

#include <filesystem>

#include "library/session.hpp"
#include "log/log.hpp"
#include "util/blocking.hpp"

namespace tovimar::api {

namespace {

constexpr std::string_view log_target = "tovimar_lib::api::library";

namespace fs = std::filesystem;

// Emits `library-changed` with the folder.
void announce(const ApiServices& services, const std::string& folder) {
  services.events.emit("library-changed", json(folder));
}

asio::awaitable<Result<json>> run_job(const ApiServices& services, const std::string& received,
                                      const std::string& job_id) {
  std::error_code ec;
  if (!fs::is_directory(received, ec)) co_return fail(fmt::format("Not a folder: {}", received));
  // The window may show the folder's files before indexing has made it a source.
  if (services.allow_window_read) services.allow_window_read(received);
  const std::string folder = normalize_folder(received);

  auto scan = [&services, &folder] { return services.scan_folder(folder); };
  auto scanned = co_await run_blocking(scan);
  if (!scanned) co_return fail(scanned.error());
  std::vector<json> items;
  items.reserve(scanned->size());
  for (const auto& item : *scanned) {
    try {
      items.push_back(json::parse(write_media_items_json(item)));
    } catch (const std::exception&) {
      // An item that cannot be written is left out; it still counts in `files`.
    }
  }

  auto merge = [&folder, &items] {
    return update_session_file([&](std::optional<Session> current) -> std::optional<Session> {
      return merge_session(current.value_or(Session{{}, json(nullptr)}), folder, items);
    });
  };
  auto saved = co_await run_blocking(merge);
  if (!saved) co_return fail(saved.error());
  announce(services, folder);

  // The job follows its own run only: the run's events carry the job's id.
  auto listener = services.events.listen("index-progress", index_progress_listener(services.events, job_id, job_id));
  auto indexing = services.index_folder(folder, job_id);
  auto indexed = co_await std::move(indexing);
  services.events.unlisten(listener);
  services.events.tray_status("Idle");
  if (!indexed) co_return fail(indexed.error());
  announce(services, folder);

  json result = json::object();
  result["files"] = scanned->size();
  result["folder"] = folder;
  result["frames"] = indexed->frames;
  result["videos"] = indexed->videos;
  co_return result;
}

}  // namespace

asio::awaitable<void> add_folder_job(std::shared_ptr<const ApiServices> services, std::string folder,
                                     std::string job_id) {
  Result<json> outcome = fail("the job ended early");
  try {
    auto running = run_job(*services, folder, job_id);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  if (!outcome) {
    log_error(log_target, "api add folder failed: {}", outcome.error());
    services->events.jobs->finish(job_id, std::unexpected(outcome.error()));
  } else {
    services->events.jobs->finish(job_id, std::move(*outcome));
  }
}

std::expected<std::string, std::string> start_add_folder_job(std::shared_ptr<const ApiServices> services,
                                                             std::string folder) {
  auto id = services->events.jobs->create("index");
  if (!id) return id;
  services->spawn("add_folder_job", [services, folder = std::move(folder), job_id = *id]() {
    return add_folder_job(services, folder, job_id);
  });
  return id;
}

}  // namespace tovimar::api
