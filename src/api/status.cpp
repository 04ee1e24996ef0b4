#include "api/status.hpp"

#include "api/jobs.hpp"
#include "build_config.hpp"
#include "library/sources.hpp"
#include "library/settings.hpp"

namespace tovimar::api {

namespace {

json running_job_json(const JobRegistry* jobs, std::string_view kind) {
  auto job = jobs ? jobs->running_of_kind(kind) : std::nullopt;
  return job ? job_json(*job) : json(nullptr);
}

}  // namespace

boost::asio::awaitable<std::expected<json, ApiError>> api_status(bool headless, const JobRegistry* jobs) {
  json answer = json::object();
  answer["version"] = build::version;
  answer["headless"] = headless;
  answer["folders"] = load_sources();
  // The library counts and the installed models come from the library store and
  // the model catalogue; without them there is nothing to report.
  answer["library"] = nullptr;
  json running = json::object();
  running["index"] = running_job_json(jobs, "index");
  running["export"] = running_job_json(jobs, "export");
  answer["jobs"] = std::move(running);
  answer["model_id"] = load_settings().model_id;
  answer["installed_models"] = json::array();
  co_return answer;
}

}  // namespace tovimar::api
