/*
 * Gathers one JSON snapshot of the application: version, mode, folders, library size, running jobs
 * and models. Parts that depend on the optional registry or services become null or empty when
 * these are absent. Both are raw pointers used across suspensions, so the caller must keep them
 * alive until the coroutine finishes.
 */
#include "api/status.hpp"

#include "api/jobs.hpp"
#include "build_config.hpp"
#include "inference/catalog.hpp"
#include "inference/model_files.hpp"
#include "util/blocking.hpp"
#include "library/sources.hpp"
#include "library/settings.hpp"

namespace tovimar::api {

namespace {

json running_job_json(const JobRegistry* jobs, std::string_view kind) {
  auto job = jobs ? jobs->running_of_kind(kind) : std::nullopt;
  return job ? job_json(*job) : json(nullptr);
}

}  // namespace

boost::asio::awaitable<std::expected<json, ApiError>> api_status(bool headless, const JobRegistry* jobs,
                                                                 const ApiServices* services) {
  json library = nullptr;
  if (services && services->library_counts) {
    auto counting = services->library_counts();
    auto counts = co_await std::move(counting);
    // Two layers are checked: the count may have failed, or have succeeded with no usable library.
    // Either way `library` stays null.
    if (counts && *counts) library = json{{"frames", (*counts)->frames}, {"videos", (*counts)->videos}};
  }
  json answer = json::object();
  answer["version"] = build::version;
  answer["headless"] = headless;
  answer["folders"] = load_sources();
  answer["library"] = std::move(library);
  json running = json::object();
  running["index"] = running_job_json(jobs, "index");
  running["export"] = running_job_json(jobs, "export");
  answer["jobs"] = std::move(running);
  answer["model_id"] = load_settings().model_id;
  // The installed models are looked up through run_blocking, with an empty list when there is no
  // catalogue.
  auto installed = [services] {
    return services && services->catalog ? installed_model_ids(*services->catalog) : std::vector<std::string>{};
  };
  answer["installed_models"] = co_await run_blocking(installed);
  co_return answer;
}

}  // namespace tovimar::api
