#pragma once
// Background jobs of the local API and the status-bar menu (adding a folder,
// exporting a timeline): one registry of the application, at most one running
// job of a kind, finished jobs forgotten an hour after they end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "util/event_sink.hpp"

namespace tovimar {

using json = nlohmann::json;

enum class JobState { running, done, failed };

std::string_view job_state_name(JobState s);

struct Job {
  std::string id;
  std::string kind;  // "index" or "export"; any text is accepted
  JobState state = JobState::running;
  double progress = 0;
  std::string detail;
  std::optional<json> result;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> finished;
};

// A job's answer: id, kind, state, progress, detail, result (or null), error (or null).
json job_json(const Job& job);

// The outcome given to finish_job: a value on success, a message on failure.
using JobOutcome = std::expected<json, std::string>;

class JobRegistry {
 public:
  struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  };

  JobRegistry() = default;
  explicit JobRegistry(Clocks clocks) : clocks_(std::move(clocks)) {}

  // The new job's id, or (as the error) the id of the running job of that kind.
  std::expected<std::string, std::string> create(std::string_view kind);
  void set_progress(std::string_view id, double fraction, std::string_view detail);
  void finish(std::string_view id, JobOutcome outcome);
  std::optional<Job> get(std::string_view id) const;
  std::optional<Job> running_of_kind(std::string_view kind) const;

 private:
  std::string make_id();

  Clocks clocks_;
  mutable std::mutex mutex_;
  std::map<std::string, Job, std::less<>> jobs_;
  // Last nanosecond count used for an id: ids stay unique when the clock repeats or steps back.
  std::optional<long long> last_id_nanos_;
};

// 409 "busy": "Another job of this kind is still running." with the running job's id.
ApiError job_busy_error(std::string running_id);

// GET /v1/jobs/{id}: the job's answer, or 404 "not_found" "No job with id {}"
// (always without a registry).
std::expected<json, ApiError> api_get_job(const JobRegistry* jobs, std::string_view id);

// Sets the status line of the status-bar menu ("Tovimar: {text}" in menu-bar mode).
using TrayStatus = std::function<void(std::string_view text)>;

// What a background job uses of the application: the job registry, the event
// bus and the status line.
struct JobEvents {
  std::shared_ptr<JobRegistry> jobs;
  std::function<std::uint64_t(std::string_view event, std::function<void(const std::string&)> handler)> listen;
  std::function<void(std::uint64_t id)> unlisten;
  EventSink emit;
  TrayStatus tray_status;
};

// Listeners for `index-progress` and `export-progress` on behalf of one job: they
// move the job's progress and the status line. With a run id (a render id),
// only the progress of that run counts (its payloads' `run_id`, `render_id`).
std::function<void(const std::string&)> index_progress_listener(const JobEvents& events, std::string job_id,
                                                                std::optional<std::string> run_id = std::nullopt);
std::function<void(const std::string&)> export_progress_listener(const JobEvents& events, std::string job_id,
                                                                 std::optional<std::string> render_id = std::nullopt);

}  // namespace tovimar
